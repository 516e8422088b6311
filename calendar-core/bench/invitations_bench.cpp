// engine::invitations, the listing the invitations view, the dock's agenda and the link's agenda ask
// for, over 200 daily series of the person's own (one hour each, from December 2026 for 5,000 days)
// with one pending imported invitation: an ordinary one-hour invitation ("plain"), the same one ending
// on 9999-12-31 ("far end"), and a one-hour invitation carrying 10,000 attendees ("crowd"). Each run
// reports the wall and CPU time of one listing, the conflicts listed and the peak of the heap bytes
// allocated through operator new during a listing above what was live before it. Prints Google
// Benchmark's table, then a summary.
//
//   build/bench/invitations_bench [--benchmark_filter=...]
#include "bench_support.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_testing/temp_dir.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <malloc.h>

// ---- Heap bytes ----

namespace {

std::atomic<int64_t> g_live { 0 };
std::atomic<int64_t> g_peak { 0 };

void note_allocated(void* p)
{
    int64_t const live = g_live.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed)
        + int64_t(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

// Out of line, so that the compiler never sees a block from operator new reach free.
[[gnu::noinline]] void release(void* p)
{
    g_live.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

} // namespace

void* operator new(std::size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    note_allocated(p);
    return p;
}

void operator delete(void* p) noexcept
{
    if (p)
        release(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace zeltocal_core;
using namespace zeltocal_bench;

constexpr int series_count = 200;
constexpr int64_t now_seconds = 1'797'336'000; // 2026-12-15T12:00:00Z

enum class Kind { Plain = 0, FarEnd = 1, Crowd = 2 };

char const* const kind_names[] = { "plain", "far end", "crowd" };

std::string invitation(Kind kind)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nMETHOD:REQUEST\r\n"
                       "BEGIN:VEVENT\r\nUID:invite@bench.example\r\nDTSTAMP:20261201T000000Z\r\n"
                       "DTSTART:20270101T090000Z\r\n";
    text += kind == Kind::FarEnd ? "DTEND:99991231T000000Z\r\n" : "DTEND:20270101T100000Z\r\n";
    text += "SUMMARY:Invitación\r\nORGANIZER:mailto:ana@bench.example\r\n"
            "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@bench.example\r\n";
    if (kind == Kind::Crowd) {
        for (int i = 1; i < 10'000; ++i)
            text += "ATTENDEE;CN=Persona " + std::to_string(i) + ";PARTSTAT=NEEDS-ACTION:mailto:persona" + std::to_string(i)
                + "@bench.example\r\n";
    }
    return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The person's own daily series i: one hour at a time of day of its own, Madrid time.
std::string series(int i)
{
    char start[32];
    std::snprintf(start, sizeof start, "20261201T%02d%02d00", 8 + i % 10, (i / 10) % 4 * 15);
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\nBEGIN:VEVENT\r\nUID:serie-"
        + std::to_string(i) + "@bench.example\r\nDTSTAMP:20261201T000000Z\r\nDTSTART;TZID=Europe/Madrid:" + start
        + "\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5000\r\nSUMMARY:Serie " + std::to_string(i)
        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct Fixture {
    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now_seconds };
    zeltocal::SeededRandom random { 3 };
    std::shared_ptr<engine::Engine> engine;
};

// One engine per kind of invitation, built on first use.
Fixture& fixture(Kind kind)
{
    static std::map<Kind, std::unique_ptr<Fixture>> fixtures;
    auto& slot = fixtures[kind];
    if (slot)
        return *slot;
    slot = std::make_unique<Fixture>();
    engine::EngineOptions options;
    options.clock = &slot->clock;
    options.random = &slot->random;
    slot->engine = open_engine(slot->folder.path(), std::move(options));
    auto& e = *slot->engine;
    if (auto set = e.store().set_setting("identities", "yo@bench.example"); !set)
        die(set.error().to_string());
    auto target = engine::resolve_calendar(e, engine::local_calendar_id);
    if (!target)
        die(target.error().to_string());
    for (int i = 0; i < series_count; ++i) {
        auto document = model::parse(series(i));
        if (!document)
            die(document.error().to_string());
        auto committed = engine::commit(e, target->calendar, target->account, {}, document.release_value(), "create");
        if (!committed)
            die(committed.error().to_string());
    }
    auto imported = engine::import_ics(e, invitation(kind), "mail");
    if (!imported || imported->kind != "invite")
        die(imported ? "no es una invitación" : imported.error().to_string());
    return *slot;
}

void BM_Invitations(benchmark::State& state)
{
    Kind const kind = Kind(state.range(0));
    auto& f = fixture(kind);
    size_t listed = 0;
    size_t conflicts = 0;
    int64_t peak = 0;
    for (auto _ : state) {
        int64_t const before = g_live.load();
        g_peak.store(before);
        {
            auto list = engine::invitations(*f.engine, engine::IncludeAnswered::No);
            if (!list)
                die(list.error().to_string());
            listed = list->size();
            conflicts = 0;
            for (auto const& i : *list)
                conflicts += i.conflicts.size();
            benchmark::DoNotOptimize(list);
        }
        peak = std::max(peak, g_peak.load() - before);
    }
    state.SetLabel(kind_names[state.range(0)]);
    state.counters["listed"] = double(listed);
    state.counters["conflicts"] = double(conflicts);
    state.counters["peak_MiB"] = double(peak) / (1 << 20);
}

BENCHMARK(BM_Invitations)->Arg(int(Kind::Plain))->Arg(int(Kind::FarEnd))->Arg(int(Kind::Crowd))
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter(SummaryReporter::Key::WholeName, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n| invitation | listing ms | conflicts | peak heap MiB |\n|---|---:|---:|---:|\n");
    for (int k = 0; k < 3; ++k) {
        std::string const name = "BM_Invitations/" + std::to_string(k) + "/min_time:2.000";
        auto const time = reporter.time_per_iteration.find(name);
        if (time == reporter.time_per_iteration.end())
            continue;
        auto& counters = reporter.counters[name];
        std::printf("| %s | %.1f | %.0f | %.1f |\n", kind_names[k], time->second, counters["conflicts"],
            counters["peak_MiB"]);
    }
    return 0;
}
