#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <initializer_list>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

// Small RAII wrappers over SQLite's C API, private to the store. Nothing here takes a lock: the store
// holds its connection lock around every use. Every failure is an Error carrying SQLite's own message.
namespace zeltocal_core::store::sqlite {

// One parameter as bound: NULL, INTEGER or TEXT.
using Param = std::variant<std::nullptr_t, int64_t, std::string_view>;

inline Param param(std::optional<std::string_view> text)
{
    if (text)
        return *text;
    return nullptr;
}
inline Param param(std::optional<int64_t> value)
{
    if (value)
        return *value;
    return nullptr;
}
inline Param param(bool flag) { return int64_t { flag ? 1 : 0 }; }

// A read row of a statement that stepped to SQLITE_ROW. Reading checks the storage class: a column
// read as required must hold that class, TEXT must be valid UTF-8; anything else is a conversion
// error.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt)
        : m_stmt(stmt)
    {
    }
    zeltocal::Result<std::string> text(int column) const;
    zeltocal::Result<std::optional<std::string>> optional_text(int column) const;
    zeltocal::Result<int64_t> integer(int column) const;
    zeltocal::Result<std::optional<int64_t>> optional_integer(int column) const;
    zeltocal::Result<bool> flag(int column) const;

private:
    zeltocal::Error type_error(int column, int found) const;
    sqlite3_stmt* m_stmt;
};

// An owned prepared statement.
class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* stmt)
        : m_stmt(stmt)
    {
    }
    Statement(Statement&& other) noexcept
        : m_stmt(std::exchange(other.m_stmt, nullptr))
    {
    }
    Statement& operator=(Statement&& other) noexcept
    {
        if (this != &other) {
            finalize();
            m_stmt = std::exchange(other.m_stmt, nullptr);
        }
        return *this;
    }
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement() { finalize(); }

    sqlite3_stmt* get() const { return m_stmt; }

private:
    void finalize()
    {
        if (m_stmt)
            sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
    sqlite3_stmt* m_stmt = nullptr;
};

class Connection;

// A statement taken out of the connection's cache for one run. It is reset and its bindings cleared
// when it goes back, which happens when the lease ends, also after a failed run.
class Lease {
public:
    Lease(Connection& connection, std::string sql, Statement statement)
        : m_connection(&connection)
        , m_sql(std::move(sql))
        , m_statement(std::move(statement))
    {
    }
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    Lease(Lease const&) = delete;
    ~Lease();

    sqlite3_stmt* get() const { return m_statement.get(); }

    // Binds the parameters by position; a list whose length differs from the statement's parameter
    // count is refused before anything is bound.
    zeltocal::Result<void> bind(std::span<Param const> params);
    zeltocal::Result<void> bind(std::initializer_list<Param> params)
    {
        return bind(std::span<Param const>(params.begin(), params.size()));
    }
    // One step: true for a row, false when done.
    zeltocal::Result<bool> step();

private:
    Connection* m_connection;
    std::string m_sql;
    Statement m_statement;
};

// One open SQLite connection with a cache of prepared statements keyed by SQL text (least recently
// used evicted beyond its capacity).
class Connection {
public:
    static constexpr size_t statement_cache_capacity = 16;

    Connection() = default;
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    Connection(Connection&&) = delete;
    Connection(Connection const&) = delete;
    ~Connection();

    sqlite3* db() const { return m_db; }
    // SQLite's message for the connection's last failure.
    zeltocal::Error last_error() const;

    // The cached statement for the SQL text, prepared when absent.
    zeltocal::Result<Lease> prepare(std::string_view sql);

    // Runs the statement to completion and returns the number of rows it changed.
    zeltocal::Result<int64_t> execute(std::string_view sql, std::initializer_list<Param> params);

    // Runs the statement and converts its first row; nothing when it yields no row.
    template<typename F>
    auto query_optional(std::string_view sql, std::initializer_list<Param> params, F&& convert)
        -> zeltocal::Result<std::optional<typename std::invoke_result_t<F, Row const&>::ValueType>>
    {
        using T = typename std::invoke_result_t<F, Row const&>::ValueType;
        auto lease = ZC_TRY(prepare(sql));
        ZC_TRY(lease.bind(params));
        bool has_row = ZC_TRY(lease.step());
        if (!has_row)
            return std::optional<T> {};
        Row row(lease.get());
        return std::optional<T> { ZC_TRY(convert(row)) };
    }

