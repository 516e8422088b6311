// engine::instances for one week and one month over 10,000 and 100,000 stored objects (20% repeating
// with realistic rules, EXDATEs and overrides, zoned times), beside the store's range query alone and
// beside libical expanding the month's repeating series from the window's start. Prints Google
// Benchmark's table, then a summary with the ratios.
#include "bench_support.h"
#include "bulk_objects.h"

#include <zeltocal/clock.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_core/store.h>
#include <zeltocal_testing/temp_dir.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <libical/ical.h>

namespace {

using namespace zeltocal_core;
using namespace zeltocal_bench;
using model::When;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

constexpr int calendar_count = 4;
// Objects start over two years from 2025-01-01.
constexpr int64_t base_day = 20'089; // days since the epoch of 2025-01-01
constexpr int span_days = 730;
// The week of Monday 2026-03-02 and the month of March 2026 (UTC bounds).
constexpr Instant week_from = Instant::from_unix(1'772'409'600);
constexpr Instant week_to = Instant::from_unix(1'773'014'400);
constexpr Instant month_from = Instant::from_unix(1'772'323'200);
constexpr Instant month_to = Instant::from_unix(1'775'001'600);

std::string calendar_id(int c) { return "bench-acc:" + std::to_string(c); }

// A small deterministic generator, so both sizes hold the same kind of data.
struct Lcg {
    uint64_t state;
    uint32_t next()
    {
        state = state * 6'364'136'223'846'793'005ULL + 1'442'695'040'888'963'407ULL;
        return uint32_t(state >> 33);
    }
    int below(int n) { return int(next() % uint32_t(n)); }
};

// The documents of object i: one, or two for a series whose override is stored on its own.
std::vector<model::VCalendar> documents(int i, Lcg& rng)
{
    auto date = zeltocal::date_from_days(base_day + rng.below(span_days));
    int hour = 8 + rng.below(10);
    int minute = rng.below(4) * 15;
    char const* zone = rng.below(10) == 0 ? "America/New_York" : "Europe/Madrid";
    std::string uid = "bench-" + std::to_string(i) + "@bench";
    std::string summary = "Reunión " + std::to_string(i % 997);

    model::Event e;
    bool const all_day = rng.below(10) == 0;
    if (all_day) {
        e = model::Event::make(uid, summary, When::make_date(date), When::make_date(*zeltocal::add_days(date, 1)));
    } else {
        LocalDateTime start { date, hour * 3600 + minute * 60 };
        LocalDateTime end { date, start.seconds_of_day + (1 + rng.below(2)) * 1800 };
        e = model::Event::make(uid, summary, When::make_zoned(start, zone), When::make_zoned(end, zone));
    }
    e.location = "Sala " + std::to_string(i % 31);
    e.dtstamp = Instant::from_unix(1'735'689'600);
    e.sequence = rng.below(3);
    if (rng.below(4) == 0)
        e.alarms.push_back(model::Alarm::display(10));
    if (rng.below(5) == 0) {
        model::Attendee a;
        a.email = "ana@example.com";
        a.partstat = model::PartStat::Accepted;
        e.attendees.push_back(a);
        e.organizer = model::Person { "jefe@example.com", "Jefe" };
    }

    std::vector<model::VCalendar> out;
    if (i % 5 != 0) {
        out.push_back(model::VCalendar::from_event(std::move(e)));
        return out;
    }

    // 20% repeating; one series in ten has no end.
    static char const* const bounded[] = { "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20", "FREQ=DAILY;COUNT=10",
        "FREQ=WEEKLY;INTERVAL=2;COUNT=12", "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=12", "FREQ=WEEKLY;UNTIL=20261231T230000Z",
        "FREQ=MONTHLY;BYDAY=1TU;COUNT=6", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=30", "FREQ=WEEKLY;COUNT=8",
        "FREQ=YEARLY;COUNT=3" };
    static char const* const open[] = { "FREQ=WEEKLY;BYDAY=FR", "FREQ=YEARLY", "FREQ=MONTHLY;BYMONTHDAY=1" };
    bool const endless = (i / 5) % 10 == 0;
    e.rrule = endless ? open[rng.below(3)] : bounded[rng.below(9)];
    if (all_day && e.rrule->find("UNTIL") != std::string::npos)
        e.rrule = "FREQ=WEEKLY;COUNT=8";

    // The second and fourth weekly instance, whatever the rule: EXDATEs and overrides that may or may
    // not fall on an instance, as in real data.
    auto instance = [&](int weeks) {
        When w = e.dtstart;
        if (w.is_date())
            w.date = *zeltocal::add_days(w.date, 7 * weeks);
        else
            w.local.date = *zeltocal::add_days(w.local.date, 7 * weeks);
        return w;
    };
    if (rng.below(3) == 0)
        e.exdate.push_back(instance(1));
    std::optional<model::Event> moved;
    if (rng.below(4) == 0) {
        model::Event o = e;
        o.rrule.reset();
        o.exdate.clear();
        o.recurrence_id = instance(3);
        o.dtstart = instance(3);
        if (!o.dtstart.is_date())
            o.dtstart.local.seconds_of_day = std::min(o.dtstart.local.seconds_of_day + 3600, 80'000);
        o.dtend.reset();
        o.duration = model::Duration::from_seconds(all_day ? 86'400 : 3600);
        o.summary += " (movida)";
        moved = std::move(o);
    }
    model::VCalendar master = model::VCalendar::from_event(std::move(e));
    if (moved) {
        // One override in five is stored on its own, as a Google account keeps them.
        if (rng.below(5) == 0) {
            out.push_back(std::move(master));
            out.push_back(model::VCalendar::from_event(std::move(*moved)));
            return out;
        }
        master.events.push_back(std::move(*moved));
    }
    out.push_back(std::move(master));
    return out;
}

struct Fixture {
    int size = 0;
    // Declared before the engine, so that the engine closes its files before the folder is removed.
    zeltocal_testing::TempDir dir { "zc-engine-bench-" };
    std::shared_ptr<engine::Engine> engine;
    std::vector<std::string> calendars;
    // The month's repeating masters for the libical yardstick: rule text, DTSTART and zone name.
    struct Series {
        std::string rrule;
        LocalDateTime start;
        std::string zone;
        bool all_day;
    };
    std::vector<Series> month_series;
};

std::map<int, std::unique_ptr<Fixture>> fixtures;
zeltocal::FixedClock bench_clock { 1'772'409'600 };

// Opens an engine on a fresh folder and fills its store in one transaction through a separate
// connection (the store commits every statement, which would take minutes), with the derived columns
// computed as the store computes them.
std::unique_ptr<Fixture> make_fixture(int size)
{
    auto f = std::make_unique<Fixture>();
    f->size = size;
    engine::EngineOptions options;
    options.clock = &bench_clock;
    f->engine = open_engine(f->dir.path(), std::move(options));
    auto& store = f->engine->store();
    (void)store.upsert_account(store::Account { .id = "bench-acc", .kind = "caldav", .name = "Bench" });
    for (int c = 0; c < calendar_count; ++c) {
        f->calendars.push_back(calendar_id(c));
        (void)store.upsert_calendar(store::Calendar { .id = calendar_id(c), .account_id = "bench-acc",
            .remote_id = "/cal/" + std::to_string(c) + "/", .name = calendar_id(c) });
    }

    BulkObjects rows(f->dir / "calendar.db");
    Lcg rng { 42 };
    auto const& zone = store.tz();
    int stored = 0;
    for (int i = 0; stored < size; ++i) {
        auto docs = documents(i, rng);
        for (size_t k = 0; k < docs.size() && stored < size; ++k, ++stored) {
            std::string text = model::write(docs[k]);
            auto const& first = docs[k].events.front();
            auto span = recur::span(docs[k].events, zone, bench_clock);
            std::string remote = "obj-" + std::to_string(i) + "-" + std::to_string(k);
            rows.add(f->calendars[size_t(i % calendar_count)], remote, text, first, span);
        }
    }
    rows.commit();

    // The repeating series the month's range query hands over.
    auto month = store.objects_in_range(f->calendars, month_from, month_to).release_value();
    for (auto const& object : month) {
        auto parsed = store.parsed_object(object);
        if (!parsed)
            continue;
        for (auto const& e : parsed->events) {
            if (e.recurrence_id || !e.rrule)
                continue;
            f->month_series.push_back({ *e.rrule, e.dtstart.naive_local(zone),
                e.dtstart.is_date() ? zone.name() : e.dtstart.tzid, e.dtstart.is_date() });
        }
    }
    return f;
}

Fixture& fixture(benchmark::State const& state)
{
    int size = int(state.range(0));
    auto& slot = fixtures[size];
    if (!slot) {
        std::fprintf(stderr, "filling %d objects...\n", size);
        slot = make_fixture(size);
    }
    return *slot;
}

void run_instances(benchmark::State& state, Instant from, Instant to)
{
    auto& f = fixture(state);
    size_t count = 0;
    for (auto _ : state) {
        auto list = engine::instances(*f.engine, from, to);
        if (!list) {
            state.SkipWithError(list.error().to_string().c_str());
            return;
        }
        count = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["instances"] = double(count);
}

void run_range(benchmark::State& state, Instant from, Instant to)
{
    auto& f = fixture(state);
    size_t count = 0;
    for (auto _ : state) {
        auto rows = f.engine->store().objects_in_range(f.calendars, from, to);
        count = rows->size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["rows"] = double(count);
}

void BM_Instances_Week(benchmark::State& state) { run_instances(state, week_from, week_to); }
void BM_Instances_Month(benchmark::State& state) { run_instances(state, month_from, month_to); }
void BM_Range_Week(benchmark::State& state) { run_range(state, week_from, week_to); }
void BM_Range_Month(benchmark::State& state) { run_range(state, month_from, month_to); }

// libical's expander over the month's repeating series: the rule parsed, the iterator positioned at
// the window's start, each instance up to the window's end converted to UTC in its zone.
void BM_Libical_Month(benchmark::State& state)
{
    auto& f = fixture(state);
    std::map<std::string, icaltimezone*> zones;
    for (auto const& s : f.month_series) {
        if (!zones.count(s.zone))
            zones[s.zone] = icaltimezone_get_builtin_timezone(s.zone.c_str());
    }
    auto to_ical = [](LocalDateTime const& l, bool date, icaltimezone* zone) {
        int y = int(l.date.year());
        unsigned m = unsigned(l.date.month()), d = unsigned(l.date.day());
        icaltimetype t = icaltime_null_time();
        t.year = y;
        t.month = int(m);
        t.day = int(d);
        t.is_date = date ? 1 : 0;
        if (!date) {
            t.hour = l.hour();
            t.minute = l.minute();
            t.second = l.second();
            t.zone = zone;
        }
        return t;
    };
    icaltimezone* madrid = icaltimezone_get_builtin_timezone("Europe/Madrid");
    LocalDateTime const window_start = LocalDateTime::from_utc_seconds(month_from.seconds + 3600);
    size_t count = 0;
    for (auto _ : state) {
        count = 0;
        for (auto const& s : f.month_series) {
            icaltimezone* zone = zones[s.zone];
            icalrecurrencetype rule = icalrecurrencetype_from_string(s.rrule.c_str());
            icalrecur_iterator* it = icalrecur_iterator_new(rule, to_ical(s.start, s.all_day, zone));
            if (!it)
                continue;
            icalrecur_iterator_set_start(it, to_ical(window_start, s.all_day, madrid));
            for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
                time_t at = icaltime_as_timet_with_zone(t, s.all_day ? madrid : zone);
                if (at >= month_to.seconds)
                    break;
                // Rules with COUNT cannot be positioned and start from DTSTART.
                if (at >= month_from.seconds)
                    ++count;
            }
            icalrecur_iterator_free(it);
        }
        benchmark::DoNotOptimize(count);
    }
    state.counters["instances"] = double(count);
    state.counters["series"] = double(f.month_series.size());
}

BENCHMARK(BM_Range_Week)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Instances_Week)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Range_Month)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Instances_Month)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libical_Month)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter(SummaryReporter::Key::WholeName, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& t = reporter.time_per_iteration;
    std::printf("\n%-8s %-6s %10s %12s %10s %12s %10s %12s %10s\n", "objects", "window", "range ms", "instances ms",
        "added/rng", "libical ms", "lib/inst", "rows", "instances");
    for (int size : { 10'000, 100'000 }) {
        for (std::string window : { "Week", "Month" }) {
            std::string arg = "/" + std::to_string(size);
            double range = t["BM_Range_" + window + arg];
            double inst = t["BM_Instances_" + window + arg];
            double lib = window == "Month" ? t["BM_Libical_Month" + arg] : 0.0;
            std::printf("%-8d %-6s %10.2f %12.2f %10.2f %12s %10s %12.0f %10.0f\n", size, window.c_str(), range, inst,
                range > 0 ? (inst - range) / range : 0.0,
                lib > 0 ? std::to_string(lib).substr(0, 7).c_str() : "-",
                lib > 0 ? std::to_string(lib / inst).substr(0, 5).c_str() : "-",
                reporter.counters["BM_Range_" + window + arg]["rows"],
                reporter.counters["BM_Instances_" + window + arg]["instances"]);
        }
    }

    fixtures.clear();
    benchmark::Shutdown();
    return 0;
}
