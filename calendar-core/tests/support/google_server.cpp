/*
 * Imitates the Google Calendar v3 API in memory, so that a provider can be tested against paging,
 * sync tokens, etags and scripted failures. handle() passes each request through sign-in, token
 * renewal, the bearer check, the test's script and the scripted refusals, and then api() routes it
 * to an operation. Events stay in m_events even when deleted, and touch() stamps every change with
 * a rising counter; a sync token is a value of that counter, so an incremental listing is whatever
 * was stamped later. The methods that tests call to change or read events, and handle(), take
 * m_mutex; api() and the operations below it rely on it being held.
 */
#include "google_server.h"

#include <algorithm>
#include <cstdlib>

namespace zeltocal_test {

using nlohmann::json;

namespace {

// The query's parameters, percent-decoded.
std::map<std::string, std::string> query_params(std::string_view query)
{
    // A piece without "=" is dropped and a repeated name keeps its last value: "a=1&b&a=2" gives
    // only a = "2". Splitting comes before decoding, so an encoded "&" or "=" stays inside its
    // value.
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto const end = std::min(query.find('&'), query.size());
        auto const piece = query.substr(0, end);
        auto const eq = piece.find('=');
        if (eq != std::string_view::npos)
            out[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
        // The last piece has no "&" after it, so the step is capped to avoid removing more than is
        // left.
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return out;
}

CannedResponse json_answer(int status, std::string reason, json const& body)
{
    return json_response(status, std::move(reason), body, "application/json; charset=UTF-8");
}

std::string reason_phrase(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// Google's error body: {"error": {"errors": [{domain, reason, message}], code, message}}.
CannedResponse google_error(int status, std::string const& reason, std::string const& message)
{
    json error { { "domain", "global" }, { "reason", reason }, { "message", message } };
    return json_answer(status, reason_phrase(status),
        json { { "error", { { "errors", json::array({ error }) }, { "code", status }, { "message", message } } } });
}

CannedResponse no_content()
{
    CannedResponse r;
    r.status = 204;
    r.reason = "No Content";
    return r;
}

// "20240117" as {"date": "2024-01-17"}; "20240117T083000Z" as a date-time with an offset and no zone.
std::optional<json> original_start(std::string const& when)
{
    // The length is checked before the iterators are formed, so a range past the end gives false.
    auto digits = [&](size_t from, size_t n) {
        return from + n <= when.size()
            && std::all_of(when.begin() + long(from), when.begin() + long(from + n), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (when.size() == 8 && digits(0, 8))
        return json { { "date", when.substr(0, 4) + "-" + when.substr(4, 2) + "-" + when.substr(6, 2) } };
    // Sixteen characters: eight digits, "T", six digits and "Z". The example above becomes
    // "2024-01-17T08:30:00+00:00". Any other shape gives nothing, which occurrence() takes as no
    // such occurrence.
    if (when.size() == 16 && digits(0, 8) && when[8] == 'T' && digits(9, 6) && when[15] == 'Z')
        return json { { "dateTime",
            when.substr(0, 4) + "-" + when.substr(4, 2) + "-" + when.substr(6, 2) + "T" + when.substr(9, 2) + ":"
                + when.substr(11, 2) + ":" + when.substr(13, 2) + "+00:00" } };
    return std::nullopt;
}

} // namespace

// The handler captures this, so the object must stay at its address for as long as m_server can
// deliver requests.
GoogleServer::GoogleServer()
    : m_server([this](RecordedRequest const& request) { return handle(request); })
{
}

// Includes the path prefix that handle() requires of API requests.
std::string GoogleServer::base_url() const { return m_server.base_url() + "/calendar/v3"; }

void GoogleServer::add_calendar(json calendar)
{
    std::lock_guard lock(m_mutex);
    m_calendars.push_back(std::move(calendar));
}

// Gives "ev1k3q9", "ev2k3q9" and so on when the count starts from 0. The caller must hold m_mutex,
// as for touch().
std::string GoogleServer::next_id() { return "ev" + std::to_string(++m_ids) + "k3q9"; }

void GoogleServer::touch(Stored& stored)
{
    // Any change to a stored event has to end here. Without the new etag a stale If-Match would
    // still be accepted, and without the new counter value an incremental sync would not report
    // the change. The quotes are part of the etag, so it can be compared directly with the
    // If-Match header.
    stored.event["etag"] = "\"" + std::to_string(++m_etags) + "\"";
    stored.changed = ++m_counter;
}

std::string GoogleServer::add_event(std::string const& calendar, json event)
{
    std::lock_guard lock(m_mutex);
    if (!event.contains("id"))
        event["id"] = next_id();
    // Copied out now because the event is moved into Stored below, while the id is still needed as
    // the map key.
    std::string id = event["id"];
    // An exception of a series gets no UID of its own here; it has one only if the test supplies
    // it.
    if (!event.contains("iCalUID") && !event.contains("recurringEventId"))
        event["iCalUID"] = id + "@google.com";
    if (!event.contains("status"))
        event["status"] = "confirmed";
    event["kind"] = "calendar#event";
    // m_counter + 1 is the number touch() is about to assign. It is kept as the event's order:
    // with the counter at 4, the event is created with 5, and later changes raise its changed
    // value but leave its place in listings alone.
    Stored stored { calendar, std::move(event), 0, m_counter + 1 };
    touch(stored);
    m_events[id] = std::move(stored);
    return id;
}

void GoogleServer::change_event(std::string const& id, json const& patch)
{
    std::lock_guard lock(m_mutex);
    // An unknown id makes at() throw. The patch is a JSON merge patch: null removes a member,
    // objects merge and arrays are replaced whole.
    auto& stored = m_events.at(id);
    stored.event.merge_patch(patch);
    touch(stored);
}

void GoogleServer::delete_event(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto& stored = m_events.at(id);
    // The entry is kept as cancelled rather than erased, so that a later sync can tell the client
    // about the deletion.
    stored.event["status"] = "cancelled";
    touch(stored);
}

std::string GoogleServer::cancel_occurrence(std::string const& series_id, std::string const& when)
{
    std::lock_guard lock(m_mutex);
    // Occurrence ids are the series id, "_" and the original start, as in "ev1k3q9_20240117".
    // occurrence() stores the occurrence as an event of its own if it is not there yet, so that it
    // can be cancelled apart from its series.
    std::string const id = series_id + "_" + when;
    Stored* stored = occurrence(m_events.at(series_id).calendar, id);
    if (!stored)
        std::abort(); // a test asked for an occurrence its series cannot have
    stored->event["status"] = "cancelled";
    touch(*stored);
    return id;
}

std::optional<json> GoogleServer::event(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(id);
    if (it == m_events.end())
        return std::nullopt;
    return it->second.event;
}

std::optional<std::string> GoogleServer::calendar_of(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(id);
    if (it == m_events.end())
        return std::nullopt;
    return it->second.calendar;
}

std::vector<json> GoogleServer::events(std::string const& calendar) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Stored const*> chosen;
    for (auto const& [id, stored] : m_events)
        if (stored.calendar == calendar)
            chosen.push_back(&stored);
    // Sorted by creation, since the map is keyed by id. The pointers refer to entries of the map
    // and are used only while the lock is held.
    std::sort(chosen.begin(), chosen.end(), [](Stored const* a, Stored const* b) { return a->order < b->order; });
    std::vector<json> out;
    for (auto const* stored : chosen)
        out.push_back(stored->event);
    return out;
}

void GoogleServer::expire_sync_tokens()
{
    std::lock_guard lock(m_mutex);
    // Raising the counter as well separates old tokens from new ones. If it stood at 7, earlier
    // tokens carry at most 7 and the limit becomes 8: token 7 now gets 410, while one issued after
    // this call carries 8 or more and works.
    m_expired_below = ++m_counter;
}

void GoogleServer::set_page_cap(size_t cap)
{
    std::lock_guard lock(m_mutex);
    // page() uses the smaller of this cap and the request's maxResults. The cap must be at least
    // 1, or a listing with events would never advance.
    m_page_cap = cap;
}

void GoogleServer::set_newest_first(bool on)
{
    std::lock_guard lock(m_mutex);
    // Read when a listing starts, so a listing already being paged keeps its order.
    m_newest_first = on;
}

void GoogleServer::set_empty_pages(bool on)
{
    std::lock_guard lock(m_mutex);
    m_empty_pages = on;
}

void GoogleServer::refuse(int status, std::string reason, int count, std::string method)
{
    std::lock_guard lock(m_mutex);
    // The count goes down only for requests that get as far as this check in handle() and match
    // the method; an empty method matches all of them.
    m_refuse_status = status;
    m_refuse_reason = std::move(reason);
    m_refuse_count = count;
    m_refuse_method = std::move(method);
}

void GoogleServer::script(std::function<std::optional<CannedResponse>(RecordedRequest const&)> answer)
{
    std::lock_guard lock(m_mutex);
    // The function is called from handle() with m_mutex held, so it must not call back into
    // methods that take this lock. An empty function turns scripting off.
    m_script = std::move(answer);
}

CannedResponse GoogleServer::handle(RecordedRequest const& request)
{
    // Has to come before renew(): a code grant is also a POST to /token and would otherwise be
    // answered as a refresh, replacing the token. It runs before the lock because the token desk
    // guards its state with its own mutex.
    if (auto answer = sign_in_answer(request))
        return *answer;
    std::lock_guard lock(m_mutex);
    if (auto token = renew(request)) {
        (*token)["scope"] = "https://www.googleapis.com/auth/calendar.events";
        return json_answer(200, "OK", *token);
    }
    if (!request.target.starts_with("/calendar/v3/"))
        return google_error(404, "notFound", "Not Found");
    // Checked before the script and the refusals, so a request with a stale token gets 401 and
    // uses up none of the scripted refusals.
    if (!bearer_ok(request))
        return google_error(401, "authError", "Invalid Credentials");
    // When the script gives nothing, the request goes on to normal handling.
    if (m_script)
        if (auto answer = m_script(request))
            return *answer;
    if (m_refuse_count > 0 && (m_refuse_method.empty() || m_refuse_method == request.method)) {
        --m_refuse_count;
        std::string message = m_refuse_status == 503 ? "The service is currently unavailable."
            : m_refuse_reason == "quotaExceeded"      ? "Calendar usage limits exceeded."
                                                      : "Rate Limit Exceeded";
        return google_error(m_refuse_status, m_refuse_reason, message);
    }
    // "/calendar/v3" has 12 characters, so the path keeps its leading slash:
    // "/calendar/v3/calendars/a/events?x=1" becomes the path "/calendars/a/events" and the query
    // "x=1".
    auto const target = request.target.substr(12);
    auto const q = target.find('?');
    return api(request, target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
}

CannedResponse GoogleServer::api(RecordedRequest const& request, std::string const& path, std::string const& query)
{
    std::vector<std::string> seg;
    for (size_t at = 1; at <= path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        // Wraps the segment as a one-field query to reuse the percent-decoding of query_params().
        auto params = query_params("s=" + path.substr(at, end - at));
        seg.push_back(params["s"]);
        at = end + 1;
    }
    auto const params = query_params(query);
    auto const n = seg.size();
    // The whole list goes out in one answer, whatever user the path names.
    if (n == 3 && seg[0] == "users" && seg[2] == "calendarList" && request.method == "GET")
        return json_answer(200, "OK",
            json { { "kind", "calendar#calendarList" }, { "etag", "\"p33k\"" }, { "items", m_calendars } });
    if (n == 3 && seg[0] == "calendars" && seg[2] == "events" && request.method == "GET")
        return list(seg[1], query);
    if (n == 3 && seg[0] == "calendars" && seg[2] == "events" && request.method == "POST")
        return insert(seg[1], request);
    if (n == 4 && seg[0] == "calendars" && seg[2] == "events" && request.method == "GET") {
        // A deleted event is still read, cancelled, as Google keeps it.
        auto it = m_events.find(seg[3]);
        // Only stored events are looked up. Unlike PATCH and DELETE, a read does not create an
        // occurrence from its series.
        if (it == m_events.end() || it->second.calendar != seg[1])
            return google_error(404, "notFound", "Not Found");
        return json_answer(200, "OK", it->second.event);
    }
    if (n == 4 && seg[0] == "calendars" && seg[2] == "events" && request.method == "PATCH")
        return patch_event(seg[1], seg[3], request);
    if (n == 4 && seg[0] == "calendars" && seg[2] == "events" && request.method == "DELETE")
        return delete_stored(seg[1], seg[3], request);
    if (n == 5 && seg[0] == "calendars" && seg[2] == "events" && seg[4] == "move" && request.method == "POST")
        return move_stored(seg[1], seg[3], params.contains("destination") ? params.at("destination") : "");
    // The method and path are put in the message so that a test failing on an unsupported call
    // shows which one it was.
    return google_error(400, "badRequest", "Unsupported request " + request.method + " " + path);
}

json GoogleServer::listed(json const& event) const
{
    // A cancelled event is cut down to a stub for listings. The lookups below are on a const
    // object and need their keys to exist, so a cancelled exception must carry originalStartTime;
    // occurrence() sets it, and a test that adds an exception itself must do so too.
    if (event.value("status", "") != "cancelled")
        return event;
    // What stays of a cancelled occurrence, and of a deleted event.
    if (event.contains("recurringEventId"))
        return json { { "kind", "calendar#event" }, { "id", event["id"] }, { "status", "cancelled" },
            { "recurringEventId", event["recurringEventId"] }, { "originalStartTime", event["originalStartTime"] } };
    return json { { "kind", "calendar#event" }, { "etag", event["etag"] }, { "id", event["id"] }, { "status", "cancelled" } };
}

CannedResponse GoogleServer::list(std::string const& calendar, std::string const& query)
{
    auto params = query_params(query);
    bool const show_deleted = params["showDeleted"] == "true";
    // A value of 5000 becomes 2500; a missing or non-numeric one reads as 0 and becomes 1.
    size_t const size = std::clamp<size_t>(size_t(std::strtoul(params["maxResults"].c_str(), nullptr, 10)), 1, 2500);
    // Checked before the page token, so the rule also holds for later pages of an incremental
    // listing that repeat the sync token.
    if (params.contains("syncToken")) {
        for (char const* other : { "timeMin", "timeMax", "q", "orderBy", "iCalUID", "updatedMin" })
            if (params.contains(other))
                return google_error(400, "invalid", "Sync token cannot be used with other request parameters.");
    }
    // A token such as "pg/3+1" continues pass 3: strtoll stops at the "+", and the number after it
    // is not read. The position is kept in the pass itself, so filters sent along with the page
    // token have no effect on the items.
    if (params.contains("pageToken")) {
        auto const& token = params["pageToken"];
        if (!token.starts_with("pg/"))
            return google_error(400, "invalid", "Invalid page token value.");
        return page(std::strtoll(token.c_str() + 3, nullptr, 10), size);
    }
    if (params.contains("iCalUID"))
        return by_uid(calendar, params["iCalUID"], show_deleted);

    std::vector<Stored const*> chosen;
    if (params.contains("syncToken")) {
        auto const& token = params["syncToken"];
        // "CPi/12=" gives 12, because parsing stops at "=". A token without the prefix becomes -1
        // and is refused with 400, while a well-formed token from before the expiry gets 410,
        // which calls for a full sync.
        int64_t const since = token.starts_with("CPi/") ? std::strtoll(token.c_str() + 4, nullptr, 10) : -1;
        if (since < 0)
            return google_error(400, "invalid", "Invalid sync token value.");
        if (since < m_expired_below)
            return google_error(410, "fullSyncRequired", "Sync token is no longer valid, a full sync is required.");
        // Cancelled events are included whatever showDeleted says, since this is how the client
        // learns of deletions.
        for (auto const& [id, stored] : m_events)
            if (stored.calendar == calendar && stored.changed > since)
                chosen.push_back(&stored);
    } else {
        for (auto const& [id, stored] : m_events) {
            // A full listing hides deleted events unless showDeleted is set, but it keeps
            // cancelled occurrences: without them the client would still show those dates from the
            // series' rule.
            bool const cancelled = stored.event.value("status", "") == "cancelled";
            if (stored.calendar == calendar && (!cancelled || show_deleted || stored.event.contains("recurringEventId")))
                chosen.push_back(&stored);
        }
    }
    std::sort(chosen.begin(), chosen.end(), [](Stored const* a, Stored const* b) { return a->order < b->order; });
    if (m_newest_first)
        std::reverse(chosen.begin(), chosen.end());
    // The events are copied in their listed form, so a change made between two pages does not
    // alter the items or the order of this pass.
    Pass pass;
    for (auto const* stored : chosen)
        pass.items.push_back(listed(stored->event));
    int64_t const pass_id = ++m_pass_ids;
    m_passes[pass_id] = std::move(pass);
    return page(pass_id, size);
}

CannedResponse GoogleServer::page(int64_t pass_id, size_t size)
{
    auto it = m_passes.find(pass_id);
    if (it == m_passes.end())
        return google_error(400, "invalid", "Invalid page token value.");
    Pass& pass = it->second;
    // With empty pages on, pages 0, 2, 4 and so on carry no items while some remain. Three events
    // with a cap of 2 then take four pages: empty, two events, empty, one event.
    bool const empty = m_empty_pages && pass.pages % 2 == 0 && pass.next < pass.items.size();
    size_t const end = empty ? pass.next : std::min(pass.items.size(), pass.next + std::min(m_page_cap, size));
    json body { { "kind", "calendar#events" }, { "etag", "\"p32o\"" }, { "summary", "Calendario" },
        { "timeZone", "Europe/Madrid" }, { "accessRole", "owner" }, { "items", json::array() } };
    for (size_t i = pass.next; i < end; ++i)
        body["items"].push_back(pass.items[i]);
    // The pass remembers where the next page starts, so each request moves it forward.
    pass.next = end;
    ++pass.pages;
    // Only the last page carries a sync token; the ones before it carry a page token. With the
    // counter at 12 the token is "CPi/12=", and a later sync with it returns the events stamped 13
    // or higher.
    if (end < pass.items.size() || empty)
        body["nextPageToken"] = "pg/" + std::to_string(pass_id) + "+" + std::to_string(pass.pages);
    else
        body["nextSyncToken"] = "CPi/" + std::to_string(m_counter) + "=";
    return json_answer(200, "OK", body);
}

CannedResponse GoogleServer::by_uid(std::string const& calendar, std::string const& uid, bool show_deleted)
{
    std::vector<Stored const*> chosen;
    for (auto const& [id, stored] : m_events) {
        bool const cancelled = stored.event.value("status", "") == "cancelled";
        // Matches exceptions too when they carry the series' UID, as those made by occurrence() do
        // if the series has one. Here cancelled occurrences are hidden without showDeleted, unlike
        // in a full listing.
        if (stored.calendar == calendar && stored.event.value("iCalUID", "") == uid && (show_deleted || !cancelled))
            chosen.push_back(&stored);
    }
    std::sort(chosen.begin(), chosen.end(), [](Stored const* a, Stored const* b) { return a->order < b->order; });
    // The answer is a single page without a pass, so neither the page cap nor maxResults applies.
    json body { { "kind", "calendar#events" }, { "items", json::array() }, { "nextSyncToken", "CPi/0=" } };
    for (auto const* stored : chosen)
        body["items"].push_back(listed(stored->event));
    return json_answer(200, "OK", body);
}

CannedResponse GoogleServer::insert(std::string const& calendar, RecordedRequest const& request)
{
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // either, so one check covers both cases.
    auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return google_error(400, "parseError", "Parse Error");
    if (auto uid = body.find("iCalUID"); uid != body.end() && uid->is_string()) {
        // A UID must be unique among the events of one calendar, and deleted ones still count.
        // Exceptions are skipped because they share the UID of their series.
        for (auto const& [id, stored] : m_events)
            if (stored.calendar == calendar && stored.event.value("iCalUID", "") == *uid
                && !stored.event.contains("recurringEventId"))
                return google_error(409, "duplicate", "The requested identifier already exists.");
    }
    // The server's id replaces any id in the body, so that it always equals the map key.
    std::string const id = next_id();
    body["id"] = id;
    body["kind"] = "calendar#event";
    if (!body.contains("iCalUID"))
        body["iCalUID"] = id + "@google.com";
    if (!body.contains("status") || body["status"].is_null())
        body["status"] = "confirmed";
    body["htmlLink"] = "https://www.google.com/calendar/event?eid=" + id;
    // As in add_event(), the next counter value becomes the event's place in listings.
    Stored stored { calendar, std::move(body), 0, m_counter + 1 };
    touch(stored);
    auto const& event = (m_events[id] = std::move(stored)).event;
    return json_answer(200, "OK", event);
}

GoogleServer::Stored* GoogleServer::occurrence(std::string const& calendar, std::string const& id)
{
    // A stored event is returned whatever its calendar, which is why the callers compare the
    // calendar themselves.
    if (auto it = m_events.find(id); it != m_events.end())
        return &it->second;
    // Cuts at the last underscore, since a series id given by a test may contain one:
    // "a_b_20240117" is the series "a_b" on 20240117.
    auto const cut = id.rfind('_');
    if (cut == std::string::npos)
        return nullptr;
    auto series = m_events.find(id.substr(0, cut));
    if (series == m_events.end() || series->second.calendar != calendar)
        return nullptr;
    // Only an event with a non-empty recurrence list has occurrences. The rules are not expanded:
    // the start is checked for its form, not for whether the series falls on it.
    auto const rules = series->second.event.find("recurrence");
    if (rules == series->second.event.end() || !rules->is_array() || rules->empty())
        return nullptr;
    auto start = original_start(id.substr(cut + 1));
    // The form has to fit the series: an all-day series takes only dates such as "20240117", and a
    // timed one only UTC times such as "20240117T083000Z".
    bool const all_day = series->second.event["start"].contains("date");
    if (!start || start->contains("date") != all_day)
        return nullptr;
    // The occurrence starts as a copy of the series, so it inherits the summary, the UID and the
    // rest. The recurrence is dropped, or the occurrence would itself count as a series.
    json event = series->second.event;
    event.erase("recurrence");
    event["id"] = id;
    event["recurringEventId"] = series->first;
    event["originalStartTime"] = *start;
    event["start"] = *start;
    event["end"] = *start;
    Stored stored { calendar, std::move(event), 0, m_counter + 1 };
    touch(stored);
    return &(m_events[id] = std::move(stored));
}

CannedResponse GoogleServer::patch_event(std::string const& calendar, std::string const& id, RecordedRequest const& request)
{
    // May store the occurrence as a new entry, which then has a fresh etag; an If-Match with the
    // etag of the series does not match it.
    Stored* stored = occurrence(calendar, id);
    if (!stored || stored->calendar != calendar)
        return google_error(404, "notFound", "Not Found");
    if (request.has_header("If-Match") && request.header("If-Match") != stored->event["etag"])
        return google_error(412, "conditionNotMet", "Precondition Failed");
    auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object())
        return google_error(400, "parseError", "Parse Error");
    // Removing the id keeps the event in step with its map key. In the merge, a null in the body
    // deletes that field and a list replaces the stored one.
    body.erase("id");
    stored->event.merge_patch(body);
    touch(*stored);
    return json_answer(200, "OK", stored->event);
}

CannedResponse GoogleServer::delete_stored(std::string const& calendar, std::string const& id, RecordedRequest const& request)
{
    Stored* stored = occurrence(calendar, id);
    if (!stored || stored->calendar != calendar)
        return google_error(404, "notFound", "Not Found");
    // Comes before the etag check, so deleting twice gives 410 whatever If-Match says.
    if (stored->event.value("status", "") == "cancelled")
        return google_error(410, "deleted", "Resource has been deleted");
    if (request.has_header("If-Match") && request.header("If-Match") != stored->event["etag"])
        return google_error(412, "conditionNotMet", "Precondition Failed");
    // Kept in the map as cancelled, so that GET still finds it and syncs report it.
    stored->event["status"] = "cancelled";
    touch(*stored);
    return no_content();
}

CannedResponse GoogleServer::move_stored(std::string const& calendar, std::string const& id, std::string const& destination)
{
    // Looks only at stored events, so an occurrence that has not been changed yet is not found and
    // cannot be moved.
    auto found = m_events.find(id);
    if (found == m_events.end() || found->second.calendar != calendar
        || found->second.event.value("status", "") == "cancelled")
        return google_error(404, "notFound", "Not Found");
    // The destination has to be the id of a calendar added with add_calendar(); otherwise the
    // event stays where it is.
    bool const known = std::any_of(m_calendars.begin(), m_calendars.end(),
        [&](json const& listed) { return listed.value("id", "") == destination; });
    if (!known)
        return google_error(404, "notFound", "Not Found");
    found->second.calendar = destination;
    // The new counter value makes the event appear in the next incremental listing of its new
    // calendar, although its contents have not changed.
    touch(found->second);
    return json_answer(200, "OK", found->second.event);
}

} // namespace zeltocal_test
