#include <zeltocal_core/model/event.h>

#include <zeltocal/random.h>
#include <zeltocal/text.h>

#include <algorithm>
#include <array>

namespace zeltocal_core::model {

namespace {

using zeltocal::Instant;
using zeltocal::LocalDateTime;

// The names that the record models. Every other property is carried in `properties`; these are
// compared byte for byte because the content-line reader has already upper-cased every name.
constexpr std::array<std::string_view, 23> kRecognised = {
    "UID", "RECURRENCE-ID", "SUMMARY", "DESCRIPTION", "LOCATION", "URL", "DTSTART", "DTEND",
    "DURATION", "RRULE", "RDATE", "EXDATE", "STATUS", "TRANSP", "CLASS", "ORGANIZER", "ATTENDEE",
    "SEQUENCE", "CATEGORIES", "COLOR", "CREATED", "LAST-MODIFIED", "DTSTAMP",
};

bool is_recognised(std::string_view name)
{
    return std::find(kRecognised.begin(), kRecognised.end(), name) != kRecognised.end();
}

std::string trimmed(std::string_view s) { return std::string(zeltocal::text::trim(s)); }

std::string trimmed_upper(std::string_view s) { return zeltocal::text::to_ascii_upper(zeltocal::text::trim(s)); }

std::optional<std::string> raw_trimmed(ical::Component const& c, std::string_view name)
{
    if (auto const* p = c.property(name))
        return trimmed(p->value);
    return std::nullopt;
}

std::optional<std::string> raw_trimmed_upper(ical::Component const& c, std::string_view name)
{
    if (auto const* p = c.property(name))
        return trimmed_upper(p->value);
    return std::nullopt;
}

std::string first_param(ical::Property const& p, std::string_view name)
{
    if (auto v = p.param(name))
        return std::string(*v);
    return {};
}

// A signed decimal 64-bit integer: optional sign, one or more digits, nothing else.
std::optional<int64_t> parse_int64(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (magnitude > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + uint64_t(c - '0');
    }
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1)
            return std::nullopt;
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX))
        return std::nullopt;
    return int64_t(magnitude);
}

std::optional<Instant> utc_datetime(ical::Component const& c, std::string_view name)
{
    auto const* p = c.property(name);
    if (!p)
        return std::nullopt;
    auto local = parse_datetime(p->value);
    if (!local)
        return std::nullopt;
    return Instant::from_unix(local->as_utc_seconds());
}

std::string format_utc(Instant at) { return zeltocal::format_compact_datetime(LocalDateTime::from_utc_seconds(at.seconds)) + "Z"; }

std::optional<Alarm> read_alarm(ical::Component const& valarm)
{
    auto const* trigger = valarm.property("TRIGGER");
    if (!trigger)
        return std::nullopt;

    Alarm alarm;
    std::string_view const value = trigger->value;
    auto const value_param = trigger->param("VALUE");
    bool const absolute = (value_param && zeltocal::text::iequals_ascii(*value_param, "DATE-TIME"))
        || (!value.empty() && value.back() == 'Z' && value.front() != 'P' && value.front() != '-' && value.front() != '+');
    if (absolute) {
        auto local = parse_datetime(value);
        if (!local)
            return std::nullopt;
        alarm.trigger = Trigger::absolute(Instant::from_unix(local->as_utc_seconds()));
    } else {
        auto duration = parse_duration(value);
        if (!duration)
            return std::nullopt;
        auto const related = trigger->param("RELATED");
        // Division truncates toward zero: -90 seconds is -1 minute.
        alarm.trigger = Trigger::relative(duration->seconds / 60, related && zeltocal::text::iequals_ascii(*related, "END"));
    }

    if (auto const* action = valarm.property("ACTION"))
        alarm.action = zeltocal::text::to_ascii_upper(action->value);
    alarm.description = valarm.text("DESCRIPTION").value_or(std::string());
    for (auto const& p : valarm.properties) {
        if (p.name != "ACTION" && p.name != "DESCRIPTION" && p.name != "TRIGGER")
            alarm.properties.push_back(p);
    }
    return alarm;
}

