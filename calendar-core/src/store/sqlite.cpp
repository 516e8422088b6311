/*
 * Runs SQL through SQLite and turns each failure into an Error, taking the message while SQLite
 * still holds it. A statement travels in a circle: prepare() takes it out of the cache or compiles
 * it, the Lease binds and steps it, Row reads its columns, and the Lease's destructor puts it
 * back. Transaction control goes through run(), which keeps its own statements. Both paths share
 * the failed-transaction note: once it is set, step() and run() refuse to work until the note is
 * cleared.
 */
#include "store/sqlite.h"

#include <zeltocal/text.h>
#include <zeltocal_platform/files.h>

#include <filesystem>
#include <system_error>

namespace zeltocal_core::store::sqlite {

using zeltocal::Error;
using zeltocal::fail;
using zeltocal::Result;

namespace {

char const* storage_class_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

// The low byte of an extended code is its primary code, so the mask catches every variant of a
// full disk. Call this before another SQLite call on the same connection can replace the message.
Error error_of(sqlite3* db)
{
    Error error(sqlite3_errmsg(db));
    if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL)
        error.context("disco lleno").set_code("store/full");
    return error;
}

} // namespace

Error Row::type_error(int column, int found) const
{
    char const* name = sqlite3_column_name(m_stmt, column);
    return fail(std::string("columna ") + std::to_string(column) + " (" + (name ? name : "?")
        + "): tipo " + storage_class_name(found) + " no válido");
}

Result<std::string> Row::text(int column) const
{
    // The type is asked for before the value is read, because SQLite may convert a column on
    // reading and its reported type is then undefined.
    int type = sqlite3_column_type(m_stmt, column);
    if (type != SQLITE_TEXT)
        return type_error(column, type);
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_stmt, column));
    // The byte count is read after sqlite3_column_text, so it measures the UTF-8 form; it also
    // keeps text with embedded NULs whole.
    int size = sqlite3_column_bytes(m_stmt, column);
    std::string_view value(bytes ? bytes : "", static_cast<size_t>(size));
    if (!zeltocal::text::is_valid_utf8(value)) {
        char const* name = sqlite3_column_name(m_stmt, column);
        return fail(std::string("columna ") + std::to_string(column) + " (" + (name ? name : "?")
            + "): texto que no es UTF-8 válido");
    }
    return std::string(value);
}

Result<std::optional<std::string>> Row::optional_text(int column) const
{
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<std::string> {};
    return std::optional<std::string> { ZC_TRY(text(column)) };
}

Result<int64_t> Row::integer(int column) const
{
    int type = sqlite3_column_type(m_stmt, column);
    if (type != SQLITE_INTEGER)
        return type_error(column, type);
    return int64_t { sqlite3_column_int64(m_stmt, column) };
}

Result<std::optional<int64_t>> Row::optional_integer(int column) const
{
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::optional<int64_t> {};
    return std::optional<int64_t> { ZC_TRY(integer(column)) };
}

// Any nonzero integer counts as true; NULL is an error, as in integer().
Result<bool> Row::flag(int column) const { return ZC_TRY(integer(column)) != 0; }

Lease::~Lease()
{
    // A lease that was moved from holds no statement, so only the last owner gives it back.
    if (m_statement.get())
        m_connection->give_back(std::move(m_sql), std::move(m_statement));
}

Result<void> Lease::bind(std::span<Param const> params)
{
    sqlite3_stmt* stmt = m_statement.get();
    int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != expected)
        return fail("número de parámetros incorrecto: " + std::to_string(params.size()) + " en lugar de "
            + std::to_string(expected));
    // SQLite numbers parameters from 1. When a bind fails midway, the earlier values stay bound
    // until the lease ends and give_back clears them.
    int index = 1;
    for (auto const& p : params) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (auto const* i = std::get_if<int64_t>(&p)) {
            rc = sqlite3_bind_int64(stmt, index, *i);
        } else {
            auto text = std::get<std::string_view>(p);
            // Every stored text is read back as UTF-8; a text that is not would make its row (and
            // every list that holds it) unreadable, so it never goes in.
            if (!zeltocal::text::is_valid_utf8(text))
                return fail("parámetro " + std::to_string(index) + ": texto que no es UTF-8 válido");
            // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive
            // this call.
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK)
            return error_of(sqlite3_db_handle(stmt));
        ++index;
    }
    return {};
}

