// A synchronisation that pulls 10,000 objects from a scripted provider into an empty calendar (a
// first full listing), beside the store's own writes of the same objects into a fresh store and the
// pieces of the pull measured alone: reading the texts (the store parses every text it stores) and the
// UTF-8 check of the provider's texts. Prints Google Benchmark's table, then a summary of where the
// time goes. The data folders live under ZC_BENCH_DIR when set, else the system's temporary folder.
//
// `sync_bench --resident [objects] [cache MiB | unbounded]` runs no timing: it pulls that many objects
// (100,000 unless told) into an empty calendar, lists a month and then three years of them, and
// prints the process's resident memory after each step, with the parse cache's own estimate. The
// server's listing is made inside the provider's sync call and handed to the engine, as a real
// provider's answer is, so the bench keeps no copy of its own and the figures are the engine's.
#include "../tests/support/fake_provider.h"
#include "bench_support.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/store.h>
#include <zeltocal_testing/temp_dir.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace zeltocal_core;
using namespace zeltocal_bench;

constexpr int object_count = 10'000;
constexpr char const* account_id = "caldav-bench";
constexpr char const* calendar_id = "caldav-bench:0";
constexpr char const* calendar_remote = "/dav/bench/personal/";

// One object as a CalDAV server sends it: a quarter zoned with its VTIMEZONE, a fifth repeating, one in
// three with a reminder.
std::string object_text(int i)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//server//EN\r\n";
    if (i % 4 == 0)
        text += "BEGIN:VTIMEZONE\r\nTZID:Europe/Madrid\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
                "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    text += generated_event(i, "sync-");
    return text + "END:VCALENDAR\r\n";
}

zeltocal::FixedClock bench_clock { 1'735'689'600 };

// An engine on a fresh data folder with one CalDAV account whose one calendar is empty; its providers
// follow `script`.
struct OpenEngine {
    zeltocal_testing::TempDir folder { bench_root(), "zc-sync-bench-" };
    zeltocal::SeededRandom random { 1 };
    std::shared_ptr<engine_test::ProviderScript> script = std::make_shared<engine_test::ProviderScript>();
    std::shared_ptr<engine::Engine> engine;

    OpenEngine()
    {
        engine::EngineOptions options;
        options.clock = &bench_clock;
        options.random = &random;
        options.provider_factory = [script = script](engine::Engine&, store::Account const& account)
            -> zeltocal::Result<std::unique_ptr<provider::Provider>> {
            auto fake = std::make_unique<engine_test::FakeProvider>();
            fake->kind_text = account.kind;
            fake->script = script;
            return std::unique_ptr<provider::Provider>(std::move(fake));
        };
        engine = open_engine(folder.path(), std::move(options));

        store::Account account;
        account.id = account_id;
        account.kind = "caldav";
        if (!engine->store().upsert_account(account))
            die("account");
        store::Calendar calendar;
        calendar.id = calendar_id;
        calendar.account_id = account_id;
        calendar.remote_id = calendar_remote;
        calendar.name = "Personal";
        if (!engine->store().upsert_calendar(calendar))
            die("calendar");
        script->listing = std::vector<provider::RemoteCalendar> { { calendar_remote, "Personal", std::nullopt, false, true } };
    }
};

struct Shared {
    provider::RemoteChanges listing; // the server's first full listing
};

Shared* shared = nullptr;

StepTimes times_of;

void record(benchmark::State& state, std::string const& name, Times total)
{
    times_of.record(state, name, total);
    state.counters["objects"] = object_count;
}

// The whole synchronisation of the account: empty push, calendar list, pull of the full listing.
void BM_Sync_Pull(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        e->script->syncs = { shared->listing };
        state.ResumeTiming();
        Mark t;
        auto report = engine::sync_account(*e->engine, account_id);
        total += since(t);
        if (report.error || report.pulled != uint64_t(object_count))
            state.SkipWithError(report.error.value_or("not every object was pulled").c_str());
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
    }
    record(state, "sync", total);
}

// The same objects upserted straight into the same kind of fresh store, one statement each.
void BM_Store_Upserts(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        auto& store = e->engine->store();
        state.ResumeTiming();
        Mark t;
        for (auto const& object : shared->listing.changed) {
            auto r = store.upsert_object(calendar_id, object.remote_id, object.etag, object.ics, store::Dirty::No);
            if (!r) {
                state.SkipWithError(r.error().to_string().c_str());
                break;
            }
        }
        total += since(t);
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
    }
    record(state, "upserts", total);
}

// Reading every text, as the store does before each write (part of the raw writes above).
void BM_Store_Parse(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        Mark t;
        for (auto const& object : shared->listing.changed) {
            auto parsed = model::parse(object.ics);
            benchmark::DoNotOptimize(parsed);
        }
        total += since(t);
    }
    record(state, "parse", total);
}

// The UTF-8 check the engine makes on every text and id the provider hands over.
void BM_Pull_ValidText(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        Mark t;
        for (auto const& object : shared->listing.changed) {
            auto id = engine::valid_text(object.remote_id);
            auto text = engine::valid_text(object.ics);
            benchmark::DoNotOptimize(id);
            benchmark::DoNotOptimize(text);
        }
        total += since(t);
    }
    record(state, "valid", total);
}

