/*
 * Turns an import's outcome into JSON text by building a tree from the inside out: each draft
 * becomes an object, the drafts an array, and the array sits in the preview that the payload
 * wraps. Ordered objects keep the members in the order written here. Calls share no state, so no
 * lock is needed.
 */
#include "lib/import_event.h"

#include <zeltocal/text.h>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace zeltocal_desktop_lib::lib {

namespace {

using nlohmann::ordered_json;

// "YYYY-MM-DDTHH:MM:SS".
std::string wall_clock_text(zeltocal::LocalDateTime const& t)
{
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", int(t.date.year()),
        unsigned(t.date.month()), unsigned(t.date.day()), t.hour(), t.minute(), t.second());
    return buffer;
}

ordered_json optional_text(std::optional<std::string> const& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json draft_json(zeltocal_core::engine::EventDraft const& d)
{
    ordered_json attendees = ordered_json::array();
    for (auto const& a : d.attendees) {
        attendees.push_back({ { "email", a.email }, { "name", a.name },
            { "partstat", zeltocal::text::to_ascii_lower(a.partstat.text()) }, { "role", a.role },
            { "rsvp", a.rsvp } });
    }
    // A rule that is missing or blank becomes null; any other goes out untrimmed, as the draft
    // holds it.
    ordered_json rrule = nullptr;
    if (d.rrule && !zeltocal::text::trim(*d.rrule).empty())
        rrule = *d.rrule;
    return ordered_json { { "calendarId", d.calendar_id }, { "summary", d.summary }, { "location", d.location },
        { "description", d.description }, { "allDay", d.all_day }, { "start", wall_clock_text(d.start) },
        { "end", wall_clock_text(d.end) }, { "tzid", optional_text(d.tzid) }, { "rrule", rrule },
        { "alarms", d.alarms }, { "attendees", attendees }, { "free", d.free } };
}

} // namespace

std::string import_event_payload(zeltocal_core::engine::ImportOutcome const& outcome)
{
    ordered_json events = ordered_json::array();
    for (auto const& draft : outcome.events)
        events.push_back(draft_json(draft));
    ordered_json preview { { "kind", outcome.kind }, { "inviteId", optional_text(outcome.invite_id) },
        { "events", events }, { "count", outcome.count } };
    ordered_json payload { { "preview", preview } };
    // Invalid UTF-8 in a draft's text becomes a replacement character here; the library's default
    // handler would throw. The -1 keeps the output on one line.
    return payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace zeltocal_desktop_lib::lib
