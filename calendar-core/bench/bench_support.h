#pragma once

// What the engine and store benchmarks share: their data folders, an engine opened the way each of
// them opens it, the timing of steps by wall clock and process CPU, the summary table printed after
// Google Benchmark's own, and the objects the import and sync benchmarks generate.

#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/secrets/credential_store.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>

namespace zeltocal_bench {

// Where the benchmarks that write much make their data folders: ZC_BENCH_DIR when set, else the
// system's temporary folder.
inline std::filesystem::path bench_root()
{
    if (char const* dir = std::getenv("ZC_BENCH_DIR"))
        return dir;
    return std::filesystem::temp_directory_path();
}

[[noreturn]] inline void die(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// Opens an engine on `folder` with Europe/Madrid as local zone and an in-memory credential store,
// beside what `options` already holds (clock, randomness, providers). Exits with the error on failure.
inline std::shared_ptr<zeltocal_core::engine::Engine> open_engine(
    std::filesystem::path const& folder, zeltocal_core::engine::EngineOptions options)
{
    namespace core = zeltocal_core;
    options.local_zone = core::model::find_zone("Europe/Madrid");
    auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
    setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
    options.keyring = setup;
    auto opened = core::engine::open(folder, std::nullopt, std::nullopt, std::move(options));
    if (!opened)
        die(opened.error().to_string());
    return opened.release_value();
}

// ---- Resident memory ----

// The process's resident memory now (VmRSS) and at its peak so far (VmHWM), in MiB, from
// /proc/self/status; zero where the system does not say.
struct Resident {
    double now_mib = 0;
    double peak_mib = 0;
};

inline Resident resident()
{
    Resident r;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return r;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned long kib = 0;
        if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1)
            r.now_mib = double(kib) / 1024;
        else if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1)
            r.peak_mib = double(kib) / 1024;
    }
    std::fclose(status);
    return r;
}

// ---- Timing of steps ----

// Wall-clock and process CPU seconds.
struct Times {
    double wall = 0;
    double cpu = 0;
};

inline double cpu_now()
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

inline Times since(Mark const& start)
{
    return { std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count(), cpu_now() - start.cpu };
}

inline Times& operator+=(Times& a, Times const& b)
{
    a.wall += b.wall;
    a.cpu += b.cpu;
    return a;
}

inline Times operator-(Times a, Times const& b) { return { a.wall - b.wall, a.cpu - b.cpu }; }

// Times per iteration of each step, for the summary.
class StepTimes {
public:
    void record(benchmark::State const& state, std::string const& step, Times total)
    {
        double const n = double(state.iterations());
        m_times[step] = { total.wall / n, total.cpu / n };
    }
    // Zero for a step that did not run.
    Times get(std::string const& step) const
    {
        auto it = m_times.find(step);
        return it == m_times.end() ? Times {} : it->second;
    }

private:
    std::map<std::string, Times> m_times;
};

// The summary's table of steps: milliseconds, share of a whole and CPU milliseconds, with the step
// column `width` characters wide.
class StepTable {
public:
    explicit StepTable(int width)
        : m_width(width)
    {
    }

    void head() const
    {
        std::printf("| %-*s | %9s | %8s | %9s |\n", m_width, "step", "wall ms", "share", "CPU ms");
        std::printf("|%s|%s|%s|%s|\n", std::string(size_t(m_width) + 2, '-').c_str(), std::string(11, '-').c_str(),
            std::string(10, '-').c_str(), std::string(11, '-').c_str());
    }

    void row(char const* what, Times t, Times whole) const
    {
        std::printf("| %-*s | %9.1f | %7.1f%% | %9.1f |\n", m_width, what, t.wall * 1000,
            whole.wall > 0 ? t.wall / whole.wall * 100 : 0, t.cpu * 1000);
    }

private:
    int m_width;
};

// Google Benchmark's console table, keeping each run's wall time per iteration and its counters for a
// summary printed after it.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // How runs are named in the summary: by their whole name ("BM_Range_Week/10000"), or by the
    // benchmark's own name without what follows a '/' ("BM_Upsert_Store" for "BM_Upsert_Store/iterations:2000").
    enum class Key { WholeName, Benchmark };

    // Times are kept in `units_per_second` units: 1e3 for milliseconds, 1e9 for nanoseconds.
    SummaryReporter(Key key, double units_per_second)
        : m_key(key)
        , m_units_per_second(units_per_second)
    {
    }

    std::map<std::string, double> time_per_iteration;
    std::map<std::string, std::map<std::string, double>> counters;

    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            std::string name = run.benchmark_name();
            if (m_key == Key::Benchmark)
                name = name.substr(0, name.find('/'));
            time_per_iteration[name] = run.real_accumulated_time * m_units_per_second / double(run.iterations);
            for (auto const& [key, counter] : run.counters)
                counters[name][key] = counter.value;
        }
    }

private:
    Key m_key;
    double m_units_per_second;
};

// ---- Generated events ----

inline constexpr int64_t event_base_start = 1'735'689'600; // 2025-01-01T00:00:00Z

inline std::string compact_utc(int64_t t)
{
    return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(t));
}

// Event i as a calendar program writes it, from BEGIN:VEVENT to END:VEVENT, with the UID
// "<uid_prefix><i>@bench.example": one every three hours from 2025-01-01, a quarter zoned in
// Europe/Madrid, a fifth repeating, one in three with a reminder.
inline std::string generated_event(int i, std::string_view uid_prefix)
{
    int64_t const start = event_base_start + int64_t(i) * 3 * 3600;
    std::string text = "BEGIN:VEVENT\r\nUID:" + std::string(uid_prefix) + std::to_string(i)
        + "@bench.example\r\nDTSTAMP:20241201T000000Z\r\n";
    if (i % 4 == 0)
        text += "DTSTART;TZID=Europe/Madrid:" + compact_utc(start) + "\r\nDTEND;TZID=Europe/Madrid:"
            + compact_utc(start + 3600) + "\r\n";
    else
        text += "DTSTART:" + compact_utc(start) + "Z\r\nDTEND:" + compact_utc(start + 5400) + "Z\r\n";
    if (i % 5 == 0)
        text += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
    text += "SUMMARY:Reunión de seguimiento " + std::to_string(i) + "\r\nLOCATION:Sala " + std::to_string(i % 12)
        + "\r\nDESCRIPTION:Orden del día\\, notas y acuerdos del equipo " + std::to_string(i % 97) + "\r\n";
    if (i % 3 == 0)
        text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Aviso\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    return text + "END:VEVENT\r\n";
}

} // namespace zeltocal_bench
