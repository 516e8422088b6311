// The reading side of the Graph provider: the calendar list and calendar-view delta passes. A full
// pass lists every event in a window around now (Graph expands series into their occurrences) and
// ends with a delta link; later passes follow that link and get only what changed. The pull never
// groups items: every occurrence and exception is an object of its own, series masters are skipped.
#include "provider/graph_map.h"
#include "provider/graph_request.h"
#include "provider/listing_bounds.h"

#include <zeltocal/time.h>

#include <iterator>

namespace zeltocal_core::provider::graph {

using zeltocal::fail;
using zeltocal::Instant;
using zeltocal::Result;

namespace {

RemoteCalendar calendar_of(nlohmann::json const& item)
{
    RemoteCalendar out;
    out.remote_id = string_member(item, "id").value_or("");
    out.name = string_member(item, "name").value_or("");
    if (auto color = string_member(item, "hexColor"); color && !color->empty())
        out.color = std::move(color);
    if (item.is_object()) {
        auto can_edit = item.find("canEdit");
        out.readonly = can_edit != item.end() && can_edit->is_boolean() && !can_edit->get<bool>();
        auto is_default = item.find("isDefaultCalendar");
        out.is_default = is_default != item.end() && is_default->is_boolean() && is_default->get<bool>();
    }
    return out;
}

// The elements of the answer's `value` array; none when it has no such array.
nlohmann::json const& value_array(nlohmann::json const& body)
{
    static nlohmann::json const empty = nlohmann::json::array();
    if (!body.is_object())
        return empty;
    auto it = body.find("value");
    return it != body.end() && it->is_array() ? *it : empty;
}

std::string window_time(int64_t unix_seconds) { return zeltocal::format_rfc3339_utc(Instant::from_unix(unix_seconds)); }

// The Unix seconds of the window's start; saturated far outside any real clock.
int64_t window_start(Instant now)
{
    return zeltocal::checked_sub(now.seconds, window_before_seconds).value_or(now.seconds);
}

// One element of a delta page, added to the pass's lists.
void take_item(nlohmann::json const& item, bool full, KnownObjects const& known, RemoteChanges& out)
{
    // An item without a text id names nothing this program could store, update or delete: two of them
    // would otherwise fold into one object under "".
    auto text_id = string_member(item, "id");
    if (!text_id || text_id->empty())
        return;
    std::string id = std::move(*text_id);
    if (item.is_object() && item.contains("@removed")) {
        out.removed.push_back(std::move(id));
        return;
    }
    if (string_member(item, "type") == "seriesMaster")
        return;
    if (full)
        out.present->push_back(id);
    auto etag = string_member(item, "@odata.etag");
    if (full && etag) {
        auto stored = known.find(id);
        if (stored != known.end() && stored->second == etag)
            return;
    }
    auto text = event_to_ics(item);
    if (!text)
        return;
    out.changed.push_back(RemoteObject { std::move(id), std::move(*text), std::move(etag) });
}

} // namespace

CalendarPage read_calendar_page(nlohmann::json const& body)
{
    CalendarPage page;
    for (auto const& item : value_array(body))
        if (!string_member(item, "id").value_or("").empty())
            page.calendars.push_back(calendar_of(item));
    page.next_link = string_member(body, "@odata.nextLink");
    return page;
}

DeltaPage read_delta_page(nlohmann::json const& body, bool full, KnownObjects const& known, RemoteChanges& out)
{
    for (auto const& item : value_array(body))
        take_item(item, full, known, out);
    return DeltaPage { string_member(body, "@odata.nextLink"), string_member(body, "@odata.deltaLink") };
}

Result<std::vector<RemoteCalendar>, ProviderError> list_calendars(GraphProvider const& provider)
{
    std::vector<RemoteCalendar> out;
    std::string url = provider.base_url() + "/me/calendars?$top=100";
    ListingBounds bounds(provider.listing_limits(), "Graph");
    for (;;) {
        auto reply = ZC_TRY(request(provider, "GET", url, {}, std::nullopt));
        ZC_TRY(check_listing_page("Graph", reply.body, "value", reply.status));
        auto page = read_calendar_page(reply.body);
        size_t bytes = 0;
        for (auto const& calendar : page.calendars)
            bytes += calendar.remote_id.size() + calendar.name.size();
        std::move(page.calendars.begin(), page.calendars.end(), std::back_inserter(out));
        ZC_TRY(bounds.hold_calendars(out.size(), bytes));
        if (!page.next_link)
            return out;
        ZC_TRY(bounds.follow(*page.next_link));
        url = std::move(*page.next_link);
    }
}

std::optional<std::string> usable_delta_link(std::string const& state, Instant now)
{
    auto parsed = parse_json(state);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto start = parsed->find("windowStart");
    // Only an integer that fits 64 bits: a fraction or a larger number asks for a full pass.
    if (start == parsed->end() || !start->is_number_integer())
        return std::nullopt;
    int64_t seconds = 0;
    if (start->is_number_unsigned()) {
        auto value = start->get<uint64_t>();
        if (value > uint64_t(INT64_MAX))
            return std::nullopt;
        seconds = int64_t(value);
    } else {
        seconds = start->get<int64_t>();
    }
    auto age = zeltocal::checked_sub(now.seconds, seconds);
    if (!age || *age >= delta_max_age_seconds)
        return std::nullopt;
    return string_member(*parsed, "deltaLink");
}

Result<RemoteChanges, ProviderError> delta_pages(GraphProvider const& provider, std::string const& calendar,
    std::optional<std::string> const& delta_link, KnownObjects const& known, Instant now)
{
    bool const full = !delta_link;
    int64_t const start = window_start(now);
    int64_t const end = zeltocal::checked_add(now.seconds, window_after_seconds).value_or(now.seconds);
    std::string url = full ? provider.base_url() + "/me/calendars/" + encode_segment(calendar)
            + "/calendarView/delta?startDateTime=" + window_time(start) + "&endDateTime=" + window_time(end)
                           : *delta_link;

    RemoteChanges out;
    if (full)
        out.present.emplace();
    ListingBounds bounds(provider.listing_limits(), "Graph");
    for (;;) {
        auto reply = ZC_TRY(request(provider, "GET", url, {}, std::nullopt));
        ZC_TRY(check_listing_page("Graph", reply.body, "value", reply.status));
        auto page = read_delta_page(reply.body, full, known, out);
        ZC_TRY(bounds.hold(out));
        if (page.next_link) {
            ZC_TRY(bounds.follow(*page.next_link));
            url = std::move(*page.next_link);
            continue;
        }
        // A delta link off the API's origin, or longer than a link may be, would never be followed:
        // the next pass is then a full one.
        auto link = std::move(page.delta_link);
        if (link && (!same_origin(provider.base_url(), *link) || link->size() > provider.listing_limits().max_link_bytes))
            link.reset();
        nlohmann::ordered_json state;
        state["deltaLink"] = link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json(nullptr);
        state["windowStart"] = start;
        out.state = state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return out;
    }
}

Result<RemoteChanges, ProviderError> sync(
    GraphProvider const& provider, std::string const& calendar, std::string const& state, KnownObjects const& known)
{
    Instant const now = provider.clock().now();
    auto link = usable_delta_link(state, now);
    // A stored link that leads off the API's origin is no usable state.
    if (link && !same_origin(provider.base_url(), *link))
        link.reset();
    auto pass = delta_pages(provider, calendar, link, known, now);
    if (!pass && link && pass.error().kind == ProviderErrorKind::StateExpired)
        return delta_pages(provider, calendar, std::nullopt, known, now);
    return pass;
}

} // namespace zeltocal_core::provider::graph
