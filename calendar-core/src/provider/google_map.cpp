/*
 * Translates Google event JSON into iCalendar text and model events back into Google JSON. Reading
 * is lenient: read_event replaces most missing or mistyped members with defaults and gives up just
 * when the item is no object or lacks a usable start or id. Writing goes through ics_to_event, and
 * written_form runs that same path before reducing the body to a text for comparison. Both
 * directions share read_start_end and write_start_end for times, so a change to one usually needs
 * a matching change to the other.
 */
#include "provider/google_map.h"

#include "provider/json_fields.h"

#include <zeltocal/text.h>
#include <zeltocal/time.h>
#include <zeltocal/time_text.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <utility>

namespace zeltocal_core::provider::google {

using nlohmann::json;
using zeltocal::Date;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

namespace {

// ---- Lenient JSON access ----

json const& member_or_null(json const& value, std::string_view key)
{
    // Static because a reference to it is returned; it lets callers chain lookups through absent
    // members without testing each step.
    static json const null;
    auto const* m = find_member(value, key);
    return m ? *m : null;
}

// An integer that fits a signed 64-bit value; nothing for floats, other types and larger unsigned
// numbers.
std::optional<int64_t> signed_integer(json const& value)
{
    // Unsigned numbers must be tested first, since is_number_integer is also true for them:
    // 9223372036854775808 would otherwise be converted to a negative count instead of giving
    // nothing.
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

// ---- Control characters ----

// A control character that no raw iCalendar value may hold (RFC 5545 CONTROL): tab is allowed.
bool is_control(char c)
{
    // Where char is signed, the bytes of non-ASCII UTF-8 letters are negative; without the cast
    // they would compare below 0x20 and be taken for control characters.
    auto const b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7F;
}

bool has_control(std::string_view s) { return std::any_of(s.begin(), s.end(), is_control); }

// Drops the offending characters and keeps the rest, so "a\r\nb" becomes "ab"; kept_property
// instead rejects the whole value.
std::string without_controls(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::copy_if(s.begin(), s.end(), std::back_inserter(out), [](char c) { return !is_control(c); });
    return out;
}

// A kept property of Google text, or nothing when the text holds a control character: a line break
// there would be written into the stored text as something Google never said.
std::optional<ical::Property> kept_property(std::string_view name, std::string_view value)
{
    if (has_control(value))
        return std::nullopt;
    return ical::Property::from_strs(name, value);
}

// ---- Times in text ----

// "YYYY-MM-DD", exactly.
std::optional<Date> parse_google_date(std::string_view s)
{
    return zeltocal::value_or_nothing(zeltocal::read_dash_date(s));
}

// An RFC 3339 date-time: date, "T", "t" or a blank, time to the second, an optional fraction (dropped),
// then "Z" or a numeric offset, which only fixes the instant. A leap second reads as the last second of
// its minute, as in iCalendar values.
std::optional<Instant> parse_date_time(std::string_view s)
{
    auto at = zeltocal::value_or_nothing(zeltocal::read_rfc3339(s, { .separators = "Tt ", .leap_second = true }));
    if (at)
        at->nanos = 0;
    return at;
}

std::optional<Instant> instant_member(json const& value, std::string_view key)
{
    auto text = string_member(value, key);
    return text ? parse_date_time(*text) : std::nullopt;
}

std::string dash_date(Date d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
        static_cast<unsigned>(d.day()));
    return buf;
}

// Text for a JSON body: the JSON library refuses to write ill-formed UTF-8.
std::string json_text(std::string_view text)
{
    return zeltocal::text::is_valid_utf8(text) ? std::string(text) : zeltocal::text::decode_utf8_lossy(text);
}

// The last second of 9999-12-31 UTC: no stored value lies later.
int64_t last_representable_second()
{
    // Midnight of that day plus 86'399 seconds, which is 23:59:59; computed_end uses it as the
    // upper bound.
    return zeltocal::days_from_date(zeltocal::make_date(9999, 12, 31)) * 86'400 + 86'399;
}

// ---- Reading ----

model::PartStat partstat_of(std::string_view response)
{
    if (response == "accepted")
        return model::PartStat::Accepted;
    if (response == "declined")
        return model::PartStat::Declined;
    if (response == "tentative")
        return model::PartStat::Tentative;
    // Also the answer for a response word not listed above, so such a word goes back to Google as
    // needsAction.
    return model::PartStat::NeedsAction;
}

model::Attendee read_attendee(json const& element)
{
    model::Attendee a;
    a.email = without_controls(string_member(element, "email").value_or(""));
    a.name = without_controls(string_member(element, "displayName").value_or(""));
    a.partstat = partstat_of(string_member(element, "responseStatus").value_or("needsAction"));
    // attendees_json compares with exactly this OPT-PARTICIPANT text to send the optional flag
    // back, so the two must stay the same.
    a.role = is_true(element, "optional") ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT";
    a.rsvp = true;
    return a;
}

// One RRULE, RDATE or EXDATE line of `recurrence` into the event; other lines, lines that do not
// parse and lines with control characters are skipped.
void read_recurrence_line(std::string_view line, model::Event& event)
{
    if (has_control(line))
        return;
    auto property = ical::parse_line(line);
    if (!property)
        return;
    if (property->name == "RRULE") {
        // A second RRULE line replaces the first, while the RDATE and EXDATE branches add to what
        // earlier lines gave, as one line may hold several dates.
        event.rrule = std::move(property->value);
    } else if (property->name == "RDATE") {
        auto dates = model::dates_from_property(*property);
        event.rdate.insert(event.rdate.end(), dates.begin(), dates.end());
    } else if (property->name == "EXDATE") {
        auto dates = model::dates_from_property(*property);
        event.exdate.insert(event.exdate.end(), dates.begin(), dates.end());
    }
}

} // namespace

// Anything but an array gives no alarms, and an entry without a usable count is dropped without
// losing its neighbours. A method other than "email" keeps the action that Alarm::display set.
std::vector<model::Alarm> reminder_alarms(json const& reminders)
{
    std::vector<model::Alarm> out;
    if (!reminders.is_array())
        return out;
    for (auto const& o : reminders) {
        auto minutes = signed_integer(member_or_null(o, "minutes"));
        // A trigger holds at most kMaxMinutes either way; a larger count names no moment at all.
        if (!minutes || *minutes > model::Trigger::kMaxMinutes || *minutes < -model::Trigger::kMaxMinutes)
            continue;
        auto alarm = model::Alarm::display(*minutes);
        if (string_member(o, "method") == "email")
            alarm.action = "EMAIL";
        out.push_back(std::move(alarm));
    }
    return out;
}

namespace {

// The reminders of the item: the default-reminders mark, or one alarm per usable override.
void read_reminders(json const& reminders, model::Event& event)
{
    // With the default mark the overrides are not read at all. The mark is kept as a property,
    // which reminders_json turns back into useDefault as long as the event has no alarms of its
    // own.
    if (is_true(reminders, "useDefault")) {
        event.properties.push_back(ical::Property::from_strs(kDefaultRemindersProperty, "TRUE"));
        return;
    }
    auto alarms = reminder_alarms(member_or_null(reminders, "overrides"));
    std::move(alarms.begin(), alarms.end(), std::back_inserter(event.alarms));
}

// The meeting link: hangoutLink when it is a string, else the uri of the first video entry point.
std::optional<std::string> conference_link(json const& item)
{
    if (auto hangout = string_member(item, "hangoutLink"))
        return hangout;
    auto const* points = find_member(member_or_null(item, "conferenceData"), "entryPoints");
    if (!points || !points->is_array())
        return std::nullopt;
    // The first video entry decides: if it has no uri string the result is nothing, and later
    // entries are not tried.
    for (auto const& point : *points)
        if (string_member(point, "entryPointType") == "video")
            return string_member(point, "uri");
    return std::nullopt;
}

// An absent value or one with control characters simply leaves the property out; the event itself
// is still read.
void add_kept(model::Event& event, std::string_view name, std::optional<std::string> const& value)
{
    if (!value)
        return;
    if (auto p = kept_property(name, *value))
        event.properties.push_back(std::move(*p));
}

std::optional<model::Event> read_event(json const& item)
{
    if (!item.is_object())
        return std::nullopt;
    auto start = read_start_end(member_or_null(item, "start"));
    if (!start)
        return std::nullopt;
    auto end = read_start_end(member_or_null(item, "end"));
    auto uid = string_member(item, "iCalUID");
    // The item's own id stands in for a missing iCalUID; with neither, the event could not be
    // identified and is refused.
    if (!uid)
        uid = string_member(item, "id");
    if (!uid)
        return std::nullopt;

    auto event = model::Event::make(without_controls(*uid), string_member(item, "summary").value_or(""), *start, *start);
    // Assigned even when it holds nothing, so an item without a readable end is stored without
    // one; computed_end then derives an end when the event is written.
    event.dtend = std::move(end);
    event.description = string_member(item, "description").value_or("");
    event.location = string_member(item, "location").value_or("");
    // Google's "confirmed" is stored as "CONFIRMED", and ics_to_event lowers it again. A missing
    // status stays unset rather than guessed; written_form is where the default is filled in.
    if (auto status = string_member(item, "status"))
        event.status = zeltocal::text::to_ascii_upper(without_controls(*status));
    if (auto transp = string_member(item, "transparency"))
        event.transp = zeltocal::text::to_ascii_upper(without_controls(*transp));
    event.sequence = signed_integer(member_or_null(item, "sequence")).value_or(0);
    event.created = instant_member(item, "created");
    event.last_modified = instant_member(item, "updated");
    // The stamp comes from the item and not from the clock, so reading an unchanged item again
    // gives the same value.
    event.dtstamp = event.last_modified;

    auto series = string_member(item, "recurringEventId");
    // Just instances of a series get a recurrence_id here. It names the original start, not the
    // moved one, and its presence later makes ics_to_event leave out the recurrence lines.
    if (series) {
        add_kept(event, kSeriesProperty, series);
        event.recurrence_id = read_start_end(member_or_null(item, "originalStartTime"));
    }
    if (auto const* lines = find_member(item, "recurrence"); lines && lines->is_array())
        for (auto const& line : *lines)
            if (line.is_string())
                read_recurrence_line(line.get_ref<std::string const&>(), event);

    if (auto const* organizer = find_member(item, "organizer"); organizer && organizer->is_object())
        event.organizer = model::Person { without_controls(string_member(*organizer, "email").value_or("")),
            without_controls(string_member(*organizer, "displayName").value_or("")) };
    if (auto const* attendees = find_member(item, "attendees"); attendees && attendees->is_array())
        for (auto const& a : *attendees)
            event.attendees.push_back(read_attendee(a));

    read_reminders(member_or_null(item, "reminders"), event);
    add_kept(event, kConferenceProperty, conference_link(item));
    add_kept(event, kWebProperty, string_member(item, "htmlLink"));
    return event;
}

// ---- Writing ----

// One EXDATE or RDATE line: TZID as stored for a zoned value, VALUE=DATE for a date.
std::string date_line(std::string_view name, model::When const& when)
{
    // A zoned value in Madrid starts as "EXDATE;TZID=Europe/Madrid:" and a date as
    // "EXDATE;VALUE=DATE:". Other kinds get no parameter, as their value text has to speak for
    // itself.
    std::string line(name);
    if (when.kind == model::When::Kind::Zoned)
        line += ";TZID=" + when.tzid;
    else if (when.is_date())
        line += ";VALUE=DATE";
    return line + ":" + when.value_text();
}

// Each date gets its own line, in a fixed order of rule, exclusions and additions, so written_form
// gives equal text for equal lists. An event without recurrence gives an empty array, not null.
json recurrence_json(model::Event const& event)
{
    json lines = json::array();
    if (event.rrule)
        lines.push_back(json_text("RRULE:" + *event.rrule));
    for (auto const& d : event.exdate)
        lines.push_back(json_text(date_line("EXDATE", d)));
    for (auto const& d : event.rdate)
        lines.push_back(json_text(date_line("RDATE", d)));
    return lines;
}

json reminders_json(model::Event const& event)
{
    // Alarms win over the default mark: an event with both sends its alarms. With neither,
    // useDefault is false and the overrides are empty, which asks for no reminder at all.
    bool const use_default = event.alarms.empty()
        && std::any_of(event.properties.begin(), event.properties.end(),
            [](ical::Property const& p) { return p.name == kDefaultRemindersProperty; });
    if (use_default)
        return json { { "useDefault", true } };
    json overrides = json::array();
    for (auto const& alarm : event.alarms) {
        // Counts the overrides accepted so far, not the alarms seen, so an alarm that cannot be
        // expressed takes no place. Once the limit is reached, the remaining alarms are not sent.
        if (overrides.size() == kMaxReminderOverrides)
            break;
        if (auto o = reminder_override(alarm))
            overrides.push_back(std::move(*o));
    }
    return json { { "useDefault", false }, { "overrides", std::move(overrides) } };
}

// The end sent for an event stored without one: the start plus its length (DURATION, else a day for
// a date and nothing for a time). A date end counts whole days, at least one. An end past the
// representable dates is the start.
json computed_end(model::Event const& event, model::Zone const& fallback)
{
    auto const length = event.length(fallback);
    if (event.dtstart.is_date()) {
        // Whole days are cut off, then raised to one: 129'600 seconds (36 hours) give 1 day, and a
        // length of 0 also gives 1.
        auto days = std::max<int64_t>(1, length.seconds / 86'400);
        auto date = zeltocal::add_days(event.dtstart.date, days);
        return write_start_end(model::When::make_date(date ? *date : event.dtstart.date), fallback);
    }
    auto const start_at = event.dtstart.to_utc(fallback);
    auto seconds = zeltocal::checked_add(start_at.seconds, length.seconds);
    int64_t nanos = static_cast<int64_t>(start_at.nanos) + length.nanos;
    // Brings the fraction back into 0 to 999'999'999, as the unsigned cast below needs. A start at
    // 700'000'000 plus a length of 500'000'000 makes 1'200'000'000: one second is carried and
    // 200'000'000 stay. A negative length may borrow a second instead.
    if (seconds && nanos >= 1'000'000'000) {
        seconds = zeltocal::checked_add(*seconds, 1);
        nanos -= 1'000'000'000;
    } else if (seconds && nanos < 0) {
        seconds = zeltocal::checked_sub(*seconds, 1);
        nanos += 1'000'000'000;
    }
    // Tested after the carry, which can itself overflow or push the end over the bound.
    if (!seconds || *seconds > last_representable_second())
        return write_start_end(event.dtstart, fallback);
    Instant end_at { *seconds, static_cast<uint32_t>(nanos) };
    return write_start_end(event.dtstart.at_instant(end_at, fallback), fallback);
}

} // namespace

// ---- Public: reading ----

std::optional<model::When> read_start_end(json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    // A date takes precedence over dateTime, and a malformed date makes the whole value unreadable
    // instead of falling back to the time.
    if (auto date = string_member(value, "date")) {
        auto d = parse_google_date(*date);
        if (!d)
            return std::nullopt;
        return model::When::make_date(*d);
    }
    auto at = instant_member(value, "dateTime");
    if (!at)
        return std::nullopt;
    if (auto name = string_member(value, "timeZone")) {
        if (auto zone = model::resolve_tzid(*name); zone && zone->name() != model::utc_zone().name()) {
            // The wall clock comes from the zone's rules, not from the offset written in the text:
            // 12:00 UTC on a July day in Europe/Madrid, offset 7'200, becomes 14:00 local.
            auto local = zeltocal::checked_add(at->seconds, zone->offset_at(at->seconds));
            if (local)
                return model::When::make_zoned(LocalDateTime::from_utc_seconds(*local), zone->name());
        }
    }
    // Also reached for a zone name that does not resolve or a local time that overflows: the zone
    // is lost but the instant stays right.
    return model::When::make_utc(*at);
}

std::optional<std::string> event_to_ics(json const& item)
{
    auto event = read_event(item);
    if (!event)
        return std::nullopt;
    return model::write(model::VCalendar::from_event(std::move(*event)));
}

std::optional<std::string> event_text_to_ics(std::string_view json_text)
{
    return read_json_text(json_text, [](json const& item) { return event_to_ics(item); });
}

// ---- Public: writing ----

json write_start_end(model::When const& when, model::Zone const& fallback)
{
    if (when.is_date())
        return json { { "date", dash_date(when.date) } };
    // The instant and the zone name must be resolved with the same fallback. With two different
    // ones, a time that carries no zone would come back from read_start_end at another hour.
    return json { { "dateTime", zeltocal::format_rfc3339_utc_offset(when.to_utc(fallback)) },
        { "timeZone", json_text(when.zone(fallback).name()) } };
}

// Google's overrides count minutes before the start, so a fixed moment, a trigger tied to the end
// and one after the start give nothing. A trigger of -10 becomes 10 minutes.
std::optional<json> reminder_override(model::Alarm const& alarm)
{
    auto const& t = alarm.trigger;
    if (t.kind != model::Trigger::Kind::Relative || t.related_end || t.minutes > 0)
        return std::nullopt;
    // The lowest 64-bit value has no positive counterpart; the checked subtraction then yields
    // nothing and the largest count is used.
    auto minutes = zeltocal::checked_sub(0, t.minutes);
    return json { { "method", alarm.action == "EMAIL" ? "email" : "popup" },
        { "minutes", minutes ? *minutes : std::numeric_limits<int64_t>::max() } };
}

json attendees_json(model::Attendee const& attendee)
{
    json out = json::object();
    out["email"] = json_text(attendee.email);
    switch (attendee.partstat.value) {
    case model::PartStat::Accepted:
        out["responseStatus"] = "accepted";
        break;
    case model::PartStat::Declined:
        out["responseStatus"] = "declined";
        break;
    case model::PartStat::Tentative:
        out["responseStatus"] = "tentative";
        break;
    // Any other status of the model has no case of its own and is sent as unanswered.
    default:
        out["responseStatus"] = "needsAction";
        break;
    }
    if (!attendee.name.empty())
        out["displayName"] = json_text(attendee.name);
    if (attendee.role == "OPT-PARTICIPANT")
        out["optional"] = true;
    return out;
}

// Texts and attendees are present even when empty, so something removed locally shows in the body.
// Status and transparency are left out when unset. The body always gets an end, computed when the
// event stores none.
json ics_to_event(model::Event const& event, model::Zone const& fallback)
{
    json body = json::object();
    body["summary"] = json_text(event.summary);
    body["description"] = json_text(event.description);
    body["location"] = json_text(event.location);
    body["start"] = write_start_end(event.dtstart, fallback);
    body["end"] = event.dtend ? write_start_end(*event.dtend, fallback) : computed_end(event, fallback);
    body["iCalUID"] = json_text(event.uid);
    if (event.status)
        body["status"] = json_text(zeltocal::text::to_ascii_lower(*event.status));
    if (event.transp)
        body["transparency"] = json_text(zeltocal::text::to_ascii_lower(*event.transp));
    if (!event.recurrence_id)
        body["recurrence"] = recurrence_json(event);
    json attendees = json::array();
    for (auto const& a : event.attendees)
        attendees.push_back(attendees_json(a));
    body["attendees"] = std::move(attendees);
    body["reminders"] = reminders_json(event);
    return body;
}

// Reduces an event to a text in which differences of notation vanish, by building the body that
// would be sent and normalising it. The result is not fit for sending. Just the first event
// counts, and text that does not parse or holds no event comes back unchanged.
std::string written_form(std::string const& ics, model::Zone const& fallback)
{
    auto parsed = model::parse(ics);
    if (!parsed || parsed->events.empty())
        return ics;
    json body = ics_to_event(parsed->events.front(), fallback);
    // The UID goes only with an insert; Google's copy names it whatever was written.
    body.erase("iCalUID");
    // Times shrink to the seconds of their instant, so 14:00 in Europe/Madrid and 12:00 UTC on the
    // same July day give the same number; the zone name no longer matters. Dates stay text and
    // cannot be confused with instants.
    for (char const* key : { "start", "end" }) {
        auto const when = read_start_end(body[key]);
        if (!when)
            body[key] = json();
        else if (when->is_date())
            body[key] = when->value_text();
        else
            body[key] = when->to_utc(fallback).seconds;
    }
    // What Google fills in when the write leaves it out.
    if (!body.contains("status"))
        body["status"] = "confirmed";
    if (!body.contains("transparency"))
        body["transparency"] = "opaque";
    json attendees = json::array();
    // The braces make a two-element array of address and flag, not an object. Names and responses
    // drop out, and the address is lowered so its case does not count. Reading "email" as a string
    // relies on attendees_json always setting it.
    for (auto const& a : body["attendees"])
        attendees.push_back(json { zeltocal::text::to_ascii_lower(a["email"].get<std::string>()), a.value("optional", false) });
    body["attendees"] = std::move(attendees);
    // The library keeps object keys sorted, so the order in which members were set above does not
    // affect the text.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- Public: ids ----

std::string instance_id(std::string_view series_id, model::When const& recurrence_id)
{
    std::string id(series_id);
    id.push_back('_');
    if (recurrence_id.is_date())
        return id + zeltocal::format_compact_date(recurrence_id.date);
    // A time without a zone is taken as UTC here, not in the system zone. For series "abc", 10:00
    // on 5 March 2024 at one hour ahead of UTC gives "abc_20240305T090000Z", and the plain date
    // gives "abc_20240305".
    auto const at = recurrence_id.to_utc(model::utc_zone());
    return id + zeltocal::format_compact_datetime(LocalDateTime::from_utc_seconds(at.seconds)) + "Z";
}

std::string encode_segment(std::string_view text) { return http::percent_encode(text); }

} // namespace zeltocal_core::provider::google
