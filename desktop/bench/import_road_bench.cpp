// Import of a 10,000-event file along the whole road the program runs, without the window: the page's
// `import_ics_text` call through the dispatcher (the engine's preview and the drafts written as the
// page receives them, their sources kept in the program), the page's share (its JSON.parse of the
// answer and JSON.stringify of the drafts it sends back with their places, done here with the same JSON
// library as the native half, as a stand-in), then
// `import_add` with every draft through the dispatcher (the arguments read, every event created as one
// batch). Beside it, in the same run: the engine's two calls alone (engine::import_ics and
// engine::create_events on the same drafts), and the yardstick: the texts that the road stored, inserted
// into a fresh database with bare SQLite in one transaction, their derived columns worked out
// beforehand. Not a test: it prints a table of medians and the ratio of the road to the yardstick.
//
//   import_road_bench [runs] [--simple]
//
// The file is ical_bench's generated calendar (about 700 octets an event: attendees, a reminder, a
// VTIMEZONE; one event in five repeating); with --simple, import_bench's smaller events. Data folders
// live under ZC_BENCH_DIR when set, else the system's temporary folder.

#include "bench_support.h"
#include "bulk_objects.h"
#include "generated_calendar.h"

#include "commands/dispatch.h"
#include "state/app_state.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_testing/temp_dir.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace zeltocal_bench;
namespace core = zeltocal_core;
namespace engine = zeltocal_core::engine;
namespace lib = zeltocal_desktop_lib::lib;
namespace shell = zeltocal_desktop_lib::shell;

constexpr int event_count = 10'000;

// import_bench's events: a quarter zoned, a fifth repeating, one in three with a reminder.
std::string simple_calendar()
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\n";
    for (int i = 0; i < event_count; ++i) {
        int64_t const start = 1'735'689'600 + int64_t(i) * 3 * 3600;
        auto const utc = [](int64_t t) {
            return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(t));
        };
        text += "BEGIN:VEVENT\r\nUID:import-" + std::to_string(i) + "@bench.example\r\nDTSTAMP:20241201T000000Z\r\n";
        if (i % 4 == 0)
            text += "DTSTART;TZID=Europe/Madrid:" + utc(start) + "\r\nDTEND;TZID=Europe/Madrid:" + utc(start + 3600)
                + "\r\n";
        else
            text += "DTSTART:" + utc(start) + "Z\r\nDTEND:" + utc(start + 5400) + "Z\r\n";
        if (i % 5 == 0)
            text += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
        text += "SUMMARY:Reunión de seguimiento " + std::to_string(i) + "\r\nLOCATION:Sala " + std::to_string(i % 12)
            + "\r\n";
        if (i % 3 == 0)
            text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Aviso\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
        text += "END:VEVENT\r\n";
    }
    return text + "END:VCALENDAR\r\n";
}

