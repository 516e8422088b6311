#pragma once

#include "scripted_server.h"
#include "cloud_server.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zeltocal_test {

// A small Microsoft Graph on 127.0.0.1 that answers as the real service does where the provider
// depends on it: bearer tokens checked on every API call (401 InvalidAuthenticationToken otherwise)
// and a token endpoint at /token that issues new ones; calendars; calendar-view delta passes paged by
// the Prefer header's odata.maxpagesize (10 items when none is asked for), ending with a delta link
// whose later use lists changes and "@removed" items (with a reason, and an id the client never saw);
// expired delta links answered 410 SyncStateNotFound; events created, patched and deleted with etags
// (412 ErrorIrresolvableConflict on a stale If-Match, 404 ErrorItemNotFound), read one by one, and a
// create repeated with the transactionId of an earlier one answered with the event that one made;
// invitation answers; and
// throttling (429 with a fractional Retry-After, or 503). Times come with seven decimals and no
// offset. API paths live under /v1.0.
class GraphServer : public TokenDesk {
public:
    GraphServer();

    // "http://127.0.0.1:<port>/v1.0".
    std::string base_url() const;
    // "http://127.0.0.1:<port>/token".
    std::string token_url() const { return zeltocal_test::token_url(m_server); }
    // "http://127.0.0.1:<port>/authorize".
    std::string authorize_url() const { return zeltocal_test::authorize_url(m_server); }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    // The requests whose target starts with the prefix (after the host), in order.
    std::vector<RecordedRequest> requests_to(std::string const& prefix) const
    {
        return zeltocal_test::requests_to(m_server, prefix);
    }

    void add_calendar(nlohmann::json calendar);
    // Stores the event in the calendar with a fresh id (unless it has one) and etag; gives the id.
    std::string add_event(std::string const& calendar, nlohmann::json event);
    void change_event(std::string const& id, nlohmann::json const& patch);
    void remove_event(std::string const& id);
    std::optional<nlohmann::json> event(std::string const& id) const;
    // Every event the calendar holds, in the order of their ids.
    std::vector<nlohmann::json> events(std::string const& calendar) const;
    // Every delta link issued so far is refused from now on (410 SyncStateNotFound).
    void expire_delta_links();
    // Next-page links point to this origin instead of the server's own.
    void set_next_link_origin(std::string origin);
    // The next `count` API calls (of that method only, when one is given) are answered with the status
    // (429 or 503) and the Retry-After value.
    void throttle(int status, std::string retry_after, int count = 1, std::string method = "");
    // Pages hold at most this many items whatever the client asks for (Graph may send fewer).
    void set_page_cap(size_t cap);
    // Every API call with a valid token is first offered to `answer`, on the server's thread with the
    // server's lock held (so it must not call the server): an answer it gives is sent in place of the
    // server's own. Empty (the default) leaves every call to the server.
    void script(std::function<std::optional<CannedResponse>(RecordedRequest const&)> answer);
    // "accept", "decline" or "tentativelyAccept" with the event id and the body, in order.
    std::vector<std::pair<std::string, std::string>> answers() const;

private:
    struct Stored {
        std::string calendar;
        nlohmann::json event;
        int64_t changed = 0; // the change counter when it was last written
    };
    struct Pass {
        std::string calendar;
        std::vector<nlohmann::json> items;
        size_t next = 0;
    };

    CannedResponse handle(RecordedRequest const& request);
    CannedResponse api(RecordedRequest const& request, std::string const& path, std::string const& query);
    CannedResponse delta(RecordedRequest const& request, std::string const& calendar, std::string const& query);
    CannedResponse page(RecordedRequest const& request, int64_t pass_id);
    CannedResponse patch_event(RecordedRequest const& request, std::string const& id);
    CannedResponse delete_event(RecordedRequest const& request, std::string const& id);
    nlohmann::json created(std::string const& calendar, nlohmann::json body);
    std::string next_id();
    std::string next_etag();

    mutable std::mutex m_mutex; // guards every member below; the scripted server's thread answers
    std::vector<nlohmann::json> m_calendars;
    std::map<std::string, Stored> m_events;
    std::vector<std::pair<std::string, int64_t>> m_removed; // id and the change counter of its removal
    int64_t m_counter = 0;
    int64_t m_expired_below = 0; // delta links with a counter below this are refused
    int64_t m_ids = 0;
    std::map<int64_t, Pass> m_passes;
    int64_t m_pass_ids = 0;
    std::string m_next_origin;
    size_t m_page_cap = 1000;
    int m_throttle_status = 0;
    std::string m_retry_after;
    int m_throttle_count = 0;
    std::string m_throttle_method;
    std::vector<std::pair<std::string, std::string>> m_answers;
    std::map<std::string, std::string> m_transactions; // transactionId -> the id of the event it made
    std::function<std::optional<CannedResponse>(RecordedRequest const&)> m_script;

    ScriptedServer m_server; // last: its thread stops before the state above goes
};

} // namespace zeltocal_test
