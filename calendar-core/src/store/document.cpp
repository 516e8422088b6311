/*
 * Turns iCalendar text into a shared read-only document and works out what the store needs to know
 * about it. The memory estimate walks the document through the heap_bytes overloads, each adding
 * what its argument allocates outside its own object, since the enclosing block already counts the
 * object itself. Identity, recurrence and time span are derived from the parsed events, with the
 * zone and clock passed in.
 */
#include "store/document.h"

#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zeltocal_core::store {

namespace {

// What the allocator adds to each block it hands out: its header, rounded to its alignment.
constexpr size_t block_overhead = 16;

// A short text lives inside the string object and allocates nothing; the capacity of an empty
// string tells how much fits there. With an inline capacity of 15, a capacity of 40 counts 40 + 1
// for the terminator + 16 = 57.
size_t heap_bytes(std::string const& text)
{
    static size_t const inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? text.capacity() + 1 + block_overhead : 0;
}

size_t heap_bytes(model::When const& when) { return heap_bytes(when.tzid); }
// Declared ahead of the templates: an unqualified call inside a template finds the overloads
// declared before it and those in the argument's own namespace, which is not this one.
size_t heap_bytes(ical::Param const& param);
size_t heap_bytes(ical::Property const& property);
size_t heap_bytes(ical::Component const& component);
size_t heap_bytes(model::Attendee const& attendee);
size_t heap_bytes(model::Alarm const& alarm);
size_t heap_bytes(model::Person const& person);
size_t heap_bytes(model::Event const& event);

template<typename T>
size_t heap_bytes(std::optional<T> const& value)
{
    return value ? heap_bytes(*value) : 0;
}

// The list's block and what each element allocates beyond its own place in the block.
template<typename T>
size_t heap_bytes(std::vector<T> const& list)
{
    if (list.capacity() == 0)
        return 0;
    // Capacity, not size, because spare room is allocated too: room for 4 elements of 32 bytes
    // costs 4 * 32 + 16 = 144 even with 3 in use.
    size_t bytes = list.capacity() * sizeof(T) + block_overhead;
    for (auto const& item : list)
        bytes += heap_bytes(item);
    return bytes;
}

size_t heap_bytes(ical::Param const& param) { return heap_bytes(param.name) + heap_bytes(param.values); }

size_t heap_bytes(ical::Property const& property)
{
    return heap_bytes(property.name) + heap_bytes(property.params) + heap_bytes(property.value);
}

size_t heap_bytes(ical::Component const& component)
{
    return heap_bytes(component.name) + heap_bytes(component.properties) + heap_bytes(component.components);
}

size_t heap_bytes(model::Attendee const& attendee)
{
    return heap_bytes(attendee.email) + heap_bytes(attendee.name) + heap_bytes(attendee.role)
        + heap_bytes(attendee.params);
}

size_t heap_bytes(model::Alarm const& alarm)
{
    return heap_bytes(alarm.action) + heap_bytes(alarm.description) + heap_bytes(alarm.properties);
}

size_t heap_bytes(model::Person const& person) { return heap_bytes(person.email) + heap_bytes(person.name); }

// A new field that allocates must join this sum, or the parse cache undercounts its documents.
size_t heap_bytes(model::Event const& e)
{
    return heap_bytes(e.uid) + heap_bytes(e.summary) + heap_bytes(e.description) + heap_bytes(e.location)
        + heap_bytes(e.dtstart) + heap_bytes(e.dtend) + heap_bytes(e.recurrence_id) + heap_bytes(e.rrule)
        + heap_bytes(e.rdate) + heap_bytes(e.exdate) + heap_bytes(e.status) + heap_bytes(e.transp)
        + heap_bytes(e.class_) + heap_bytes(e.url) + heap_bytes(e.color) + heap_bytes(e.organizer)
        + heap_bytes(e.attendees) + heap_bytes(e.alarms) + heap_bytes(e.categories) + heap_bytes(e.properties)
        + heap_bytes(e.components);
}

} // namespace

// Relies on parse_document using make_shared, which puts the counts and the document in one block.
size_t document_bytes(model::VCalendar const& document)
{
    // The document shares one block with the shared pointer's counts (and their vtable pointer).
    size_t const shared_block = sizeof(model::VCalendar) + 16 + block_overhead;
    return shared_block + heap_bytes(document.events) + heap_bytes(document.timezones)
        + heap_bytes(document.properties) + heap_bytes(document.components) + heap_bytes(document.method);
}

zeltocal::Result<std::shared_ptr<model::VCalendar const>> parse_document(std::string_view ics)
{
    auto parsed = model::parse(ics);
    if (parsed.is_error())
        return zeltocal::fail(parsed.error().to_string());
    return std::make_shared<model::VCalendar const>(parsed.release_value());
}

// The two texts can come from different events: with an override listed before its master, the UID
// is the override's and the summary the master's.
Identity identity_of(model::VCalendar const& document)
{
    auto const& events = document.events;
    if (events.empty())
        return {};
    auto const master = model::master_index(events);
    auto const& named = master ? events[*master] : events.front();
    return Identity { events.front().uid, named.summary };
}

DerivedColumns derive_columns(model::VCalendar const& document, model::Zone const& tz, zeltocal::Clock const& clock)
{
    DerivedColumns columns;
    columns.identity = identity_of(document);
    // An override's own rule does not count; only an event without RECURRENCE-ID can make the
    // document recurring.
    columns.recurring = std::any_of(document.events.begin(), document.events.end(), [](model::Event const& e) {
        return !e.recurrence_id && (e.rrule || !e.rdate.empty());
    });
    // When the span has no end, last_end stays empty and is stored as NULL, which the range query
    // reads as never ending.
    auto span = recur::span(document.events, tz, clock);
    columns.first_start = span.first_start.seconds;
    if (span.last_end)
        columns.last_end = span.last_end->seconds;
    return columns;
}

} // namespace zeltocal_core::store
