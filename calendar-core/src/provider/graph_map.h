#pragma once

#include <zeltocal/time.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/provider/provider.h>

#include "provider/json_fields.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Mapping between Microsoft Graph event resources (JSON) and the stored iCalendar text, both ways,
// and between iCalendar repeat rules and Graph recurrence objects. Every function here is pure: no
// I/O, no clock, no logging, no shared state; any thread may call it. JSON is read leniently: a key
// is looked up only inside an object, and a value of another JSON type than the expected one counts
// as missing. Nothing here throws; numbers from the server are handled with checked arithmetic.
namespace zeltocal_core::provider::graph {

// Private properties that the reader writes into the stored text.
inline constexpr std::string_view kTypeProperty = "X-ZELTO-GRAPH-TYPE";
inline constexpr std::string_view kSeriesProperty = "X-ZELTO-GRAPH-SERIES";
inline constexpr std::string_view kResponseProperty = "X-ZELTO-GRAPH-RESPONSE";
inline constexpr std::string_view kWebProperty = "X-ZELTO-WEB";
inline constexpr std::string_view kTeamsProperty = "X-MICROSOFT-SKYPETEAMSMEETINGURL";

// The prefix of the remote id of a series master kept as one object ("series:" + Graph id).
inline constexpr std::string_view kSeriesPrefix = "series:";

// ---- Reading: Graph event JSON to stored iCalendar text ----

// A Graph date-time object {dateTime, timeZone} as a UTC instant: the text up to its first '.' must
// be exactly "%Y-%m-%dT%H:%M:%S"; a timeZone that resolves (IANA name, Windows name, or a path ending
// in one) makes it wall-clock time there, anything else leaves it as UTC. Nothing when unreadable.
std::optional<zeltocal::Instant> read_date_time(nlohmann::json const& value);

// An HTML body as plain text: tags stripped (line breaks, ends of paragraphs, divisions and list
// items give line feeds), six character references decoded, trailing blanks of lines and runs of
// empty lines removed, the whole trimmed.
std::string html_to_text(std::string_view html);

// One Graph event resource as the iCalendar text of a VCALENDAR holding one VEVENT in UTC or DATE
// values, with the private X-ZELTO-GRAPH properties. Nothing when `id` is not a string or `start`
// cannot be read. The same JSON always gives the same bytes.
std::optional<std::string> event_to_ics(nlohmann::json const& item);

// The same for a JSON text (the fuzz target and tests): nothing also when the text is not JSON or
// nests deeper than kMaxDepth.
std::optional<std::string> event_text_to_ics(std::string_view json_text);

// The lenient JSON reader shared with the Google provider (see json_fields.h).
using provider::kMaxDepth;
using provider::parse_json;

// A repeating series kept as one object: the series master (`type` "seriesMaster" with its
// `recurrence`) and the instances Graph lists for it (occurrences, exceptions, cancelled
// occurrences; other items and those of other series are ignored). Gives one VCALENDAR: the master
// VEVENT with the RRULE of recurrence_to_rrule, DTSTART in the series' zone (recurrenceTimeZone,
// else originalStartTimeZone, else UTC), an EXDATE for every cancelled occurrence, and one VEVENT
// with RECURRENCE-ID for every exception. Nothing when the master cannot be read (no id, no start)
// or its recurrence cannot be expressed as an RRULE.
std::optional<std::string> series_to_ics(nlohmann::json const& master, std::span<nlohmann::json const> instances);
// "series:" followed by the master's id.
std::string series_remote_id(std::string_view master_id);

// ---- Repeat rules ----

// One BYDAY entry: ordinal 0 means none; day is a Graph day name ("monday" ... "sunday").
struct ByDay {
    int32_t ordinal = 0;
    std::string_view day;

    bool operator==(ByDay const&) const = default;
};
// One BYDAY entry as written ("MO", "+2TU", "-1FR"); nothing when its last two characters are no
// weekday code. An unreadable ordinal is none.
std::optional<ByDay> parse_byday(std::string_view entry);

// An RRULE value as a Graph recurrence {pattern, range} for a series starting at `start`; `zone` is
// the zone of DATE and floating values and of a TZID that does not resolve. The rule is read as the
// expander reads it, and a pattern is given only when Graph makes of it exactly the occurrences the
// expander makes: the start must fit the pattern, and rules Graph has no pattern for (BYSETPOS beside
// several days, several ordinal weekdays or month days, BYMONTH on a daily rule, times of day, week
// and year days, a day of month that Graph would move to a shorter month's last day) give nothing,
// as do unreadable rules and UNTIL values. The caller then refuses the write with
// unsupported_recurrence().
std::optional<nlohmann::json> recurrence(std::string_view rule, model::When const& start, model::Zone const& zone);

// The other way: a Graph recurrence object as an RRULE value for a series whose DTSTART is `start`
// (UNTIL then takes its form: a DATE for a DATE start, else the UTC instant of the end of the range's
// endDate in recurrenceTimeZone). A weekly firstDayOfWeek becomes WKST; a day of month that some
// months lack becomes "that day or the month's last", as Graph keeps it. Placeholders of unused
// members (month 0, dayOfMonth 0, index "first" on absolute patterns, endDate "0001-01-01" on noEnd
// and numbered ranges, numberOfOccurrences 0 outside numbered ranges) are not read. Nothing for what
// an RRULE cannot say here: an unknown pattern or range type, a missing or unknown day name, a
// numbered range without a positive count, an unreadable endDate.
std::optional<std::string> recurrence_to_rrule(nlohmann::json const& recurrence, model::When const& start,
    model::Zone const& zone);

// The failure of a write whose repeat rule Graph cannot express: Other, "repetición que Outlook no
// admite".
ProviderError unsupported_recurrence();

// ---- Writing: a stored event to the Graph event JSON body ----

// Whether the times, free/busy state, attendees and repeat rule go into a body.
enum class Schedule { Omit, Include };

// A `When` as a Graph date-time object: DATE at "T00:00:00" in "UTC"; UTC and floating values (the
// latter placed in `zone`) in "UTC"; zoned values as written, with the IANA name of their zone
// (`zone` when the TZID does not resolve).
nlohmann::json write_date_time(model::When const& when, model::Zone const& zone);
// Graph attendee objects {emailAddress {address, name}, type "optional"/"required"}, in order.
nlohmann::json attendees_json(std::span<model::Attendee const> attendees);
// The Graph body of a create (POST) or update (PATCH) for one event. Nothing only when the schedule
// is included and the event's RRULE cannot be expressed (see recurrence()). Keys sorted by bytes.
std::optional<nlohmann::json> ics_to_event(model::Event const& event, model::Zone const& zone, Schedule schedule);

// What a write of the stored text leaves on the server, in a form in which the text sent and Graph's
// copy of it (event_to_ics of the event Graph returns) are equal: the fields of the body ics_to_event
// makes, with both times as UTC instants, the description with its runs of white space folded (Graph
// may keep it as HTML), attendees by lower-cased address and type alone; the repeat rule, the UID and
// the private properties are left out. The text itself when it cannot be read.
std::string written_form(std::string const& ics, model::Zone const& zone);

} // namespace zeltocal_core::provider::graph
