#pragma once

#include <zeltocal_core/store.h>

#include "store/parse_cache.h"
#include "store/sqlite.h"

#include <mutex>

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

// Lock order: m_conn_mutex, then m_cache_mutex. Nothing takes m_conn_mutex while holding
// m_cache_mutex. Both are plain, non-reentrant mutexes.
struct Store::Impl {
    explicit Impl(sqlite3* db, zeltocal::Clock const& clock_)
        : conn(db)
        , clock(&clock_)
    {
    }

    int64_t now() const { return clock->now().seconds; }

    // Guards the one connection the process holds on the database and its statement cache.
    std::mutex conn_mutex;
    sqlite::Connection conn;

    // Guards the parse cache: object id to (text hash, parsed document), bounded by bytes. Entries
    // leave when the least recently used must make room, through delete_object, replacement, and
    // the deletes of accounts and calendars.
    std::mutex cache_mutex;
    ParseCache cache { parse_cache_default_bytes };

    zeltocal::Clock const* clock;
};

} // namespace zeltocal_core::store
