// What zc-ical and zc-expand do, done with libical as a whole process, for tools_bench.sh to time the
// tools against:
//
//   libical_tool --whole < calendar.ics                 parses the document and writes it back
//   libical_tool --expand FROM TO < calendar.ics        prints the start of every instance of every
//                                                       repeating VEVENT from FROM to TO (Unix seconds)
//
// Expansion is libical's positioned iterator, as model_bench runs it over its month: the rule
// read from RRULE, DTSTART in the built-in zone its TZID names (UTC when none), the iterator moved to
// the window's start. The program reads its input and ends as the tools do
// (zeltocal_tools/tool_main.h): standard input in large blocks, the output written at once, the tree
// left to the system at exit.

#include <zeltocal_tools/tool_main.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
#include <libical/ical.h>
}

namespace {

// The built-in zone the DTSTART's TZID names, or UTC.
icaltimezone* zone_of(icalproperty* dtstart)
{
    if (icalparameter* tzid = icalproperty_get_first_parameter(dtstart, ICAL_TZID_PARAMETER)) {
        if (icaltimezone* zone = icaltimezone_get_builtin_timezone(icalparameter_get_tzid(tzid)))
            return zone;
    }
    return icaltimezone_get_utc_timezone();
}

void expand(icalcomponent* root, time_t from, time_t to, std::string& out)
{
    char line[32];
    for (icalcomponent* event = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); event;
         event = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
        icalproperty* rrule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
        icalproperty* dtstart = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
        if (!rrule || !dtstart)
            continue;
        icaltimezone* zone = zone_of(dtstart);
        icaltimetype start = icalproperty_get_dtstart(dtstart);
        if (!start.is_date)
            start.zone = zone;
        icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(rrule), start);
        if (!it)
            continue;
        icalrecur_iterator_set_start(it, icaltime_from_timet_with_zone(from, start.is_date, zone));
        for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
            time_t const at = icaltime_as_timet_with_zone(t, zone);
            if (at >= to)
                break;
            // Rules with COUNT cannot be positioned and start from DTSTART.
            if (at < from)
                continue;
            std::tm utc {};
            gmtime_r(&at, &utc);
            out.append(line, std::strftime(line, sizeof line, "%Y%m%dT%H%M%SZ\n", &utc));
        }
        icalrecur_iterator_free(it);
    }
}

int usage()
{
    std::fprintf(stderr, "usage: libical_tool --whole | --expand FROM TO  < calendar.ics\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    bool const whole = argc == 2 && std::strcmp(argv[1], "--whole") == 0;
    bool const expanding = argc == 4 && std::strcmp(argv[1], "--expand") == 0;
    if (!whole && !expanding)
        return usage();
    auto const text = zeltocal_tools::read_stdin();
    icalcomponent* root = text ? icalparser_parse_string(text->c_str()) : nullptr;
    if (!root) {
        std::fprintf(stderr, "libical could not read the document\n");
        return 1;
    }
    if (whole) {
        zeltocal_tools::write_and_exit(icalcomponent_as_ical_string_r(root), 0);
    }
    std::string out;
    expand(root, std::atoll(argv[2]), std::atoll(argv[3]), out);
    zeltocal_tools::write_and_exit(out, 0);
}
