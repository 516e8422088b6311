/*
 * Builds an iCalendar text in memory from an event count and, if given, a Monday.
 * generate_calendar assembles a tree of components, with the time zone first and then one event
 * per index, and hands it to ical::write for the final string. All variety comes from one
 * fixed-seed generator, created inside the call and passed by reference to the helper that draws
 * names. Every draw advances it, so adding, removing or reordering one changes all the values
 * drawn after it.
 */
#pragma once

// The calendar the iCalendar benchmarks read and write: the same bytes for the same event count, so
// that figures from different programs describe the same input.

#include <zeltocal_core/ical.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace zeltocal_bench {

namespace ical = zeltocal_core::ical;

struct Lcg {
    uint64_t state = 0x2545F4914F6CDD1DULL;
    // Advances the state modulo 2^64 by unsigned wraparound, then reduces its top 31 bits to 0
    // through bound - 1. The low bits of such a generator repeat in short cycles, hence the shift.
    // A bound of zero would divide by zero.
    uint32_t next(uint32_t bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33) % bound;
    }
};

// The lengths of these three tables, 8, 7 and 16, are repeated as literal bounds where they are
// drawn from, so a change of length must be made there too.
inline constexpr char const* given[] = { "Ana", "Luis", "Marta", "Jorge", "Lucía", "Íñigo", "Noé", "Carmen" };
inline constexpr char const* surnames[] = { "García", "Pérez", "Núñez", "López", "Martín", "Sánchez", "Gómez" };
inline constexpr char const* words[] = { "reunión", "proyecto", "revisión", "presupuesto", "año", "equipo", "diseño",
    "calendario", "entrega", "señal", "cliente", "informe", "tareas", "próxima", "semana", "acción" };

inline ical::Component timezone()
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
    // Each start is wall time in the offset being left: 02:00 at +0100 and 03:00 at +0200 are both
    // 01:00 UTC. Both dates are themselves last Sundays, so they fit their yearly rules.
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

inline std::string person(Lcg& rng)
{
    return std::string(surnames[rng.next(7)]) + ", " + given[rng.next(8)];
}

// A calendar of `events` events of about 700 octets each: long folded descriptions, attendees with
// CN parameters, an alarm on each event, a repeating rule on some, and one VTIMEZONE. The events fall
// on days all over 2024, or, given a Monday, all on the five working days from it (for a page that
// shows that week); the other bytes are the same either way.
inline std::string generate_calendar(size_t events, std::optional<std::chrono::year_month_day> monday = std::nullopt)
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
        // Stopping at day 28 keeps the date valid in February too. Hours run from 8 to 17, so the
        // latest event ends at 18:30 on the same day.
        unsigned const drawn_month = 1 + rng.next(12), drawn_day = 1 + rng.next(28), hour = 8 + rng.next(10);
        std::chrono::year_month_day date { std::chrono::year(2024), std::chrono::month(drawn_month),
            std::chrono::day(drawn_day) };
        // The drawn month and day are reused here rather than drawn anew, so the generator stays
        // in step with and without a Monday. Month 3, day 10 gives 94 % 5 = 4, the Friday. Going
        // through sys_days carries the date over a month or year end.
        if (monday)
            date = std::chrono::sys_days(*monday) + std::chrono::days((drawn_month * 28 + drawn_day) % 5);
        int const year = int(date.year());
        unsigned const month = unsigned(date.month()), day = unsigned(date.day());
        ical::Property start("DTSTART", "");
        std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u0000", year, month, day, hour);
        start.value = buf;
        start.set_param("TZID", "Europe/Madrid");
        ev.add(std::move(start));
        ical::Property end("DTEND", "");
        std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u3000", year, month, day, hour + 1);
        end.value = buf;
        end.set_param("TZID", "Europe/Madrid");
        ev.add(std::move(end));
        ev.add(ical::Property("SUMMARY", ical::escape_text(std::string("Reunión de ") + words[rng.next(16)] + " nº "
                                                           + std::to_string(i))));
        std::string description;
        // Counts octets, not letters, and stops after the word that reaches 70. About one
        // separator in nine is a comma and newline, which, like the semicolon in the ending, needs
        // escaping.
        while (description.size() < 70) {
            description += words[rng.next(16)];
            description += rng.next(9) == 0 ? ",\n" : " ";
        }
        description += "fin; véase el acta.";
        ev.add(ical::Property("DESCRIPTION", ical::escape_text(description)));
        ev.add(ical::Property("LOCATION", ical::escape_text("Sala " + std::to_string(rng.next(20)) + ", planta 2")));
        ical::Property organizer("ORGANIZER", "mailto:organizador@example.com");
        // The name holds a comma, as in "García, Ana", so iCalendar requires this parameter value
        // to be quoted.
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
        // Chosen by index (0, 5, 10 and so on), so it uses no draw.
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

} // namespace zeltocal_bench