ical::Component write_alarm(Alarm const& alarm, std::string_view summary)
{
    ical::Component c("VALARM");
    if (alarm.trigger.kind == Trigger::Kind::Absolute) {
        ical::Property p("TRIGGER", format_utc(alarm.trigger.at));
        p.set_param("VALUE", "DATE-TIME");
        c.add(std::move(p));
    } else {
        // Minutes beyond the model's range cannot come from reading; they are clamped so that the
        // multiplication below cannot overflow.
        int64_t const minutes = std::clamp(alarm.trigger.minutes, -Trigger::kMaxMinutes, Trigger::kMaxMinutes);
        ical::Property p("TRIGGER", format_duration(Duration::from_seconds(minutes * 60)));
        if (alarm.trigger.related_end)
            p.set_param("RELATED", "END");
        c.add(std::move(p));
    }
    c.add(ical::Property("ACTION", alarm.action));
    c.add(ical::Property("DESCRIPTION", ical::escape_text(alarm.description.empty() ? summary : alarm.description)));
    for (auto const& p : alarm.properties)
        c.add(p);
    return c;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Meeting hosts and paths whose links count as a meeting link.
constexpr std::array<std::string_view, 8> kMeetingPatterns = {
    "meet.google.com/",
    "teams.microsoft.com/",
    "teams.live.com/",
    "zoom.us/",
    "whereby.com/",
    "meet.jit.si/",
    "talk.karvonix.com/meet/",
    "zeltotalk:",
};

bool is_link_separator(char32_t c)
{
    return zeltocal::text::is_unicode_space(c) || c == U'"' || c == U'(' || c == U')' || c == U'<' || c == U'>';
}

std::optional<std::string> link_in(std::string_view candidate)
{
    auto check = [](std::string_view token) -> std::optional<std::string> {
        while (!token.empty() && (token.back() == '.' || token.back() == ',' || token.back() == ';'))
            token.remove_suffix(1);
        if (!token.starts_with("https://") && !token.starts_with("zeltotalk:"))
            return std::nullopt;
        for (auto pattern : kMeetingPatterns) {
            if (token.find(pattern) != std::string_view::npos)
                return std::string(token);
        }
        return std::nullopt;
    };

    size_t pos = 0;
    size_t token_start = 0;
    while (pos < candidate.size()) {
        size_t const at = pos;
        auto c = zeltocal::text::decode_utf8_at(candidate, pos);
        if (!c) {
            ++pos; // a stray byte is part of the token
            continue;
        }
        if (is_link_separator(*c)) {
            if (auto link = check(candidate.substr(token_start, at - token_start)))
                return link;
            token_start = pos;
        }
    }
    return check(candidate.substr(token_start));
}

} // namespace

PartStat PartStat::parse(std::string_view text)
{
    auto const upper = zeltocal::text::to_ascii_upper(text);
    if (upper == "ACCEPTED")
        return Accepted;
    if (upper == "DECLINED")
        return Declined;
    if (upper == "TENTATIVE")
        return Tentative;
    if (upper == "DELEGATED")
        return Delegated;
    return NeedsAction;
}

std::string_view PartStat::text() const
{
    switch (value) {
    case Accepted:
        return "ACCEPTED";
    case Declined:
        return "DECLINED";
    case Tentative:
        return "TENTATIVE";
    case Delegated:
        return "DELEGATED";
    case NeedsAction:
        break;
    }
    return "NEEDS-ACTION";
}

Attendee Attendee::from_property(ical::Property const& property)
{
    Attendee a;
    for (auto const& p : property.params) {
        if (p.name != "CN" && p.name != "PARTSTAT" && p.name != "ROLE" && p.name != "RSVP")
            a.params.push_back(p);
    }
    a.email = strip_mailto(property.value);
    a.name = first_param(property, "CN");
    a.partstat = PartStat::parse(property.param("PARTSTAT").value_or("NEEDS-ACTION"));
    a.role = first_param(property, "ROLE");
    auto const rsvp = property.param("RSVP");
    a.rsvp = rsvp && zeltocal::text::iequals_ascii(*rsvp, "TRUE");
    return a;
}

std::optional<Attendee> clone_attendee(std::optional<Attendee> const& attendee) { return attendee; }

Trigger Trigger::relative(int64_t minutes, bool related_end)
{
    Trigger t;
    t.kind = Kind::Relative;
    t.minutes = minutes;
    t.related_end = related_end;
    return t;
}

Trigger Trigger::absolute(zeltocal::Instant at)
{
    Trigger t;
    t.kind = Kind::Absolute;
    t.at = at;
    return t;
}

Alarm Alarm::display(int64_t minutes)
{
    Alarm a;
    a.action = "DISPLAY";
    // Negating the most negative value would overflow; no reminder count comes near it.
    a.trigger = Trigger::relative(minutes == INT64_MIN ? INT64_MAX : -minutes, false);
    return a;
}

Event Event::make(std::string uid, std::string summary, When start, When end)
{
    Event e;
    e.uid = std::move(uid);
    e.summary = std::move(summary);
    e.dtstart = std::move(start);
    e.dtend = std::move(end);
    return e;
}

