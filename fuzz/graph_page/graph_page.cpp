// The reading of Microsoft Graph answers and of the pages of the calendar list and of calendar-view
// delta passes. The first byte chooses the answer's status ('0' is 200, '1' 410, ...); the rest is
// its body. A 410 or any status outside 2xx is an error whatever the body says; a 2xx gives the body
// to both page readers unless the body is no JSON (Offline). A page gives one calendar per element of
// its `value` with a text id, at most one object or removed id per element, every object read is one well-formed iCalendar event, an object whose etag is already
// known is not read again on a full pass, and the same page always reads the same.

#include "fuzz_target.h"

#include "provider/graph_request.h"

#include <zeltocal_core/model/calendar.h>

#include <array>
#include <string>

namespace graph = zeltocal_core::provider::graph;
namespace model = zeltocal_core::model;
namespace provider = zeltocal_core::provider;

namespace {

constexpr std::array<int, 10> kStatuses { 200, 410, 412, 401, 403, 404, 429, 503, 400, 204 };

size_t value_count(nlohmann::json const& body)
{
    if (!body.is_object())
        return 0;
    auto it = body.find("value");
    return it != body.end() && it->is_array() ? it->size() : 0;
}

void check_calendar_page(nlohmann::json const& body)
{
    auto const page = graph::read_calendar_page(body);
    size_t named = 0;
    if (value_count(body) > 0)
        for (auto const& item : body["value"])
            named += !graph::string_member(item, "id").value_or("").empty();
    ZC_FUZZ_CHECK(page.calendars.size() == named);
    ZC_FUZZ_CHECK(page.next_link == graph::string_member(body, "@odata.nextLink"));
    for (auto const& calendar : page.calendars)
        ZC_FUZZ_CHECK(!calendar.color || !calendar.color->empty());
    auto const again = graph::read_calendar_page(body);
    ZC_FUZZ_CHECK(again.calendars == page.calendars);
}

provider::RemoteChanges read_delta(nlohmann::json const& body, bool full, provider::KnownObjects const& known)
{
    provider::RemoteChanges out;
    if (full)
        out.present.emplace();
    auto const page = graph::read_delta_page(body, full, known, out);
    ZC_FUZZ_CHECK(page.next_link == graph::string_member(body, "@odata.nextLink"));
    ZC_FUZZ_CHECK(page.delta_link == graph::string_member(body, "@odata.deltaLink"));
    size_t const count = value_count(body);
    ZC_FUZZ_CHECK(out.changed.size() + out.removed.size() <= count);
    ZC_FUZZ_CHECK(out.present.has_value() == full);
    if (full)
        ZC_FUZZ_CHECK(out.present->size() + out.removed.size() <= count);
    for (auto const& object : out.changed) {
        for (size_t at = object.ics.find('\n'); at != std::string::npos; at = object.ics.find('\n', at + 1))
            ZC_FUZZ_CHECK(at > 0 && object.ics[at - 1] == '\r');
        auto const calendar = model::parse(object.ics);
        ZC_FUZZ_CHECK(calendar.has_value());
        ZC_FUZZ_CHECK(calendar->events.size() == 1);
    }
    return out;
}

void check_delta_page(nlohmann::json const& body)
{
    auto const changes = read_delta(body, false, {});
    ZC_FUZZ_CHECK(read_delta(body, false, {}) == changes);
    auto const listed = read_delta(body, true, {});
    ZC_FUZZ_CHECK(listed.changed == changes.changed);
    ZC_FUZZ_CHECK(listed.removed == changes.removed);

    // A second full pass that knows every object it read: only those without an etag, or whose
    // etag differs from the known one, are read again.
    provider::KnownObjects known;
    for (auto const& object : listed.changed)
        known[object.remote_id] = object.etag;
    auto const repeat = read_delta(body, true, known);
    ZC_FUZZ_CHECK(repeat.present == listed.present);
    for (auto const& object : repeat.changed)
        ZC_FUZZ_CHECK(!object.etag || known.at(object.remote_id) != object.etag);
}

} // namespace

ZC_FUZZ_TARGET(graph_page)
{
    if (size == 0)
        return 0;
    zeltocal_core::http::Response answer;
    answer.status = kStatuses[uint8_t(data[0] - '0') % kStatuses.size()];
    answer.body = std::string(zeltocal_fuzz::as_text(data + 1, size - 1));
    auto const reply = graph::judge(answer);
    bool const success = answer.status >= 200 && answer.status <= 299;
    ZC_FUZZ_CHECK(!reply || success);
    if (success && !reply)
        ZC_FUZZ_CHECK(reply.error().kind == zeltocal_core::provider::ProviderErrorKind::Offline);
    if (answer.status == 410)
        ZC_FUZZ_CHECK(reply.error().kind == zeltocal_core::provider::ProviderErrorKind::StateExpired);
    if (!reply)
        return 0;
    ZC_FUZZ_CHECK(reply->status == answer.status);
    check_calendar_page(reply->body);
    check_delta_page(reply->body);
    return 0;
}
