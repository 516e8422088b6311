#pragma once

#include <zeltocal_testing/temp_dir.h>
#include <zeltocal/clock.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/store.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zeltocal_core::store::testing {

using zeltocal_testing::TempDir;

// A second, independent connection on the same file: another process as far as SQLite can tell.
class RawDb {
public:
    explicit RawDb(std::filesystem::path const& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDb() { sqlite3_close(m_db); }
    RawDb(RawDb const&) = delete;

    void exec(std::string const& sql)
    {
        char* err = nullptr;
        int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // The first column of the first row as text ("NULL" for NULL, "" when there is no row).
    std::string text(std::string const& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            auto const* t = sqlite3_column_text(stmt, 0);
            out = t ? reinterpret_cast<char const*>(t) : "NULL";
        }
        sqlite3_finalize(stmt);
        return out;
    }
    int64_t integer(std::string const& sql) { return std::stoll(text(sql)); }

    // Every row of every table, tables by name and rows in rowid order, one line each with the
    // columns quoted: equal dumps mean equal stores.
    std::string dump()
    {
        std::string out;
        std::vector<std::string> tables;
        sqlite3_stmt* list = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name", -1,
                      &list, nullptr),
            SQLITE_OK);
        while (sqlite3_step(list) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(list, 0)));
        sqlite3_finalize(list);
        for (auto const& table : tables) {
            out += "[" + table + "]\n";
            sqlite3_stmt* rows = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(m_db, ("SELECT * FROM " + table + " ORDER BY rowid").c_str(), -1, &rows,
                          nullptr),
                SQLITE_OK);
            while (sqlite3_step(rows) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(rows); ++c) {
                    auto const* t = sqlite3_column_text(rows, c);
                    out += t ? "'" + std::string(reinterpret_cast<char const*>(t)) + "'," : "NULL,";
                }
                out += "\n";
            }
            sqlite3_finalize(rows);
        }
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

// A store on disk in its own folder, with a fixed clock, one account "acc" and calendars "cal" and
// "cal2".
class StoreTest : public ::testing::Test {
protected:
    static constexpr int64_t start_time = 1'704'067'200; // 2024-01-01T00:00:00Z

    void SetUp() override
    {
        auto opened = open(db_path(), model::utc_zone(), clock);
        ASSERT_TRUE(opened) << opened.error().to_string();
        store = opened.release_value();
        ASSERT_TRUE(store->upsert_account(Account { .id = "acc", .kind = "caldav", .name = "Cuenta" }));
        ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "cal", .account_id = "acc", .remote_id = "r1", .name = "A" }));
        ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "cal2", .account_id = "acc", .remote_id = "r2", .name = "B" }));
    }

    std::filesystem::path db_path() const { return dir.path() / "data" / "calendar.db"; }

    TempDir dir;
    zeltocal::FixedClock clock { start_time };
    std::shared_ptr<Store> store;
};

// One event as a complete document. `start`/`end` are UTC compact date-times ("20240105T100000Z").
inline std::string event_ics(std::string const& uid, std::string const& summary, std::string const& start,
    std::string const& end, std::string const& extra = "")
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\nSUMMARY:" + summary + "\r\n"
        + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

} // namespace zeltocal_core::store::testing