// The override check every pulled text goes through (none of these texts carries the marker).
void BM_Pull_GoogleOverride(benchmark::State& state)
{
    OpenEngine e;
    Times total;
    for (auto _ : state) {
        Mark t;
        for (auto const& object : shared->listing.changed) {
            auto text = engine::attach_google_override(*e.engine, calendar_id, object.remote_id, object.ics);
            benchmark::DoNotOptimize(text);
        }
        total += since(t);
    }
    record(state, "override", total);
}

BENCHMARK(BM_Sync_Pull)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Store_Upserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Store_Parse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pull_ValidText)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pull_GoogleOverride)->Unit(benchmark::kMillisecond)->Iterations(5);

void summary()
{
    Times const sync = times_of.get("sync"), upserts = times_of.get("upserts"), parse = times_of.get("parse"),
                valid = times_of.get("valid"), override_check = times_of.get("override");
    std::printf("\nSync pull of %d objects into an empty calendar (data folder under %s)\n\n", object_count,
        bench_root().c_str());
    StepTable const table(56);
    table.head();
    table.row("whole sync (engine::sync_account)", sync, sync);
    table.row("  store's raw object writes (Store::upsert_object)", upserts, sync);
    table.row("    of which reading the texts (model::parse)", parse, sync);
    table.row("    of which SQLite and the rest of the store", upserts - parse, sync);
    table.row("  UTF-8 check of the provider's texts (valid_text)", valid, sync);
    table.row("  override check (attach_google_override)", override_check, sync);
    table.row("  rest (locks, push, list, etags, state, copies)", sync - upserts - valid - override_check, sync);
    std::printf("\nWhole sync / the store's raw writes of the same objects: %.2f (CPU %.2f)\n",
        upserts.wall > 0 ? sync.wall / upserts.wall : 0.0, upserts.cpu > 0 ? sync.cpu / upserts.cpu : 0.0);
    std::printf("Wall time not spent on the CPU (waiting for the disk) during the sync: %.1f ms\n",
        (sync.wall - sync.cpu) * 1000);
}

// A server's first full listing of `count` objects.
provider::RemoteChanges full_listing(int count)
{
    provider::RemoteChanges listing;
    listing.changed.reserve(size_t(count));
    std::vector<std::string> present;
    present.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        std::string id = std::string(calendar_remote) + "ev-" + std::to_string(i) + ".ics";
        listing.changed.push_back({ id, object_text(i), "\"" + std::to_string(i) + "\"" });
        present.push_back(std::move(id));
    }
    listing.present = std::move(present);
    listing.state = R"({"syncToken":"http://bench.example/sync/1"})";
    return listing;
}

void print_resident(char const* step, engine::Engine& engine)
{
    auto const r = resident();
    std::printf("| %-44s | %9.1f | %9.1f | %9.1f |\n", step, r.now_mib, r.peak_mib,
        double(engine.store().parse_cache_bytes()) / (1 << 20));
}

// The pull and the listings of the resident mode; `cache_bytes` bounds the parse cache.
int resident_report(int count, size_t cache_bytes)
{
    auto const before = resident();
    std::printf("%d objects pulled, parse cache bounded to %s\n\n", count,
        cache_bytes == SIZE_MAX ? "nothing (unbounded)" : (std::to_string(cache_bytes >> 20) + " MiB").c_str());
    std::printf("| %-44s | %9s | %9s | %9s |\n", "after", "VmRSS MiB", "VmHWM MiB", "cache MiB");
    std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
        std::string(11, '-').c_str(), std::string(11, '-').c_str());
    std::printf("| %-44s | %9.1f | %9.1f | %9s |\n", "start", before.now_mib, before.peak_mib, "-");

    auto e = std::make_unique<OpenEngine>();
    e->engine->store().set_parse_cache_limit(cache_bytes);
    print_resident("engine opened", *e->engine);
    e->script->on_sync = [count](std::string const&, std::string const&, provider::KnownObjects const&) {
        return zeltocal::Result<provider::RemoteChanges, provider::ProviderError>(full_listing(count));
    };
    auto report = engine::sync_account(*e->engine, account_id);
    if (report.error || report.pulled != uint64_t(count))
        die(report.error.value_or("not every object was pulled"));
    print_resident("full pull (engine::sync_account)", *e->engine);

    // Objects start every three hours from 2025-01-01: March 2025, then 2025 to 2027.
    auto list = [&](char const* step, int64_t from, int64_t to) {
        auto instances = engine::instances(*e->engine, zeltocal::Instant::from_unix(from), zeltocal::Instant::from_unix(to));
        if (!instances)
            die(instances.error().to_string());
        std::string what = std::string(step) + " (" + std::to_string(instances->size()) + " instances)";
        print_resident(what.c_str(), *e->engine);
    };
    list("a month listed", 1'740'787'200, 1'743'465'600);
    list("three years listed", event_base_start, event_base_start + 3 * 365 * 86'400LL);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--resident") {
        int const count = argc > 2 ? std::atoi(argv[2]) : 100'000;
        size_t cache_bytes = store::parse_cache_default_bytes;
        if (argc > 3)
            cache_bytes = std::string_view(argv[3]) == "unbounded" ? SIZE_MAX : size_t(std::atol(argv[3])) << 20;
        return resident_report(count, cache_bytes);
    }
    Shared s { full_listing(object_count) };
    shared = &s;
    size_t bytes = 0;
    for (auto const& o : s.listing.changed)
        bytes += o.ics.size();
    std::printf("listing: %d objects, %zu bytes of iCalendar text\n", object_count, bytes);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
