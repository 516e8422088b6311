/*
 * Checks what opening a store does to the file on disk and how an open store gets on with other
 * connections. The StoreOpen cases call open on a path in a temporary folder, often after
 * preparing it with plain SQLite, and then inspect the outcome through the store and through
 * RawDb, a second connection that sees only committed data. The StoreTest cases start from a
 * fixture whose store already holds the account acc and the calendar cal. A last case pins the
 * output of text_hash.
 */
#include "store_fixture.h"

#include <fstream>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltocal_core::store::testing {
namespace {

// The result has to stay alive to the end, since SQLite normally deletes the -wal and -shm files
// when the last connection closes. Neither folder exists beforehand, so a successful open also
// shows that the whole chain is made.
TEST(StoreOpen, CreatesFolderChainTablesIndexesAndWal)
{
    TempDir dir;
    auto path = dir.path() / "a" / "b" / "calendar.db";
    auto opened = open(path, model::utc_zone());
    ASSERT_TRUE(opened) << opened.error().to_string();
    // While open, the write-ahead log sits next to the file.
    EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(path.string() + "-shm"));
    // The database and its log are its owner's alone, whatever the process's umask.
    for (auto const& file : { path.string(), path.string() + "-wal", path.string() + "-shm" }) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }

    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // The inner query sorts the names to keep the joined string stable. The match is exact, so a
    // new table must be added here in alphabetical order. An AUTOINCREMENT column would show up
    // too, through SQLite's own sqlite_sequence table.
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                       "ORDER BY name)"),
        "accounts,calendars,invites,journal,objects,outbox,removed_accounts,server_versions,settings,trash");
    // PRIMARY KEY and UNIQUE constraints get automatic indexes named sqlite_autoindex_..., which
    // the filter leaves out.
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='index' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
        "invites_state,invites_uid,objects_range,objects_uid");
    // 0 is SQLite's default, so this number tells nothing about the layout a file has.
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
}

// The prepared settings table has a third column that the store does not need. After two opens and
// one write it must still have key, value and extra, hence the count of 3.
TEST(StoreOpen, ReopenKeepsDataAndOlderLayouts)
{
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    {
        // An older layout of one table: the batch must leave it exactly as it is.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, extra TEXT)",
                      nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    {
        auto store = open(path, model::utc_zone());
        ASSERT_TRUE(store) << store.error().to_string();
        ASSERT_TRUE((*store)->set_setting("ui", "{\"a\":1}"));
    }
    auto store = open(path, model::utc_zone());
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ((*store)->setting("ui").value(), std::optional<std::string>("{\"a\":1}"));
    RawDb raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM pragma_table_info('settings')"), 3);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 0);
}

TEST(StoreOpen, ACalendarsTableWithoutDefaultRemindersGetsTheColumn)
{
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    {
        // The calendars table as the first release made it, with one calendar.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                      "CREATE TABLE accounts (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, email TEXT "
                      "NOT NULL DEFAULT '', config TEXT NOT NULL DEFAULT '{}', last_sync INTEGER, last_error TEXT, "
                      "position INTEGER NOT NULL DEFAULT 0);"
                      "CREATE TABLE calendars (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON "
                      "DELETE CASCADE, remote_id TEXT NOT NULL, name TEXT NOT NULL, color TEXT, ink TEXT NOT NULL "
                      "DEFAULT 'azul', readonly INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, "
                      "is_default INTEGER NOT NULL DEFAULT 0, sync_state TEXT NOT NULL DEFAULT '{}', position INTEGER "
                      "NOT NULL DEFAULT 0, UNIQUE(account_id, remote_id));"
                      "INSERT INTO accounts(id,kind,name) VALUES('g','google','G');"
                      "INSERT INTO calendars(id,account_id,remote_id,name) VALUES('g:0','g','a@example.com','A');",
                      nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    // Pass 0 upgrades the old table, finds no reminders and stores 30 and 10. Pass 1 opens the
    // upgraded file: adding the column a second time would be an error in SQLite, and the list
    // must come back in the order it was given, not sorted. Each pass closes its store at the end.
    for (int pass = 0; pass < 2; ++pass) {
        auto store = open(path, model::utc_zone());
        ASSERT_TRUE(store) << store.error().to_string();
        auto calendar = (*store)->calendar("g:0");
        ASSERT_TRUE(calendar && *calendar);
        auto const expected = pass == 0 ? std::vector<int64_t> {} : std::vector<int64_t> { 30, 10 };
        EXPECT_EQ((*calendar)->default_reminders, expected);
        (*calendar)->default_reminders = { 30, 10 };
        ASSERT_TRUE((*store)->upsert_calendar(**calendar));
    }
}

TEST(StoreOpen, AnOutboxWithoutChangesGetsTheColumn)
{
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    {
        // The outbox as the first release made it, with one queued row.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                      "CREATE TABLE outbox (id INTEGER PRIMARY KEY, calendar_id TEXT NOT NULL, remote_id TEXT NOT NULL, "
                      "op TEXT NOT NULL, etag TEXT, payload TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL, attempts "
                      "INTEGER NOT NULL DEFAULT 0, last_error TEXT);"
                      "INSERT INTO outbox(calendar_id,remote_id,op,created) VALUES('c','a','put',1);",
                      nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    }
    auto store = open(path, model::utc_zone());
    ASSERT_TRUE(store) << store.error().to_string();
    auto& s = **store;
    EXPECT_EQ(s.outbox().value(), (std::vector<OutboxEntry> { { 1, "c", "a", "put", std::nullopt, 0, std::nullopt } }));
    // A row queued again stays in its change.
    ASSERT_TRUE(s.set_outbox_change("c", "a", 7));
    // The same object is already queued, so its row is rewritten and none is added: put becomes
    // delete, while change 7, set just before, survives.
    ASSERT_TRUE(s.enqueue("c", "a", "delete", "\"e\""));
    auto const rows = s.outbox().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].op, "delete");
    EXPECT_EQ(rows[0].change_id, 7);
}