std::optional<Attendee> Event::attendee_for(std::span<std::string const> identities) const
{
    for (auto const& a : attendees) {
        for (auto const& id : identities) {
            if (zeltocal::text::iequals_ascii(a.email, id))
                return a;
        }
    }
    return std::nullopt;
}

Duration Event::length(Zone const& zone) const
{
    if (dtend) {
        if (dtstart.is_date() && dtend->is_date()) {
            int64_t const days = zeltocal::days_from_date(dtend->date) - zeltocal::days_from_date(dtstart.date);
            return Duration::from_seconds(std::max<int64_t>(days, 1) * 86400);
        }
        auto const start = dtstart.to_utc(zone);
        auto const end = dtend->to_utc(zone);
        if (end <= start)
            return Duration {};
        Duration d;
        d.seconds = end.seconds - start.seconds;
        int64_t nanos = int64_t(end.nanos) - int64_t(start.nanos);
        if (nanos < 0) {
            nanos += 1'000'000'000;
            d.seconds -= 1;
        }
        d.nanos = int32_t(nanos);
        return d;
    }
    if (duration)
        return *duration;
    return Duration::from_seconds(dtstart.is_date() ? 86400 : 0);
}

bool Event::is_cancelled() const { return status && *status == "CANCELLED"; }

std::optional<std::string> Event::join_link() const
{
    for (auto const& p : properties) {
        if (p.name == "X-ZELTO-JOIN" || p.name == "CONFERENCE" || p.name == "X-GOOGLE-CONFERENCE"
            || p.name == "X-MICROSOFT-SKYPETEAMSMEETINGURL") {
            if (auto link = link_in(p.value))
                return link;
        }
    }
    if (url) {
        if (auto link = link_in(*url))
            return link;
    }
    if (auto link = link_in(location))
        return link;
    return link_in(description);
}

