// Throughput of the iCalendar reader and writer beside libical's on the same generated calendars,
// with memcpy of the same buffer as the ceiling. Each figure is the best of several runs.
//
//   ical_bench [runs]                  (at least 5 runs on 10,000 events, 3 on 100,000)
//   ical_bench --sample events file [monday]
//                                      writes the generated calendar to a file, for profiling; given a
//                                      Monday (YYYY-MM-DD), every event falls on its working week

#include "best_time.h"
#include "libical_yardstick.h"
#include "generated_calendar.h"

#include <zeltocal_core/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libical/ical.h>
}

namespace ical = zeltocal_core::ical;

namespace {

using bench::best_seconds;
using bench::clobber;
using bench::Clock;

size_t count_events(ical::Component const& root)
{
    return static_cast<size_t>(std::count_if(root.components.begin(), root.components.end(),
        [](ical::Component const& c) { return c.name == "VEVENT"; }));
}

[[noreturn]] void fail_check(char const* what)
{
    std::fprintf(stderr, "sanity check failed: %s\n", what);
    std::exit(1);
}

// Each codec is measured with only its own trees alive, so neither runs in a heap the other left.
void run(size_t events, int runs)
{
    std::string const text = zeltocal_bench::generate_calendar(events);
    double const mb = static_cast<double>(text.size()) / 1e6;

    std::vector<char> copy(text.size());
    double const t_memcpy = best_seconds(runs, [&] {
        std::memcpy(copy.data(), text.data(), text.size());
        clobber(copy.data());
    });
    copy = {};

    double t_read = 0;
    double t_write = 0;
    size_t written_size = 0;
    {
        std::optional<zeltocal::Result<ical::Component, ical::ParseError>> parsed;
        t_read = best_seconds(
            runs,
            [&] {
                parsed.emplace(ical::parse(text));
                clobber(&parsed);
            },
            [&] { parsed.reset(); });

        // Our reader sees every event, and our writer gives back the bytes the calendar was made of.
        auto tree = ical::parse(text);
        if (!tree)
            fail_check(tree.error().to_string().c_str());
        if (count_events(*tree) != events)
            fail_check("our reader lost events");
        if (ical::write(*tree) != text)
            fail_check("our writer changed the text");
        t_write = best_seconds(runs, [&] {
            std::string out = ical::write(*tree);
            written_size = out.size();
            clobber(out.data());
        });
    }

    auto const lib = bench::time_libical(text, events, runs);
    double const t_lib_read = lib.read;
    double const t_lib_write = lib.write;
    size_t const lib_written_size = lib.written_size;

    std::printf("\n%zu events, %.2f MB (%zu octets); best of at least %d runs; readers timed without freeing "
                "their trees; MB/s over the input size\n",
        events, mb, text.size(), runs);
    std::printf("  %-34s %10s %10s %10s\n", "", "seconds", "MB/s", "vs libical");
    std::printf("  %-34s %10.4f %10.1f %10s\n", "memcpy (ceiling)", t_memcpy, mb / t_memcpy, "");
    std::printf("  %-34s %10.4f %10.1f %9.1fx\n", "reader ical::parse", t_read, mb / t_read, t_lib_read / t_read);
    std::printf("  %-34s %10.4f %10.1f %10s\n", "reader libical parse_string", t_lib_read, mb / t_lib_read, "");
    std::printf("  %-34s %10.4f %10.1f %9.1fx\n", "writer ical::write", t_write, mb / t_write, t_lib_write / t_write);
    std::printf("  %-34s %10.4f %10.1f %10s\n", "writer libical as_ical_string", t_lib_write, mb / t_lib_write, "");
    std::printf("  (written: ours %zu octets, libical %zu octets)\n", written_size, lib_written_size);
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--sample") == 0) {
        std::optional<std::chrono::year_month_day> monday;
        if (argc == 5) {
            int y = 0;
            unsigned m = 0, d = 0;
            if (std::sscanf(argv[4], "%4d-%2u-%2u", &y, &m, &d) == 3)
                monday = std::chrono::year_month_day { std::chrono::year(y), std::chrono::month(m), std::chrono::day(d) };
            if (!monday || !monday->ok() || std::chrono::weekday(std::chrono::sys_days(*monday)) != std::chrono::Monday) {
                std::fprintf(stderr, "not a Monday (YYYY-MM-DD): %s\n", argv[4]);
                return 2;
            }
        }
        std::string const text
            = zeltocal_bench::generate_calendar(static_cast<size_t>(std::atol(argv[2])), monday);
        FILE* f = std::fopen(argv[3], "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            std::perror(argv[3]);
            return 1;
        }
        return 0;
    }
    int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 0;
    run(10'000, runs ? runs : 5);
    run(100'000, runs ? runs : 3);
    return 0;
}
