#include <zeltocal_core/store.h>

#include "store/store_impl.h"

#include <zeltocal/text.h>
#include <zeltocal_platform/files.h>

namespace zeltocal_core::store {

using zeltocal::Error;
using zeltocal::fail;
using zeltocal::Result;

namespace {

// Run at every open. Tables that already exist are kept as they are: there is no schema version; the
// columns added since the first release are added by add_missing_columns. Temporary data stays in
// memory: a savepoint's copies of the pages it changes would otherwise go to a file in the system's
// temporary folder once they pass 64 KiB, and every later savepoint of the connection would write
// its copies there too (a batch of events writes one savepoint per event).
constexpr std::string_view schema_batch = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
PRAGMA temp_store=MEMORY;
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    config TEXT NOT NULL DEFAULT '{}',
    last_sync INTEGER,
    last_error TEXT,
    position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS calendars (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    color TEXT,
    ink TEXT NOT NULL DEFAULT 'azul',
    readonly INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    is_default INTEGER NOT NULL DEFAULT 0,
    sync_state TEXT NOT NULL DEFAULT '{}',
    position INTEGER NOT NULL DEFAULT 0,
    default_reminders TEXT NOT NULL DEFAULT '[]',
    UNIQUE(account_id, remote_id)
);
CREATE TABLE IF NOT EXISTS objects (
    id INTEGER PRIMARY KEY,
    calendar_id TEXT NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
    remote_id TEXT NOT NULL,
    uid TEXT NOT NULL,
    etag TEXT,
    ics TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    first_start INTEGER NOT NULL,
    last_end INTEGER,
    recurring INTEGER NOT NULL DEFAULT 0,
    dirty INTEGER NOT NULL DEFAULT 0,
    updated INTEGER NOT NULL DEFAULT 0,
    UNIQUE(calendar_id, remote_id)
);
CREATE INDEX IF NOT EXISTS objects_range ON objects(calendar_id, first_start, last_end);
CREATE INDEX IF NOT EXISTS objects_uid ON objects(uid);
CREATE TABLE IF NOT EXISTS outbox (
    id INTEGER PRIMARY KEY,
    calendar_id TEXT NOT NULL,
    remote_id TEXT NOT NULL,
    op TEXT NOT NULL,
    etag TEXT,
    payload TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    change_id INTEGER
);
CREATE TABLE IF NOT EXISTS trash (
    id INTEGER PRIMARY KEY,
    calendar_id TEXT NOT NULL,
    uid TEXT NOT NULL,
    summary TEXT NOT NULL,
    ics TEXT NOT NULL,
    deleted_at INTEGER NOT NULL,
    reason TEXT NOT NULL DEFAULT 'deleted'
);
CREATE TABLE IF NOT EXISTS invites (
    id TEXT PRIMARY KEY,
    uid TEXT NOT NULL,
    ics TEXT NOT NULL,
    source TEXT NOT NULL,
    received INTEGER NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    responded TEXT
);
CREATE INDEX IF NOT EXISTS invites_uid ON invites(uid);
CREATE INDEX IF NOT EXISTS invites_state ON invites(state, received);
CREATE TABLE IF NOT EXISTS journal (
    id INTEGER PRIMARY KEY,
    ts INTEGER NOT NULL,
    label TEXT NOT NULL,
    entries TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS removed_accounts (
    id TEXT PRIMARY KEY
);
)sql";

constexpr int busy_timeout_ms = 5000;

// Adds the column when the table lacks it.
Result<void> add_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
    std::string_view declaration)
{
    auto const present = ZC_TRY(conn.query_one(
        "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?", { table, column },
        [](sqlite::Row const& row) { return row.integer(0); }));
    if (present == 0) {
        ZC_TRY(conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " "
                + std::string(declaration),
            {}));
    }
    return {};
}