std::optional<Event> read_event(ical::Component const& vevent)
{
    auto const* dtstart_line = vevent.property("DTSTART");
    if (!dtstart_line)
        return std::nullopt;
    auto dtstart = When::from_property(*dtstart_line);
    if (!dtstart)
        return std::nullopt;

    Event e;
    e.dtstart = std::move(*dtstart);
    e.uid = raw_trimmed(vevent, "UID").value_or(std::string());
    e.summary = vevent.text("SUMMARY").value_or(std::string());

    if (auto const* p = vevent.property("DTEND"))
        e.dtend = When::from_property(*p);
    if (auto const* p = vevent.property("DURATION"))
        e.duration = parse_duration(p->value);
    if (auto const* p = vevent.property("RECURRENCE-ID")) {
        e.recurrence_id = When::from_property(*p);
        auto const range = p->param("RANGE");
        e.this_and_future = range && zeltocal::text::iequals_ascii(*range, "THISANDFUTURE");
    }
    e.description = vevent.text("DESCRIPTION").value_or(std::string());
    e.location = vevent.text("LOCATION").value_or(std::string());
    e.url = raw_trimmed(vevent, "URL");
    e.rrule = raw_trimmed(vevent, "RRULE");
    for (auto const* p : vevent.all("RDATE")) {
        auto values = dates_from_property(*p);
        e.rdate.insert(e.rdate.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    for (auto const* p : vevent.all("EXDATE")) {
        auto values = dates_from_property(*p);
        e.exdate.insert(e.exdate.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    e.status = raw_trimmed_upper(vevent, "STATUS");
    e.transp = raw_trimmed_upper(vevent, "TRANSP");
    e.class_ = raw_trimmed_upper(vevent, "CLASS");
    if (auto const* p = vevent.property("ORGANIZER"))
        e.organizer = Person { strip_mailto(p->value), first_param(*p, "CN") };
    for (auto const* p : vevent.all("ATTENDEE"))
        e.attendees.push_back(Attendee::from_property(*p));
    if (auto const* p = vevent.property("SEQUENCE"))
        e.sequence = parse_int64(zeltocal::text::trim(p->value)).value_or(0);
    for (auto const* p : vevent.all("CATEGORIES")) {
        if (p->value.empty())
            continue;
        auto items = ical::split_list(p->value);
        e.categories.insert(e.categories.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    if (auto const* p = vevent.property("COLOR"))
        e.color = p->value;
    e.created = utc_datetime(vevent, "CREATED");
    e.last_modified = utc_datetime(vevent, "LAST-MODIFIED");
    e.dtstamp = utc_datetime(vevent, "DTSTAMP");

    for (auto const& p : vevent.properties) {
        if (!is_recognised(p.name))
            e.properties.push_back(p);
    }
    for (auto const& child : vevent.components) {
        if (child.name == "VALARM") {
            if (auto alarm = read_alarm(child)) {
                e.alarms.push_back(std::move(*alarm));
                continue;
            }
        }
        e.components.push_back(child);
    }
    return e;
}

ical::Component write_event(Event const& e)
{
    ical::Component c("VEVENT");
    c.add(ical::Property("UID", e.uid));

    Instant stamp {};
    if (e.dtstamp)
        stamp = *e.dtstamp;
    else if (e.last_modified)
        stamp = *e.last_modified;
    else if (e.created)
        stamp = *e.created;
    c.add(ical::Property("DTSTAMP", format_utc(stamp)));

    if (e.recurrence_id) {
        auto p = e.recurrence_id->to_property("RECURRENCE-ID");
        if (e.this_and_future)
            p.set_param("RANGE", "THISANDFUTURE");
        c.add(std::move(p));
    }
    c.add(e.dtstart.to_property("DTSTART"));
    if (e.dtend)
        c.add(e.dtend->to_property("DTEND"));
    else if (e.duration)
        c.add(ical::Property("DURATION", format_duration(*e.duration)));
    if (e.rrule)
        c.add(ical::Property("RRULE", *e.rrule));
    for (auto const& w : e.rdate)
        c.add(w.to_property("RDATE"));
    for (auto const& w : e.exdate)
        c.add(w.to_property("EXDATE"));
    c.add(ical::Property("SUMMARY", ical::escape_text(e.summary)));
    if (!e.description.empty())
        c.add(ical::Property("DESCRIPTION", ical::escape_text(e.description)));
    if (!e.location.empty())
        c.add(ical::Property("LOCATION", ical::escape_text(e.location)));
    if (e.url)
        c.add(ical::Property("URL", *e.url));
    if (e.status)
        c.add(ical::Property("STATUS", *e.status));
    if (e.transp)
        c.add(ical::Property("TRANSP", *e.transp));
    if (e.class_)
        c.add(ical::Property("CLASS", *e.class_));
    if (e.color)
        c.add(ical::Property("COLOR", *e.color));
    if (e.organizer) {
        ical::Property p("ORGANIZER", "mailto:" + e.organizer->email);
        if (!e.organizer->name.empty())
            p.set_param("CN", e.organizer->name);
        c.add(std::move(p));
    }
    for (auto const& a : e.attendees) {
        ical::Property p("ATTENDEE", "mailto:" + a.email);
        if (!a.name.empty())
            p.set_param("CN", a.name);
        p.set_param("PARTSTAT", std::string(a.partstat.text()));
        if (!a.role.empty())
            p.set_param("ROLE", a.role);
        if (a.rsvp)
            p.set_param("RSVP", "TRUE");
        // Appended whole rather than through set_param, so that repeated names and multiple
        // values survive as they were read.
        for (auto const& param : a.params)
            p.params.push_back(param);
        c.add(std::move(p));
    }
    if (e.sequence > 0)
        c.add(ical::Property("SEQUENCE", std::to_string(e.sequence)));
    if (!e.categories.empty()) {
        std::string value;
        for (size_t i = 0; i < e.categories.size(); ++i) {
            if (i)
                value += ',';
            value += ical::escape_text(e.categories[i]);
        }
        c.add(ical::Property("CATEGORIES", std::move(value)));
    }
    if (e.created)
        c.add(ical::Property("CREATED", format_utc(*e.created)));
    if (e.last_modified)
        c.add(ical::Property("LAST-MODIFIED", format_utc(*e.last_modified)));
    for (auto const& p : e.properties)
        c.add(p);

    for (auto const& alarm : e.alarms)
        c.components.push_back(write_alarm(alarm, e.summary));
    for (auto const& child : e.components)
        c.components.push_back(child);
    return c;
}

std::string strip_mailto(std::string_view text)
{
    std::string_view s = zeltocal::text::trim(text);
    if (s.size() > 6 && (s.starts_with("mailto:") || s.starts_with("MAILTO:")))
        s.remove_prefix(7);
    std::string decoded;
    decoded.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int const hi = hex_value(s[i + 1]);
            int const lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                decoded += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        decoded += s[i];
    }
    // Plain ASCII, by far the usual address, is valid UTF-8 as it stands.
    if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(zeltocal::text::trim(decoded));
    return std::string(zeltocal::text::trim(zeltocal::text::decode_utf8_lossy(decoded)));
}

std::string new_uid() { return zeltocal::uuid_v4(zeltocal::system_random()) + "@zelto.karvonix.com"; }

} // namespace zeltocal_core::model
