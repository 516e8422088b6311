/*
 * Answers the Microsoft Graph calendar calls of a client under test from events kept in memory.
 * Each request enters through handle(), which deals with sign-in and token renewal, then the
 * bearer check, a test's script and throttling, and only then lets api() route it by path
 * segments. One counter feeds the etags, the change mark of each event and the delta tokens, so a
 * write must raise it before the mark is taken. A delta listing is copied into a pass, which
 * page() hands out piece by piece. The test-side methods and the request handler share this state
 * under one mutex, which the helpers called from handle() expect to be held already.
 */
#include "graph_server.h"

#include <algorithm>
#include <cstdlib>

namespace zeltocal_test {

using nlohmann::json;

namespace {

CannedResponse json_answer(int status, std::string reason, json const& body)
{
    return json_response(status, std::move(reason), body, "application/json; charset=utf-8");
}

// `reason` goes on the HTTP status line, while `code` and `message` form the JSON body: {"error":
// {"code": ..., "message": ...}}.
CannedResponse graph_error(int status, std::string reason, std::string const& code, std::string const& message)
{
    return json_answer(status, std::move(reason), json { { "error", { { "code", code }, { "message", message } } } });
}

CannedResponse empty_answer(int status, std::string reason)
{
    CannedResponse r;
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

// The value of one query parameter, as sent.
std::optional<std::string> query_value(std::string const& query, std::string const& name)
{
    size_t at = 0;
    // `<=` lets an empty query run the loop once and then end, as `at` becomes 1. For "a=1&b=2"
    // the pieces start at 0 and 4, and 8 ends the search.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        auto piece = query.substr(at, end - at);
        // The "=" belongs to the match, so a longer name that merely begins with `name` is not
        // taken for it. The value keeps its percent-encoding.
        if (piece.starts_with(name + "="))
            return piece.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

// "odata.maxpagesize=N" of the Prefer header; Graph's default page of calendarView is 10 items.
size_t page_size(RecordedRequest const& request)
{
    auto prefer = request.header("Prefer");
    auto at = prefer.find("odata.maxpagesize=");
    if (at == std::string::npos)
        return 10;
    // 18 is the length of "odata.maxpagesize=". strtol stops at the first character that is no
    // digit, so further preferences after the number do no harm; text without a number gives 0,
    // which is raised to 1 so that a page can advance.
    return size_t(std::max(1L, std::strtol(prefer.c_str() + at + 18, nullptr, 10)));
}

// A date-time object as Graph writes it: seven decimals, no offset.
json graph_time(json const& sent)
{
    // A null or a value without dateTime passes through untouched, so a PATCH that sends null for
    // it still reaches merge_patch as null.
    if (!sent.is_object() || !sent.contains("dateTime"))
        return sent;
    json out = sent;
    auto text = sent["dateTime"].get<std::string>();
    // "2024-01-17T08:30:00" becomes "2024-01-17T08:30:00.0000000"; a text that already has a
    // fraction stays as sent, whatever its number of digits.
    if (text.find('.') == std::string::npos)
        out["dateTime"] = text + ".0000000";
    return out;
}

} // namespace

// The handler keeps `this`, so the object must stay at the address where it was built.
GraphServer::GraphServer()
    : m_server([this](RecordedRequest const& request) { return handle(request); })
{
}

std::string GraphServer::base_url() const { return m_server.base_url() + "/v1.0"; }
void GraphServer::add_calendar(json calendar)
{
    std::lock_guard lock(m_mutex);
    m_calendars.push_back(std::move(calendar));
}

// The ids contain "+", "/" and "=", so a client has to percent-encode them in a path: a raw "/"
// would split the id into two segments in api().
std::string GraphServer::next_id() { return "AAMkAD" + std::to_string(++m_ids) + "+Zx/Q="; }
// Drawing an etag also raises the change counter. Callers therefore read m_counter after this call
// to get the mark that belongs to the same write.
std::string GraphServer::next_etag() { return "W/\"DwAAABYAAA" + std::to_string(++m_counter) + "\""; }

// Stores the event as the test gives it: unlike created(), it neither rewrites the times nor sets
// a type. An event stored under an id already in use replaces the earlier one.
std::string GraphServer::add_event(std::string const& calendar, json event)
{
    std::lock_guard lock(m_mutex);
    if (!event.contains("id"))
        event["id"] = next_id();
    event["@odata.etag"] = next_etag();
    // The id is copied out first because the next line moves the event away.
    std::string id = event["id"];
    m_events[id] = Stored { calendar, std::move(event), m_counter };
    return id;
}

void GraphServer::change_event(std::string const& id, json const& patch)
{
    std::lock_guard lock(m_mutex);
    // at() throws std::out_of_range for an unknown id, so a test that names a wrong event fails
    // here.
    auto& stored = m_events.at(id);
    stored.event.merge_patch(patch);
    // Set after the merge, so an etag inside the patch cannot survive.
    stored.event["@odata.etag"] = next_etag();
    stored.changed = m_counter;
}

void GraphServer::remove_event(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    m_events.erase(id);
    // The event is gone from the store, so this entry is what lets a later delta report the
    // removal. It is written even when no event had the id.
    m_removed.emplace_back(id, ++m_counter);
}

std::optional<json> GraphServer::event(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(id);
    if (it == m_events.end())
        return std::nullopt;
    return it->second.event;
}

std::vector<json> GraphServer::events(std::string const& calendar) const
{
    std::lock_guard lock(m_mutex);
    std::vector<json> out;
    for (auto const& [id, stored] : m_events)
        if (stored.calendar == calendar)
            out.push_back(stored.event);
    return out;
}

void GraphServer::expire_delta_links()
{
    std::lock_guard lock(m_mutex);
    // Tokens handed out so far hold at most the old counter. With the counter at 7, the limit
    // becomes 8: a token of 7 is refused with 410, while one issued from now on holds 8 or more
    // and passes.
    m_expired_below = ++m_counter;
}

void GraphServer::set_next_link_origin(std::string origin)
{
    std::lock_guard lock(m_mutex);
    m_next_origin = std::move(origin);
}

void GraphServer::throttle(int status, std::string retry_after, int count, std::string method)
{
    std::lock_guard lock(m_mutex);
    m_throttle_method = std::move(method);
    m_throttle_status = status;
    m_retry_after = std::move(retry_after);
    m_throttle_count = count;
}

void GraphServer::set_page_cap(size_t cap)
{
    std::lock_guard lock(m_mutex);
    m_page_cap = cap;
}

std::vector<std::pair<std::string, std::string>> GraphServer::answers() const
{
    std::lock_guard lock(m_mutex);
    return m_answers;
}

void GraphServer::script(std::function<std::optional<CannedResponse>(RecordedRequest const&)> answer)
{
    std::lock_guard lock(m_mutex);
    m_script = std::move(answer);
}

CannedResponse GraphServer::handle(RecordedRequest const& request)
{
    // Sign-in requests are answered before the lock is taken; everything after this runs with it
    // held.
    if (auto answer = sign_in_answer(request))
        return *answer;
    std::lock_guard lock(m_mutex);
    if (auto token = renew(request)) {
        (*token)["refresh_token"] = "refresh-" + std::to_string(renewals());
        return json_answer(200, "OK", *token);
    }
    if (!request.target.starts_with("/v1.0/"))
        return graph_error(404, "Not Found", "UnknownError", "no such path");
    if (!bearer_ok(request))
        return graph_error(401, "Unauthorized", "InvalidAuthenticationToken", "Access token has expired.");
    // The script runs with the lock held, so it must not call this object's locking methods: the
    // mutex is not recursive. When it gives no answer, the call goes on as usual.
    if (m_script)
        if (auto answer = m_script(request))
            return *answer;
    // Only calls that get this far and match the method use up the count; token renewals, calls
    // refused with 401 and scripted answers leave it alone. An empty method matches every call.
    if (m_throttle_count > 0 && (m_throttle_method.empty() || m_throttle_method == request.method)) {
        --m_throttle_count;
        // Any status other than 429 is answered as 503.
        auto r = m_throttle_status == 429
            ? graph_error(429, "Too Many Requests", "TooManyRequests", "Please retry again later.")
            : graph_error(503, "Service Unavailable", "ServiceUnavailable", "Service unavailable.");
        r.headers.emplace_back("Retry-After", m_retry_after);
        return r;
    }
    // Drops "/v1.0" but keeps the slash after it: "/v1.0/me/events/x" becomes "/me/events/x", the
    // form api() splits.
    auto const target = request.target.substr(5);
    auto const q = target.find('?');
    return api(request, target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
}

CannedResponse GraphServer::api(RecordedRequest const& request, std::string const& path, std::string const& query)
{
    std::vector<std::string> seg;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        // Decoding comes after the split, so an encoded slash stays inside its segment:
        // "/me/events/AAMkAD1%2BZx%2FQ%3D" gives three segments, the last being "AAMkAD1+Zx/Q=".
        seg.push_back(percent_decode(path.substr(at, end - at)));
        at = end + 1;
    }
    auto const n = seg.size();
    if (n == 2 && seg[1] == "calendars" && request.method == "GET")
        return json_answer(200, "OK", json { { "value", m_calendars } });
    if (n == 5 && seg[1] == "calendars" && seg[3] == "calendarView" && seg[4] == "delta")
        return delta(request, seg[2], query);
    if (n == 4 && seg[1] == "calendars" && seg[3] == "events" && request.method == "POST") {
        // Parsing without exceptions turns malformed text into a discarded value, which is no
        // object and so yields no transaction id.
        auto body = json::parse(request.body, nullptr, false);
        std::optional<std::string> transaction;
        if (auto t = body.is_object() ? body.find("transactionId") : body.end(); t != body.end() && t->is_string())
            transaction = t->get<std::string>();
        if (transaction) {
            // A create sent again: the service answers with what the first one made, changing nothing.
            auto known = m_transactions.find(*transaction);
            // The repeat counts only while the first event still exists. Once that is deleted, the
            // same transactionId creates a new event and is then remembered for that one.
            if (known != m_transactions.end() && m_events.contains(known->second))
                return json_answer(201, "Created", m_events.at(known->second).event);
        }
        auto event = created(seg[2], body);
        if (transaction)
            m_transactions[*transaction] = event["id"];
        return json_answer(201, "Created", event);
    }
    if (n == 3 && seg[1] == "events" && request.method == "GET") {
        auto it = m_events.find(seg[2]);
        if (it == m_events.end())
            return graph_error(404, "Not Found", "ErrorItemNotFound", "The specified object was not found in the store.");
        return json_answer(200, "OK", it->second.event);
    }
    if (n == 3 && seg[1] == "events" && request.method == "PATCH")
        return patch_event(request, seg[2]);
    if (n == 3 && seg[1] == "events" && request.method == "DELETE")
        return delete_event(request, seg[2]);
    if (n == 4 && seg[1] == "events" && request.method == "POST") {
        if (!m_events.contains(seg[2]))
            return graph_error(404, "Not Found", "ErrorItemNotFound", "The specified object was not found in the store.");
        // The last segment and the raw body are recorded for answers(); the stored event, its etag
        // and the counter stay as they are, so a delta shows no change from this.
        m_answers.emplace_back(seg[3], request.body);
        return empty_answer(202, "Accepted");
    }
    return graph_error(400, "Bad Request", "BadRequest", "Unsupported request " + request.method + " " + path);
}

json GraphServer::created(std::string const& calendar, json body)
{
    json event = std::move(body);
    // The server's id, etag and type replace whatever the client sent under those names.
    event["id"] = next_id();
    event["@odata.etag"] = next_etag();
    event["type"] = event.contains("recurrence") ? "seriesMaster" : "singleInstance";
    event["start"] = graph_time(event.value("start", json()));
    event["end"] = graph_time(event.value("end", json()));
    // next_etag() has already raised the counter, so the mark is higher than every delta token
    // issued before, and the next delta lists the new event.
    m_events[event["id"]] = Stored { calendar, event, m_counter };
    return event;
}

CannedResponse GraphServer::patch_event(RecordedRequest const& request, std::string const& id)
{
    auto it = m_events.find(id);
    if (it == m_events.end())
        return graph_error(404, "Not Found", "ErrorItemNotFound", "The specified object was not found in the store.");
    // The check applies only when the header is sent; without it the write goes through whatever
    // the current etag is. The comparison is of the whole text, W/ and quotes included.
    if (request.has_header("If-Match") && request.header("If-Match") != it->second.event["@odata.etag"])
        return graph_error(412, "Precondition Failed", "ErrorIrresolvableConflict",
            "The send or update operation could not be performed because the change key passed in the request does "
            "not match the current change key for the item.");
    auto body = json::parse(request.body, nullptr, false);
    if (body.contains("start"))
        body["start"] = graph_time(body["start"]);
    if (body.contains("end"))
        body["end"] = graph_time(body["end"]);
    // JSON merge patch: a null removes the field, nested objects are merged and arrays are
    // replaced whole.
    it->second.event.merge_patch(body);
    it->second.event["@odata.etag"] = next_etag();
    it->second.changed = m_counter;
    return json_answer(200, "OK", it->second.event);
}

CannedResponse GraphServer::delete_event(RecordedRequest const& request, std::string const& id)
{
    auto it = m_events.find(id);
    if (it == m_events.end())
        return graph_error(404, "Not Found", "ErrorItemNotFound", "The specified object was not found in the store.");
    if (request.has_header("If-Match") && request.header("If-Match") != it->second.event["@odata.etag"])
        return graph_error(412, "Precondition Failed", "ErrorIrresolvableConflict", "The change key does not match.");
    m_events.erase(it);
    m_removed.emplace_back(id, ++m_counter);
    return empty_answer(204, "No Content");
}

CannedResponse GraphServer::delta(RecordedRequest const& request, std::string const& calendar, std::string const& query)
{
    // A skip token continues a pass already stored, so it is looked at before anything that would
    // begin a new one.
    if (auto skip = query_value(query, "$skiptoken"))
        return page(request, std::strtoll(skip->c_str(), nullptr, 10));
    Pass pass;
    pass.calendar = calendar;
    if (auto token = query_value(query, "$deltatoken")) {
        int64_t const since = std::strtoll(token->c_str(), nullptr, 10);
        if (since < m_expired_below)
            return graph_error(410, "Gone", "SyncStateNotFound",
                "The sync state generation is not found. Please do an initial sync.");
        // Strictly greater: with a token of 5, an event last written at 5 was already covered, and
        // one written at 6 is listed.
        for (auto const& [id, stored] : m_events)
            if (stored.calendar == calendar && stored.changed > since)
                pass.items.push_back(stored.event);
        for (auto const& [id, at] : m_removed)
            if (at > since)
                pass.items.push_back(json { { "id", id }, { "@removed", { { "reason", "deleted" } } } });
        // Graph also reports removals of events the client never received.
        pass.items.push_back(json { { "id", "AAMkNeverSeen=" }, { "@removed", { { "reason", "changed" } } } });
    } else {
        // Both ends of the window must be present, but they do not filter: a first listing holds
        // every event of the calendar.
        if (!query_value(query, "startDateTime") || !query_value(query, "endDateTime"))
            return graph_error(400, "Bad Request", "ErrorInvalidParameter", "startDateTime and endDateTime required");
        for (auto const& [id, stored] : m_events)
            if (stored.calendar == calendar)
                pass.items.push_back(stored.event);
    }
    int64_t const pass_id = ++m_pass_ids;
    // The pass holds copies, so writes made between two pages neither shift nor alter the items
    // still to come.
    m_passes[pass_id] = std::move(pass);
    return page(request, pass_id);
}

CannedResponse GraphServer::page(RecordedRequest const& request, int64_t pass_id)
{
    auto it = m_passes.find(pass_id);
    if (it == m_passes.end())
        return graph_error(400, "Bad Request", "ErrorInvalidParameter", "unknown skip token");
    Pass& pass = it->second;
    // The smaller of the cap and the client's wish sets the step, read anew for each request. With
    // 25 items and a step of 10, the pages cover 0-9, 10-19 and 20-24.
    size_t const end = std::min(pass.items.size(), pass.next + std::min(m_page_cap, page_size(request)));
    json body;
    body["@odata.context"] = "https://graph.microsoft.com/v1.0/$metadata#Collection(event)";
    body["value"] = json::array();
    for (size_t i = pass.next; i < end; ++i)
        body["value"].push_back(pass.items[i]);
    // The position lives in the pass and the skip token names only the pass, so each request with
    // the same token moves on to the next page.
    pass.next = end;
    std::string const prefix = "/v1.0/me/calendars/" + pass.calendar + "/calendarView/delta?";
    // A page carries exactly one of the two links. An empty pass goes straight to the delta link,
    // and so does a page that ends exactly at the last item.
    if (end < pass.items.size()) {
        // The origin a test sets applies to next links only; the delta link keeps the server's own
        // address.
        std::string origin = m_next_origin.empty() ? m_server.base_url() : m_next_origin;
        body["@odata.nextLink"] = origin + prefix + "$skiptoken=" + std::to_string(pass_id);
    } else {
        body["@odata.deltaLink"] = m_server.base_url() + prefix + "$deltatoken=" + std::to_string(m_counter);
    }
    return json_answer(200, "OK", body);
}

} // namespace zeltocal_test
