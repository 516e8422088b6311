// Import of a 10,000-event file: the preview (reading the text, splitting it by UID, one draft per
// event), then adding every draft with its source as one batch through the engine, beside the store's
// own writes of the same objects (the texts the engine stored, upserted into a fresh store in one
// transaction), the undo journal rows the engine writes with them, and the same texts inserted with
// bare SQLite in one transaction. Prints Google Benchmark's table, then a summary of where the time
// goes. The data folders live under ZC_BENCH_DIR when set, else the system's temporary folder.
#include "bench_support.h"
#include "bulk_objects.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>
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
    std::vector<engine::DraftAndSource> items; // the preview's drafts with their sources
    std::vector<std::string> stored_texts;     // what the engine wrote for the drafts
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

void BM_Add_CreateBatch(benchmark::State& state)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        state.ResumeTiming();
        Mark t;
        auto batch = engine::create_events(*e->engine, shared->items);
        total += since(t);
        if (batch.error) {
            state.SkipWithError(batch.error->to_string().c_str());
            break;
        }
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

// Runs `write(store, i)` for every event inside one store transaction on a fresh engine, as the batch
// does, and times it.
template<typename Write>
void in_one_transaction(benchmark::State& state, char const* name, Write write)
{
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        auto& store = e->engine->store();
        state.ResumeTiming();
        Mark t;
        auto txn = store::Transaction::begin(store);
        zeltocal::Result<void> done = txn ? zeltocal::Result<void>() : zeltocal::Result<void>(txn.error());
        for (int i = 0; done && i < event_count; ++i)
            done = write(store, i);
        if (done)
            done = txn->commit();
        total += since(t);
        if (!done) {
            state.SkipWithError(done.error().to_string().c_str());
            break;
        }
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
    }
    record(state, name, total);
}

// The same objects upserted into a fresh store in one transaction.
void BM_Add_StoreUpserts(benchmark::State& state)
{
    if (shared->stored_texts.size() != size_t(event_count)) {
        state.SkipWithError("run BM_Add_CreateBatch first");
        return;
    }
    in_one_transaction(state, "upserts", [](store::Store& store, int i) -> zeltocal::Result<void> {
        ZC_TRY(store.upsert_object("local:personal", "local:" + std::to_string(i), std::nullopt,
            shared->stored_texts[size_t(i)], store::Dirty::No));
        return {};
    });
}

// The undo journal rows the engine writes beside the objects, one per event.
void BM_Add_StoreJournal(benchmark::State& state)
{
    in_one_transaction(state, "journal", [](store::Store& store, int i) -> zeltocal::Result<void> {
        ZC_TRY(store.add_journal("create", { { "local:personal", "local:" + std::to_string(i), std::nullopt } }));
        return {};
    });
}

// The same texts inserted with bare SQLite in one transaction, their derived columns worked out
// beforehand: the floor any way of adding them stands on.
void BM_Add_BareTransaction(benchmark::State& state)
{
    if (shared->stored_texts.size() != size_t(event_count)) {
        state.SkipWithError("run BM_Add_CreateBatch first");
        return;
    }
    OpenEngine spans;
    std::vector<model::Event> firsts;
    std::vector<recur::ObjectSpan> object_spans;
    for (auto const& text : shared->stored_texts) {
        auto doc = model::parse(text).release_value();
        object_spans.push_back(recur::span(doc.events, spans.engine->store().tz(), bench_clock));
        firsts.push_back(std::move(doc.events.front()));
    }
    Times total;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<OpenEngine>();
        auto const db = e->folder.path() / "calendar.db";
        state.ResumeTiming();
        Mark t;
        {
            BulkObjects rows(db);
            for (size_t i = 0; i < shared->stored_texts.size(); ++i)
                rows.add("local:personal", "local:" + std::to_string(i), shared->stored_texts[i], firsts[i], object_spans[i]);
            rows.commit();
        }
        total += since(t);
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
    }
    record(state, "bare", total);
}

BENCHMARK(BM_Preview_Whole)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Preview_Parse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Preview_Split)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Preview_Drafts)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Add_CreateBatch)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Add_StoreUpserts)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Add_StoreJournal)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Add_BareTransaction)->Unit(benchmark::kMillisecond)->Iterations(2);

void summary()
{
    Times const preview = times_of.get("preview"), parse = times_of.get("parse"), split = times_of.get("split"),
                drafts = times_of.get("drafts");
    Times const create = times_of.get("create"), upserts = times_of.get("upserts"), journal = times_of.get("journal"),
                bare = times_of.get("bare");
    std::printf("\nImport of %d events (data folder under %s)\n\n", event_count, bench_root().c_str());
    StepTable const table(54);
    table.head();
    table.row("preview (engine::import_ics)", preview, preview);
    table.row("  reading the text (model::parse)", parse, preview);
    table.row("  splitting by UID (model::split_by_uid)", split, preview);
    table.row("  drafts (engine::draft_from_event)", drafts, preview);
    table.row("  rest (identities, default calendar, copies)", preview - parse - split - drafts, preview);
    table.row("adding every event (engine::create_events)", create, create);
    table.row("  store's object writes (Store::upsert_object)", upserts, create);
    table.row("  store's journal writes (Store::add_journal)", journal, create);
    table.row("  rest (sources to events, writing the text, look-ups)", create - upserts - journal, create);
    table.row("bare SQLite: the same texts in one transaction", bare, create);
    std::printf("\nAdding every event / the store's writes of the same objects: %.2f (CPU %.2f)\n",
        upserts.wall > 0 ? create.wall / upserts.wall : 0.0, upserts.cpu > 0 ? create.cpu / upserts.cpu : 0.0);
    std::printf("Adding every event / bare SQLite inserts of the same texts: %.2f (CPU %.2f)\n",
        bare.wall > 0 ? create.wall / bare.wall : 0.0, bare.cpu > 0 ? create.cpu / bare.cpu : 0.0);
    std::printf("Preview and adding / the store's writes: %.2f\n",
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
    {
        // The drafts as the preview hands them over, each with its source.
        OpenEngine e;
        auto outcome = engine::import_ics(*e.engine, s.text, "file");
        if (!outcome)
            die(outcome.error().to_string());
        for (auto& d : outcome->events) {
            auto source = d.source;
            s.items.push_back({ std::move(d), std::move(source) });
        }
    }
    shared = &s;
    std::printf("file: %zu bytes, %zu events, %zu drafts\n", s.text.size(), s.parsed.events.size(), s.items.size());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
