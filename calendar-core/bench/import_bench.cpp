// Import of a 10,000-event file: the preview (reading the text, splitting it by UID, one draft per
// event), then adding every draft as an event through the engine, beside the store's own writes of the
// same objects (the texts the engine stored, upserted straight into a fresh store) and the undo journal
// rows the engine writes with them. Prints Google Benchmark's table, then a summary of where the time
// goes. The data folders live under ZC_BENCH_DIR when set, else the system's temporary folder.
#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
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

constexpr int event_count = 10'000;
constexpr int64_t base_start = 1'735'689'600; // 2025-01-01T00:00:00Z

std::string when(int64_t t)
{
    return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(t));
}

// One file as a calendar program exports it: a quarter of the events zoned, a fifth repeating, one in
// three with a reminder.
std::string file_text()
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nCALSCALE:GREGORIAN\r\n";
    for (int i = 0; i < event_count; ++i) {
        int64_t const start = base_start + int64_t(i) * 3 * 3600;
        text += "BEGIN:VEVENT\r\nUID:import-" + std::to_string(i) + "@bench.example\r\nDTSTAMP:20241201T000000Z\r\n";
        if (i % 4 == 0)
            text += "DTSTART;TZID=Europe/Madrid:" + when(start) + "\r\nDTEND;TZID=Europe/Madrid:" + when(start + 3600)
                + "\r\n";
        else
            text += "DTSTART:" + when(start) + "Z\r\nDTEND:" + when(start + 5400) + "Z\r\n";
        if (i % 5 == 0)
            text += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
        text += "SUMMARY:Reunión de seguimiento " + std::to_string(i) + "\r\nLOCATION:Sala " + std::to_string(i % 12)
            + "\r\nDESCRIPTION:Orden del día\\, notas y acuerdos del equipo " + std::to_string(i % 97) + "\r\n";
        if (i % 3 == 0)
            text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Aviso\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
        text += "END:VEVENT\r\n";
    }
    return text + "END:VCALENDAR\r\n";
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

// A fresh data folder, removed with everything in it.
struct Folder {
    std::filesystem::path path;
    Folder()
    {
        std::string templ = (bench_root() / "zc-import-bench-XXXXXX").string();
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

struct OpenEngine {
    Folder folder;
    zeltocal::SeededRandom random { 1 };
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
        auto opened = engine::open(folder.path, std::nullopt, std::nullopt, std::move(options));
        if (!opened)
            die(opened.error().to_string());
        engine = opened.release_value();
    }
};

struct Shared {
    std::string text;
    model::VCalendar parsed;
    std::vector<model::VCalendar> parts;
    std::vector<engine::EventDraft> drafts;
    std::vector<std::string> stored_texts; // what the engine wrote for the drafts
};

Shared* shared = nullptr;

// Wall-clock and process CPU seconds.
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

// Where a timed stretch began.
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

// Times per iteration of each benchmark, for the summary.
std::map<std::string, Times> times_of;

void record(benchmark::State& state, std::string const& name, Times total)
{
    double const n = double(state.iterations());
    times_of[name] = { total.wall / n, total.cpu / n };
    state.counters["events"] = event_count;
}

// ---- The preview ----

void BM_Preview_Whole(benchmark::State& state)
{
    OpenEngine e;
    Times total;
    for (auto _ : state) {
        Mark t;
        auto outcome = engine::import_ics(*e.engine, shared->text, "file");
        total += since(t);
        if (!outcome || outcome->events.size() != size_t(event_count))
            state.SkipWithError("preview failed");
        benchmark::DoNotOptimize(outcome);
    }
    record(state, "preview", total);
}

void BM_Preview_Parse(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        Mark t;
        auto parsed = model::parse(shared->text);
        total += since(t);
        benchmark::DoNotOptimize(parsed);
    }
    record(state, "parse", total);
}

void BM_Preview_Split(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        model::VCalendar copy = shared->parsed;
        state.ResumeTiming();
        Mark t;
        auto parts = model::split_by_uid(std::move(copy));
        total += since(t);
        benchmark::DoNotOptimize(parts);
    }
    record(state, "split", total);
}

void BM_Preview_Drafts(benchmark::State& state)
{
    auto zone = *model::find_zone("Europe/Madrid");
    Times total;
    for (auto _ : state) {
        Mark t;
        std::vector<engine::EventDraft> drafts;
        drafts.reserve(shared->parts.size());
        for (auto const& part : shared->parts) {
            if (auto d = engine::draft_from_event(zone, "local:personal", part))
                drafts.push_back(std::move(*d));
        }
        total += since(t);
        benchmark::DoNotOptimize(drafts);
    }
    record(state, "drafts", total);
}

// ---- Adding every event ----

