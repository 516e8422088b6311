#pragma once

#include "best_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libical/ical.h>
}

// libical's reader and writer timed on the same bytes as ours, for the ratio columns of the tables.
namespace bench {

struct LibicalTimes {
    double read = 0;           // seconds, icalparser_parse_string, freeing untimed
    double write = 0;          // seconds, icalcomponent_as_ical_string_r
    size_t written_size = 0;   // octets libical wrote
};

// Times libical on the text, which must hold `events` VEVENTs; ends the program if libical cannot read it.
inline LibicalTimes time_libical(std::string const& text, size_t events, int runs)
{
    LibicalTimes times;
    icalcomponent* parsed = nullptr;
    times.read = best_seconds(
        runs,
        [&] {
            parsed = icalparser_parse_string(text.c_str());
            clobber(parsed);
        },
        [&] { icalcomponent_free(parsed); });
    icalcomponent* tree = icalparser_parse_string(text.c_str());
    if (!tree || static_cast<size_t>(icalcomponent_count_components(tree, ICAL_VEVENT_COMPONENT)) != events) {
        std::fprintf(stderr, "libical could not read the calendar whole\n");
        std::exit(1);
    }
    times.write = best_seconds(runs, [&] {
        char* out = icalcomponent_as_ical_string_r(tree);
        times.written_size = std::strlen(out);
        clobber(out);
        std::free(out);
    });
    icalcomponent_free(tree);
    return times;
}

} // namespace bench
