// The reading of Google Calendar API answers and of the pages of the calendar list and of event
// listings. The first byte chooses the answer's status and whether the request carried a sync token
// ('0' is 200, '1' 410 to a URL with a sync token, '2' 410 without, ...); the rest is its body. Any
// status outside 2xx is an error whatever the body says (410 StateExpired only with a sync token, 429
// and 503 Offline); a 2xx gives the body to both page readers unless the body is no JSON (Offline). On
// a full listing every item with a text id is either removed or present, never both, and an item
// without one is neither; a page gives at most one calendar per item; every object read is one
// well-formed, folded iCalendar event; an object whose etag is already known is not read again on a full
// listing; and the same page always reads the same.

#include "fuzz_target.h"
#include "lines_check.h"

#include "provider/google_request.h"

#include <zeltocal_core/model/calendar.h>

#include <array>
#include <string>

namespace google = zeltocal_core::provider::google;
namespace model = zeltocal_core::model;
namespace provider = zeltocal_core::provider;

namespace {

struct Answer {
    int status;
    bool sync_token;
};

constexpr std::array<Answer, 10> kAnswers { { { 200, false }, { 410, true }, { 410, false }, { 403, false },
    { 429, false }, { 200, true }, { 401, false }, { 409, false }, { 503, true }, { 204, false } } };

size_t item_count(nlohmann::json const& body)
{
    if (!body.is_object())
        return 0;
    auto it = body.find("items");
    return it != body.end() && it->is_array() ? it->size() : 0;
}

// The items whose id is a text that is not empty.
size_t named_count(nlohmann::json const& body)
{
    if (item_count(body) == 0)
        return 0;
    size_t out = 0;
    for (auto const& item : body["items"])
        out += !google::string_member(item, "id").value_or("").empty();
    return out;
}

void check_calendar_page(nlohmann::json const& body)
{
    auto const page = google::read_calendar_page(body);
    ZC_FUZZ_CHECK(page.calendars.size() <= item_count(body));
    ZC_FUZZ_CHECK(page.next_page_token == google::string_member(body, "nextPageToken"));
    ZC_FUZZ_CHECK(google::read_calendar_page(body).calendars == page.calendars);
}

provider::RemoteChanges read_events(nlohmann::json const& body, bool full, provider::KnownObjects const& known)
{
    google::Listing listing(full, known);
    auto const page = google::read_event_page(body, listing);
    ZC_FUZZ_CHECK(page.next_page_token == google::string_member(body, "nextPageToken"));
    ZC_FUZZ_CHECK(page.next_sync_token == google::string_member(body, "nextSyncToken"));
    // The page is the whole listing: occurrences held back for a series that never came follow now.
    google::end_listing(listing);
    auto const& out = listing.out;
    size_t const count = item_count(body);
    ZC_FUZZ_CHECK(out.changed.size() + out.removed.size() <= count);
    ZC_FUZZ_CHECK(out.present.has_value() == full);
    if (full)
        ZC_FUZZ_CHECK(out.present->size() + out.removed.size() == named_count(body));
    for (auto const& object : out.changed) {
        zeltocal_fuzz::check_folded_text(object.ics);
        auto const calendar = model::parse(object.ics);
        ZC_FUZZ_CHECK(calendar.has_value());
        ZC_FUZZ_CHECK(calendar->events.size() == 1);
    }
    return out;
}

void check_event_page(nlohmann::json const& body)
{
    auto const changes = read_events(body, false, {});
    ZC_FUZZ_CHECK(read_events(body, false, {}) == changes);
    auto const listed = read_events(body, true, {});
    ZC_FUZZ_CHECK(listed.changed == changes.changed);
    ZC_FUZZ_CHECK(listed.removed == changes.removed);

    // A second full listing that knows every object it read: only those without an etag, or whose
    // etag differs from the known one, are read again.
    provider::KnownObjects known;
    for (auto const& object : listed.changed)
        known[object.remote_id] = object.etag;
    auto const repeat = read_events(body, true, known);
    ZC_FUZZ_CHECK(repeat.present == listed.present);
    for (auto const& object : repeat.changed)
        ZC_FUZZ_CHECK(!object.etag || known.at(object.remote_id) != object.etag);
}

} // namespace

ZC_FUZZ_TARGET(google_page)
{
    if (size == 0)
        return 0;
    auto const choice = kAnswers[uint8_t(data[0] - '0') % kAnswers.size()];
    zeltocal_core::http::Response answer;
    answer.status = choice.status;
    answer.body = std::string(zeltocal_fuzz::as_text(data + 1, size - 1));
    std::string const url = std::string("https://www.googleapis.com/calendar/v3/calendars/c/events?maxResults=250")
        + (choice.sync_token ? "&syncToken=CPi%2F7%3D" : "");
    auto const reply = google::judge(answer, url);
    bool const success = answer.status >= 200 && answer.status <= 299;
    ZC_FUZZ_CHECK(!reply || success);
    if (success && !reply)
        ZC_FUZZ_CHECK(reply.error().kind == provider::ProviderErrorKind::Offline);
    if (answer.status == 410)
        ZC_FUZZ_CHECK(reply.error().kind
            == (choice.sync_token ? provider::ProviderErrorKind::StateExpired : provider::ProviderErrorKind::NotFound));
    if (answer.status == 429 || answer.status == 503)
        ZC_FUZZ_CHECK(reply.error().kind == provider::ProviderErrorKind::Offline);
    if (!reply)
        return 0;
    ZC_FUZZ_CHECK(reply->status == answer.status);
    check_calendar_page(reply->body);
    check_event_page(reply->body);
    return 0;
}