// A database written before the server's versions had a table of their own kept them in the objects'
// etags and in queued deletions, and a withdrawn create's text after a line feed in its row's etag.
// Opened now, each is where it belongs and reads as it was meant.
TEST(StoreOpen, ADatabaseWithoutServerVersionsKeepsWhatItsObjectsAndRowsKnew)
{
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    std::string const text = event_ics("c", "Creada", "20240105T100000Z", "20240105T110000Z");
    {
        auto store = open(path, model::utc_zone());
        ASSERT_TRUE(store) << store.error().to_string();
        ASSERT_TRUE((*store)->upsert_account(Account { .id = "acc", .kind = "caldav", .name = "Cuenta" }));
        ASSERT_TRUE((*store)->upsert_calendar(Calendar { .id = "cal", .account_id = "acc", .remote_id = "r", .name = "A" }));
        ASSERT_TRUE((*store)->upsert_object("cal", "a.ics", std::nullopt,
            event_ics("a", "A", "20240105T100000Z", "20240105T110000Z"), Dirty::No));
    }
    {
        // Turns the file back into the old layout: the versions table goes, and three versions are
        // put where they used to be kept, in an object's etag, in a plain deletion and in a
        // deletion that also carries text.
        RawDb raw(path);
        raw.exec("DROP TABLE server_versions");
        raw.exec("UPDATE objects SET etag='\"e1\"'");
        raw.exec("INSERT INTO outbox(calendar_id,remote_id,op,etag,created) VALUES('cal','b.ics','delete','\"e2\"',1)");
        // char(10) puts the line feed into the SQL value. The calendar text has line breaks of its
        // own, so the first line feed has to be the divider; cutting at a later one would leave
        // part of the text in the etag.
        raw.exec("INSERT INTO outbox(calendar_id,remote_id,op,etag,created) VALUES('cal','c.ics','delete',"
                 "'unanswered:0123456789abcdef:' || char(10) || '"
            + text + "',2)");
    }
    auto store = open(path, model::utc_zone());
    ASSERT_TRUE(store) << store.error().to_string();
    auto& s = **store;
    EXPECT_EQ(s.server_version("cal", "a.ics").value(), "\"e1\"");
    EXPECT_EQ(s.server_version("cal", "b.ics").value(), "\"e2\"");
    EXPECT_EQ(s.server_version("cal", "c.ics").value(), "unanswered:0123456789abcdef:");
    auto const rows = s.outbox().value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].payload, "");
    EXPECT_EQ(rows[1].etag, "unanswered:0123456789abcdef:");
    EXPECT_EQ(rows[1].payload, text);
    // Opened again, nothing moves twice.
    store->reset();
    // The reset closed the store, so s must not be used from here on; rows is a copy and stays
    // valid.
    auto again = open(path, model::utc_zone());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ((*again)->outbox().value(), rows);
}