void BM_Add_CreateEvents(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        state.ResumeTiming();
        Mark t;
        for (auto const& draft : shared->drafts) {
            auto made = engine::create_event(*e->engine, draft);
            if (!made) {
                state.SkipWithError(made.error().to_string().c_str());
                break;
            }
        }
        total += since(t);
        state.PauseTiming();
        if (shared->stored_texts.empty()) {
            auto rows = e->engine->store().objects_in_calendar("local:personal");
            for (auto const& row : *rows)
                shared->stored_texts.push_back(row.ics);
        }
        e.reset();
        state.ResumeTiming();
    }
    record(state, "create", total);
}

// The same objects upserted straight into a fresh store, one statement each as the store always runs.
void BM_Add_StoreUpserts(benchmark::State& state)
{
    if (shared->stored_texts.size() != size_t(event_count)) {
        state.SkipWithError("run BM_Add_CreateEvents first");
        return;
    }
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        auto& store = e->engine->store();
        state.ResumeTiming();
        Mark t;
        int i = 0;
        for (auto const& text : shared->stored_texts) {
            auto r = store.upsert_object("local:personal", "local:" + std::to_string(i++), std::nullopt, text,
                store::Dirty::No);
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

// The undo journal rows the engine writes beside the objects, one per event.
void BM_Add_StoreJournal(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        auto& store = e->engine->store();
        state.ResumeTiming();
        Mark t;
        for (int i = 0; i < event_count; ++i) {
            auto r = store.add_journal("create", { { "local:personal", "local:" + std::to_string(i), std::nullopt } });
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
    record(state, "journal", total);
}

BENCHMARK(BM_Preview_Whole)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Preview_Parse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Preview_Split)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Preview_Drafts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Add_CreateEvents)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Add_StoreUpserts)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Add_StoreJournal)->Unit(benchmark::kMillisecond)->Iterations(2);

Times operator-(Times a, Times const& b) { return { a.wall - b.wall, a.cpu - b.cpu }; }

void row(char const* what, Times t, Times whole)
{
    std::printf("| %-54s | %9.1f | %7.1f%% | %9.1f |\n", what, t.wall * 1000, whole.wall > 0 ? t.wall / whole.wall * 100 : 0,
        t.cpu * 1000);
}

void summary()
{
    auto get = [](char const* k) { return times_of.count(k) ? times_of[k] : Times {}; };
    Times const preview = get("preview"), parse = get("parse"), split = get("split"), drafts = get("drafts");
    Times const create = get("create"), upserts = get("upserts"), journal = get("journal");
    std::printf("\nImport of %d events (data folder under %s)\n\n", event_count, bench_root().c_str());
    std::printf("| %-54s | %9s | %8s | %9s |\n", "step", "wall ms", "share", "CPU ms");
    std::printf("|%s|%s|%s|%s|\n", std::string(56, '-').c_str(), std::string(11, '-').c_str(),
        std::string(10, '-').c_str(), std::string(11, '-').c_str());
    row("preview (engine::import_ics)", preview, preview);
    row("  reading the text (model::parse)", parse, preview);
    row("  splitting by UID (model::split_by_uid)", split, preview);
    row("  drafts (engine::draft_from_event)", drafts, preview);
    row("  rest (identities, default calendar, copies)", preview - parse - split - drafts, preview);
    row("adding every event (engine::create_event)", create, create);
    row("  store's raw object writes (Store::upsert_object)", upserts, create);
    row("  store's journal writes (Store::add_journal)", journal, create);
    row("  rest (drafts to events, writing the text, look-ups)", create - upserts - journal, create);
    std::printf("\nAdding every event / the store's raw writes of the same objects: %.2f (CPU %.2f)\n",
        upserts.wall > 0 ? create.wall / upserts.wall : 0.0, upserts.cpu > 0 ? create.cpu / upserts.cpu : 0.0);
    std::printf("Preview and adding / the store's raw writes: %.2f\n",
        upserts.wall > 0 ? (preview.wall + create.wall) / upserts.wall : 0.0);
    std::printf("Wall time not spent on the CPU (waiting for the disk) while adding: %.1f ms\n",
        (create.wall - create.cpu) * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    Shared s;
    s.text = file_text();
    auto parsed = model::parse(s.text);
    if (!parsed)
        die("the generated file does not parse");
    s.parsed = parsed.release_value();
    s.parts = model::split_by_uid(s.parsed);
    auto zone = *model::find_zone("Europe/Madrid");
    for (auto const& part : s.parts) {
        if (auto d = engine::draft_from_event(zone, "local:personal", part))
            s.drafts.push_back(std::move(*d));
    }
    shared = &s;
    std::printf("file: %zu bytes, %zu events, %zu drafts\n", s.text.size(), s.parsed.events.size(), s.drafts.size());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
