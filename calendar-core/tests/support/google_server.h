#pragma once

#include "scripted_server.h"
#include "cloud_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zeltocal_test {

// A small Google Calendar API v3 on 127.0.0.1 that answers as the real service does where the provider
// depends on it: bearer tokens checked on every API call (401 authError otherwise) and a token endpoint
// at /token that issues new ones; the paged calendar list; event listings paged by maxResults (and a
// cap of the server's), where a page may be short or even empty while nextPageToken is given and
// nextSyncToken comes on the last page only; sync tokens that list what changed since, refused in
// combination with timeMin, timeMax, q, orderBy, iCalUID or updatedMin (400) and, once expired, with
// 410 fullSyncRequired; cancelled occurrences listed even without showDeleted, carrying only id,
// recurringEventId, originalStartTime (an offset, no timeZone) and status; occurrence ids ending
// "_YYYYMMDD" (all-day) or "_YYYYMMDDTHHMMSSZ"; etags quoted inside the JSON string; inserts refused
// 409 duplicate for an iCalUID the calendar holds (deleted events included); PATCH and DELETE with
// If-Match (412 conditionNotMet), 404 notFound, 410 deleted for an event deleted before; moves to
// another calendar of the account (POST .../events/{id}/move?destination=), the id kept; reads of one
// stored event (a deleted one comes cancelled; occurrences never written are not found); look-ups by
// iCalUID; and scripted refusals (403 rateLimitExceeded, 429, 503 ...). API paths live under
// /calendar/v3.
class GoogleServer : public TokenDesk {
public:
    GoogleServer();

    // "http://127.0.0.1:<port>/calendar/v3".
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
    // Stores the event in the calendar with a fresh id (unless it has one), an etag, iCalUID
    // "<id>@google.com" unless given and status "confirmed" unless given; gives the id.
    std::string add_event(std::string const& calendar, nlohmann::json event);
    void change_event(std::string const& id, nlohmann::json const& patch);
    // Deletes the event as Google does: it stays, cancelled, and is listed as such from then on.
    void delete_event(std::string const& id);
    // Cancels one occurrence of a stored series; `when` is the id's ending ("20240117" or
    // "20240117T083000Z"). Gives the occurrence's id.
    std::string cancel_occurrence(std::string const& series_id, std::string const& when);
    std::optional<nlohmann::json> event(std::string const& id) const;
    // The calendar that holds the stored event; nothing when there is no such event.
    std::optional<std::string> calendar_of(std::string const& id) const;
    // Every event the calendar holds (deleted ones too), in the order they were first stored.
    std::vector<nlohmann::json> events(std::string const& calendar) const;
    // Every sync token handed out so far is refused from now on (410 fullSyncRequired).
    void expire_sync_tokens();
    // Pages hold at most this many items whatever the client asks for.
    void set_page_cap(size_t cap);
    // Listings give the events stored last first (Google promises no order): an occurrence then comes
    // before its series.
    void set_newest_first(bool on);
    // Every other page of a listing (the first included) comes empty, with a next page announced.
    void set_empty_pages(bool on);
    // The next `count` API calls (of that method only, when one is given) are refused with the status
    // and the reason: 403 "rateLimitExceeded", 403 "quotaExceeded", 429 "rateLimitExceeded", 503
    // "backendError" ...
    void refuse(int status, std::string reason, int count = 1, std::string method = "");
    // Every API call with a valid token is first offered to `answer`, on the server's thread with the
    // server's lock held (so it must not call the server): an answer it gives is sent in place of the
    // server's own. Empty (the default) leaves every call to the server.
    void script(std::function<std::optional<CannedResponse>(RecordedRequest const&)> answer);

private:
    struct Stored {
        std::string calendar;
        nlohmann::json event;
        int64_t changed = 0; // the change counter when it was last written
        int64_t order = 0;   // when it was first stored
    };
    struct Pass {
        std::vector<nlohmann::json> items;
        size_t next = 0;
        int pages = 0;
    };

    CannedResponse handle(RecordedRequest const& request);
    CannedResponse api(RecordedRequest const& request, std::string const& path, std::string const& query);
    CannedResponse list(std::string const& calendar, std::string const& query);
    CannedResponse by_uid(std::string const& calendar, std::string const& uid, bool show_deleted);
    CannedResponse page(int64_t pass_id, size_t size);
    CannedResponse insert(std::string const& calendar, RecordedRequest const& request);
    CannedResponse patch_event(std::string const& calendar, std::string const& id, RecordedRequest const& request);
    CannedResponse delete_stored(std::string const& calendar, std::string const& id, RecordedRequest const& request);
    // The move to another calendar of the account: the event keeps its id and gets a new etag.
    CannedResponse move_stored(std::string const& calendar, std::string const& id, std::string const& destination);
    // The exception of an occurrence of a stored series, made on first use; null when `id` names none.
    Stored* occurrence(std::string const& calendar, std::string const& id);
    // As a listing shows the stored event.
    nlohmann::json listed(nlohmann::json const& event) const;
    void touch(Stored& stored);
    std::string next_id();

    mutable std::mutex m_mutex; // guards every member below; the scripted server's thread answers
    std::vector<nlohmann::json> m_calendars;
    std::map<std::string, Stored> m_events;
    int64_t m_counter = 0;
    int64_t m_expired_below = 0; // sync tokens with a counter below this are refused
    int64_t m_ids = 0;
    int64_t m_etags = 3'181'161'784'712'000;
    std::map<int64_t, Pass> m_passes;
    int64_t m_pass_ids = 0;
    size_t m_page_cap = 1000;
    bool m_empty_pages = false;
    bool m_newest_first = false;
    int m_refuse_status = 0;
    std::string m_refuse_reason;
    int m_refuse_count = 0;
    std::string m_refuse_method;
    std::function<std::optional<CannedResponse>(RecordedRequest const&)> m_script;

    ScriptedServer m_server; // last: its thread stops before the state above goes
};

} // namespace zeltocal_test
