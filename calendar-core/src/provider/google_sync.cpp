// The reading side of the Google provider: the calendar list and event listings. A listing without a
// sync token reads the whole calendar (series masters and their overrides as events of their own, the
// engine folds them together) and ends with a sync token; later listings send that token and get only
// what changed. Pages may come short or even empty while a next page is announced; the sync token
// comes on the last page only.
#include "provider/google_map.h"
#include "provider/google_request.h"
#include "provider/json_fields.h"
#include "provider/listing_bounds.h"

#include <iterator>

namespace zeltocal_core::provider::google {

using zeltocal::fail;
using zeltocal::Result;

namespace {

// The elements of the answer's `items` array; none when it has no such array.
nlohmann::json const& items_of(nlohmann::json const& body)
{
    static nlohmann::json const empty = nlohmann::json::array();
    if (!body.is_object())
        return empty;
    auto it = body.find("items");
    return it != body.end() && it->is_array() ? *it : empty;
}

bool present_and_not_null(nlohmann::json const& item, std::string_view key)
{
    auto it = item.find(key);
    return it != item.end() && !it->is_null();
}

RemoteCalendar calendar_of(nlohmann::json const& item)
{
    RemoteCalendar out;
    out.remote_id = string_member(item, "id").value_or("");
    out.name = string_member(item, "summaryOverride").value_or(string_member(item, "summary").value_or(""));
    out.color = string_member(item, "backgroundColor");
    auto const role = string_member(item, "accessRole").value_or("reader");
    out.readonly = role != "writer" && role != "owner";
    out.is_default = is_true(item, "primary");
    // E-mail reminders are Google's to send; the others fire here.
    if (auto const* defaults = find_member(item, "defaultReminders")) {
        for (auto const& alarm : reminder_alarms(*defaults))
            if (alarm.action != "EMAIL")
                out.default_reminders.push_back(-alarm.trigger.minutes);
    }
    return out;
}

// Whether take_item may hold an occurrence back until the listing ends.
enum class MayWait { No, Yes };

// One element of an event page, added to the listing.
void take_item(nlohmann::json item, Listing& listing, MayWait may_wait = MayWait::Yes)
{
    // An item without a text id names nothing this program could store, update or delete: two of them
    // would otherwise fold into one object under "".
    auto text_id = string_member(item, "id");
    if (!text_id || text_id->empty())
        return;
    std::string id = std::move(*text_id);
    bool const cancelled = string_member(item, "status") == "cancelled";
    auto const series = string_member(item, "recurringEventId");
    // A cancelled occurrence that still says which occurrence it is stays as a cancelled override of
    // its series; any other cancelled item is gone.
    if (cancelled && !(series && (present_and_not_null(item, "start") || present_and_not_null(item, "originalStartTime")))) {
        listing.out.removed.push_back(std::move(id));
        return;
    }
    if (auto uid = string_member(item, "iCalUID")) {
        listing.uids[id] = *uid;
    } else if (series) {
        auto known_uid = listing.uids.find(*series);
        if (known_uid != listing.uids.end()) {
            item["iCalUID"] = known_uid->second;
        } else if (may_wait == MayWait::Yes) {
            // Google lists events in no set order: the series may still come, on this page or a
            // later one. A cancelled occurrence stored without its series' UID would hide nothing.
            std::string text = item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            listing.waiting_bytes += text.size();
            listing.waiting.push_back(std::move(text));
            return;
        }
    }
    if (cancelled && !present_and_not_null(item, "start")) {
        item["start"] = item["originalStartTime"];
        item["end"] = item["originalStartTime"];
    }
    if (listing.full)
        listing.out.present->push_back(id);
    auto etag = string_member(item, "etag");
    if (listing.full && etag) {
        auto stored = listing.known.find(id);
        if (stored != listing.known.end() && stored->second == etag)
            return;
    }
    auto text = event_to_ics(item);
    if (!text)
        return;
    listing.out.changed.push_back(RemoteObject { std::move(id), std::move(*text), std::move(etag) });
}

// The state a listing leaves: {"syncToken": text or null}.
std::string sync_state(std::optional<std::string> const& token)
{
    nlohmann::json state = nlohmann::json::object();
    state["syncToken"] = token ? nlohmann::json(*token) : nlohmann::json(nullptr);
    return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

CalendarPage read_calendar_page(nlohmann::json const& body)
{
    CalendarPage page;
    for (auto const& item : items_of(body)) {
        if (!item.is_object() || string_member(item, "id").value_or("").empty())
            continue;
        if (string_member(item, "accessRole") == "freeBusyReader" || is_true(item, "deleted"))
            continue;
        page.calendars.push_back(calendar_of(item));
    }
    page.next_page_token = string_member(body, "nextPageToken");
    return page;
}

Result<std::vector<RemoteCalendar>, ProviderError> list_calendars(GoogleProvider const& provider)
{
    std::vector<RemoteCalendar> out;
    std::string const first = provider.base_url() + "/users/me/calendarList?maxResults=250";
    std::string url = first;
    ListingBounds bounds(provider.listing_limits(), "Google");
    for (;;) {
        auto reply = ZC_TRY(request(provider, "GET", url, {}, std::nullopt));
        ZC_TRY(check_listing_page("Google", reply.body, "items", reply.status));
        auto page = read_calendar_page(reply.body);
        size_t bytes = 0;
        for (auto const& calendar : page.calendars)
            bytes += calendar.remote_id.size() + calendar.name.size();
        std::move(page.calendars.begin(), page.calendars.end(), std::back_inserter(out));
        ZC_TRY(bounds.hold_calendars(out.size(), bytes));
        if (!page.next_page_token)
            return out;
        ZC_TRY(bounds.follow(*page.next_page_token));
        url = first + "&pageToken=" + encode_segment(*page.next_page_token);
    }
}

EventPage read_event_page(nlohmann::json const& body, Listing& listing)
{
    for (auto const& item : items_of(body))
        take_item(item, listing);
    return EventPage { string_member(body, "nextPageToken"), string_member(body, "nextSyncToken") };
}

void end_listing(Listing& listing)
{
    auto waiting = std::move(listing.waiting);
    listing.waiting.clear();
    listing.waiting_bytes = 0;
    for (auto& text : waiting) {
        // Written by take_item from a read item: it reads back.
        if (auto item = parse_json(text))
            take_item(std::move(*item), listing, MayWait::No);
        text = std::string();
    }
}

Result<RemoteChanges, ProviderError> events_pages(GoogleProvider const& provider, std::string const& calendar,
    std::optional<std::string> const& sync_token, KnownObjects const& known)
{
    std::string first = provider.base_url() + "/calendars/" + encode_segment(calendar)
        + "/events?maxResults=250&showDeleted=true&singleEvents=false";
    if (sync_token)
        first += "&syncToken=" + encode_segment(*sync_token);

    Listing listing(!sync_token, known);
    ListingBounds bounds(provider.listing_limits(), "Google");
    std::string url = first;
    for (;;) {
        auto reply = ZC_TRY(request(provider, "GET", url, {}, std::nullopt));
        ZC_TRY(check_listing_page("Google", reply.body, "items", reply.status));
        auto page = read_event_page(reply.body, listing);
        ZC_TRY(bounds.hold(listing.out, listing.waiting.size(), listing.waiting_bytes));
        if (!page.next_page_token) {
            end_listing(listing);
            auto token = std::move(page.next_sync_token);
            if (token && token->size() > provider.listing_limits().max_link_bytes)
                token.reset();
            listing.out.state = sync_state(token);
            return std::move(listing.out);
        }
        ZC_TRY(bounds.follow(*page.next_page_token));
        url = first + "&pageToken=" + encode_segment(*page.next_page_token);
    }
}

std::optional<std::string> stored_sync_token(std::string const& state)
{
    auto parsed = parse_json(state);
    if (!parsed)
        return std::nullopt;
    return string_member(*parsed, "syncToken");
}

Result<RemoteChanges, ProviderError> sync(
    GoogleProvider const& provider, std::string const& calendar, std::string const& state, KnownObjects const& known)
{
    auto const token = stored_sync_token(state);
    auto pass = events_pages(provider, calendar, token, known);
    if (!pass && token && pass.error().kind == ProviderErrorKind::StateExpired) {
        // Google asks for a full synchronisation: the local copy is not to be trusted, so no stored
        // etag spares an event from being read again; `present` then removes what is gone.
        return events_pages(provider, calendar, std::nullopt, KnownObjects {});
    }
    return pass;
}

Result<std::optional<std::string>, ProviderError> find_series_master(
    GoogleProvider const& provider, std::string const& calendar, std::string const& uid, bool show_deleted)
{
    std::string const url = provider.base_url() + "/calendars/" + encode_segment(calendar) + "/events?iCalUID="
        + encode_segment(uid) + "&showDeleted=" + (show_deleted ? "true" : "false") + "&maxResults=50";
    auto reply = ZC_TRY(request(provider, "GET", url, {}, std::nullopt));
    for (auto const& item : items_of(reply.body)) {
        if (item.is_object() && present_and_not_null(item, "recurringEventId"))
            continue;
        return string_member(item, "id");
    }
    return std::optional<std::string> {};
}

} // namespace zeltocal_core::provider::google
