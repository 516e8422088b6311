// The store's object queries and writes beside the same SQL run straight through SQLite's C API, on
// a database of 100,000 objects (20% repeating). Prints Google Benchmark's table, then a summary.
#include "bench_support.h"
#include "bulk_objects.h"

#include <zeltocal/clock.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_core/store.h>
#include <zeltocal_testing/temp_dir.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace {

using namespace zeltocal_core;
using namespace zeltocal_bench;

// Also sets the spacing of the start times in object_text. The heading of the printed summary
// spells the figure out as text, so a change here has to be repeated there.
constexpr int object_count = 100'000;
// Must equal the size of calendar_ids and the number of question marks in the IN list of
// BM_RangeMonth_Bare, whose two time bounds are bound right after them as parameters 6 and 7.
constexpr int calendar_count = 5;
const std::vector<std::string> calendar_ids = { "c0", "c1", "c2", "c3", "c4" };
// January 2024.
constexpr zeltocal::Instant month_from = zeltocal::Instant::from_unix(1'704'067'200);
// 31 days (2,678,400 seconds) after month_from, which is 2024-02-01T00:00:00Z.
constexpr zeltocal::Instant month_to = zeltocal::Instant::from_unix(1'706'745'600);
constexpr int64_t base_start = 1'640'995'200; // 2022-01-01T00:00:00Z; objects spread over four years

// The text depends on i alone, so the upsert runs can build again exactly the texts that populate
// stored for objects 0 to 999.
std::string object_text(int i)
{
    // The bracketed division is done first and in whole seconds: 126,144,000 / 100,000 gives 1261,
    // so objects start about 21 minutes apart. Objects 50,018 to 52,141 therefore start in January
    // 2024; repeating objects that began earlier can reach into the month as well.
    int64_t start = base_start + int64_t(i) * (4 * 365 * 86'400LL / object_count);
    auto when = [](int64_t t) {
        return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(t)) + "Z";
    };
    std::string rule;
    // Object 5 gets ten weekly occurrences and object 100 repeats without end, which makes 19,000
    // bounded and 1,000 open-ended series. Each rule carries its own line break, so an empty rule
    // leaves no blank line in the text.
    if (i % 5 == 0) // 20% repeating: most bounded, one in twenty of those open-ended
        rule = i % 100 == 0 ? "RRULE:FREQ=WEEKLY\r\n" : "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nBEGIN:VEVENT\r\nUID:uid-"
        + std::to_string(i) + "@bench\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + when(start)
        + "\r\nDTEND:" + when(start + 3600) + "\r\nSUMMARY:Reunión de proyecto " + std::to_string(i)
        + "\r\nDESCRIPTION:Orden del día\\, notas y acuerdos del equipo " + std::to_string(i % 97) + "\r\n" + rule
        + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// What all the runs share: one database file, reached through the store and through a bare SQLite
// connection. Members are destroyed in reverse order, so the store goes before the clock it was
// opened with.
struct Fixture {
    // Declared before the store, so that the store closes its files before the folder is removed.
    zeltocal_testing::TempDir dir { "zc-store-bench-" };
    std::filesystem::path db_path = dir / "calendar.db";
    zeltocal::FixedClock clock { 1'704'067'200 };
    std::shared_ptr<store::Store> store;
    // A plain handle that the destructor does not close; main closes it before the folder is
    // removed.
    sqlite3* bare = nullptr;
};

// Points at the Fixture local to main, because benchmark functions receive nothing but their
// state. It is null until main sets it, which must happen before the benchmarks run.
Fixture* fixture = nullptr;

// Fills the database with one transaction through a separate connection (the store writes in
// autocommit mode, which would spend minutes on 100,000 commits). The derived columns are computed
// the way the store computes them.
void populate(Fixture& f)
{
    // The store is opened first so that its tables and the account and calendar rows are in the
    // file before BulkObjects adds objects to it.
    auto opened = store::open(f.db_path, model::utc_zone(), f.clock);
    if (!opened)
        die(opened.error().to_string());
    auto s = opened.release_value();
    (void)s->upsert_account(store::Account { .id = "acc", .kind = "caldav", .name = "Bench" });
    for (int c = 0; c < calendar_count; ++c)
        (void)s->upsert_calendar(store::Calendar { .id = calendar_ids[c], .account_id = "acc",
            .remote_id = "r" + std::to_string(c), .name = calendar_ids[c] });
    // Closes the store's connection, so that it is not open beside the long write transaction that
    // follows.
    s.reset();

    BulkObjects rows(f.db_path);
    for (int i = 0; i < object_count; ++i) {
        std::string text = object_text(i);
        auto doc = model::parse(text).release_value();
        // The span covers the whole series, which is what the range queries filter on: a weekly
        // rule with COUNT=10 ends 63 days and one hour after its first start. Zone and clock are
        // the ones main later opens the store with.
        auto span = recur::span(doc.events, model::utc_zone(), f.clock);
        // Repetition and calendar both follow i modulo 5, so "c0" holds all 20,000 repeating
        // objects and the other four calendars hold single events only. A query on one calendar
        // would not see the 20% mix.
        rows.add(calendar_ids[i % calendar_count], "obj-" + std::to_string(i), text, doc.events[0], span);
    }
    rows.commit();
}

// What the bare runs convert each row into: the same fields the store hands out.
struct BareRow {
    int64_t id;
    std::string calendar_id, remote_id, uid;
    std::optional<std::string> etag;
    std::string ics;
    bool dirty;
};

// Copies the value, since SQLite's pointer is valid only until the next step or reset. The column
// must not be NULL: SQLite returns a null pointer for it, which std::string cannot take, so
// bare_rows tests the etag's type first.
std::string column_text(sqlite3_stmt* stmt, int i)
{
    return std::string(reinterpret_cast<char const*>(sqlite3_column_text(stmt, i)), sqlite3_column_bytes(stmt, i));
}

// Reads columns by position, so every SELECT passed here must list id, calendar_id, remote_id,
// uid, etag, ics and dirty in that order. The caller binds the parameters beforehand.
std::vector<BareRow> bare_rows(sqlite3_stmt* stmt)
{
    std::vector<BareRow> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        BareRow r;
        r.id = sqlite3_column_int64(stmt, 0);
        r.calendar_id = column_text(stmt, 1);
        r.remote_id = column_text(stmt, 2);
        r.uid = column_text(stmt, 3);
        if (sqlite3_column_type(stmt, 4) != SQLITE_NULL)
            r.etag = column_text(stmt, 4);
        r.ics = column_text(stmt, 5);
        r.dirty = sqlite3_column_int64(stmt, 6) != 0;
        out.push_back(std::move(r));
    }
    // Without the reset the caller could not bind parameters again in its next iteration, and the
    // finished read would not be released for certain. Bindings themselves survive a reset.
    sqlite3_reset(stmt);
    return out;
}

void BM_RangeMonth_Store(benchmark::State& state)
{
    size_t rows = 0;
    for (auto _ : state) {
        auto r = fixture->store->objects_in_range(calendar_ids, month_from, month_to);
        rows = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows"] = double(rows);
}

void BM_RangeMonth_Bare(benchmark::State& state)
{
    sqlite3_stmt* stmt = nullptr;
    // Prepared once outside the loop, so the timing covers binding, stepping and converting rows
    // but not compiling the SQL. A NULL last_end stands for a series without end, which matches
    // every month after its start.
    sqlite3_prepare_v2(fixture->bare,
        "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE calendar_id IN (?,?,?,?,?) AND "
        "remote_id NOT LIKE 'series:%' AND first_start < ? AND (last_end IS NULL OR last_end >= ?)",
        -1, &stmt, nullptr);
    size_t rows = 0;
    for (auto _ : state) {
        // SQLite numbers parameters from 1. SQLITE_STATIC makes it keep the pointer without
        // copying, which holds because calendar_ids lives as long as the program.
        for (int c = 0; c < calendar_count; ++c)
            sqlite3_bind_text(stmt, c + 1, calendar_ids[c].c_str(), -1, SQLITE_STATIC);
        // The window is widened by a day on each side, so the row count takes in objects from
        // 2023-12-31 up to, but not including, 2024-02-02.
        sqlite3_bind_int64(stmt, 6, month_to.seconds + 86'400);
        sqlite3_bind_int64(stmt, 7, month_from.seconds - 86'400);
        auto r = bare_rows(stmt);
        rows = r.size();
        benchmark::DoNotOptimize(r);
    }
    sqlite3_finalize(stmt);
    state.counters["rows"] = double(rows);
}

// As a substring it matches the summaries numbered 4242 and 42420 to 42429, 11 objects in all.
// That is below the limit of 60, so the bare query cannot stop early and has to test every row.
constexpr char const* search_text = "proyecto 4242";

void BM_Search_Store(benchmark::State& state)
{
    size_t rows = 0;
    for (auto _ : state) {
        auto r = fixture->store->search(search_text, 60);
        rows = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows"] = double(rows);
}

void BM_Search_Bare(benchmark::State& state)
{
    sqlite3_stmt* stmt = nullptr;
    // ?1 appears twice but is bound once. The doubled backslash is C++ escaping; SQLite sees a
    // single one as the escape character.
    sqlite3_prepare_v2(fixture->bare,
        "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE summary LIKE ?1 ESCAPE '\\' OR ics "
        "LIKE ?1 ESCAPE '\\' ORDER BY first_start DESC LIMIT ?2",
        -1, &stmt, nullptr);
    std::string pattern = std::string("%") + search_text + "%";
    size_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, 60);
        auto r = bare_rows(stmt);
        rows = r.size();
        benchmark::DoNotOptimize(r);
    }
    sqlite3_finalize(stmt);
    state.counters["rows"] = double(rows);
}

// Upserts over existing rows, each its own commit as in the store.
void BM_Upsert_Store(benchmark::State& state)
{
    int i = 0;
    std::vector<std::string> texts;
    for (int k = 0; k < 1000; ++k)
        texts.push_back(object_text(k));
    for (auto _ : state) {
        // Calendar and remote id are derived from k as populate derived them from i, so each write
        // hits an existing row: k = 7 gives "c2" and "obj-7". The texts are built before the loop
        // to keep that work out of the timing.
        int k = i++ % 1000;
        auto r = fixture->store->upsert_object(calendar_ids[k % calendar_count], "obj-" + std::to_string(k), "\"e2\"",
            texts[k], store::Dirty::Yes);
        if (!r)
            state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

// The same statement with the derived columns already known: no parsing, no span.
void BM_Upsert_Bare(benchmark::State& state)
{
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(fixture->bare,
              "INSERT INTO objects(calendar_id,remote_id,uid,etag,ics,summary,first_start,last_end,recurring,dirty,"
              "updated) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(calendar_id,remote_id) DO UPDATE SET "
              "uid=excluded.uid,etag=excluded.etag,ics=excluded.ics,summary=excluded.summary,first_start=excluded."
              "first_start,last_end=excluded.last_end,recurring=excluded.recurring,dirty=excluded.dirty,updated="
              "excluded.updated",
              -1, &stmt, nullptr),
        fixture->bare, "prepare upsert");
    // Fetches the id by key, because sqlite3_last_insert_rowid does not change when the conflict
    // clause updates a row instead of inserting one.
    sqlite3_stmt* read_back = nullptr;
    sqlite3_prepare_v2(fixture->bare, "SELECT id FROM objects WHERE calendar_id=? AND remote_id=?", -1, &read_back,
        nullptr);
    std::vector<std::string> texts;
    for (int k = 0; k < 1000; ++k)
        texts.push_back(object_text(k));
    int i = 0;
    for (auto _ : state) {
        int k = i++ % 1000;
        // Must stay alive until both statements have been stepped, since they are bound to its
        // buffer without a copy. The next iteration binds a new string before stepping again.
        std::string remote = "obj-" + std::to_string(k);
        auto const& cal = calendar_ids[k % calendar_count];
        sqlite3_bind_text(stmt, 1, cal.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, remote.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, "uid", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, "\"e2\"", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 5, texts[k].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 6, "summary", -1, SQLITE_STATIC);
        // Every row gets the same fixed span in 2022. Objects 0, 100 and so on to 900, until then
        // open-ended, therefore no longer meet the month condition of BM_RangeMonth_Bare once this
        // has run.
        sqlite3_bind_int64(stmt, 7, base_start);
        sqlite3_bind_int64(stmt, 8, base_start + 3600);
        sqlite3_bind_int(stmt, 9, 0);
        sqlite3_bind_int(stmt, 10, 1);
        sqlite3_bind_int64(stmt, 11, 0);
        // No transaction is open, so SQLite commits within this step, and the cost of the commit
        // is part of the timing.
        if (sqlite3_step(stmt) != SQLITE_DONE)
            state.SkipWithError(sqlite3_errmsg(fixture->bare));
        sqlite3_reset(stmt);
        sqlite3_bind_text(read_back, 1, cal.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(read_back, 2, remote.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(read_back);
        benchmark::DoNotOptimize(sqlite3_column_int64(read_back, 0));
        sqlite3_reset(read_back);
    }
    sqlite3_finalize(read_back);
    sqlite3_finalize(stmt);
    state.SetItemsProcessed(state.iterations());
}

// Repeated reads of the month's objects: every call after the first is a parse-cache hit (the same
// shared document comes back).
void BM_ParsedObjects_Cached(benchmark::State& state)
{
    auto objects = fixture->store->objects_in_range(calendar_ids, month_from, month_to).release_value();
    std::vector<std::shared_ptr<model::VCalendar const>> first;
    // Fills the cache before the timing starts. Holding the documents also keeps their addresses
    // from being reused, so an equal pointer later proves that the same document came back and not
    // a new parse.
    for (auto const& o : objects)
        first.push_back(fixture->store->parsed_object(o));
    size_t hits = 0, calls = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < objects.size(); ++k) {
            auto doc = fixture->store->parsed_object(objects[k]);
            hits += doc == first[k];
            ++calls;
        }
    }
    state.counters["objects"] = double(objects.size());
    // The test for zero calls avoids a division by zero when the month holds no objects.
    state.counters["hit_rate"] = calls ? double(hits) / double(calls) : 0.0;
}

// The same objects parsed every time, as without the cache.
void BM_ParsedObjects_Uncached(benchmark::State& state)
{
    auto objects = fixture->store->objects_in_range(calendar_ids, month_from, month_to).release_value();
    for (auto _ : state) {
        for (auto const& o : objects) {
            auto doc = model::parse(o.ics);
            benchmark::DoNotOptimize(doc);
        }
    }
    state.counters["objects"] = double(objects.size());
}

// Benchmarks run in the order of registration by default, so the range and search runs see the
// rows as populate wrote them, before the upserts rewrite objects 0 to 999.
BENCHMARK(BM_RangeMonth_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeMonth_Bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_Bare)->Unit(benchmark::kMillisecond);
// 2000 iterations over 1000 keys write each object twice.
BENCHMARK(BM_Upsert_Store)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_Upsert_Bare)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ParsedObjects_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsedObjects_Uncached)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Fixture f;
    std::fprintf(stderr, "filling %d objects...\n", object_count);
    populate(f);
    // Opened again only after populate has committed and closed its own connections.
    f.store = store::open(f.db_path, model::utc_zone(), f.clock).release_value();
    sqlite3_open_v2(f.db_path.c_str(), &f.bare, SQLITE_OPEN_READWRITE, nullptr);
    // The store has its own connection to the same file; a lock it holds makes this one wait up to
    // five seconds instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(f.bare, 5000);
    fixture = &f;

    // Nanoseconds per iteration, by benchmark name without its "/iterations:..." part.
    SummaryReporter reporter(SummaryReporter::Key::Benchmark, 1e9);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& t = reporter.time_per_iteration;
    // Time of the first over time of the second: 2.00 means that the store takes twice as long.
    auto ratio = [&](char const* a, char const* b) { return t.count(a) && t.count(b) ? t[a] / t[b] : 0.0; };
    std::printf("\n%-34s %14s %14s %8s\n", "operation (100,000 objects)", "store", "bare SQLite", "ratio");
    std::printf("%-34s %11.1f us %11.1f us %8.2f\n", "range query, one month", t["BM_RangeMonth_Store"] / 1e3,
        t["BM_RangeMonth_Bare"] / 1e3, ratio("BM_RangeMonth_Store", "BM_RangeMonth_Bare"));
    std::printf("%-34s %11.2f ms %11.2f ms %8.2f\n", "text search", t["BM_Search_Store"] / 1e6,
        t["BM_Search_Bare"] / 1e6, ratio("BM_Search_Store", "BM_Search_Bare"));
    // Nanoseconds per upsert become upserts per second: 50,000 ns gives 20,000/s. The ratio still
    // compares times, so above 1 the store is slower although its rate is the smaller number.
    std::printf("%-34s %12.0f/s %12.0f/s %8.2f\n", "upserts (one commit each)", 1e9 / t["BM_Upsert_Store"],
        1e9 / t["BM_Upsert_Bare"], ratio("BM_Upsert_Store", "BM_Upsert_Bare"));
    // In this row the two columns hold cached reads and fresh parses, each for one pass over all
    // the month's objects, so a ratio below 1 is the gain from the cache.
    std::printf("%-34s %11.1f us %11.1f us %8.2f\n", "read month's documents: cache/parse",
        t["BM_ParsedObjects_Cached"] / 1e3, t["BM_ParsedObjects_Uncached"] / 1e3,
        ratio("BM_ParsedObjects_Cached", "BM_ParsedObjects_Uncached"));
    std::printf("rows in month: %.0f; parse-cache hit rate on repeated reads: %.3f\n",
        reporter.counters["BM_RangeMonth_Store"]["rows"], reporter.counters["BM_ParsedObjects_Cached"]["hit_rate"]);

    f.store.reset();
    // sqlite3_close refuses while statements are still open, which is why each bare run finalizes
    // its own.
    sqlite3_close(f.bare);
    benchmark::Shutdown();
    return 0;
}
