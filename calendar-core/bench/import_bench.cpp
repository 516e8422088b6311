// Import of a 10,000-event file: the preview (reading the text, splitting it by UID, one draft per
// event), then adding every draft as an event through the engine, beside the store's own writes of the
// same objects (the texts the engine stored, upserted straight into a fresh store) and the undo journal
// rows the engine writes with them. Prints Google Benchmark's table, then a summary of where the time
// goes. The data folders live under ZC_BENCH_DIR when set, else the system's temporary folder.
#include "bench_support.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/store.h>
#include <zeltocal_testing/temp_dir.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace zeltocal_core;
using namespace zeltocal_bench;

constexpr int event_count = 10'000;

// One file as a calendar program exports it: a quarter of the events zoned, a fifth repeating, one in
// three with a reminder.
std::string file_text()
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nCALSCALE:GREGORIAN\r\n";
    for (int i = 0; i < event_count; ++i)
        text += generated_event(i, "import-");
    return text + "END:VCALENDAR\r\n";
}

zeltocal::FixedClock bench_clock { 1'735'689'600 };

// An engine on a fresh data folder, removed with everything in it.
struct OpenEngine {
    zeltocal_testing::TempDir folder { bench_root(), "zc-import-bench-" };
    zeltocal::SeededRandom random { 1 };
    std::shared_ptr<engine::Engine> engine;

    OpenEngine()
    {
        engine::EngineOptions options;
        options.clock = &bench_clock;
        options.random = &random;
        engine = open_engine(folder.path(), std::move(options));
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

// Times per iteration of each benchmark, for the summary.
StepTimes times_of;

void record(benchmark::State& state, std::string const& name, Times total)
{
    times_of.record(state, name, total);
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

void summary()
{
    Times const preview = times_of.get("preview"), parse = times_of.get("parse"), split = times_of.get("split"),
                drafts = times_of.get("drafts");
    Times const create = times_of.get("create"), upserts = times_of.get("upserts"), journal = times_of.get("journal");
    std::printf("\nImport of %d events (data folder under %s)\n\n", event_count, bench_root().c_str());
    StepTable const table(54);
    table.head();
    table.row("preview (engine::import_ics)", preview, preview);
    table.row("  reading the text (model::parse)", parse, preview);
    table.row("  splitting by UID (model::split_by_uid)", split, preview);
    table.row("  drafts (engine::draft_from_event)", drafts, preview);
    table.row("  rest (identities, default calendar, copies)", preview - parse - split - drafts, preview);
    table.row("adding every event (engine::create_event)", create, create);
    table.row("  store's raw object writes (Store::upsert_object)", upserts, create);
    table.row("  store's journal writes (Store::add_journal)", journal, create);
    table.row("  rest (drafts to events, writing the text, look-ups)", create - upserts - journal, create);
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
