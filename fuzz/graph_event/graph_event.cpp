// The reading of Microsoft Graph events and recurrence objects. The first byte chooses; the rest is
// JSON text (or HTML for the body conversion). What the readers write is always one well-formed
// iCalendar object whose lines all end in CRLF, the same bytes every time; a repeat rule read from
// Graph goes back to Graph; converted HTML has no runs of empty lines and no blanks at its ends.

#include "fuzz_target.h"

#include "provider/graph_map.h"

#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>

#include <string>
#include <vector>

namespace graph = zeltocal_core::provider::graph;
namespace model = zeltocal_core::model;

namespace {

// Every line feed ends a CRLF line end, and the text reads back as a calendar with events.
size_t check_calendar(std::string const& text)
{
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ZC_FUZZ_CHECK(at > 0 && text[at - 1] == '\r');
    auto calendar = model::parse(text);
    ZC_FUZZ_CHECK(calendar.has_value());
    ZC_FUZZ_CHECK(!calendar->events.empty());
    return calendar->events.size();
}

void check_event(std::string_view json_text)
{
    auto const text = graph::event_text_to_ics(json_text);
    if (!text)
        return;
    ZC_FUZZ_CHECK(check_calendar(*text) == 1);
    ZC_FUZZ_CHECK(graph::event_text_to_ics(json_text) == text);
}

void check_series(std::string_view json_text)
{
    auto const value = graph::parse_json(json_text);
    if (!value || !value->is_array() || value->empty())
        return;
    std::vector<nlohmann::json> const instances(value->begin() + 1, value->end());
    auto const text = graph::series_to_ics(value->front(), instances);
    if (!text)
        return;
    check_calendar(*text);
    auto const calendar = model::parse(*text);
    ZC_FUZZ_CHECK(calendar->events.front().rrule.has_value());
}

void check_recurrence(std::string_view json_text)
{
    auto const value = graph::parse_json(json_text);
    if (!value)
        return;
    auto const start = model::When::make_zoned(zeltocal::LocalDateTime::make(2025, 3, 3, 9), "Europe/Berlin");
    auto const fallback = model::utc_zone();
    auto const rule = graph::recurrence_to_rrule(*value, start, fallback);
    if (!rule)
        return;
    // A pattern sent for a rule reads back as a rule that is sent as the same pattern.
    auto const sent = graph::recurrence(*rule, start, fallback);
    if (!sent)
        return;
    auto const back = graph::recurrence_to_rrule(*sent, start, fallback);
    ZC_FUZZ_CHECK(back.has_value());
    ZC_FUZZ_CHECK(graph::recurrence(*back, start, fallback) == sent);
}

void check_html(std::string_view html)
{
    auto const text = graph::html_to_text(html);
    ZC_FUZZ_CHECK(text.find("\n\n\n") == std::string::npos);
    ZC_FUZZ_CHECK(zeltocal::text::trim(text).size() == text.size());
    if (zeltocal::text::is_valid_utf8(html))
        ZC_FUZZ_CHECK(zeltocal::text::is_valid_utf8(text));
}

// The body of every event of an iCalendar text: always there without the schedule, and with it
// unless the repeat rule is refused; it can always be written out as JSON text.
void check_body(std::string_view ics)
{
    auto calendar = model::parse(ics);
    if (!calendar)
        return;
    auto const zone = *model::find_zone("Europe/Berlin");
    for (auto const& event : calendar->events) {
        auto const slim = graph::ics_to_event(event, zone, graph::Schedule::Omit);
        ZC_FUZZ_CHECK(slim.has_value());
        auto const full = graph::ics_to_event(event, zone, graph::Schedule::Include);
        ZC_FUZZ_CHECK(full.has_value() || event.rrule.has_value());
        bool written = true;
        try {
            (void)slim->dump();
            if (full)
                (void)full->dump();
        } catch (nlohmann::json::exception const&) {
            written = false;
        }
        ZC_FUZZ_CHECK(written);
    }
}

} // namespace

ZC_FUZZ_TARGET(graph_event)
{
    if (size == 0)
        return 0;
    std::string_view const text = zeltocal_fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 8) {
    case 0:
        check_event(text);
        break;
    case 1:
        check_series(text);
        break;
    case 2:
        check_recurrence(text);
        break;
    case 4:
        check_body(text);
        break;
    default:
        check_html(text);
        break;
    }
    return 0;
}
