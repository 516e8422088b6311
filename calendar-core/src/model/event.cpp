#include <zeltocal_core/model/event.h>

#include "model/take.h"

#include <zeltocal/text.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <utility>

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

// Positions in kRecognised.
enum Field : int8_t {
    kUid, kRecurrenceId, kSummary, kDescription, kLocation, kUrl, kDtstart, kDtend,
    kDuration, kRrule, kRdate, kExdate, kStatus, kTransp, kClass, kOrganizer, kAttendee,
    kSequence, kCategories, kColor, kCreated, kLastModified, kDtstamp, kNone = -1,
};

// The field of a property name in any ASCII case, as ical::Component::property matches names.
Field field_of(std::string_view name)
{
    constexpr size_t longest = 13; // RECURRENCE-ID, LAST-MODIFIED
    if (name.size() > longest)
        return kNone;
    char upper[longest];
    for (size_t i = 0; i < name.size(); ++i)
        upper[i] = name[i] >= 'a' && name[i] <= 'z' ? char(name[i] - 'a' + 'A') : name[i];
    std::string_view const key(upper, name.size());
    for (size_t i = 0; i < kRecognised.size(); ++i) {
        if (kRecognised[i].size() == key.size() && kRecognised[i][0] == key[0] && kRecognised[i] == key)
            return Field(i);
    }
    return kNone;
}

std::string trimmed_upper(std::string_view s) { return zeltocal::text::to_ascii_upper(zeltocal::text::trim(s)); }

// The value trimmed; taken whole when there is nothing to trim, the usual case.
template<typename Text>
std::string take_trimmed(Text& value)
{
    std::string_view const t = zeltocal::text::trim(value);
    if (t.size() == value.size())
        return take(value);
    return std::string(t);
}

// ical::unescape_text of the value. A value without escapes is the text itself, and a value taken
// over is unescaped in place, the text between escapes moved down whole.
template<typename Text>
std::string take_text(Text& value)
{
    size_t at = std::string_view(value).find('\\');
    if (at == std::string_view::npos)
        return take(value);
    if constexpr (std::is_const_v<Text>) {
        return ical::unescape_text(value);
    } else {
        std::string text = std::move(value);
        size_t out = at;
        while (at < text.size()) {
            // text[at] is a backslash; one at the very end stays as it is.
            if (at + 1 == text.size()) {
                text[out++] = '\\';
                break;
            }
            char const next = text[at + 1];
            text[out++] = next == 'n' || next == 'N' ? '\n' : next;
            at += 2;
            size_t const stop = std::min(text.find('\\', at), text.size());
            std::copy(text.begin() + std::ptrdiff_t(at), text.begin() + std::ptrdiff_t(stop), text.begin() + std::ptrdiff_t(out));
            out += stop - at;
            at = stop;
        }
        text.resize(out);
        return text;
    }
}

// The part of a calendar-user value that holds the address: trimmed, without a "mailto:" prefix in
// any case (URI schemes are case-insensitive: "Mailto:" is the same scheme).
std::string_view address_part(std::string_view text)
{
    std::string_view s = zeltocal::text::trim(text);
    if (zeltocal::text::istarts_with_ascii(s, "mailto:"))
        s.remove_prefix(7);
    return s;
}

// Plain ASCII without percent escapes, by far the usual address: it needs no decoding.
bool is_plain_address(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c != '%' && static_cast<unsigned char>(c) < 0x80; });
}

// strip_mailto of the value; a plain address taken over is cut out of the value in place.
template<typename Text>
std::string take_address(Text& value)
{
    if constexpr (!std::is_const_v<Text>) {
        std::string_view const part = address_part(value);
        if (is_plain_address(part)) {
            std::string_view const address = zeltocal::text::trim(part);
            size_t const begin = size_t(address.data() - value.data());
            std::string out = std::move(value);
            out.resize(begin + address.size());
            out.erase(0, begin);
            return out;
        }
    }
    return strip_mailto(value);
}

