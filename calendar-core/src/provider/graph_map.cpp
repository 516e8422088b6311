#include "provider/graph_map.h"

#include <zeltocal/text.h>
#include <zeltocal/time_text.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace zeltocal_core::provider::graph {

using nlohmann::json;
using zeltocal::Date;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

namespace {

// ---- Lenient JSON access ----

std::string string_or(json const& value, std::string_view key, std::string_view fallback)
{
    auto s = string_member(value, key);
    return s ? std::move(*s) : std::string(fallback);
}

json const& object_member(json const& value, std::string_view key)
{
    static json const empty = json::object();
    auto const* m = find_member(value, key);
    return m && m->is_object() ? *m : empty;
}

bool is_false(json const& value, std::string_view key)
{
    auto const* m = find_member(value, key);
    return m && m->is_boolean() && !m->get<bool>();
}

// An integer member that fits a signed 64-bit value.
std::optional<int64_t> int_member(json const& value, std::string_view key)
{
    auto const* m = find_member(value, key);
    if (!m)
        return std::nullopt;
    if (m->is_number_unsigned()) {
        auto u = m->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (m->is_number_integer())
        return m->get<int64_t>();
    return std::nullopt;
}

// ---- Times in text ----

// "YYYY-MM-DD".
std::optional<Date> parse_dash_date(std::string_view s)
{
    return zeltocal::value_or_nothing(zeltocal::read_dash_date(s));
}

// "YYYY-MM-DDTHH:MM:SS" with "T" only; callers cut any fraction first.
std::optional<LocalDateTime> parse_local(std::string_view s)
{
    return zeltocal::value_or_nothing(zeltocal::read_dash_local(s, { .separators = "T" }));
}

// An RFC 3339 date-time with a mandatory "Z" or offset; a fraction is allowed and dropped.
std::optional<Instant> parse_rfc3339(std::string_view s)
{
    auto at = zeltocal::value_or_nothing(zeltocal::read_rfc3339(s));
    if (at)
        at->nanos = 0;
    return at;
}

Date utc_date(Instant at) { return LocalDateTime::from_utc_seconds(at.seconds).date; }

// The wall-clock time of an instant in a zone; the instant as UTC when the offset would overflow.
LocalDateTime local_in(Instant at, model::Zone const& zone)
{
    auto s = zeltocal::checked_add(at.seconds, zone.offset_at(at.seconds));
    return LocalDateTime::from_utc_seconds(s ? *s : at.seconds);
}

std::string dash_date(Date d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
        static_cast<unsigned>(d.day()));
    return buf;
}

std::string dash_local(LocalDateTime const& l)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d", l.hour(), l.minute(), l.second());
    return dash_date(l.date) + buf;
}

// Signed 64-bit decimal: an optional sign, then one or more digits, nothing else, no overflow.
std::optional<int64_t> parse_i64(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative)
        return magnitude <= max ? std::optional<int64_t>(static_cast<int64_t>(magnitude)) : std::nullopt;
    if (magnitude > max + 1)
        return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