// calendars.default_reminders and outbox.change_id came after the first release: a database made
// before them gets them here.
Result<void> add_missing_columns(sqlite::Connection& conn)
{
    ZC_TRY(add_column(conn, "calendars", "default_reminders", "TEXT NOT NULL DEFAULT '[]'"));
    return add_column(conn, "outbox", "change_id", "INTEGER");
}

// A database written before `server_versions` kept the server's version of an object in the object's
// etag and, once the object was deleted or replaced locally, in its queued rows; a queued deletion of
// a create whose answer was lost carried that create's text after a line feed. Each goes to its own
// place: the versions into the table, the text into the row's payload.
Result<void> move_server_versions(sqlite::Connection& conn)
{
    ZC_TRY(conn.execute("CREATE TABLE server_versions (calendar_id TEXT NOT NULL, remote_id TEXT NOT NULL, "
                        "etag TEXT NOT NULL, PRIMARY KEY(calendar_id, remote_id))",
        {}));
    ZC_TRY(conn.execute("INSERT OR IGNORE INTO server_versions(calendar_id,remote_id,etag) "
                        "SELECT calendar_id,remote_id,etag FROM objects WHERE etag IS NOT NULL",
        {}));
    ZC_TRY(conn.execute("UPDATE outbox SET payload=substr(etag,instr(etag,char(10))+1), "
                        "etag=substr(etag,1,instr(etag,char(10))-1) "
                        "WHERE op='delete' AND etag LIKE 'unanswered:%' AND instr(etag,char(10))>0",
        {}));
    ZC_TRY(conn.execute("INSERT OR IGNORE INTO server_versions(calendar_id,remote_id,etag) "
                        "SELECT calendar_id,remote_id,etag FROM outbox WHERE op='delete' AND etag IS NOT NULL "
                        "ORDER BY id DESC",
        {}));
    return {};
}

// Makes the table of the server's versions when the database has none yet.
Result<void> add_server_versions(sqlite::Connection& conn)
{
    auto const present = ZC_TRY(conn.query_one(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='server_versions'", {},
        [](sqlite::Row const& row) { return row.integer(0); }));
    if (present != 0)
        return {};
    return move_server_versions(conn);
}

} // namespace

Result<std::shared_ptr<Store>> open(std::filesystem::path const& path, model::Zone tz, zeltocal::Clock const& clock)
{
    // The database holds the person's calendar: the folders made for it are for this user alone, as the
    // file is (sqlite::open_file).
    if (path.has_parent_path()) {
        if (auto made = zeltocal_platform::create_private_directories(path.parent_path()); !made) {
            // The system's own words alone, as callers have always had them.
            auto const& error = made.error();
            return fail(error.causes().empty() ? error.message() : error.causes().back());
        }
    }

    // No per-connection mutex: the store's own lock serialises every use of the connection.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    auto opened = sqlite::open_file(path.string(), flags);
    if (opened.is_error()) {
        Error error = opened.release_error();
        error.context("abrir " + zeltocal::text::decode_utf8_lossy(path.string()));
        return error;
    }
    sqlite3* db = opened.release_value();
    auto impl = std::make_unique<Store::Impl>(db, clock); // closes the connection on every failure below

    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK)
        return impl->conn.last_error();
    ZC_TRY(sqlite::execute_batch(db, schema_batch));
    ZC_TRY(add_missing_columns(impl->conn));
    // The table of the server's versions is made together with what moves into it, in one transaction:
    // a database written before it (or a new one) gets both, or neither and is tried again next time.
    ZC_TRY(impl->conn.run("BEGIN IMMEDIATE"));
    if (auto moved = add_server_versions(impl->conn); !moved) {
        impl->conn.run_unchecked("ROLLBACK");
        return moved.release_error();
    }
    ZC_TRY(impl->conn.run("COMMIT"));

    return std::shared_ptr<Store>(new Store(std::move(impl), std::move(tz)));
}

Store::Store(std::unique_ptr<Impl> impl, model::Zone tz)
    : m_impl(std::move(impl))
    , m_tz(std::move(tz))
{
}

Store::~Store() = default;

} // namespace zeltocal_core::store
