#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/event.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Calendar documents: one VCALENDAR with its events, time zones and whatever else it carries.
// Nothing here touches files or takes a lock; the only log line is the warning for a skipped VEVENT
// (target zeltocal_core::model). Every function may be called from any thread.
namespace zeltocal_core::model {

struct VCalendar {
    std::vector<Event> events;                // every VEVENT with a valid DTSTART, in document order
    std::vector<ical::Component> timezones;   // every VTIMEZONE child, verbatim
    std::vector<ical::Property> properties;   // every property but PRODID, VERSION, CALSCALE, METHOD
    std::vector<ical::Component> components;  // every other child (VJOURNAL, VFREEBUSY, ...), verbatim
    std::optional<std::string> method;        // trimmed, ASCII upper-case

    // A document holding only this event.
    static VCalendar from_event(Event event);

    bool operator==(VCalendar const&) const = default;
};

// The text read by the content-line reader and then by read_calendar. A content-line failure comes
// back unchanged; otherwise the document, possibly without events.
zeltocal::Result<VCalendar, ical::ParseError> parse(std::string_view text);
// parse(text) of a document that may hold at most `most_events` VEVENT components: one more (at any
// depth, counted as the reader opens it) stops the reading with ParseError::Kind::TooMany.
zeltocal::Result<VCalendar, ical::ParseError> parse(std::string_view text, uint64_t most_events);
// The record of a VCALENDAR component. A VEVENT without a valid DTSTART is dropped with a warning.
VCalendar read_calendar(ical::Component const& root);
// The same record, taking strings and lists over from a tree the caller discards instead of copying
// them; the tree is left valid but unspecified.
VCalendar read_calendar(ical::Component&& root);
// The document as folded iCalendar text with CRLF line ends, in one fixed form: the same record
// always gives the same bytes. VTIMEZONEs are generated for zones the events use and the document
// lacks. Never fails.
std::string write(VCalendar const& calendar);
// The same text appended to `out`, whose room the caller may have reserved: a program writing a large
// document then fills one buffer instead of growing it by doubling.
void write(VCalendar const& calendar, std::string& out);
// The VCALENDAR component that write() turns into text.
ical::Component write_component(VCalendar const& calendar);
// One document per UID, in order of first appearance, each with the time zones its events use and
// the source's METHOD. An event without UID is a document of its own: an empty UID names no series.
// The source's other properties and components are not carried over.
std::vector<VCalendar> split_by_uid(VCalendar calendar);
// The master among one object's events: of the events without RECURRENCE-ID, the one with the
// highest SEQUENCE (RFC 5545 3.8.7.4), the first of them on a tie; nothing when every event has one.
std::optional<size_t> master_index(std::span<Event const> events);
// Gives every event without UID a fresh one drawn from the source, so that each stays an event of its
// own once stored.
void give_missing_uids(VCalendar& calendar, zeltocal::Random& random);
// The distinct TZID texts of the events' zoned values, in first-use order.
std::vector<std::string> tzids_used(VCalendar const& calendar);
// The smallest year among the events' DTSTART values as written; nothing without events.
std::optional<int> earliest_start_year(std::vector<Event> const& events);

} // namespace zeltocal_core::model
