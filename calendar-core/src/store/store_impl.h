#pragma once

#include <zeltocal_core/store.h>

#include "store/parse_cache.h"
#include "store/sqlite.h"

#include <mutex>
#include <optional>
#include <vector>

namespace zeltocal_core::store {

// a + b, held at the int64 limits instead of overflowing.
inline int64_t saturating_add(int64_t a, int64_t b)
{
    if (auto sum = zeltocal::checked_add(a, b))
        return *sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// Compact JSON text of a JSON text; a text that is not valid JSON gives "null".
std::string compact_json(std::string_view text);

// Lock order: conn_mutex, then cache_mutex. Nothing takes conn_mutex while holding cache_mutex.
// conn_mutex is recursive so that a transaction can hold it for its whole life while the store's own
// methods, called from the same thread inside it, lock it again; cache_mutex is a plain mutex.
struct Store::Impl {
    explicit Impl(sqlite3* db, zeltocal::Clock const& clock_)
        : conn(db)
        , clock(&clock_)
    {
    }

    int64_t now() const { return clock->now().seconds; }

    // Guards the one connection the process holds on the database, its statement cache and the
    // transaction bookkeeping below.
    std::recursive_mutex conn_mutex;
    sqlite::Connection conn;
    // Open transaction scopes on the connection: 0 outside a transaction, 1 inside the outermost,
    // one more for each savepoint (or joined transaction) within it.
    size_t scope_depth = 0;
    // Ids whose parse-cache entries were written inside the open transaction, in write order; a scope
    // that rolls back drops the entries written since it began.
    std::vector<int64_t> cached_in_transaction;

    // The connection's page cache (PRAGMA cache_size) to restore when the outermost scope ends, set
    // while a transaction of many writes holds a larger one.
    std::optional<int64_t> cache_size_after;

    // The page limit that Store::limit_size_for_testing lifts the cap back to.
    int64_t uncapped_max_pages = 0;

    // Opens a scope: BEGIN IMMEDIATE at depth 0, else a savepoint. Takes one hold of conn_mutex that
    // stays until commit_scope or rollback_scope; on failure nothing is held. Returns the scope's level.
    // A large outermost scope raises the page cache until it ends.
    zeltocal::Result<size_t> begin_scope(TransactionSize size = TransactionSize::Small);
    // Gives the page cache back its own size after a large transaction. Caller holds conn_mutex.
    void restore_cache_size();
    // Commits (level 0) or releases the scope at `level`; on failure rolls it back. Releases the hold.
    zeltocal::Result<void> commit_scope(size_t level, size_t cache_mark);
    // Rolls back the scope at `level` and releases the hold. Never fails: when SQLite already ended
    // the transaction there is nothing left to undo.
    void rollback_scope(size_t level, size_t cache_mark);
    // Notes a parse-cache write for object `id` when a transaction is open. Caller holds conn_mutex.
    void note_cached(int64_t id)
    {
        if (scope_depth > 0)
            cached_in_transaction.push_back(id);
    }

    // Guards the parse cache: object id to (text hash, parsed document), bounded by bytes. Entries
    // leave when the least recently used must make room, through delete_object, replacement, and
    // the deletes of accounts and calendars.
    std::mutex cache_mutex;
    ParseCache cache { parse_cache_default_bytes };
    // Also guarded by cache_mutex: the invitations' parsed texts, keyed by the hash of the row's id.
    // Rows are never deleted; a row whose text changes finds its old entry stale by the text's hash.
    ParseCache invite_cache { invite_cache_bytes };

    zeltocal::Clock const* clock;
};

} // namespace zeltocal_core::store