Result<bool> Lease::step()
{
    if (auto refused = m_connection->refusal())
        return std::move(*refused);
    // A statement is busy between its first row and its completion or reset, so a query yielding
    // three rows lowers the countdown once. The refusal above comes first, so refused statements
    // do not lower it.
    if (!sqlite3_stmt_busy(m_statement.get()) && m_connection->injected_failure())
        return fail("fallo inyectado");
    sqlite3* db = sqlite3_db_handle(m_statement.get());
    // Read before stepping: a failure can roll the transaction back and turn autocommit on again,
    // which would hide that there was one.
    bool const in_transaction = !sqlite3_get_autocommit(db);
    int rc = sqlite3_step(m_statement.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    Error error = error_of(db);
    m_connection->note_failure(rc, in_transaction, error);
    return error;
}

Connection::~Connection()
{
    // The index goes first because its keys and iterators point into the cache. Every statement
    // must be finalized before sqlite3_close, which otherwise returns SQLITE_BUSY and leaves the
    // connection open.
    m_index.clear();
    m_cache.clear();
    m_control.clear();
    if (m_db)
        sqlite3_close(m_db);
}

Error Connection::last_error() const { return error_of(m_db); }

std::optional<Error> Connection::refusal() const
{
    if (!m_failed_transaction) [[likely]]
        return std::nullopt;
    Error error = fail("la transacción ya falló");
    error.caused_by(m_failed_transaction->to_string());
    error.set_code("store/transaction-failed");
    return error;
}

void Connection::note_failure(int rc, bool in_transaction, Error const& error)
{
    // Only the first failure is kept, so later refusals name the original cause.
    if (!in_transaction || m_failed_transaction)
        return;
    // For these SQLite may have undone the statement alone or the whole transaction; nothing says
    // which, so the transaction counts as ended either way.
    int const primary = rc & 0xff;
    bool const may_have_ended
        = primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM || primary == SQLITE_BUSY;
    // Autocommit being on again proves that the transaction has ended, whatever the code; a
    // constraint failure that undoes only its own statement leaves the transaction usable.
    if (may_have_ended || sqlite3_get_autocommit(m_db))
        m_failed_transaction = error;
}

Result<Lease> Connection::prepare(std::string_view sql)
{
    if (auto it = m_index.find(sql); it != m_index.end()) {
        auto node = it->second;
        // The index key is a view of node->first, so it is erased before that string is moved out.
        // While leased, the statement is in neither container, and a second prepare() of the same
        // text compiles another one.
        m_index.erase(it);
        Lease lease(*this, std::move(node->first), std::move(node->second));
        m_cache.erase(node);
        return lease;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
        nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return error_of(m_db);
    }
    if (!stmt)
        return fail("sentencia vacía");
    return Lease(*this, std::string(sql), Statement(stmt));
}

void Connection::give_back(std::string sql, Statement statement)
{
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    if (m_index.count(sql))
        return; // the same text was leased twice at once; keep the cached copy
    m_cache.emplace_front(std::move(sql), std::move(statement));
    // The key views the string inside the list node, whose address stays fixed while other entries
    // come and go.
    m_index.emplace(m_cache.front().first, m_cache.begin());
    while (m_cache.size() > statement_cache_capacity) {
        // The index entry goes before the node that owns its key. With a capacity of 16, returning
        // a seventeenth text finalizes the one at the back.
        m_index.erase(m_cache.back().first);
        m_cache.pop_back();
    }
}

Result<int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params)
{
    auto lease = ZC_TRY(prepare(sql));
    ZC_TRY(lease.bind(params));
    while (ZC_TRY(lease.step())) {
    }
    return int64_t { sqlite3_changes64(m_db) };
}

Result<void> Connection::run(char const* sql)
{
    if (auto refused = refusal())
        return std::move(*refused);
    if (injected_failure())
        return fail("fallo inyectado");
    auto it = m_control.find(sql);
    if (it == m_control.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return error_of(m_db);
        }
        if (!stmt)
            return fail("sentencia vacía");
        it = m_control.emplace(sql, Statement(stmt)).first;
    }
    bool const in_transaction = !sqlite3_get_autocommit(m_db);
    int const rc = sqlite3_step(it->second.get());
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        // A row counts as success too. The reset ends the statement so that it does not stay
        // active and can run again.
        sqlite3_reset(it->second.get());
        return {};
    }
    // The message is read before the reset, which would replace it.
    Error error = error_of(m_db);
    sqlite3_reset(it->second.get());
    note_failure(rc, in_transaction, error);
    return error;
}

// Skips the refusal check, so a rollback still reaches SQLite after a failure was noted. It does
// not clear that note.
void Connection::run_unchecked(char const* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

Result<sqlite3*> open_file(std::string const& path, int flags)
{
    // A new database holds the person's calendars: it is created for its owner only. SQLite gives its
    // journal and WAL files the database file's mode, so they stay private too. When the file cannot be
    // made here, SQLite's own open reports why.
    if ((flags & SQLITE_OPEN_CREATE) && !path.empty() && path != ":memory:" && !path.starts_with("file:")) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec)
            (void)zeltocal_platform::create_private_file(path, {});
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must be closed;
        // without one, the message comes from the code alone.
        Error error = db ? error_of(db) : Error(sqlite3_errstr(rc));
        sqlite3_close(db);
        return error;
    }
    return db;
}

Result<void> execute_batch(sqlite3* db, std::string_view batch)
{
    char const* sql = batch.data();
    char const* end = batch.data() + batch.size();
    while (sql < end) {
        sqlite3_stmt* raw = nullptr;
        char const* tail = nullptr;
        if (sqlite3_prepare_v2(db, sql, static_cast<int>(end - sql), &raw, &tail) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return error_of(db);
        }
        // Owns the statement for this pass, so it is finalized on every exit, after error_of has
        // read the message.
        Statement stmt(raw);
        // The tail points just past the statement compiled, which is where the next pass starts.
        sql = tail;
        if (!raw)
            continue; // white space or a comment
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            return error_of(db);
    }
    return {};
}

} // namespace zeltocal_core::store::sqlite
