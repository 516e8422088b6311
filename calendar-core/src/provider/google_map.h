#pragma once

#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Mapping between Google Calendar v3 event resources (JSON) and the stored iCalendar text, both ways,
// and the Google ids built from stored values. Every function here is pure: no I/O, no clock, no
// logging, no shared state; any thread may call it. JSON is read leniently: a key is looked up only
// inside an object, and a value of another JSON type than the expected one counts as missing.
// Nothing here throws. Google text never puts a line break or another control character (tab aside)
// into a raw iCalendar value or parameter: such X-property values and recurrence lines are skipped,
// and control characters are removed from names, addresses, the UID, STATUS and TRANSP.
namespace zeltocal_core::provider::google {

// Private properties that the reader writes into the stored text, in this order, and the writer reads.
inline constexpr std::string_view kSeriesProperty = "X-ZELTO-GOOGLE-SERIES";
inline constexpr std::string_view kDefaultRemindersProperty = "X-ZELTO-GOOGLE-DEFAULT-REMINDERS";
inline constexpr std::string_view kConferenceProperty = "X-GOOGLE-CONFERENCE";
inline constexpr std::string_view kWebProperty = "X-ZELTO-WEB";

// Google keeps at most this many reminder overrides per event.
inline constexpr std::size_t kMaxReminderOverrides = 5;

// ---- Reading: Google event JSON to stored iCalendar text ----

// A Google date/time object ({date} or {dateTime, timeZone}) as a stored value: a DATE for a string
// `date` ("%Y-%m-%d"; unreadable gives nothing, `dateTime` is then not consulted); else an RFC 3339
// `dateTime` with "Z" or an offset, kept as UTC, or as wall-clock time in `timeZone` with the zone's
// database name as TZID when that name resolves to a zone other than "UTC" ("Etc/UTC" stays zoned).
// Nothing for a non-object (null included) or an unreadable value.
std::optional<model::When> read_start_end(nlohmann::json const& value);

// One Google event resource as the iCalendar text of a VCALENDAR holding one VEVENT. Nothing when the
// item is not an object, its `start` cannot be read, or neither `iCalUID` nor `id` is a string. An
// item with `recurringEventId` becomes an override (RECURRENCE-ID from `originalStartTime`, and
// X-ZELTO-GOOGLE-SERIES); a cancelled occurrence becomes such an override with STATUS:CANCELLED. The
// same JSON always gives the same bytes.
std::optional<std::string> event_to_ics(nlohmann::json const& item);

// A Google reminder list (an event's `reminders` / `overrides`, a calendar's `defaultReminders`) as
// alarms relative to the start, in list order: EMAIL for the method "email", DISPLAY for any other;
// elements without whole `minutes` within the trigger range are skipped. Empty for a non-array.
std::vector<model::Alarm> reminder_alarms(nlohmann::json const& reminders);

// The same for a JSON text (fuzzing and tests): nothing also when the text is not JSON or nests too
// deeply (the limit of parse_json).
std::optional<std::string> event_text_to_ics(std::string_view json_text);

// ---- Writing: a stored event to the Google event JSON body ----

// A stored value as a Google date/time object: a DATE as {date: "%Y-%m-%d"}; anything else as
// {dateTime, timeZone} with the instant written "2024-05-10T07:30:00+00:00" (a fraction only when
// there is one): UTC values in "UTC", zoned values in the database name of their zone, floating values
// and TZIDs that do not resolve read in `fallback` and sent with its name. Never fails.
nlohmann::json write_start_end(model::When const& when, model::Zone const& fallback);

// An alarm as a reminder override {method, minutes}: only for a trigger relative to the start, at or
// before it; "email" for the action EMAIL, else "popup". Nothing for any other alarm.
std::optional<nlohmann::json> reminder_override(model::Alarm const& alarm);

// One attendee as a Google attendee object: email, responseStatus ("accepted", "declined",
// "tentative", else "needsAction"), displayName when the name is not empty, optional true only for
// the role OPT-PARTICIPANT.
nlohmann::json attendees_json(model::Attendee const& attendee);

// The body of an insert or update for one event: summary, description, location, start, end (from the
// start and the event's length when there is none), iCalUID, status and transparency in lower case
// when present, recurrence (RRULE, then one EXDATE and one RDATE line per value; left out for an
// override), attendees and reminders (useDefault true only for an event without alarms that carries
// X-ZELTO-GOOGLE-DEFAULT-REMINDERS, else at most kMaxReminderOverrides overrides). Texts that are not
// valid UTF-8 are sent with the bad bytes replaced, so the body can always be written out. `fallback`
// places floating values and unknown TZIDs (the computer's zone in the provider). Never fails: an end
// computed past the representable dates is sent as the start.
nlohmann::json ics_to_event(model::Event const& event, model::Zone const& fallback);

// What a write of the stored text leaves at Google, in a form in which the text sent and Google's copy
// of it (event_to_ics of the event Google returns) are equal: the body ics_to_event makes without the
// iCalUID, both times as UTC instants (dates as they stand), the status and transparency Google
// assumes when none is sent, attendees by lower-cased address and whether they are optional. The text
// itself when it cannot be read.
std::string written_form(std::string const& ics, model::Zone const& fallback);

// ---- Ids ----

// The Google id of one occurrence: the series id, "_" and the recurrence id as "%Y%m%d" for a DATE,
// else its UTC instant as "%Y%m%dT%H%M%SZ" (floating values and TZIDs that do not resolve read as UTC
// wall-clock time; the computer's zone plays no part).
std::string instance_id(std::string_view series_id, model::When const& recurrence_id);

// The text made safe for one segment of a request path (or a query value): the bytes A-Z, a-z, 0-9,
// "-", ".", "_" and "~" pass, every other byte becomes "%" and two upper-case hexadecimal digits;
// "." and ".." have their dots encoded too (http::percent_encode).
std::string encode_segment(std::string_view text);

} // namespace zeltocal_core::provider::google