zeltocal::FixedClock bench_clock { 1'735'689'600 };

// An engine on a fresh data folder (Europe/Madrid, in-memory key store, fixed clock and randomness),
// with the program's shared state over it; the folder goes with everything in it.
struct Program {
    zeltocal_testing::TempDir folder { bench_root(), "zc-import-road-" };
    zeltocal::SeededRandom random { 1 };
    std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();

    Program()
    {
        engine::EngineOptions options;
        options.clock = &bench_clock;
        options.random = &random;
        app->data_folder = folder.path();
        app->engine = open_engine(folder.path(), std::move(options));
    }
};

// Calls a synchronous command as the shell does; its answer text, or the end of the program on a refusal.
std::string call(Program& program, char const* command, std::string args)
{
    std::string answer;
    bool resolved = false;
    shell::Invocation invocation { command, shell::JsonPayload { std::move(args) }, "main",
        shell::Responder::to_handler([&](shell::Responder::Outcome outcome, std::string text) {
            resolved = outcome == shell::Responder::Outcome::Resolved;
            answer = std::move(text);
        }) };
    if (!lib::invoke_dispatch(program.app, invocation))
        die(std::string("no command ") + command);
    if (!resolved)
        die(std::string(command) + ": " + answer);
    return answer;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Milliseconds of each step, one entry per run.
std::map<std::string, std::vector<double>> timings;

template<typename Work>
auto timed(char const* step, Work&& work)
{
    auto const t0 = std::chrono::steady_clock::now();
    auto result = work();
    timings[step].push_back(ms_since(t0));
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The stored texts of the calendar, by remote id.
std::vector<std::string> stored_texts(Program& program)
{
    auto rows = program.app->engine->store().objects_in_calendar(engine::local_calendar_id);
    if (!rows)
        die(rows.error().to_string());
    std::vector<std::string> texts;
    for (auto& row : *rows)
        texts.push_back(std::move(row.ics));
    return texts;
}

// The road as the program runs it; the texts it stored.
std::vector<std::string> road(std::string const& file)
{
    Program program;
    std::string const preview_args = nlohmann::json { { "text", file }, { "source", "file" } }.dump();
    std::string const preview = timed("preview command (import_ics_text)",
        [&] { return call(program, "import_ics_text", preview_args); });
    std::string const add_args = timed("page's JSON (stand-in)", [&] {
        auto outcome = nlohmann::json::parse(preview);
        auto indexes = nlohmann::json::array();
        for (size_t i = 0; i < outcome.at("events").size(); ++i)
            indexes.push_back(i);
        nlohmann::json args { { "drafts", std::move(outcome.at("events")) }, { "calendarId", engine::local_calendar_id },
            { "previewId", outcome.at("previewId") }, { "indexes", std::move(indexes) } };
        return args.dump();
    });
    std::string const added = timed("add command (import_add)", [&] { return call(program, "import_add", add_args); });
    if (added != std::to_string(event_count))
        die("import_add answered " + added);
    return stored_texts(program);
}

// The engine's two calls alone, on the same file.
void engine_alone(std::string const& file)
{
    Program program;
    auto& eng = *program.app->engine;
    auto outcome = timed("engine::import_ics", [&] { return engine::import_ics(eng, file, "file"); });
    if (!outcome)
        die(outcome.error().to_string());
    std::vector<engine::DraftAndSource> items;
    items.reserve(outcome->events.size());
    for (auto& draft : outcome->events) {
        auto source = draft.source;
        items.push_back({ std::move(draft), std::move(source) });
    }
    auto batch = timed("engine::create_events", [&] { return engine::create_events(eng, items); });
    if (batch.error)
        die(batch.error->to_string());
}

// The yardstick: the stored texts inserted with bare SQLite in one transaction into a fresh database.
struct Yardstick {
    std::vector<std::string> texts;
    std::vector<core::model::Event> firsts;
    std::vector<core::recur::ObjectSpan> spans;

    explicit Yardstick(std::vector<std::string> stored)
        : texts(std::move(stored))
    {
        auto const zone = *core::model::find_zone("Europe/Madrid");
        for (auto const& text : texts) {
            auto doc = core::model::parse(text);
            if (!doc || doc->events.empty())
                die("a stored text does not parse");
            spans.push_back(core::recur::span(doc->events, zone, bench_clock));
            firsts.push_back(std::move(doc->events.front()));
        }
    }

    void run() const
    {
        Program program;
        auto const db = program.folder.path() / "calendar.db";
        timed("bare SQLite, one transaction", [&] {
            BulkObjects rows(db);
            for (size_t i = 0; i < texts.size(); ++i)
                rows.add(engine::local_calendar_id, "local:" + std::to_string(i), texts[i], firsts[i], spans[i]);
            rows.commit();
            return 0;
        });
    }
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    bool simple = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simple") == 0)
            simple = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    std::string const file = simple ? simple_calendar() : generate_calendar(event_count);
    std::printf("file: %zu bytes, %d events (%s), %d runs, data folders under %s\n", file.size(), event_count,
        simple ? "import_bench's events" : "ical_bench's calendar", runs, bench_root().c_str());

    std::vector<std::string> texts;
    for (int r = 0; r < runs; ++r) {
        auto stored = road(file);
        if (texts.empty())
            texts = std::move(stored);
        else if (stored != texts)
            die("two runs of the road stored different texts");
        engine_alone(file);
    }
    Yardstick const yardstick(texts);
    for (int r = 0; r < runs; ++r)
        yardstick.run();

    std::vector<double> whole;
    for (int r = 0; r < runs; ++r) {
        whole.push_back(timings["preview command (import_ics_text)"][size_t(r)]
            + timings["page's JSON (stand-in)"][size_t(r)] + timings["add command (import_add)"][size_t(r)]);
    }
    timings["whole road"] = whole;

    std::printf("\n| %-38s | %9s | %9s | %9s |\n", "step (median of the runs)", "ms", "min ms", "max ms");
    std::printf("|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(11, '-').c_str(),
        std::string(11, '-').c_str(), std::string(11, '-').c_str());
    for (char const* step : { "whole road", "preview command (import_ics_text)", "engine::import_ics",
             "page's JSON (stand-in)", "add command (import_add)", "engine::create_events",
             "bare SQLite, one transaction" }) {
        auto const& values = timings[step];
        std::printf("| %-38s | %9.1f | %9.1f | %9.1f |\n", step, median(values),
            *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    }
    double const bare = median(timings["bare SQLite, one transaction"]);
    std::printf("\nWhole road / bare SQLite: %.1f (without the page's JSON: %.1f)\n", median(whole) / bare,
        (median(whole) - median(timings["page's JSON (stand-in)"])) / bare);
    return 0;
}
