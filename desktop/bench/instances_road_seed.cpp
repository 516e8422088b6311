// Fills a data folder with stored events for the measurement of `instances` through the whole road
// (desktop/bench/instances_road.mjs), then times, in this process, what the command does without the
// window: the engine call alone, and the engine call with the result written as the page receives it.
// Prints one JSON line: {"events", "instances", "engineMs", "engineAndJsonMs", "jsonBytes"} (best of
// the runs, and the median beside each).
//
//   instances_road_seed <data folder> <events>
//
// The engine opens the folder as the program does (the keyring from ZELTOCAL_KEYRING, the computer's
// zone). One event in five repeats weekly ten times; starts spread over 2025 and 2026; the month
// measured is March 2026.

#include "wire/json_value.h"
#include "wire/results.h"

#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace engine = zeltocal_core::engine;
namespace commands = zeltocal_desktop_lib::commands;
using zeltocal::Instant;

constexpr int64_t base_day = 20'089; // 2025-01-01
constexpr int span_days = 730;
constexpr Instant month_from = Instant::from_unix(1'772'323'200); // 2026-03-01T00:00:00Z
constexpr Instant month_to = Instant::from_unix(1'775'001'600);   // 2026-04-01T00:00:00Z
constexpr size_t batch_size = 5000;
constexpr int runs = 15;

[[noreturn]] void die(std::string const& message)
{
    std::fprintf(stderr, "instances_road_seed: %s\n", message.c_str());
    std::exit(1);
}

engine::DraftAndSource draft(int i)
{
    // A fixed walk through the days and hours, so both sizes hold the same kind of data.
    uint32_t const mix = uint32_t(i) * 2'654'435'761u;
    engine::EventDraft d;
    d.calendar_id = engine::local_calendar_id;
    d.summary = "Reunión " + std::to_string(i % 997);
    d.location = "Sala " + std::to_string(i % 31);
    auto const date = zeltocal::date_from_days(base_day + int64_t(mix % span_days));
    int const start = (8 + int(mix / span_days % 10)) * 3600 + int(mix / 7 % 4) * 900;
    d.start = zeltocal::LocalDateTime { date, start };
    d.end = zeltocal::LocalDateTime { date, start + 3600 };
    d.tzid = "Europe/Madrid";
    if (i % 5 == 0)
        d.rrule = "FREQ=WEEKLY;COUNT=10";
    if (i % 4 == 0)
        d.alarms = { 10 };
    return { d, std::nullopt };
}

void seed(engine::Engine& eng, int count)
{
    for (int first = 0; first < count; first += int(batch_size)) {
        std::vector<engine::DraftAndSource> items;
        for (int i = first; i < count && items.size() < batch_size; ++i)
            items.push_back(draft(i));
        auto batch = engine::create_events(eng, items);
        if (batch.error)
            die("create_events: " + batch.error->to_string());
    }
}

struct Timing {
    double best = 0;
    double median = 0;
};

template<typename Work>
Timing time_ms(Work&& work)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        auto const t0 = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return { ms.front(), ms[ms.size() / 2] };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        die("usage: instances_road_seed <data folder> <events>");
    int const count = std::atoi(argv[2]);
    auto opened = engine::open(argv[1], std::nullopt, std::nullopt);
    if (!opened)
        die(opened.error().to_string());
    auto& eng = *opened.value();
    seed(eng, count);

    size_t found = 0;
    auto const engine_alone = time_ms([&] {
        auto list = engine::instances(eng, month_from, month_to);
        if (!list)
            die(list.error().to_string());
        found = list->size();
    });
    size_t bytes = 0;
    auto const with_json = time_ms([&] {
        auto list = engine::instances(eng, month_from, month_to);
        if (!list)
            die(list.error().to_string());
        bytes = commands::json_text(commands::json_array(list.value(), commands::instance_json)).size();
    });
    std::printf("{\"events\":%d,\"instances\":%zu,\"engineMs\":%.2f,\"engineMedianMs\":%.2f,"
                "\"engineAndJsonMs\":%.2f,\"engineAndJsonMedianMs\":%.2f,\"jsonBytes\":%zu}\n",
        count, found, engine_alone.best, engine_alone.median, with_json.best, with_json.median, bytes);
    return 0;
}