std::optional<int32_t> parse_i32(std::string_view s)
{
    auto v = parse_i64(s);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

// Every run of white space as one blank, none at either end.
std::string fold_blanks(std::string_view text)
{
    std::string out;
    bool blank = false;
    for (size_t at = 0; at < text.size();) {
        size_t const from = at;
        auto c = zeltocal::text::decode_utf8_at(text, at);
        if (!c)
            at = from + 1;
        if (c && zeltocal::text::is_unicode_space(*c)) {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.append(text.substr(from, at - from));
    }
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (;;) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// Text for a JSON body: the JSON library refuses to write ill-formed UTF-8, so such bytes are
// replaced before they get there.
std::string utf8(std::string_view text)
{
    return zeltocal::text::is_valid_utf8(text) ? std::string(text) : zeltocal::text::decode_utf8_lossy(text);
}

// ---- Days ----

struct DayCode {
    std::string_view code;
    std::string_view name;
};
// Indexed like zeltocal::weekday_index: Sunday first.
constexpr std::array<DayCode, 7> kDays { {
    { "SU", "sunday" },
    { "MO", "monday" },
    { "TU", "tuesday" },
    { "WE", "wednesday" },
    { "TH", "thursday" },
    { "FR", "friday" },
    { "SA", "saturday" },
} };

struct IndexName {
    int32_t ordinal;
    std::string_view name;
};
constexpr std::array<IndexName, 5> kIndexes { {
    { 1, "first" },
    { 2, "second" },
    { 3, "third" },
    { 4, "fourth" },
    { -1, "last" },
} };

std::optional<std::string_view> index_name(int32_t ordinal)
{
    for (auto const& i : kIndexes)
        if (i.ordinal == ordinal)
            return i.name;
    return std::nullopt;
}

// ---- Reading ----

model::PartStat partstat_of(std::string_view response)
{
    if (response == "accepted" || response == "organizer")
        return model::PartStat::Accepted;
    if (response == "tentativelyAccepted")
        return model::PartStat::Tentative;
    if (response == "declined")
        return model::PartStat::Declined;
    return model::PartStat::NeedsAction;
}

// The reminder minutes of the resource: the integer when it fits the range a trigger can hold, else 15.
int64_t reminder_minutes(json const& item)
{
    auto m = int_member(item, "reminderMinutesBeforeStart");
    if (!m || *m > model::Trigger::kMaxMinutes || *m < -model::Trigger::kMaxMinutes)
        return 15;
    return *m;
}

// The date of a readable Graph date-time object as written, before any zone is applied.
Date wall_date(json const& value)
{
    std::string_view s = value["dateTime"].get_ref<std::string const&>();
    return parse_local(s.substr(0, s.find('.')))->date;
}

// The event record of one resource, in UTC and DATE values; nothing without id or start.
std::optional<model::Event> read_event(json const& item)
{
    auto id = string_member(item, "id");
    if (!id)
        return std::nullopt;
    auto const& start_json = object_member(item, "start");
    auto const& end_json = object_member(item, "end");
    auto start = read_date_time(start_json);
    if (!start)
        return std::nullopt;
    auto end = read_date_time(end_json);

    model::When dtstart;
    model::When dtend;
    if (is_true(item, "isAllDay")) {
        // An all-day event's dates are the dates as written: midnight in a named zone other than UTC
        // would otherwise fall on the day before once moved to UTC.
        auto start_date = wall_date(start_json);
        auto end_date = end ? wall_date(end_json) : start_date;
        auto next = zeltocal::add_days(start_date, 1);
        auto floor = next ? *next : start_date;
        dtstart = model::When::make_date(start_date);
        dtend = model::When::make_date(std::max(end_date, floor));
    } else {
        dtstart = model::When::make_utc(*start);
        dtend = model::When::make_utc(end ? *end : *start);
    }

    auto uid = string_member(item, "iCalUId");
    auto event = model::Event::make(uid ? std::move(*uid) : *id, string_or(item, "subject", ""), dtstart, dtend);

    auto const& body = object_member(item, "body");
    auto content = string_or(body, "content", "");
    event.description = string_member(body, "contentType") == "html" ? html_to_text(content) : std::move(content);
    event.location = string_or(object_member(item, "location"), "displayName", "");

    auto show_as = string_member(item, "showAs");
    if (is_true(item, "isCancelled"))
        event.status = "CANCELLED";
    else if (show_as == "tentative")
        event.status = "TENTATIVE";
    if (show_as == "free")
        event.transp = "TRANSPARENT";

    if (auto s = string_member(item, "lastModifiedDateTime"))
        event.last_modified = parse_rfc3339(*s);
    if (auto s = string_member(item, "createdDateTime"))
        event.created = parse_rfc3339(*s);
    event.dtstamp = event.last_modified;

    if (auto const* email = find_member(object_member(item, "organizer"), "emailAddress"); email && email->is_object())
        event.organizer = model::Person { string_or(*email, "address", ""), string_or(*email, "name", "") };

    if (auto const* attendees = find_member(item, "attendees"); attendees && attendees->is_array()) {
        for (auto const& a : *attendees) {
            auto const& email = object_member(a, "emailAddress");
            model::Attendee attendee;
            attendee.email = string_or(email, "address", "");
            attendee.name = string_or(email, "name", "");
            attendee.role = string_member(a, "type") == "optional" ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT";
            attendee.rsvp = true;
            attendee.partstat = partstat_of(string_or(object_member(a, "status"), "response", "none"));
            event.attendees.push_back(std::move(attendee));
        }
    }

    if (is_false(item, "isOrganizer"))
        event.properties.push_back(ical::Property::from_strs(kResponseProperty,
            string_or(object_member(item, "responseStatus"), "response", "none")));

    if (is_true(item, "isReminderOn"))
        event.alarms.push_back(model::Alarm::display(reminder_minutes(item)));

    auto join = string_member(object_member(item, "onlineMeeting"), "joinUrl");
    if (!join)
        join = string_member(item, "onlineMeetingUrl");
    if (join)
        event.properties.push_back(ical::Property::from_strs(kTeamsProperty, *join));
    event.properties.push_back(ical::Property::from_strs(kTypeProperty, string_or(item, "type", "singleInstance")));
    if (auto series = string_member(item, "seriesMasterId"))
        event.properties.push_back(ical::Property::from_strs(kSeriesProperty, *series));
    if (auto web = string_member(item, "webLink"))
        event.properties.push_back(ical::Property::from_strs(kWebProperty, *web));
    return event;
}

// The zone a series lives in: recurrenceTimeZone, else originalStartTimeZone, else UTC.
model::Zone series_zone(json const& master)
{
    auto const& range = object_member(object_member(master, "recurrence"), "range");
    for (auto name : { string_member(range, "recurrenceTimeZone"), string_member(master, "originalStartTimeZone") })
        if (name)
            if (auto zone = model::resolve_tzid(*name))
                return *zone;
    return model::utc_zone();
}

// An instant of a series in the form of its DTSTART: the UTC date for an all-day series (whose
// instants lie at midnight UTC), else the wall-clock time in the series' zone, or UTC.
model::When series_value(Instant at, model::When const& form, model::Zone const& zone)
{
    if (form.is_date())
        return model::When::make_date(utc_date(at));
    return form.at_instant_in(at, zone);
}

} // namespace

// ---- Public: reading ----

std::optional<Instant> read_date_time(json const& value)
{
    auto text = string_member(value, "dateTime");
    if (!text)
        return std::nullopt;
    std::string_view s = *text;
    if (auto dot = s.find('.'); dot != std::string_view::npos)
        s = s.substr(0, dot);
    auto local = parse_local(s);
    if (!local)
        return std::nullopt;
    if (auto zone_name = string_member(value, "timeZone"))
        if (auto zone = model::resolve_tzid(*zone_name))
            return model::local_to_utc(*local, *zone);
    return Instant::from_unix(local->as_utc_seconds());
}

std::string html_to_text(std::string_view html)
{
    std::string out;
    out.reserve(html.size());
    std::string tag;
    bool in_tag = false;
    for (char c : html) {
        if (!in_tag) {
            if (c == '<') {
                in_tag = true;
                tag.clear();
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (c == '<') {
            tag.clear();
        } else if (c == '>') {
            in_tag = false;
            auto name = zeltocal::text::to_ascii_lower(zeltocal::text::trim(tag));
            std::string_view n = name;
            if (n.starts_with("br") || n.starts_with("/p") || n.starts_with("/div") || n.starts_with("/li"))
                out.push_back('\n');
        } else {
            tag.push_back(c);
        }
    }

    static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
        { "&nbsp;", " " }, { "&amp;", "&" }, { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&#39;", "'" },
    };
    for (auto const& [from, to] : kReferences)
        replace_all(out, from, to);

    std::string joined;
    joined.reserve(out.size());
    bool first = true;
    for (auto line : zeltocal::text::split(out, '\n')) {
        if (!first)
            joined.push_back('\n');
        first = false;
        joined.append(zeltocal::text::trim_end(line));
    }
    while (joined.find("\n\n\n") != std::string::npos)
        replace_all(joined, "\n\n\n", "\n\n");
    return std::string(zeltocal::text::trim(joined));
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

std::string series_remote_id(std::string_view master_id) { return std::string(kSeriesPrefix) + std::string(master_id); }

std::optional<std::string> series_to_ics(json const& master, std::span<json const> instances)
{
    auto master_id = string_member(master, "id");
    auto event = read_event(master);
    auto const* recurrence_json = find_member(master, "recurrence");
    if (!master_id || !event || !recurrence_json || !recurrence_json->is_object())
        return std::nullopt;

    auto zone = series_zone(master);
    if (!event->dtstart.is_date() && !(zone == model::utc_zone())) {
        auto form = model::When::make_zoned({}, zone.name());
        event->dtstart = series_value(event->dtstart.at, form, zone);
        if (event->dtend)
            event->dtend = series_value(event->dtend->at, form, zone);
    }
    auto rule = recurrence_to_rrule(*recurrence_json, event->dtstart, zone);
    if (!rule)
        return std::nullopt;
    event->rrule = std::move(*rule);

    std::vector<model::Event> overrides;
    for (auto const& instance : instances) {
        if (string_member(instance, "seriesMasterId") != master_id)
            continue;
        auto type = string_member(instance, "type");
        bool cancelled = is_true(instance, "isCancelled");
        if (!cancelled && type != "exception")
            continue;
        std::optional<Instant> original;
        if (auto s = string_member(instance, "originalStart"))
            original = parse_rfc3339(*s);
        if (!original)
            original = read_date_time(object_member(instance, "start"));
        if (!original)
            continue;
        auto rid = series_value(*original, event->dtstart, zone);
        if (cancelled) {
            if (std::find(event->exdate.begin(), event->exdate.end(), rid) == event->exdate.end())
                event->exdate.push_back(rid);
            continue;
        }
        auto changed = read_event(instance);
        if (!changed)
            continue;
        changed->uid = event->uid;
        changed->recurrence_id = rid;
        overrides.push_back(std::move(*changed));
    }
    auto at = [&](model::Event const& e) { return e.recurrence_id->timestamp(zone); };
    std::stable_sort(overrides.begin(), overrides.end(), [&](auto const& a, auto const& b) { return at(a) < at(b); });
    std::stable_sort(event->exdate.begin(), event->exdate.end(),
        [&](auto const& a, auto const& b) { return a.timestamp(zone) < b.timestamp(zone); });
    overrides.erase(std::unique(overrides.begin(), overrides.end(),
                        [&](auto const& a, auto const& b) { return at(a) == at(b); }),
        overrides.end());

    auto calendar = model::VCalendar::from_event(std::move(*event));
    for (auto& o : overrides)
        calendar.events.push_back(std::move(o));
    return model::write(calendar);
}

namespace {

// ---- Repeat rules as Graph patterns ----
//
// A pattern is sent only when Graph makes of it exactly the occurrences the expander makes of the
// rule. Graph takes the first occurrence to be the first day of the pattern on or after the range's
// start, while a DTSTART outside its rule is an occurrence here: so the start must fit the pattern.
// Graph has no filters beside the pattern's own members (no BYMONTH on a daily rule, no times of
// day, no week or year days), only one ordinal weekday per relative pattern, and a day of month it
// moves to the month's last day where the month is shorter (RFC 5545 skips such months), so a day
// past the shortest month the rule visits is sent only in the form that says "or the last day".

enum ByPart : unsigned {
    kBySecond = 1u << 0,
    kByMinute = 1u << 1,
    kByHour = 1u << 2,
    kByMonthDay = 1u << 3,
    kByYearDay = 1u << 4,
    kByWeekNo = 1u << 5,
    kByMonth = 1u << 6,
    kBySetPos = 1u << 7,
    kByDay = 1u << 8,
};

unsigned by_parts(recur::Rule const& r)
{
    unsigned out = 0;
    auto add = [&](bool present, ByPart part) { out |= present ? unsigned(part) : 0u; };
    add(!r.by_second.empty(), kBySecond);
    add(!r.by_minute.empty(), kByMinute);
    add(!r.by_hour.empty(), kByHour);
    add(!r.by_month_day.empty(), kByMonthDay);
    add(!r.by_year_day.empty(), kByYearDay);
    add(!r.by_week_no.empty(), kByWeekNo);
    add(!r.by_month.empty(), kByMonth);
    add(!r.by_set_pos.empty(), kBySetPos);
    add(!r.by_day.empty(), kByDay);
    return out;
}

// The fewest and the most days of the months a rule visits: those of `month` in common and in leap
// years, or of any month when none is named.
unsigned shortest_month(std::optional<unsigned> month) { return month ? zeltocal::days_in_month(2001, *month) : 28; }
unsigned longest_month(std::optional<unsigned> month) { return month ? zeltocal::days_in_month(2000, *month) : 31; }

// Graph's dayOfMonth for the rule's BYMONTHDAY (with BYSETPOS), when it names the start's day: the
// start's own day without BYMONTHDAY, one day that every visited month has, the last day (-1, sent as
// the longest such month's length), or "the day d, else the month's last day" written as
// BYMONTHDAY=28,...,d;BYSETPOS=-1.
std::optional<unsigned> graph_month_day(recur::Rule const& r, Date start, std::optional<unsigned> month)
{
    unsigned const start_day = unsigned(start.day());
    unsigned const month_length = zeltocal::days_in_month(int(start.year()), unsigned(start.month()));
    auto const& days = r.by_month_day;
    if (r.by_set_pos.empty()) {
        if (days.empty())
            return start_day <= shortest_month(month) ? std::optional<unsigned>(start_day) : std::nullopt;
        if (days.size() != 1)
            return std::nullopt;
        if (days[0] == -1)
            return start_day == month_length ? std::optional<unsigned>(longest_month(month)) : std::nullopt;
        if (days[0] < 1 || unsigned(days[0]) > shortest_month(month) || unsigned(days[0]) != start_day)
            return std::nullopt;
        return start_day;
    }
    if (r.by_set_pos != std::vector<int> { -1 } || days.empty() || days.front() != 28)
        return std::nullopt;
    for (size_t i = 1; i < days.size(); ++i)
        if (days[i] != days[i - 1] + 1)
            return std::nullopt;
    unsigned const wanted = unsigned(days.back());
    if (wanted > longest_month(month) || std::min(wanted, month_length) != start_day)
        return std::nullopt;
    return wanted;
}

// The one weekday with its ordinal of a relative pattern (BYDAY=2TU, or BYDAY=TU;BYSETPOS=2), when
// the start is that day of its month.
std::optional<recur::WeekdayNum> graph_relative_day(recur::Rule const& r, Date start)
{
    if (r.by_day.size() != 1)
        return std::nullopt;
    recur::WeekdayNum day = r.by_day.front();
    if (!r.by_set_pos.empty()) {
        if (day.ordinal != 0 || r.by_set_pos.size() != 1)
            return std::nullopt;
        day.ordinal = r.by_set_pos.front();
    }
    if (!index_name(day.ordinal) || zeltocal::weekday_index(start) != day.weekday)
        return std::nullopt;
    unsigned const d = unsigned(start.day());
    bool const fits = day.ordinal > 0
        ? (d - 1) / 7 + 1 == unsigned(day.ordinal)
        : d + 7 > zeltocal::days_in_month(int(start.year()), unsigned(start.month()));
    if (!fits)
        return std::nullopt;
    return day;
}

// The pattern of `type` on one day of the month (absolute) or on one ordinal weekday (relative),
// added to what `pattern` holds already, when the rule names such a day and the start is on it.
std::optional<json> absolute_pattern(
    json pattern, std::string_view type, recur::Rule const& r, Date start, std::optional<unsigned> month)
{
    auto day = graph_month_day(r, start, month);
    if (!day)
        return std::nullopt;
    pattern["type"] = type;
    pattern["dayOfMonth"] = *day;
    return pattern;
}

std::optional<json> relative_pattern(json pattern, std::string_view type, recur::Rule const& r, Date start)
{
    auto day = graph_relative_day(r, start);
    if (!day)
        return std::nullopt;
    pattern["type"] = type;
    pattern["daysOfWeek"] = json::array({ kDays[day->weekday].name });
    pattern["index"] = *index_name(day->ordinal);
    return pattern;
}

std::optional<json> weekly_pattern(recur::Rule const& r, Date start)
{
    json names = json::array();
    std::vector<unsigned> seen;
    for (auto const& d : r.by_day) {
        if (d.ordinal != 0)
            return std::nullopt;
        if (std::find(seen.begin(), seen.end(), d.weekday) == seen.end()) {
            seen.push_back(d.weekday);
            names.push_back(kDays[d.weekday].name);
        }
    }
    unsigned const start_day = zeltocal::weekday_index(start);
    if (seen.empty()) {
        seen.push_back(start_day);
        names.push_back(kDays[start_day].name);
    }
    if (std::find(seen.begin(), seen.end(), start_day) == seen.end())
        return std::nullopt;
    json pattern = json::object();
    pattern["type"] = "weekly";
    pattern["daysOfWeek"] = std::move(names);
    // Weeks of an interval are counted from this day on both sides.
    pattern["firstDayOfWeek"] = kDays[r.wkst % 7].name;
    return pattern;
}

std::optional<json> monthly_pattern(recur::Rule const& r, Date start, unsigned parts)
{
    if ((parts & ~unsigned(kByMonthDay | kBySetPos)) == 0)
        return absolute_pattern(json::object(), "absoluteMonthly", r, start, std::nullopt);
    if ((parts & ~unsigned(kByDay | kBySetPos)) != 0)
        return std::nullopt;
    return relative_pattern(json::object(), "relativeMonthly", r, start);
}

std::optional<json> yearly_pattern(recur::Rule const& r, Date start, unsigned parts)
{
    if (r.by_month.size() > 1)
        return std::nullopt;
    unsigned const month = r.by_month.empty() ? unsigned(start.month()) : unsigned(r.by_month.front());
    if (month != unsigned(start.month()))
        return std::nullopt;
    json pattern = json { { "month", month } };
    if ((parts & ~unsigned(kByMonth | kByMonthDay | kBySetPos)) == 0)
        return absolute_pattern(std::move(pattern), "absoluteYearly", r, start, month);
    // An ordinal weekday counts within the month only when BYMONTH names it; alone it counts the year.
    if (r.by_month.empty() || (parts & ~unsigned(kByMonth | kByDay | kBySetPos)) != 0)
        return std::nullopt;
    return relative_pattern(std::move(pattern), "relativeYearly", r, start);
}

// The pattern for a rule whose series starts on `start` (the DTSTART's date in the series' zone),
// or nothing when Graph would give other occurrences.
std::optional<json> recurrence_pattern(recur::Rule const& r, Date start)
{
    unsigned const parts = by_parts(r);
    std::optional<json> pattern;
    switch (r.freq) {
    case recur::Freq::Daily:
        if (parts == 0)
            pattern = json { { "type", "daily" } };
        break;
    case recur::Freq::Weekly:
        if ((parts & ~unsigned(kByDay)) == 0)
            pattern = weekly_pattern(r, start);
        break;
    case recur::Freq::Monthly: pattern = monthly_pattern(r, start, parts); break;
    case recur::Freq::Yearly: pattern = yearly_pattern(r, start, parts); break;
    default: break;
    }
    if (pattern)
        (*pattern)["interval"] = r.interval;
    return pattern;
}

// The range: COUNT as it stands (every occurrence fits the pattern, the first included); UNTIL as the
// last day whose occurrence starts at or before it, in the series' zone; an UNTIL before the start
// leaves the start alone, as the expander does.
json recurrence_range(recur::Rule const& r, recur::RuleTime const& first, model::When const& start,
    model::Zone const& zone)
{
    json range = json::object();
    range["startDate"] = dash_date(first.local.date);
    if (r.count) {
        range["type"] = "numbered";
        range["numberOfOccurrences"] = *r.count;
    } else if (r.until && *r.until < first.at) {
        range["type"] = "numbered";
        range["numberOfOccurrences"] = 1;
    } else if (r.until) {
        Date end = LocalDateTime::from_utc_seconds(r.until->seconds).date;
        if (!start.is_date()) {
            auto const series_zone = start.zone(zone);
            end = local_in(*r.until, series_zone).date;
            LocalDateTime const last { end, first.local.seconds_of_day };
            if (model::local_to_utc(last, series_zone) > *r.until)
                end = zeltocal::add_days(end, -1).value_or(end);
        }
        range["type"] = "endDate";
        range["endDate"] = dash_date(end);
    } else {
        range["type"] = "noEnd";
    }
    range["recurrenceTimeZone"] = start.zone(zone).name();
    return range;
}

} // namespace

// ---- Public: repeat rules ----

std::optional<ByDay> parse_byday(std::string_view entry)
{
    auto code = entry.size() <= 2 ? entry : entry.substr(entry.size() - 2);
    auto ordinal_text = entry.size() <= 2 ? std::string_view {} : entry.substr(0, entry.size() - 2);
    for (auto const& d : kDays) {
        if (d.code == code) {
            auto ordinal = parse_i32(ordinal_text);
            return ByDay { ordinal ? *ordinal : 0, d.name };
        }
    }
    return std::nullopt;
}

std::optional<json> recurrence(std::string_view rule, model::When const& start, model::Zone const& zone)
{
    // The rule is read as the expander reads it, so that what is sent is what is shown here. An UNTIL
    // the expander would drop unread makes a rule nobody can tell the meaning of: refused.
    for (auto piece : zeltocal::text::split(rule, ';')) {
        auto eq = piece.find('=');
        if (eq != std::string_view::npos
            && zeltocal::text::to_ascii_upper(zeltocal::text::trim(piece.substr(0, eq))) == "UNTIL"
            && !model::When::parse(zeltocal::text::to_ascii_upper(zeltocal::text::trim(piece.substr(eq + 1))),
                std::nullopt, std::nullopt))
            return std::nullopt;
    }
    auto parsed = recur::Rule::parse(recur::normalise_rrule(rule, start, zone));
    auto first = recur::rrule_datetime(start, start, zone);
    if (!parsed || !first)
        return std::nullopt;
    auto pattern = recurrence_pattern(parsed.value(), first->local.date);
    if (!pattern)
        return std::nullopt;
    json result = json::object();
    result["pattern"] = std::move(*pattern);
    result["range"] = recurrence_range(parsed.value(), *first, start, zone);
    return result;
}

std::optional<std::string> recurrence_to_rrule(json const& recurrence, model::When const& start, model::Zone const& zone)
{
    auto const& pattern = object_member(recurrence, "pattern");
    auto const& range = object_member(recurrence, "range");
    auto type = string_member(pattern, "type");
    auto range_type = string_member(range, "type");
    if (!type || !range_type)
        return std::nullopt;

    auto interval = int_member(pattern, "interval").value_or(1);
    auto days_text = [&]() -> std::optional<std::string> {
        auto const* list = find_member(pattern, "daysOfWeek");
        if (!list || !list->is_array() || list->empty())
            return std::nullopt;
        std::string out;
        for (auto const& name : *list) {
            if (!name.is_string())
                return std::nullopt;
            auto lower = zeltocal::text::to_ascii_lower(name.get_ref<std::string const&>());
            auto it = std::find_if(kDays.begin(), kDays.end(), [&](auto const& d) { return d.name == lower; });
            if (it == kDays.end())
                return std::nullopt;
            if (!out.empty())
                out.push_back(',');
            out.append(it->code);
        }
        return out;
    };
    auto month_day = [&](std::string_view key, int64_t max) -> std::optional<int64_t> {
        auto v = int_member(pattern, key);
        if (!v || *v < 1 || *v > max)
            return std::nullopt;
        return v;
    };
    // A relative pattern: one day with the ordinal in BYDAY, several days chosen among by BYSETPOS.
    auto relative_days = [&]() -> std::optional<std::string> {
        auto days = days_text();
        auto index = zeltocal::text::to_ascii_lower(string_or(pattern, "index", "first"));
        auto it = std::find_if(kIndexes.begin(), kIndexes.end(), [&](auto const& i) { return i.name == index; });
        if (!days || it == kIndexes.end())
            return std::nullopt;
        auto ordinal = std::to_string(it->ordinal);
        if (days->find(',') == std::string::npos)
            return "BYDAY=" + ordinal + *days;
        return "BYDAY=" + *days + ";BYSETPOS=" + ordinal;
    };

    // Graph moves a day of month past the month's end to its last day.
    auto month_day_part = [](int64_t day, std::optional<int64_t> month) {
        unsigned const shortest = month ? zeltocal::days_in_month(2001, unsigned(*month)) : 28;
        unsigned const longest = month ? zeltocal::days_in_month(2000, unsigned(*month)) : 31;
        if (day <= int64_t(shortest))
            return "BYMONTHDAY=" + std::to_string(day);
        if (day >= int64_t(longest))
            return std::string("BYMONTHDAY=-1");
        std::string days = "BYMONTHDAY=28";
        for (int64_t d = 29; d <= day; ++d)
            days += "," + std::to_string(d);
        return days + ";BYSETPOS=-1";
    };

    std::string rule;
    if (*type == "daily") {
        rule = "FREQ=DAILY";
    } else if (*type == "weekly") {
        auto days = days_text();
        if (!days)
            return std::nullopt;
        rule = "FREQ=WEEKLY;BYDAY=" + *days;
        // The week an interval counts from begins on firstDayOfWeek.
        auto first = zeltocal::text::to_ascii_lower(string_or(pattern, "firstDayOfWeek", "monday"));
        auto it = std::find_if(kDays.begin(), kDays.end(), [&](auto const& d) { return d.name == first; });
        if (it != kDays.end() && it->name != "monday")
            rule += ";WKST=" + std::string(it->code);
    } else if (*type == "absoluteMonthly") {
        auto day = month_day("dayOfMonth", 31);
        if (!day)
            return std::nullopt;
        rule = "FREQ=MONTHLY;" + month_day_part(*day, std::nullopt);
    } else if (*type == "relativeMonthly") {
        auto days = relative_days();
        if (!days)
            return std::nullopt;
        rule = "FREQ=MONTHLY;" + *days;
    } else if (*type == "absoluteYearly") {
        auto day = month_day("dayOfMonth", 31);
        auto month = month_day("month", 12);
        if (!day || !month)
            return std::nullopt;
        rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(*month) + ";" + month_day_part(*day, *month);
    } else if (*type == "relativeYearly") {
        auto days = relative_days();
        auto month = month_day("month", 12);
        if (!days || !month)
            return std::nullopt;
        rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(*month) + ";" + *days;
    } else {
        return std::nullopt;
    }
    if (interval > 1) {
        auto after_freq = std::min(rule.find(';'), rule.size());
        rule.insert(after_freq, ";INTERVAL=" + std::to_string(interval));
    }

    if (*range_type == "numbered") {
        auto count = int_member(range, "numberOfOccurrences");
        if (!count || *count < 1)
            return std::nullopt;
        rule += ";COUNT=" + std::to_string(*count);
    } else if (*range_type == "endDate") {
        auto end = parse_dash_date(string_or(range, "endDate", ""));
        if (!end || *end == zeltocal::make_date(1, 1, 1))
            return std::nullopt;
        if (start.is_date()) {
            rule += ";UNTIL=" + zeltocal::format_compact_date(*end);
        } else {
            auto until_zone = start.zone(zone);
            if (auto name = string_member(range, "recurrenceTimeZone"))
                if (auto z = model::resolve_tzid(*name))
                    until_zone = *z;
            LocalDateTime last;
            last.date = *end;
            last.seconds_of_day = 86'399;
            auto until = LocalDateTime::from_utc_seconds(model::local_to_utc(last, until_zone).seconds);
            // The last day of year 9999 west of UTC ends in a year no iCalendar value can hold.
            if (static_cast<int>(until.date.year()) > 9999)
                return std::nullopt;
            rule += ";UNTIL=" + zeltocal::format_compact_datetime(until) + "Z";
        }
    } else if (*range_type != "noEnd") {
        return std::nullopt;
    }
    return rule;
}

ProviderError unsupported_recurrence() { return ProviderError::other(zeltocal::fail("repetición que Outlook no admite")); }

// ---- Public: writing ----

json write_date_time(model::When const& when, model::Zone const& zone)
{
    json out = json::object();
    switch (when.kind) {
    case model::When::Kind::Date:
        out["dateTime"] = dash_date(when.date) + "T00:00:00";
        out["timeZone"] = "UTC";
        break;
    case model::When::Kind::Utc:
    case model::When::Kind::Floating:
        out["dateTime"] = dash_local(LocalDateTime::from_utc_seconds(when.to_utc(zone).seconds));
        out["timeZone"] = "UTC";
        break;
    case model::When::Kind::Zoned:
        out["dateTime"] = dash_local(when.local);
        out["timeZone"] = utf8(when.zone(zone).name());
        break;
    }
    return out;
}

json attendees_json(std::span<model::Attendee const> attendees)
{
    json out = json::array();
    for (auto const& a : attendees) {
        json entry = json::object();
        entry["emailAddress"] = json { { "address", utf8(a.email) }, { "name", utf8(a.name) } };
        entry["type"] = a.role == "OPT-PARTICIPANT" ? "optional" : "required";
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<json> ics_to_event(model::Event const& event, model::Zone const& zone, Schedule schedule)
{
    json body = json::object();
    body["subject"] = utf8(event.summary);
    body["body"] = json { { "content", utf8(event.description) }, { "contentType", "text" } };
    body["location"] = json { { "displayName", utf8(event.location) } };
    auto alarm = std::find_if(event.alarms.begin(), event.alarms.end(), [](model::Alarm const& a) {
        return a.trigger.kind == model::Trigger::Kind::Relative && !a.trigger.related_end && a.trigger.minutes <= 0;
    });
    body["isReminderOn"] = alarm != event.alarms.end();
    if (alarm != event.alarms.end()) {
        auto minutes = zeltocal::checked_sub(0, alarm->trigger.minutes);
        body["reminderMinutesBeforeStart"] = minutes ? *minutes : std::numeric_limits<int64_t>::max();
    }
    if (schedule == Schedule::Omit)
        return body;

    auto end = event.dtend;
    if (!end && event.dtstart.is_date()) {
        // Whole days counted on the calendar: a day of 25 hours would otherwise end an all-day event
        // on the day it starts.
        auto days = std::max<int64_t>(1, event.length(zone).seconds / 86'400);
        auto date = zeltocal::add_days(event.dtstart.date, days);
        end = model::When::make_date(date ? *date : event.dtstart.date);
    } else if (!end) {
        auto start_at = event.dtstart.to_utc(zone);
        auto seconds = zeltocal::checked_add(start_at.seconds, event.length(zone).seconds);
        end = event.dtstart.at_instant(Instant::from_unix(seconds ? *seconds : start_at.seconds), zone);
    }
    body["start"] = write_date_time(event.dtstart, zone);
    body["end"] = write_date_time(*end, zone);
    body["isAllDay"] = event.dtstart.is_date();
    if (event.transp == "TRANSPARENT")
        body["showAs"] = "free";
    else if (event.status == "TENTATIVE")
        body["showAs"] = "tentative";
    else
        body["showAs"] = "busy";
    body["attendees"] = attendees_json(event.attendees);
    if (event.rrule) {
        auto rec = recurrence(*event.rrule, event.dtstart, zone);
        if (!rec)
            return std::nullopt;
        body["recurrence"] = std::move(*rec);
    }
    return body;
}

std::string written_form(std::string const& ics, model::Zone const& zone)
{
    auto parsed = model::parse(ics);
    if (!parsed || parsed->events.empty())
        return ics;
    model::Event event = parsed->events.front();
    event.rrule.reset();
    auto body = ics_to_event(event, zone, Schedule::Include);
    if (!body)
        return ics;
    for (char const* key : { "start", "end" }) {
        auto at = read_date_time((*body)[key]);
        (*body)[key] = at ? json(at->seconds) : json();
    }
    (*body)["body"] = fold_blanks(utf8(event.description));
    json attendees = json::array();
    for (auto const& a : (*body)["attendees"])
        attendees.push_back(json { zeltocal::text::to_ascii_lower(a["emailAddress"]["address"].get<std::string>()), a["type"] });
    (*body)["attendees"] = std::move(attendees);
    return body->dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace zeltocal_core::provider::graph
