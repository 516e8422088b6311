#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Read-outs of the occurrence list for consumers outside the calendar views: the reminders that fire
// in a window, the coming days as a list with deep links, and the coming days as one iCalendar
// document for the dock application. All three only read the store and hold no lock of their own;
// they may run on any thread, at the same time as each other and as commands. Occurrences that are
// cancelled (STATUS exactly "CANCELLED") or that the user declined are left out of all three.
namespace zeltocal_core::engine {

// One alarm firing.
struct DueReminder {
    // "{uid}:{start}:{at}" (Unix seconds) for a trigger relative to the occurrence, "{uid}:{at}" for
    // an absolute one: the same in every pass for the same alarm; a moved occurrence or a changed
    // trigger gives a new key.
    std::string key;
    std::string summary;
    zeltocal::Instant start {};
    bool all_day = false;
    std::string location;
    std::optional<std::string> join;
    zeltocal::Instant at {}; // when the alarm fires
    zeltocal::Instant end {}; // the occurrence's end

    bool operator==(DueReminder const&) const = default;
};

// One occurrence of the agenda.
struct AgendaEntry {
    std::string title;
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    bool all_day = false;
    std::string calendar; // the calendar's name; empty when the calendar is not listed
    std::string ink;      // the calendar's colour name; empty likewise
    std::string location;
    std::optional<std::string> join;
    // "zeltocal://event/{uid, every byte but ASCII letters and digits as %XX}", then "?rid={value
    // text of the recurrence id}" for an occurrence of a series.
    std::string link;
    bool needs_response = false; // the user has not answered yet

    bool operator==(AgendaEntry const&) const = default;
};

struct AgendaSnapshot {
    std::vector<AgendaEntry> items;
    uint64_t pending_invites = 0; // invitations waiting for an answer
    zeltocal::Instant generated {}; // the current time at the start of the call

    bool operator==(AgendaSnapshot const&) const = default;
};

// The most alarms of one event (its first ones) that are looked at: an event from a feed or a file
// may carry thousands.
inline constexpr size_t max_alarms_per_event = 20;

// The alarms (EMAIL ones excepted, at most max_alarms_per_event of each event) of the occurrences
// from an hour before the window to a week after it that fire in from < at <= to, sorted stably by
// `at`. An absolute trigger fires once, at its own time, for the whole event (reported with the first
// occurrence listed); a relative one from the start, or from the end when related to it. An occurrence whose object vanished or no longer parses gives nothing; an alarm whose firing
// instant leaves the representable range is left out. Errors of the store are returned.
zeltocal::Result<std::vector<DueReminder>> due_reminders(Engine& engine, zeltocal::Instant from, zeltocal::Instant to);

// The occurrences from today's local midnight (the store's zone) for `days` days of 86,400 seconds
// that have not ended yet (all-day ones stay all day), all-day before timed at the same start, cut to
// `limit` entries; with the number of pending invitations. Errors of the store are returned.
zeltocal::Result<AgendaSnapshot> agenda(Engine& engine, uint64_t days, uint64_t limit);

// What an agenda export holds: the days after now, the most occurrences (the earliest ones), and the
// DTSTAMP of each event (now when not given).
struct AgendaExport {
    uint64_t days = 14;
    uint64_t limit = UINT64_MAX;
    std::optional<zeltocal::Instant> stamp {};
};

// The occurrences from a day ago to `days` days ahead, cut to `limit`, as one VCALENDAR (VERSION,
// PRODID, X-WR-CALNAME, then one standalone VEVENT per occurrence: UID "{uid}-{start}", dates for
// all-day occurrences, UTC times otherwise, SUMMARY, LOCATION and the join link as URL). Errors of the
// store are returned.
zeltocal::Result<std::string> export_agenda_ics(Engine& engine, AgendaExport const& what);

} // namespace zeltocal_core::engine
