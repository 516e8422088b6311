// A synchronisation that pulls 10,000 objects from a scripted provider into an empty calendar (a
// first full listing), beside the store's own writes of the same objects into a fresh store and the
// pieces of the pull measured alone: reading the texts (the store parses every text it stores) and the
// UTF-8 check of the provider's texts. Prints Google Benchmark's table, then a summary of where the
// time goes. The data folders live under ZC_BENCH_DIR when set, else the system's temporary folder.
#include "../tests/support/fake_provider.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/store.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace zeltocal_core;

constexpr int object_count = 10'000;
constexpr int64_t base_start = 1'735'689'600; // 2025-01-01T00:00:00Z
constexpr char const* account_id = "caldav-bench";
constexpr char const* calendar_id = "caldav-bench:0";
constexpr char const* calendar_remote = "/dav/bench/personal/";

std::string when(int64_t t) { return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(t)); }

// One object as a CalDAV server sends it: a quarter zoned with its VTIMEZONE, a fifth repeating, one in
// three with a reminder.
std::string object_text(int i)
{
    int64_t const start = base_start + int64_t(i) * 3 * 3600;
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//server//EN\r\n";
    if (i % 4 == 0)
        text += "BEGIN:VTIMEZONE\r\nTZID:Europe/Madrid\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
                "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    text += "BEGIN:VEVENT\r\nUID:sync-" + std::to_string(i) + "@bench.example\r\nDTSTAMP:20241201T000000Z\r\n";
    if (i % 4 == 0)
        text += "DTSTART;TZID=Europe/Madrid:" + when(start) + "\r\nDTEND;TZID=Europe/Madrid:" + when(start + 3600) + "\r\n";
    else
        text += "DTSTART:" + when(start) + "Z\r\nDTEND:" + when(start + 5400) + "Z\r\n";
    if (i % 5 == 0)
        text += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
    text += "SUMMARY:Reunión de seguimiento " + std::to_string(i) + "\r\nLOCATION:Sala " + std::to_string(i % 12)
        + "\r\nDESCRIPTION:Orden del día\\, notas y acuerdos del equipo " + std::to_string(i % 97) + "\r\n";
    if (i % 3 == 0)
        text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Aviso\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::filesystem::path bench_root()
{
    if (char const* dir = std::getenv("ZC_BENCH_DIR"))
        return dir;
    return std::filesystem::temp_directory_path();
}

[[noreturn]] void die(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

struct Folder {
    std::filesystem::path path;
    Folder()
    {
        std::string templ = (bench_root() / "zc-sync-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data()))
            die("mkdtemp");
        path = templ;
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

zeltocal::FixedClock bench_clock { 1'735'689'600 };

// An engine on a fresh data folder with one CalDAV account whose one calendar is empty; its providers
// follow `script`.
struct OpenEngine {
    Folder folder;
    zeltocal::SeededRandom random { 1 };
    std::shared_ptr<engine_test::ProviderScript> script = std::make_shared<engine_test::ProviderScript>();
    std::shared_ptr<engine::Engine> engine;

    OpenEngine()
    {
        engine::EngineOptions options;
        options.clock = &bench_clock;
        options.random = &random;
        options.local_zone = model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<secrets::MemoryCredentialStore>();
        options.keyring = setup;
        options.provider_factory = [script = script](engine::Engine&, store::Account const& account)
            -> zeltocal::Result<std::unique_ptr<provider::Provider>> {
            auto fake = std::make_unique<engine_test::FakeProvider>();
            fake->kind_text = account.kind;
            fake->script = script;
            return std::unique_ptr<provider::Provider>(std::move(fake));
        };
        auto opened = engine::open(folder.path, std::nullopt, std::nullopt, std::move(options));
        if (!opened)
            die(opened.error().to_string());
        engine = opened.release_value();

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

struct Times {
    double wall = 0;
    double cpu = 0;
};

double cpu_now()
{
    timespec ts {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Mark {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpu_now();
};

Times since(Mark const& start)
{
    return { std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count(), cpu_now() - start.cpu };
}

Times& operator+=(Times& a, Times const& b)
{
    a.wall += b.wall;
    a.cpu += b.cpu;
    return a;
}

Times operator-(Times a, Times const& b) { return { a.wall - b.wall, a.cpu - b.cpu }; }

std::map<std::string, Times> times_of;

void record(benchmark::State& state, std::string const& name, Times total)
{
    double const n = double(state.iterations());
    times_of[name] = { total.wall / n, total.cpu / n };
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

void row(char const* what, Times t, Times whole)
{
    std::printf("| %-56s | %9.1f | %7.1f%% | %9.1f |\n", what, t.wall * 1000, whole.wall > 0 ? t.wall / whole.wall * 100 : 0,
        t.cpu * 1000);
}

void summary()
{
    auto get = [](char const* k) { return times_of.count(k) ? times_of[k] : Times {}; };
    Times const sync = get("sync"), upserts = get("upserts"), parse = get("parse"), valid = get("valid"),
                override_check = get("override");
    std::printf("\nSync pull of %d objects into an empty calendar (data folder under %s)\n\n", object_count,
        bench_root().c_str());
    std::printf("| %-56s | %9s | %8s | %9s |\n", "step", "wall ms", "share", "CPU ms");
    std::printf("|%s|%s|%s|%s|\n", std::string(58, '-').c_str(), std::string(11, '-').c_str(),
        std::string(10, '-').c_str(), std::string(11, '-').c_str());
    row("whole sync (engine::sync_account)", sync, sync);
    row("  store's raw object writes (Store::upsert_object)", upserts, sync);
    row("    of which reading the texts (model::parse)", parse, sync);
    row("    of which SQLite and the rest of the store", upserts - parse, sync);
    row("  UTF-8 check of the provider's texts (valid_text)", valid, sync);
    row("  override check (attach_google_override)", override_check, sync);
    row("  rest (locks, push, list, etags, state, copies)", sync - upserts - valid - override_check, sync);
    std::printf("\nWhole sync / the store's raw writes of the same objects: %.2f (CPU %.2f)\n",
        upserts.wall > 0 ? sync.wall / upserts.wall : 0.0, upserts.cpu > 0 ? sync.cpu / upserts.cpu : 0.0);
    std::printf("Wall time not spent on the CPU (waiting for the disk) during the sync: %.1f ms\n",
        (sync.wall - sync.cpu) * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    Shared s;
    s.listing.changed.reserve(object_count);
    std::vector<std::string> present;
    for (int i = 0; i < object_count; ++i) {
        std::string id = std::string(calendar_remote) + "ev-" + std::to_string(i) + ".ics";
        s.listing.changed.push_back({ id, object_text(i), "\"" + std::to_string(i) + "\"" });
        present.push_back(std::move(id));
    }
    s.listing.present = std::move(present);
    s.listing.state = R"({"syncToken":"http://bench.example/sync/1"})";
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
