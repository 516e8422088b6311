#include "store/document.h"

#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <algorithm>

namespace zeltocal_core::store {

zeltocal::Result<std::shared_ptr<model::VCalendar const>> parse_document(std::string_view ics)
{
    auto parsed = model::parse(ics);
    if (parsed.is_error())
        return zeltocal::fail(parsed.error().to_string());
    return std::make_shared<model::VCalendar const>(parsed.release_value());
}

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
    columns.recurring = std::any_of(document.events.begin(), document.events.end(), [](model::Event const& e) {
        return !e.recurrence_id && (e.rrule || !e.rdate.empty());
    });
    auto span = recur::span(document.events, tz, clock);
    columns.first_start = span.first_start.seconds;
    if (span.last_end)
        columns.last_end = span.last_end->seconds;
    return columns;
}

} // namespace zeltocal_core::store
