#include <zeltocal_core/store.h>

#include "store/store_impl.h"

#include <string>
#include <utility>

namespace zeltocal_core::store {

using zeltocal::Error;
using zeltocal::fail;
using zeltocal::Result;

// Scope level 0 is the SQLite transaction itself; level n > 0 is the savepoint "zc{n}". Every scope
// holds one hold of the recursive connection lock, taken in begin_scope and given back when the
// scope ends, so the lock is free again exactly when the outermost scope is over.

namespace {

std::string savepoint_sql(char const* verb, size_t level) { return verb + (" zc" + std::to_string(level)); }

// The page cache of a large transaction, in KiB: enough for the changed pages of tens of thousands of
// objects, so SQLite writes each of them to the log once, at the commit, instead of spilling pages that
// later change again. The memory is given back when the transaction ends.
constexpr int64_t large_cache_kib = 65536;

// The value of a pragma that reads one integer; `fallback` when it cannot be read.
int64_t read_pragma(sqlite3* db, char const* sql, int64_t fallback = 0)
{
    sqlite3_stmt* stmt = nullptr;
    int64_t value = fallback;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

int64_t read_cache_size(sqlite3* db) { return read_pragma(db, "PRAGMA cache_size", -2000); } // SQLite's default

void set_cache_size(sqlite::Connection& conn, int64_t size)
{
    conn.run_unchecked(("PRAGMA cache_size=" + std::to_string(size)).c_str());
}

} // namespace

void Store::Impl::restore_cache_size()
{
    if (cache_size_after)
        set_cache_size(conn, *std::exchange(cache_size_after, std::nullopt));
}

Result<size_t> Store::Impl::begin_scope(TransactionSize size)
{
    conn_mutex.lock();
    size_t level = scope_depth;
    if (level == 0 && size == TransactionSize::Large) {
        cache_size_after = read_cache_size(conn.db());
        set_cache_size(conn, -large_cache_kib);
    }
    auto begun = level == 0 ? conn.run("BEGIN IMMEDIATE") : conn.run(savepoint_sql("SAVEPOINT", level).c_str());
    if (begun.is_error()) {
        if (level == 0)
            restore_cache_size();
        conn_mutex.unlock();
        return begun.release_error();
    }
    ++scope_depth;
    return level;
}

Result<void> Store::Impl::commit_scope(size_t level, size_t cache_mark)
{
    if (level >= scope_depth) {
        // An outer scope already ended and took this one with it.
        conn_mutex.unlock();
        return {};
    }
    auto done = level == 0 ? conn.run("COMMIT") : conn.run(savepoint_sql("RELEASE", level).c_str());
    if (done.is_error()) {
        rollback_scope(level, cache_mark);
        return done.release_error();
    }
    scope_depth = level;
    if (level == 0) {
        cached_in_transaction.clear();
        restore_cache_size();
    }
    conn_mutex.unlock();
    return {};
}

void Store::Impl::rollback_scope(size_t level, size_t cache_mark)
{
    if (level < scope_depth) {
        if (level == 0) {
            // A failed statement may have ended the transaction already (SQLite does so on a full
            // disk or an I/O error); rolling back again would only fail.
            if (!sqlite3_get_autocommit(conn.db()))
                conn.run_unchecked("ROLLBACK");
            conn.end_transaction();
        } else {
            conn.run_unchecked(savepoint_sql("ROLLBACK TO", level).c_str());
            conn.run_unchecked(savepoint_sql("RELEASE", level).c_str());
        }
        scope_depth = level;
        // Entries parsed from texts that are no longer stored would only be checked and rejected by
        // their hash, but they would still take memory; drop them.
        if (cache_mark < cached_in_transaction.size()) {
            std::lock_guard cache_lock(cache_mutex);
            for (size_t i = cache_mark; i < cached_in_transaction.size(); ++i)
                cache.erase(cached_in_transaction[i]);
        }
        cached_in_transaction.resize(std::min(cache_mark, cached_in_transaction.size()));
        if (level == 0)
            restore_cache_size();
    }
    conn_mutex.unlock();
}

// ---- Transaction ----

Transaction::Transaction(Store::Impl& impl, size_t level, size_t cache_mark)
    : m_impl(&impl)
    , m_level(level)
    , m_cache_mark(cache_mark)
{
}

Result<Transaction> Transaction::begin(Store& store, TransactionSize size)
{
    auto& impl = *store.m_impl;
    size_t level = ZC_TRY(impl.begin_scope(size));
    // Read under the hold begin_scope took.
    return Transaction(impl, level, impl.cached_in_transaction.size());
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_impl(std::exchange(other.m_impl, nullptr))
    , m_level(other.m_level)
    , m_cache_mark(other.m_cache_mark)
{
}

Transaction::~Transaction()
{
    if (m_impl)
        m_impl->rollback_scope(m_level, m_cache_mark);
}

Result<void> Transaction::commit()
{
    if (!m_impl)
        return fail("la transacción ya terminó").set_code("store/transaction-ended");
    return std::exchange(m_impl, nullptr)->commit_scope(m_level, m_cache_mark);
}

// ---- Savepoint ----

Savepoint::Savepoint(Transaction inner)
    : m_inner(std::move(inner))
{
}

Result<Savepoint> Savepoint::begin(Store& store)
{
    auto& impl = *store.m_impl;
    {
        std::lock_guard lock(impl.conn_mutex);
        // Only the thread holding the transaction can see a depth above zero here: any other thread
        // waits for the lock until the transaction is over.
        if (impl.scope_depth == 0)
            return fail("no hay ninguna transacción abierta").set_code("store/no-transaction");
    }
    return Savepoint(ZC_TRY(Transaction::begin(store)));
}

Savepoint::Savepoint(Savepoint&& other) noexcept = default;

Savepoint::~Savepoint() = default;

Result<void> Savepoint::release() { return m_inner.commit(); }

// ---- Test seam ----

void Store::fail_statement_for_testing(int64_t nth)
{
    std::lock_guard lock(m_impl->conn_mutex);
    m_impl->conn.fail_statement(nth);
}

void Store::limit_size_for_testing(bool full)
{
    std::lock_guard lock(m_impl->conn_mutex);
    auto* db = m_impl->conn.db();
    int64_t cap = m_impl->uncapped_max_pages;
    if (full) {
        m_impl->uncapped_max_pages = read_pragma(db, "PRAGMA max_page_count");
        cap = read_pragma(db, "PRAGMA page_count");
    }
    if (cap > 0)
        m_impl->conn.run_unchecked(("PRAGMA max_page_count=" + std::to_string(cap)).c_str());
}

} // namespace zeltocal_core::store
