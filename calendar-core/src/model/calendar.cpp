#include <zeltocal_core/model/calendar.h>

#include "ical/written.h"
#include "model/take.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>

#include <algorithm>
#include <utility>
#include <unordered_map>

namespace zeltocal_core::model {

namespace {

zeltocal::log::Logger const& logger()
{
    static zeltocal::log::Logger const instance("zeltocal_core::model");
    return instance;
}

std::optional<std::string_view> tzid_of(ical::Component const& vtimezone)
{
    if (auto const* p = vtimezone.property("TZID"))
        return std::string_view(p->value);
    return std::nullopt;
}

// The argument for an overload pair (T const&, T&&): the object itself, or the object to move from.
template<typename T>
T const& take_ref(T const& value)
{
    return value;
}

template<typename T>
T&& take_ref(T& value)
{
    return std::move(value);
}

void collect_tzids(Event const& e, std::vector<std::string>& out)
{
    auto add = [&](When const& w) {
        if (w.kind == When::Kind::Zoned && std::find(out.begin(), out.end(), w.tzid) == out.end())
            out.push_back(w.tzid);
    };
    add(e.dtstart);
    if (e.dtend)
        add(*e.dtend);
    if (e.recurrence_id)
        add(*e.recurrence_id);
    for (auto const& w : e.exdate)
        add(w);
    for (auto const& w : e.rdate)
        add(w);
}

} // namespace

VCalendar VCalendar::from_event(Event event)
{
    VCalendar c;
    c.events.push_back(std::move(event));
    return c;
}

namespace {

void warn_skipped_event() { logger().warn("VEVENT sin DTSTART válido: se ignora"); }

// How many times `needle` occurs in `text`.
size_t occurrences(std::string_view text, std::string_view needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The record of a VCALENDAR, its events after those already in `cal`: copies out of a const tree,
// moves out of a mutable one.
template<typename Tree>
void read_calendar_into(Tree& root, VCalendar& cal)
{
    if (auto const* p = root.property("METHOD"))
        cal.method = zeltocal::text::to_ascii_upper(zeltocal::text::trim(p->value));
    for (auto& p : root.properties) {
        if (p.name != "PRODID" && p.name != "METHOD" && p.name != "CALSCALE" && p.name != "VERSION")
            cal.properties.push_back(take(p));
    }
    size_t events = 0;
    for (auto const& child : root.components)
        events += child.name == "VEVENT";
    cal.events.reserve(cal.events.size() + events);
    for (auto& child : root.components) {
        if (child.name == "VTIMEZONE") {
            cal.timezones.push_back(take(child));
        } else if (child.name == "VEVENT") {
            if (auto e = read_event(take_ref(child)))
                cal.events.push_back(std::move(*e));
            else
                warn_skipped_event();
        } else {
            cal.components.push_back(take(child));
        }
    }
}

// Each event becomes its record as soon as its END is read, taking the strings and lists of its part
// of the tree, which is then freed: the tree of a large document never exists whole. The list of
// records is sized once, from the BEGIN lines of events as they are usually written, never beyond
// the limit when there is one.
zeltocal::Result<VCalendar, ical::ParseError> parse_with(std::string_view text, std::optional<uint64_t> most_events)
{
    VCalendar cal;
    uint64_t const expected = occurrences(text, "BEGIN:VEVENT");
    cal.events.reserve(static_cast<size_t>(most_events ? std::min(expected, *most_events) : expected));
    size_t skipped = 0;
    auto const take = [&](ical::Component& child) {
        if (child.name != "VEVENT")
            return false;
        if (auto e = read_event(std::move(child)))
            cal.events.push_back(std::move(*e));
        else
            ++skipped;
        return true;
    };
    auto root = most_events ? ical::parse(text, take, ical::ComponentLimit { "VEVENT", *most_events })
                            : ical::parse(text, take);
    if (root.is_error())
        return root.release_error();
    for (; skipped > 0; --skipped)
        warn_skipped_event();
    read_calendar_into(root.value(), cal);
    return cal;
}

} // namespace

zeltocal::Result<VCalendar, ical::ParseError> parse(std::string_view text) { return parse_with(text, std::nullopt); }

zeltocal::Result<VCalendar, ical::ParseError> parse(std::string_view text, uint64_t most_events)
{
    return parse_with(text, most_events);
}

VCalendar read_calendar(ical::Component const& root)
{
    VCalendar cal;
    read_calendar_into(root, cal);
    return cal;
}

VCalendar read_calendar(ical::Component&& root)
{
    VCalendar cal;
    read_calendar_into(root, cal);
    return cal;
}

namespace {

// The VCALENDAR with its properties and time zones, the zones generated for those the events use
// and the document lacks included; no events and no other components.
ical::Component header_component(VCalendar const& cal)
{
    ical::Component root("VCALENDAR");
    root.add(ical::Property("VERSION", "2.0"));
    root.add(ical::Property("PRODID", "-//Karvonix//Zelto Calendar//EN"));
    root.add(ical::Property("CALSCALE", "GREGORIAN"));
    if (cal.method)
        root.add(ical::Property("METHOD", *cal.method));
    for (auto const& p : cal.properties)
        root.add(p);

    for (auto const& tz : cal.timezones)
        root.components.push_back(tz);
    auto const tzids = tzids_used(cal);
    if (!tzids.empty()) {
        auto const year = earliest_start_year(cal.events);
        for (auto const& tzid : tzids) {
            // Matched as both read back once written: a parameter and a property value write a line
            // break differently, and a TZID holding one (a CR read from a line) would otherwise find
            // its zone in this writing and miss it in the next reading, which would add another.
            std::string const written = ical::written_param_value(tzid);
            bool const present = std::any_of(root.components.begin(), root.components.end(), [&](ical::Component const& c) {
                auto const id = c.name == "VTIMEZONE" ? tzid_of(c) : std::nullopt;
                return id && ical::written_value(*id) == written;
            });
            if (present)
                continue;
            auto zone = resolve_tzid(tzid);
            if (!zone)
                continue;
            root.components.push_back(vtimezone(written, *zone, year.value_or(1970)));
        }
    }
    return root;
}

} // namespace

ical::Component write_component(VCalendar const& cal)
{
    ical::Component root = header_component(cal);
    for (auto const& e : cal.events)
        root.components.push_back(write_event(e));
    for (auto const& c : cal.components)
        root.components.push_back(c);
    return root;
}

std::string write(VCalendar const& cal)
{
    std::string out;
    write(cal, out);
    return out;
}

void write(VCalendar const& cal, std::string& out)
{
    // The bytes of ical::write(write_component(cal)), but each event's component is built, written
    // and freed in turn instead of first holding the whole tree: a large calendar is written
    // while its pieces are still in cache.
    size_t const start = out.size();
    ical::write_component(header_component(cal), out);
    std::string_view const end_line = "END:VCALENDAR\r\n";
    if (!std::string_view(out).substr(start).ends_with(end_line)) {
        out.resize(start);
        ical::write_component(write_component(cal), out);
        return;
    }
    out.resize(out.size() - end_line.size());
    ical::Component event;
    for (auto const& e : cal.events) {
        write_event_into(e, event);
        ical::write_component(event, out);
    }
    for (auto const& c : cal.components)
        ical::write_component(c, out);
    out += end_line;
}

std::vector<VCalendar> split_by_uid(VCalendar cal)
{
    std::vector<VCalendar> out;
    // Position of each UID's document, so that large feeds split in linear time.
    std::unordered_map<std::string, size_t> position;
    for (auto& e : cal.events) {
        auto [it, inserted] = e.uid.empty() ? std::pair(position.end(), true) : position.try_emplace(e.uid, out.size());
        if (inserted) {
            VCalendar doc;
            doc.method = cal.method;
            doc.events.push_back(std::move(e));
            out.push_back(std::move(doc));
        } else {
            out[it->second].events.push_back(std::move(e));
        }
    }
    for (auto& doc : out) {
        auto const used = tzids_used(doc);
        for (auto const& tz : cal.timezones) {
            auto const id = tzid_of(tz);
            if (id && std::find(used.begin(), used.end(), *id) != used.end())
                doc.timezones.push_back(tz);
        }
    }
    return out;
}

std::optional<size_t> master_index(std::span<Event const> events)
{
    std::optional<size_t> out;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i].recurrence_id && (!out || events[i].sequence > events[*out].sequence))
            out = i;
    }
    return out;
}

std::vector<std::string> tzids_used(VCalendar const& cal)
{
    std::vector<std::string> out;
    for (auto const& e : cal.events)
        collect_tzids(e, out);
    return out;
}

std::optional<int> earliest_start_year(std::vector<Event> const& events)
{
    std::optional<int> year;
    auto const utc = utc_zone();
    for (auto const& e : events) {
        int const y = int(e.dtstart.naive_local(utc).date.year());
        if (!year || y < *year)
            year = y;
    }
    return year;
}

} // namespace zeltocal_core::model
