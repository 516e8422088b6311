// What the background work costs while nothing happens, on a big calendar: 100,000 events over the
// next 14 days, none with an alarm (and a run with one event in ten given a reminder). It measures the
// reminder thread's passes at rest (CPU of the thread per pass and per minute of the real 15-second
// rhythm, against one full reading of the alarms, which is what every pass did before it kept its
// reading), and the dock's agenda file (its size, the time of a refresh that writes and of one that
// finds nothing changed, and how many writes an edit followed by its sync pass gives). Not a test: it
// prints a table.
//
//   background_rest_bench [events]
//
// The data folder lives under ZC_BENCH_DIR when set, else the system's temporary folder.

#include "loops/background.h"
#include "loops/reminder_loop.h"
#include "state/app_state.h"
#include "state/change_tail.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_testing/temp_dir.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace core = zeltocal_core;
namespace engine = zeltocal_core::engine;
namespace lib = zeltocal_desktop_lib::lib;
using zeltocal::Instant;

constexpr int64_t now = 1'750'000'000; // 2025-06-15T15:06:40Z
constexpr int passes = 40;             // ten minutes of passes

[[noreturn]] void die(std::string const& message)
{
    std::fprintf(stderr, "background_rest_bench: %s\n", message.c_str());
    std::exit(1);
}

double thread_cpu_ms()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template<typename Work>
double wall_ms(Work&& work)
{
    auto const t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

long rss_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::string_view(field).size());
    }
    return 0;
}

// A clock the benchmark moves by each wait of the loop; the loop stops after `passes` waits.
class StepSleeper final : public lib::Sleeper {
public:
    explicit StepSleeper(zeltocal::FixedClock& clock) : m_clock(clock) { }
    bool sleep(std::chrono::milliseconds duration, std::stop_token const&) override
    {
        if (m_count++ == passes)
            return false;
        m_clock.set(m_clock.now().seconds + duration.count() / 1000);
        return true;
    }
    lib::Woken wait(lib::ChangeNotifier&, std::chrono::milliseconds, std::stop_token const&) override
    {
        return lib::Woken::Stop;
    }

private:
    zeltocal::FixedClock& m_clock;
    int m_count = 0;
};

void seed(engine::Engine& eng, int count, bool with_alarms)
{
    constexpr size_t batch = 5000;
    for (int first = 0; first < count; first += int(batch)) {
        std::vector<engine::DraftAndSource> items;
        for (int i = first; i < count && items.size() < batch; ++i) {
            engine::EventDraft d;
            d.calendar_id = engine::local_calendar_id;
            d.summary = "Turno " + std::to_string(i);
            d.location = "Sala " + std::to_string(i % 31);
            int64_t const start = now + 3600 + int64_t(i) * (14 * 86'400 / count);
            d.start = zeltocal::LocalDateTime::from_utc_seconds(start);
            d.end = zeltocal::LocalDateTime::from_utc_seconds(start + 1800);
            d.tzid = "UTC";
            if (with_alarms && i % 10 == 0)
                d.alarms = { 10 };
            items.push_back({ d, std::nullopt });
        }
        auto made = engine::create_events(eng, items);
        if (made.error)
            die("create_events: " + made.error->to_string());
    }
}

void run(int count, bool with_alarms)
{
    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now };
    zeltocal::SystemRandom random;
    engine::EngineOptions options;
    options.clock = &clock;
    options.random = &random;
    options.local_zone = core::model::find_zone("Europe/Madrid");
    auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
    setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
    options.keyring = setup;
    auto opened = engine::open(folder.path(), std::nullopt, std::nullopt, std::move(options));
    if (!opened)
        die(opened.error().to_string());
    auto app = std::make_shared<lib::AppState>();
    app->data_folder = folder.path();
    app->engine = opened.release_value();
    seed(*app->engine, count, with_alarms);

    // One full reading of the alarms of a pass.
    double full_reading = wall_ms([&] {
        auto due = engine::due_reminders(*app->engine, Instant::from_unix(now - 15), Instant::from_unix(now));
        if (!due)
            die(due.error().to_string());
    });

    // The reminder loop at rest for ten minutes of its passes, on this thread.
    StepSleeper sleeper(clock);
    lib::ChangeNotifier notifier;
    double const cpu_before = thread_cpu_ms();
    lib::reminder_loop(app, { &sleeper, &notifier }, [](std::string const&, std::string const&) { },
        std::stop_token {});
    double const loop_cpu = thread_cpu_ms() - cpu_before;

    // The agenda file.
    auto const agenda = folder.path() / "agenda.ics";
    double const first_write = wall_ms([&] { lib::refresh_dock_share(*app); });
    auto const size = std::filesystem::file_size(agenda);
    double const unchanged = wall_ms([&] { lib::refresh_dock_share(*app); });
    int writes = 0;
    auto stamp = zeltocal_platform::file_stamp(agenda);
    engine::EventDraft edit;
    edit.calendar_id = engine::local_calendar_id;
    edit.summary = "Nuevo";
    edit.start = zeltocal::LocalDateTime::from_utc_seconds(now + 7200);
    edit.end = zeltocal::LocalDateTime::from_utc_seconds(now + 9000);
    edit.tzid = "UTC";
    if (engine::create_events(*app->engine, { { edit, std::nullopt } }).error)
        die("edit");
    for (int step = 0; step < 2; ++step) { // the edit's own refresh, then its sync pass's
        lib::refresh_dock_share(*app);
        auto const after = zeltocal_platform::file_stamp(agenda);
        writes += after != stamp;
        stamp = after;
    }

    std::printf("| %7d | %-6s | %9.1f | %8.3f | %9.3f%% | %8.1f | %10.1f | %9.1f | %6d | %7ld |\n", count,
        with_alarms ? "1 in 10" : "none", full_reading, loop_cpu / passes, loop_cpu / passes / 15'000 * 100,
        double(size) / 1024, first_write, unchanged, writes, rss_kib("VmHWM:") / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    int const count = argc > 1 ? std::atoi(argv[1]) : 100'000;
    if (count <= 0)
        die("usage: background_rest_bench [events]");
    std::printf("| events  | alarms | full reading ms | pass CPU ms | of a core | agenda KiB | write ms | unchanged ms | writes/edit | peak MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    run(count, false);
    run(count, true);
    return 0;
}