// ical::split_list of a value; one without escapes is split at each comma as it stands.
std::vector<std::string> list_items(std::string_view raw)
{
    if (raw.find('\\') != std::string_view::npos)
        return ical::split_list(raw);
    std::vector<std::string> out;
    out.reserve(size_t(std::count(raw.begin(), raw.end(), ',')) + 1);
    while (true) {
        size_t const comma = raw.find(',');
        out.emplace_back(raw.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        raw.remove_prefix(comma + 1);
    }
    return out;
}

// The first value of the first parameter of that name, as ical::Property::param finds it; empty
// when absent or without values.
template<typename Prop>
std::string take_first_param(Prop& property, std::string_view name)
{
    for (auto& param : property.params) {
        if (zeltocal::text::iequals_ascii(param.name, name))
            return param.values.empty() ? std::string() : take(param.values.front());
    }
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

std::optional<Instant> utc_datetime(ical::Property const* p)
{
    if (!p)
        return std::nullopt;
    auto local = parse_datetime(p->value);
    if (!local)
        return std::nullopt;
    return Instant::from_unix(local->as_utc_seconds());
}


template<typename Tree>
std::optional<Alarm> read_alarm(Tree& valarm)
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
    // A DESCRIPTION named in another case than upper case is kept as well, so it is copied.
    if (auto* description = valarm.property("DESCRIPTION"))
        alarm.description = description->name == "DESCRIPTION" ? take_text(description->value)
                                                                : ical::unescape_text(description->value);
    for (auto& p : valarm.properties) {
        if (p.name != "ACTION" && p.name != "DESCRIPTION" && p.name != "TRIGGER")
            alarm.properties.push_back(take(p));
    }
    return alarm;
}

// Appends ical::escape_text of the text, copying the text between characters that need escaping
// whole.
void escape_into(std::string& out, std::string_view text)
{
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c != '\n' && c != '\r' && c != ',' && c != ';' && c != '\\')
            continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (c == '\n') {
            out.append("\\n", 2);
        } else if (c != '\r') {
            out.push_back('\\');
            out.push_back(c);
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// Appends the instant as a UTC date-time ("YYYYMMDDTHHMMSSZ").
void format_utc_into(std::string& out, Instant at)
{
    out.append(zeltocal::format_compact_datetime(LocalDateTime::from_utc_seconds(at.seconds)));
    out.push_back('Z');
}

// The lines of a component written over the ones it held: each line and parameter takes over the
// storage of the one that stood in its place, so that a component written event after event
// allocates almost nothing once it has grown. The result equals a component built line by line
// with ical::Property and set_param.
class LineSlots {
public:
    explicit LineSlots(std::vector<ical::Property>& lines)
        : m_lines(lines)
    {
    }

    // Starts the next line, named `name` (upper case) and without parameters; returns its empty
    // value to append to, valid until the next line is started.
    std::string& line(std::string_view name)
    {
        ical::Property& p = next_slot();
        p.name.assign(name);
        p.value.clear();
        return p.value;
    }
    void line(std::string_view name, std::string_view value) { line(name).assign(value); }
    // The next line, as it stands.
    void copy(ical::Property const& whole)
    {
        next_slot() = whole;
        m_params = whole.params.size();
    }
    // Adds a parameter with one value to the current line (`name` in upper case), as set_param
    // adds one the line does not have yet.
    void param(std::string_view name, std::string_view value)
    {
        ical::Param& p = next_param();
        p.name.assign(name);
        p.values.resize(1);
        p.values[0].assign(value);
    }
    // Adds a parameter to the current line, as it stands.
    void param(ical::Param const& whole) { next_param() = whole; }
    // Drops what is left of the old lines.
    void finish()
    {
        close_line();
        m_lines.resize(m_used);
    }

private:
    ical::Property& next_slot()
    {
        close_line();
        if (m_used == m_lines.size())
            m_lines.emplace_back();
        m_params = 0;
        return m_lines[m_used++];
    }

    ical::Param& next_param()
    {
        auto& params = m_lines[m_used - 1].params;
        if (m_params == params.size())
            params.emplace_back();
        return params[m_params++];
    }

    void close_line()
    {
        if (m_used > 0)
            m_lines[m_used - 1].params.resize(m_params);
    }

    std::vector<ical::Property>& m_lines;
    size_t m_used = 0;   // lines written so far
    size_t m_params = 0; // parameters of the current line written so far
};

// A date or date-time line, as When::to_property builds it.
void when_line(LineSlots& lines, std::string_view name, When const& w)
{
    lines.line(name).assign(w.value_text());
    if (w.kind == When::Kind::Date)
        lines.param("VALUE", "DATE");
    else if (w.kind == When::Kind::Zoned)
        lines.param("TZID", w.tzid);
}

void write_alarm_into(Alarm const& alarm, std::string_view summary, ical::Component& c)
{
    c.name = "VALARM";
    LineSlots lines(c.properties);
    if (alarm.trigger.kind == Trigger::Kind::Absolute) {
        format_utc_into(lines.line("TRIGGER"), alarm.trigger.at);
        lines.param("VALUE", "DATE-TIME");
    } else {
        // Minutes beyond the model's range cannot come from reading; they are clamped so that the
        // multiplication below cannot overflow.
        int64_t const minutes = std::clamp(alarm.trigger.minutes, -Trigger::kMaxMinutes, Trigger::kMaxMinutes);
        lines.line("TRIGGER", format_duration(Duration::from_seconds(minutes * 60)));
        if (alarm.trigger.related_end)
            lines.param("RELATED", "END");
    }
    lines.line("ACTION", alarm.action);
    escape_into(lines.line("DESCRIPTION"), alarm.description.empty() ? summary : alarm.description);
    for (auto const& p : alarm.properties)
        lines.copy(p);
    lines.finish();
    c.components.clear();
}

// "mailto:" and the address, written so that strip_mailto gives the address back and nothing more:
// the reader percent-decodes, so a '%' of the address is written "%25" (else "boss%2540x" would lose
// one level of escapes on every store round trip and end as another address), and control
// characters, which the line writer would drop or escape, are written as escapes too.
void append_address(std::string& out, std::string_view email)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto const needs_escape = [](char c) {
        auto const b = static_cast<unsigned char>(c);
        return c == '%' || b < 0x20 || b == 0x7F;
    };
    out.append("mailto:");
    // The bytes before the first one that needs an escape go in as one piece.
    auto const first = std::find_if(email.begin(), email.end(), needs_escape);
    out.append(email.data(), static_cast<size_t>(first - email.begin()));
    for (char c : std::string_view(first, email.end())) {
        auto const b = static_cast<unsigned char>(c);
        if (needs_escape(c)) {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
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
    using zeltocal::text::iequals_ascii;
    if (iequals_ascii(text, "ACCEPTED"))
        return Accepted;
    if (iequals_ascii(text, "DECLINED"))
        return Declined;
    if (iequals_ascii(text, "TENTATIVE"))
        return Tentative;
    if (iequals_ascii(text, "DELEGATED"))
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

namespace {

bool is_attendee_field(std::string_view name) { return name == "CN" || name == "PARTSTAT" || name == "ROLE" || name == "RSVP"; }

// The attendee of a property: copies out of a const property, moves out of a mutable one. The
// fields are read before the other parameters are taken over.
template<typename Prop>
Attendee attendee_from(Prop& property)
{
    if constexpr (!std::is_const_v<Prop>) {
        // A CN or ROLE parameter named in another case than upper case is both read and kept: such
        // a property is read by copying, so that nothing is read after it was moved away.
        for (auto const& p : property.params) {
            if (!is_attendee_field(p.name)
                && (zeltocal::text::iequals_ascii(p.name, "CN") || zeltocal::text::iequals_ascii(p.name, "ROLE")))
                return attendee_from(std::as_const(property));
        }
    }
    Attendee a;
    a.email = take_address(property.value);
    a.name = take_first_param(property, "CN");
    a.partstat = PartStat::parse(property.param("PARTSTAT").value_or("NEEDS-ACTION"));
    a.role = take_first_param(property, "ROLE");
    auto const rsvp = property.param("RSVP");
    a.rsvp = rsvp && zeltocal::text::iequals_ascii(*rsvp, "TRUE");
    for (auto& p : property.params) {
        if (!is_attendee_field(p.name))
            a.params.push_back(take(p));
    }
    return a;
}

} // namespace

Attendee Attendee::from_property(ical::Property const& property) { return attendee_from(property); }

Attendee Attendee::from_property(ical::Property&& property) { return attendee_from(property); }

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

Period const* Event::rdate_period(When const& value) const
{
    for (auto const& p : rdate_periods) {
        if (p.start == value)
            return &p;
    }
    return nullptr;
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

namespace {

// The record of a VEVENT: copies out of a const tree, moves out of a mutable one. Each property's
// field is worked out once; the first property of a name is the one ical::Component::property
// would find.
template<typename Tree>
std::optional<Event> read_event_from(Tree& vevent)
{
    using Prop = std::remove_reference_t<decltype(vevent.properties.front())>;
    auto& properties = vevent.properties;

    int8_t few_fields[32];
    std::vector<int8_t> many_fields;
    int8_t* fields = few_fields;
    if (properties.size() > std::size(few_fields)) {
        many_fields.resize(properties.size());
        fields = many_fields.data();
    }
    std::array<Prop*, kRecognised.size()> first {};
    bool any_kept = false;
    bool odd_case = false;
    for (size_t i = 0; i < properties.size(); ++i) {
        auto& p = properties[i];
        Field const f = field_of(p.name);
        fields[i] = f;
        if (f == kNone) {
            any_kept = true;
            continue;
        }
        if (!first[f])
            first[f] = &p;
        // Recognised names are matched in any case but only kept verbatim when not in upper case.
        if (p.name != kRecognised[f])
            odd_case = any_kept = true;
    }
    if constexpr (!std::is_const_v<Prop>) {
        // Such a property is both read and kept: the tree is read by copying, so that nothing is
        // read after it was moved away.
        if (odd_case)
            return read_event_from(std::as_const(vevent));
    }

    if (!first[kDtstart])
        return std::nullopt;
    auto dtstart = When::from_property(*first[kDtstart]);
    if (!dtstart)
        return std::nullopt;

    Event e;
    e.dtstart = std::move(*dtstart);

    // The properties that may appear many times, and the unrecognised ones, in document order.
    for (size_t i = 0; i < properties.size(); ++i) {
        auto& p = properties[i];
        switch (fields[i]) {
        case kRdate: {
            for (auto& period : periods_from_property(p)) {
                e.rdate.push_back(period.start);
                e.rdate_periods.push_back(std::move(period));
            }
            auto values = dates_from_property(p);
            e.rdate.insert(e.rdate.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
            break;
        }
        case kExdate: {
            auto values = dates_from_property(p);
            e.exdate.insert(e.exdate.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
            break;
        }
        case kAttendee:
            e.attendees.push_back(attendee_from(p));
            break;
        case kCategories:
            if (!p.value.empty()) {
                auto items = list_items(p.value);
                if (e.categories.empty())
                    e.categories = std::move(items);
                else
                    e.categories.insert(
                        e.categories.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
            }
            break;
        default:
            break;
        }
    }

    if (auto* p = first[kUid])
        e.uid = take_trimmed(p->value);
    if (auto* p = first[kSummary])
        e.summary = take_text(p->value);
    if (auto* p = first[kDtend])
        e.dtend = When::from_property(*p);
    if (auto* p = first[kDuration])
        e.duration = parse_duration(p->value);
    if (auto* p = first[kRecurrenceId]) {
        e.recurrence_id = When::from_property(*p);
        auto const range = p->param("RANGE");
        e.this_and_future = range && zeltocal::text::iequals_ascii(*range, "THISANDFUTURE");
    }
    if (auto* p = first[kDescription])
        e.description = take_text(p->value);
    if (auto* p = first[kLocation])
        e.location = take_text(p->value);
    if (auto* p = first[kUrl])
        e.url = take_trimmed(p->value);
    if (auto* p = first[kRrule])
        e.rrule = take_trimmed(p->value);
    if (auto* p = first[kStatus])
        e.status = trimmed_upper(p->value);
    if (auto* p = first[kTransp])
        e.transp = trimmed_upper(p->value);
    if (auto* p = first[kClass])
        e.class_ = trimmed_upper(p->value);
    if (auto* p = first[kOrganizer])
        e.organizer = Person { take_address(p->value), take_first_param(*p, "CN") };
    if (auto* p = first[kSequence])
        e.sequence = parse_int64(zeltocal::text::trim(p->value)).value_or(0);
    if (auto* p = first[kColor])
        e.color = take(p->value);
    e.created = utc_datetime(first[kCreated]);
    e.last_modified = utc_datetime(first[kLastModified]);
    e.dtstamp = utc_datetime(first[kDtstamp]);

    if (any_kept) {
        for (size_t i = 0; i < properties.size(); ++i) {
            auto& p = properties[i];
            if (fields[i] == kNone || p.name != kRecognised[fields[i]])
                e.properties.push_back(take(p));
        }
    }
    for (auto& child : vevent.components) {
        if (child.name == "VALARM") {
            if (auto alarm = read_alarm(child)) {
                e.alarms.push_back(std::move(*alarm));
                continue;
            }
        }
        e.components.push_back(take(child));
    }
    return e;
}

} // namespace

std::optional<Event> read_event(ical::Component const& vevent) { return read_event_from(vevent); }

std::optional<Event> read_event(ical::Component&& vevent) { return read_event_from(vevent); }

ical::Component write_event(Event const& e)
{
    ical::Component c;
    write_event_into(e, c);
    return c;
}

void write_event_into(Event const& e, ical::Component& c)
{
    c.name = "VEVENT";
    LineSlots lines(c.properties);
    lines.line("UID", e.uid);

    Instant stamp {};
    if (e.dtstamp)
        stamp = *e.dtstamp;
    else if (e.last_modified)
        stamp = *e.last_modified;
    else if (e.created)
        stamp = *e.created;
    format_utc_into(lines.line("DTSTAMP"), stamp);

    if (e.recurrence_id) {
        when_line(lines, "RECURRENCE-ID", *e.recurrence_id);
        if (e.this_and_future)
            lines.param("RANGE", "THISANDFUTURE");
    }
    when_line(lines, "DTSTART", e.dtstart);
    if (e.dtend)
        when_line(lines, "DTEND", *e.dtend);
    else if (e.duration)
        lines.line("DURATION", format_duration(*e.duration));
    if (e.rrule)
        lines.line("RRULE", *e.rrule);
    for (auto const& w : e.rdate) {
        if (auto const* period = e.rdate_period(w)) {
            lines.line("RDATE").assign(period->value_text());
            lines.param("VALUE", "PERIOD");
            if (w.kind == When::Kind::Zoned)
                lines.param("TZID", w.tzid);
        } else {
            when_line(lines, "RDATE", w);
        }
    }
    for (auto const& w : e.exdate)
        when_line(lines, "EXDATE", w);
    escape_into(lines.line("SUMMARY"), e.summary);
    if (!e.description.empty())
        escape_into(lines.line("DESCRIPTION"), e.description);
    if (!e.location.empty())
        escape_into(lines.line("LOCATION"), e.location);
    if (e.url)
        lines.line("URL", *e.url);
    if (e.status)
        lines.line("STATUS", *e.status);
    if (e.transp)
        lines.line("TRANSP", *e.transp);
    if (e.class_)
        lines.line("CLASS", *e.class_);
    if (e.color)
        lines.line("COLOR", *e.color);
    if (e.organizer) {
        append_address(lines.line("ORGANIZER"), e.organizer->email);
        if (!e.organizer->name.empty())
            lines.param("CN", e.organizer->name);
    }
    for (auto const& a : e.attendees) {
        append_address(lines.line("ATTENDEE"), a.email);
        if (!a.name.empty())
            lines.param("CN", a.name);
        lines.param("PARTSTAT", a.partstat.text());
        if (!a.role.empty())
            lines.param("ROLE", a.role);
        if (a.rsvp)
            lines.param("RSVP", "TRUE");
        // Appended whole rather than through set_param, so that repeated names and multiple
        // values survive as they were read.
        for (auto const& param : a.params)
            lines.param(param);
    }
    if (e.sequence > 0)
        lines.line("SEQUENCE", std::to_string(e.sequence));
    if (!e.categories.empty()) {
        std::string& value = lines.line("CATEGORIES");
        for (size_t i = 0; i < e.categories.size(); ++i) {
            if (i)
                value += ',';
            escape_into(value, e.categories[i]);
        }
    }
    if (e.created)
        format_utc_into(lines.line("CREATED"), *e.created);
    if (e.last_modified)
        format_utc_into(lines.line("LAST-MODIFIED"), *e.last_modified);
    for (auto const& p : e.properties)
        lines.copy(p);
    lines.finish();

    // The children likewise take the places of the ones before them.
    c.components.resize(e.alarms.size() + e.components.size());
    size_t child = 0;
    for (auto const& alarm : e.alarms)
        write_alarm_into(alarm, e.summary, c.components[child++]);
    for (auto const& other : e.components)
        c.components[child++] = other;
}

std::string strip_mailto(std::string_view text)
{
    std::string_view const s = address_part(text);
    if (is_plain_address(s))
        return std::string(zeltocal::text::trim(s));
    std::string decoded;
    decoded.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int const hi = zeltocal::text::hex_digit_value(s[i + 1]);
            int const lo = zeltocal::text::hex_digit_value(s[i + 2]);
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

} // namespace zeltocal_core::model