TEST(StoreOpen, FileThatIsNotADatabaseFailsWithSqliteMessageOnly)
{
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    std::ofstream(path) << std::string(4096, 'x');
    auto opened = open(path, model::utc_zone());
    ASSERT_FALSE(opened);
    // SQLite reads the header when it first needs the file's contents, not in the open call. The
    // failure therefore comes after the open step and lacks the abrir prefix with the path.
    EXPECT_EQ(opened.error().to_string(), "file is not a database");
}

TEST(StoreOpen, UnopenableFileGetsOpenContext)
{
    // The database path is a link to a place whose parent is a regular file: its folder exists, so the
    // store gets as far as SQLite, and no one, root included, can create a file there.
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    auto path = dir.path() / "calendar.db";
    std::filesystem::create_symlink(dir.path() / "plain" / "calendar.db", path);
    auto opened = open(path, model::utc_zone());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "abrir " + path.string() + ": unable to open database file");
}

TEST(StoreOpen, OpenErrorOfADirectoryPath)
{
    // A folder where the file should be: SQLite cannot open it, whoever runs the test.
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    std::filesystem::create_directory(path);
    auto opened = open(path, model::utc_zone());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "abrir " + path.string());
    ASSERT_EQ(opened.error().causes().size(), 1u);
}

// Making the folder fails before SQLite is reached, so the error has no SQLite cause. rfind with
// position 0 can match only at the very start, so npos means that the message does not begin with
// abrir.
TEST(StoreOpen, ParentThatIsAFileIsAFileSystemError)
{
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    auto opened = open(dir.path() / "plain" / "calendar.db", model::utc_zone());
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().causes().empty());
    EXPECT_EQ(opened.error().message().rfind("abrir", 0), std::string::npos);
}

// SQLite normally leaves foreign keys off on each new connection, so the store has to turn them on
// itself; otherwise the orphan calendar would be accepted.
TEST_F(StoreTest, ForeignKeysAreEnforcedAndCascade)
{
    auto orphan = store->upsert_calendar(Calendar { .id = "x", .account_id = "nobody", .remote_id = "r", .name = "X" });
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().to_string(), "FOREIGN KEY constraint failed");

    ASSERT_TRUE(store->upsert_object("cal", "o1", std::nullopt,
        event_ics("u1", "Uno", "20240105T100000Z", "20240105T110000Z"), Dirty::No));
    ASSERT_TRUE(store->delete_account("acc"));
    EXPECT_TRUE(store->calendars()->empty());
    RawDb raw(db_path());
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM objects"), 0);
}

// Two writes through the store leave the number alone, and one commit by RawDb changes it. Reading
// it does not use up the change: a second read gives the same value, so a caller must keep the
// last number and compare.
TEST_F(StoreTest, DataVersionChangesOnlyForAnotherConnectionsCommit)
{
    auto v1 = store->data_version().value();
    ASSERT_TRUE(store->set_setting("k", "own write"));
    ASSERT_TRUE(store->enqueue("cal", "o", "put", std::nullopt));
    auto v2 = store->data_version().value();
    EXPECT_EQ(v1, v2);

    RawDb other(db_path());
    other.exec("INSERT INTO settings(key,value) VALUES('other','1')");
    auto v3 = store->data_version().value();
    EXPECT_NE(v2, v3);
    EXPECT_EQ(store->data_version().value(), v3);
}

TEST_F(StoreTest, WaitsForAnotherConnectionsWriteLock)
{
    // Held by another connection for less than the busy timeout: the store waits and succeeds.
    RawDb other(db_path());
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take none before the first
    // write, and set_setting would have nothing to wait for.
    other.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.exec("COMMIT");
    });
    auto done = store->set_setting("k", "v");
    // Joined before the result is checked, because the thread uses a local by reference and
    // destroying a thread that is still joinable ends the program.
    release.join();
    EXPECT_TRUE(done) << done.error().to_string();
}

TEST(TextHash, KnownVectors)
{
    struct Case {
        std::string_view text;
        uint64_t hash;
    };
    static constexpr Case cases[] = {
        { "", 0x30406ea523c53defULL },
        { "abc", 0xef09e0f4895a251dULL },
        { "x|20240105", 0x787313aee81fab2ULL },
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_hash(c.text), c.hash) << c.text;
    // Every tail length, including the one where the 0xFF fills a whole word.
    std::string text;
    std::set<uint64_t> seen;
    // The text grows after each check, so lengths 0 to 19 are hashed. A false second means that
    // the hash was seen before; as the texts differ only in length, the length must affect the
    // hash.
    for (int i = 0; i < 20; ++i, text += 'a')
        EXPECT_TRUE(seen.insert(text_hash(text)).second) << i;
}

} // namespace
} // namespace zeltocal_core::store::testing
