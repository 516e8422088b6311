#pragma once

// Fills a store's objects table for the benchmarks that need many rows: one transaction through a
// connection of its own, since the store commits every statement and 100,000 commits would take
// minutes. The caller gives the derived columns as the store computes them.

#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sqlite3.h>

namespace zeltocal_bench {

// Exits with SQLite's message when `rc` is a failure.
inline void check(int rc, sqlite3* db, char const* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Object rows added in one transaction, committed by commit(). Exits on any failure.
class BulkObjects {
public:
    explicit BulkObjects(std::filesystem::path const& db_path)
    {
        check(sqlite3_open(db_path.c_str(), &m_db), m_db, "open");
        // The store may hold the database open beside this connection.
        sqlite3_busy_timeout(m_db, 5000);
        check(sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr), m_db, "begin");
        check(sqlite3_prepare_v2(m_db,
                  "INSERT INTO objects(calendar_id,remote_id,uid,etag,ics,summary,first_start,last_end,recurring,"
                  "dirty,updated) VALUES(?,?,?,?,?,?,?,?,?,0,0)",
                  -1, &m_insert, nullptr),
            m_db, "prepare");
    }
    BulkObjects(BulkObjects const&) = delete;
    BulkObjects& operator=(BulkObjects const&) = delete;

    // One object under the etag "e1", clean, whose first event is `first` and whose span is `span`.
    void add(std::string const& calendar_id, std::string const& remote_id, std::string const& text,
        zeltocal_core::model::Event const& first, zeltocal_core::recur::ObjectSpan const& span)
    {
        sqlite3_bind_text(m_insert, 1, calendar_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 2, remote_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 3, first.uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 4, "\"e1\"", -1, SQLITE_STATIC);
        sqlite3_bind_text(m_insert, 5, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m_insert, 6, first.summary.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(m_insert, 7, span.first_start.seconds);
        if (span.last_end)
            sqlite3_bind_int64(m_insert, 8, span.last_end->seconds);
        else
            sqlite3_bind_null(m_insert, 8);
        sqlite3_bind_int(m_insert, 9, first.rrule || !first.rdate.empty() ? 1 : 0);
        check(sqlite3_step(m_insert), m_db, "insert");
        sqlite3_reset(m_insert);
    }

    void commit()
    {
        sqlite3_finalize(m_insert);
        m_insert = nullptr;
        check(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), m_db, "commit");
        sqlite3_close(m_db);
        m_db = nullptr;
    }

    ~BulkObjects()
    {
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
};

} // namespace zeltocal_bench