    // As query_optional, but no row is an error.
    template<typename F>
    auto query_one(std::string_view sql, std::initializer_list<Param> params, F&& convert)
        -> zeltocal::Result<typename std::invoke_result_t<F, Row const&>::ValueType>
    {
        auto row = ZC_TRY(query_optional(sql, params, std::forward<F>(convert)));
        if (!row)
            return zeltocal::fail("la consulta no devolvió ninguna fila");
        return std::move(*row);
    }

    // Converts every row in the order the statement yields them; the first row that fails to convert
    // ends the call with that error and nothing is returned.
    template<typename F>
    auto query_all(std::string_view sql, std::initializer_list<Param> params, F&& convert)
        -> zeltocal::Result<std::vector<typename std::invoke_result_t<F, Row const&>::ValueType>>
    {
        std::vector<typename std::invoke_result_t<F, Row const&>::ValueType> out;
        auto lease = ZC_TRY(prepare(sql));
        ZC_TRY(lease.bind(params));
        for (;;) {
            bool has_row = ZC_TRY(lease.step());
            if (!has_row)
                return out;
            Row row(lease.get());
            out.push_back(ZC_TRY(convert(row)));
        }
    }

    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }

    // Runs a statement that takes no parameters and yields no rows (transaction control: BEGIN,
    // COMMIT, SAVEPOINT and RELEASE of a few names). Each text is prepared once and kept apart from the
    // statement cache for the connection's life, so a batch of savepoints is not parsed again and
    // again. Counts as a statement for fail_statement().
    zeltocal::Result<void> run(char const* sql);
    // As run, but never fails on purpose and ignores SQLite's answer: for rolling back, where the
    // transaction may already be gone and nothing better can be done.
    void run_unchecked(char const* sql);

    // A transaction that a failed statement ended, or may have ended: SQLite rolls a transaction back
    // by itself on a full disk, an I/O error, a lack of memory or a lock it could not get (or when a
    // statement says so), and a statement run after that would commit on its own. Once a statement
    // that began inside a transaction fails so, every later step and run() is refused with "la
    // transacción ya falló" (code "store/transaction-failed") and the first failure as its cause,
    // until end_transaction() says that its owner rolled it back.
    void end_transaction() { m_failed_transaction.reset(); }

    // Test seam: the `nth` statement started from now on (1 = the next) fails with "fallo inyectado"
    // instead of running; 0 disarms. It fires once. A statement counts when it starts (its first step
    // after a reset), not per row.
    void fail_statement(int64_t nth) { m_fail_countdown = nth; }

    // Statements currently cached (for tests of the cache itself).
    size_t cached_statements() const { return m_cache.size(); }

private:
    friend class Lease;
    void give_back(std::string sql, Statement statement);
    // Counts one started statement against fail_statement; true when this one is to fail.
    bool injected_failure()
    {
        if (m_fail_countdown == 0) [[likely]]
            return false;
        return --m_fail_countdown == 0;
    }
    // The refusal of every statement while a failed transaction is open.
    std::optional<zeltocal::Error> refusal() const;
    // Notes the failure `error` (SQLite's code `rc`) of a statement that began inside a transaction when
    // `in_transaction` holds.
    void note_failure(int rc, bool in_transaction, zeltocal::Error const& error);

    std::optional<zeltocal::Error> m_failed_transaction;

    int64_t m_fail_countdown = 0;

    sqlite3* m_db = nullptr;
    // The statements of run(), by text.
    std::unordered_map<std::string, Statement> m_control;
    // Most recently used first.
    std::list<std::pair<std::string, Statement>> m_cache;
    std::unordered_map<std::string_view, std::list<std::pair<std::string, Statement>>::iterator> m_index;
};

// Opens a database file; the error is SQLite's message (the caller adds what it was opening).
zeltocal::Result<sqlite3*> open_file(std::string const& path, int flags);

// Runs every statement of a batch in turn, ignoring the rows they yield.
zeltocal::Result<void> execute_batch(sqlite3* db, std::string_view batch);

} // namespace zeltocal_core::store::sqlite
