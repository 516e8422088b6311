// Throughput of the iCalendar reader and writer beside libical's on the same generated calendars,
// with memcpy of the same buffer as the ceiling. Each figure is the best of several runs.
//
//   ical_bench [runs]                  (at least 5 runs on 10,000 events, 3 on 100,000)
//   ical_bench --sample events file    writes the generated calendar to a file, for profiling

#include <zeltocal_core/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void clobber(void const* p) { asm volatile("" : : "g"(p) : "memory"); }

struct Lcg {
    uint64_t state = 0x2545F4914F6CDD1DULL;
    uint32_t next(uint32_t bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33) % bound;
    }
};

constexpr char const* given[] = { "Ana", "Luis", "Marta", "Jorge", "Lucía", "Íñigo", "Noé", "Carmen" };
constexpr char const* surnames[] = { "García", "Pérez", "Núñez", "López", "Martín", "Sánchez", "Gómez" };
constexpr char const* words[] = { "reunión", "proyecto", "revisión", "presupuesto", "año", "equipo", "diseño",
    "calendario", "entrega", "señal", "cliente", "informe", "tareas", "próxima", "semana", "acción" };

ical::Component timezone()
{
    ical::Component tz("VTIMEZONE");
    tz.add(ical::Property("TZID", "Europe/Madrid"));
    struct Part {
        char const* name;
        char const* start;
        char const* from;
        char const* to;
        char const* abbr;
        char const* rule;
    };
    for (auto const& p : { Part { "DAYLIGHT", "19810329T020000", "+0100", "+0200", "CEST",
                               "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU" },
             Part { "STANDARD", "19961027T030000", "+0200", "+0100", "CET", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU" } }) {
        ical::Component c(p.name);
        c.add(ical::Property("DTSTART", p.start));
        c.add(ical::Property("TZOFFSETFROM", p.from));
        c.add(ical::Property("TZOFFSETTO", p.to));
        c.add(ical::Property("TZNAME", p.abbr));
        c.add(ical::Property("RRULE", p.rule));
        tz.components.push_back(std::move(c));
    }
    return tz;
}

std::string person(Lcg& rng)
{
    return std::string(surnames[rng.next(7)]) + ", " + given[rng.next(8)];
}

// A calendar of `events` events of about 700 octets each: long folded descriptions, attendees with
// CN parameters, an alarm on each event, a repeating rule on some, and one VTIMEZONE.
std::string generate(size_t events)
{
    Lcg rng;
    ical::Component cal("VCALENDAR");
    cal.add(ical::Property("VERSION", "2.0"));
    cal.add(ical::Property("PRODID", "-//Zelto//Banco de pruebas//ES"));
    cal.components.push_back(timezone());
    char buf[128];
    for (size_t i = 0; i < events; ++i) {
        ical::Component ev("VEVENT");
        std::snprintf(buf, sizeof buf, "event-%07zu@bench.zeltocal.example", i);
        ev.add(ical::Property("UID", buf));
        ev.add(ical::Property("DTSTAMP", "20240101T120000Z"));
        unsigned const month = 1 + rng.next(12), day = 1 + rng.next(28), hour = 8 + rng.next(10);
        ical::Property start("DTSTART", "");
        std::snprintf(buf, sizeof buf, "2024%02u%02uT%02u0000", month, day, hour);
        start.value = buf;
        start.set_param("TZID", "Europe/Madrid");
        ev.add(std::move(start));
        ical::Property end("DTEND", "");
        std::snprintf(buf, sizeof buf, "2024%02u%02uT%02u3000", month, day, hour + 1);
        end.value = buf;
        end.set_param("TZID", "Europe/Madrid");
        ev.add(std::move(end));
        ev.add(ical::Property("SUMMARY", ical::escape_text(std::string("Reunión de ") + words[rng.next(16)] + " nº "
                                                           + std::to_string(i))));
        std::string description;
        while (description.size() < 70) {
            description += words[rng.next(16)];
            description += rng.next(9) == 0 ? ",\n" : " ";
        }
        description += "fin; véase el acta.";
        ev.add(ical::Property("DESCRIPTION", ical::escape_text(description)));
        ev.add(ical::Property("LOCATION", ical::escape_text("Sala " + std::to_string(rng.next(20)) + ", planta 2")));
        ical::Property organizer("ORGANIZER", "mailto:organizador@example.com");
        organizer.set_param("CN", person(rng));
        ev.add(std::move(organizer));
        for (unsigned a = 0, n = 1 + rng.next(3); a < n; ++a) {
            std::snprintf(buf, sizeof buf, "mailto:persona%u@example.com", rng.next(100000));
            ical::Property attendee("ATTENDEE", buf);
            attendee.set_param("CN", person(rng));
            if (a > 0)
                attendee.set_param("ROLE", "OPT-PARTICIPANT");
            attendee.set_param("PARTSTAT", "NEEDS-ACTION");
            attendee.set_param("RSVP", "TRUE");
            ev.add(std::move(attendee));
        }
        if (i % 5 == 0)
            ev.add(ical::Property("RRULE", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10"));
        ev.add(ical::Property("CATEGORIES", "Trabajo,Proyecto"));
        ical::Component alarm("VALARM");
        alarm.add(ical::Property("ACTION", "DISPLAY"));
        alarm.add(ical::Property("DESCRIPTION", "Recordatorio"));
        alarm.add(ical::Property("TRIGGER", "-PT15M"));
        ev.components.push_back(std::move(alarm));
        cal.components.push_back(std::move(ev));
    }
    return ical::write(cal);
}

// The best time of at least `runs` calls of `work`, more while they add up to less than a second
// (at most 100), so that a short measurement is not left to a few samples on a busy machine.
// `cleanup` runs after each timed call, untimed: it frees what a reader built, so that a reader is
// timed without the destruction of its tree.
template<typename Work, typename Cleanup>
double best_seconds(int runs, Work&& work, Cleanup&& cleanup)
{
    double best = 1e300;
    double total = 0;
    for (int r = 0; r < runs || (total < 1.0 && r < 100); ++r) {
        auto const t0 = Clock::now();
        work();
        auto const t1 = Clock::now();
        cleanup();
        double const seconds = std::chrono::duration<double>(t1 - t0).count();
        best = std::min(best, seconds);
        total += seconds;
    }
    return best;
}

template<typename Work>
double best_seconds(int runs, Work&& work)
{
    return best_seconds(runs, std::forward<Work>(work), [] {});
}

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
    std::string const text = generate(events);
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

    icalcomponent* lib_parsed = nullptr;
    double const t_lib_read = best_seconds(
        runs,
        [&] {
            lib_parsed = icalparser_parse_string(text.c_str());
            clobber(lib_parsed);
        },
        [&] { icalcomponent_free(lib_parsed); });
    icalcomponent* lib_tree = icalparser_parse_string(text.c_str());
    if (!lib_tree)
        fail_check("libical could not read the calendar");
    if (static_cast<size_t>(icalcomponent_count_components(lib_tree, ICAL_VEVENT_COMPONENT)) != events)
        fail_check("libical lost events");
    size_t lib_written_size = 0;
    double const t_lib_write = best_seconds(runs, [&] {
        char* out = icalcomponent_as_ical_string_r(lib_tree);
        lib_written_size = std::strlen(out);
        clobber(out);
        free(out);
    });
    icalcomponent_free(lib_tree);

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
    if (argc == 4 && std::strcmp(argv[1], "--sample") == 0) {
        std::string const text = generate(static_cast<size_t>(std::atol(argv[2])));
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
