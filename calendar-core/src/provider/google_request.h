#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/provider/google.h>

#include "provider/json_fields.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The request routine of the Google provider and the steps of its operations, with the JSON they read.
// JSON is read leniently: a key is looked up only inside an object, and a value of another type than
// the expected one counts as missing.
namespace zeltocal_core::provider::google {

// A successful Google answer: its status (200 to 299), its body as JSON (null when the body is blank;
// a body that is not JSON is no successful answer) and its ETag header when every byte of it is
// visible ASCII or a tab.
struct GoogleReply {
    int status = 0;
    nlohmann::json body;
    std::optional<std::string> etag;
};

// One Google call: at most two attempts, the second (with renewed tokens) only after a first 401.
// Each sends the bearer token and then the extra headers; a body goes as application/json. Answers:
// 2xx gives the reply; a second 401 Auth(error.message, else "401"); 403 with the reason
// "forbiddenForNonOrganizer" or "requiredAccessLevel" ReadOnly; 403 "rateLimitExceeded" or
// "userRateLimitExceeded", 429 and 503 (come back later) Offline; 404 NotFound; 409 "duplicate"
// Duplicate; 410 StateExpired on a URL holding "syncToken=", else NotFound; 412 Conflict; anything else
// Other("Google {status line}: {error.message, else the body text}"). Any 5xx is Offline too, and so
// is a 403 "dailyLimitExceeded" or "quotaExceeded": the server fails or limits use for a while, which
// is no refusal of the change. A 2xx whose body is not blank and not JSON is Offline (unreadable).
// Texts quote the message or body by text::excerpt. Reasons are the first of error.errors,
// compared exactly.
zeltocal::Result<GoogleReply, ProviderError> request(GoogleProvider const& provider, std::string_view method,
    std::string const& url, http::Headers const& headers, std::optional<nlohmann::json> const& body);

// What one Google answer to a request for `url` gives the caller (the rules of `request`).
zeltocal::Result<GoogleReply, ProviderError> judge(http::Response const& answer, std::string_view url);

// The lenient string reader shared with the Graph provider (see json_fields.h).
using provider::string_member;

// ---- Calendar list ----

struct CalendarPage {
    std::vector<RemoteCalendar> calendars;
    std::optional<std::string> next_page_token;
};
// One page of the calendar list: a calendar for each element of `items` except free/busy-only and
// deleted entries; read-only unless the access role is "writer" or "owner".
CalendarPage read_calendar_page(nlohmann::json const& body);

zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars(GoogleProvider const& provider);

// ---- Event listings ----

// The working state of one listing across its pages.
struct Listing {
    explicit Listing(bool full_listing, KnownObjects const& known_objects)
        : full(full_listing)
        , known(known_objects)
    {
        if (full)
            out.present.emplace();
    }

    bool full;                  // no sync token: every id goes to `present`, unchanged etags are skipped
    KnownObjects const& known;  // consulted only in a full listing
    RemoteChanges out;          // `state` is set when the listing ends
    std::map<std::string, std::string, std::less<>> uids; // event id -> iCalUID, for later overrides
    // Occurrences without iCalUID whose series is not listed yet, as compact JSON text (a read item
    // costs many times its text), and the bytes of that text, which count toward the listing's bound.
    std::vector<std::string> waiting;
    size_t waiting_bytes = 0;
};

struct EventPage {
    std::optional<std::string> next_page_token;
    std::optional<std::string> next_sync_token;
};

// One page of an event listing, its items added to the listing: cancelled events (but not cancelled
// occurrences that still say which occurrence they are) to `removed`, the rest to `present` on a full
// listing and, converted, to `changed` unless a full listing finds their etag unchanged. An override
// without iCalUID takes its series' when the series came earlier in the listing, and otherwise waits
// in `waiting` for end_listing; a cancelled occurrence without `start` takes its `originalStartTime`
// as start and end. Gives the page's tokens.
EventPage read_event_page(nlohmann::json const& body, Listing& listing);

// Called once every page is read: the waiting overrides take their series' iCalUID when the listing
// held the series, and are added as the others were. Those whose series it did not hold keep their
// own id as UID; the engine files them under their series' stored UID.
void end_listing(Listing& listing);

// A whole listing of one calendar: incremental from the sync token when one is given, else full. A
// page token handed out twice in one listing, or a listing past the provider's ListingLimits, ends it
// (Other): the server would page for ever. A page that is not a listing page ends it (Offline). The
// state is {"syncToken": the last page's nextSyncToken, or null when it has none or one longer than a
// page token may be}. A failed page fails the whole call.
zeltocal::Result<RemoteChanges, ProviderError> events_pages(GoogleProvider const& provider,
    std::string const& calendar, std::optional<std::string> const& sync_token, KnownObjects const& known);

// The sync token of a stored state: the text at "syncToken"; nothing for anything else.
std::optional<std::string> stored_sync_token(std::string const& state);

// One calendar's pass: incremental from the stored token; when Google refuses the token
// (StateExpired), a full listing in the same call that reads every event again, as if nothing were
// stored, so that whatever the refused token left out comes back.
zeltocal::Result<RemoteChanges, ProviderError> sync(GoogleProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known);

// The event id of a series' master found by its iCalendar UID (one page of at most 50 events): the
// first listed item without `recurringEventId`, when its id is text; nothing otherwise.
zeltocal::Result<std::optional<std::string>, ProviderError> find_series_master(GoogleProvider const& provider,
    std::string const& calendar, std::string const& uid, bool show_deleted);

// ---- Writes ----

// The sendUpdates value of a write: "none" when someone else organises the event (addresses compared
// with ASCII letters folded), else "all" when it has attendees, else "none".
std::string_view send_updates(model::Event const& event, std::string_view account_email);

zeltocal::Result<PutOutcome, ProviderError> put(GoogleProvider const& provider, std::string const& calendar,
    std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new);
// Google's move of an event to another calendar of the account, telling nobody; the moved event as
// the server gives it back. A move answered 404 whose event the target holds was made by an earlier
// move whose answer was lost: the target's copy is the answer.
zeltocal::Result<std::optional<PutOutcome>, ProviderError> move_object(GoogleProvider const& provider,
    std::string const& calendar, std::string const& remote_id, std::string const& target);
zeltocal::Result<void, ProviderError> delete_object(GoogleProvider const& provider, std::string const& calendar,
    std::string const& remote_id, std::optional<std::string> const& etag);

// The event under the id (GET of the single event): nothing for a 404 or 410 and for a deleted event
// (cancelled, without recurringEventId); a cancelled occurrence is kept, as the listings keep it.
zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
    GoogleProvider const& provider, std::string const& calendar, std::string const& remote_id);

// The event an insert of the text made, found by the UID of its first event (not deleted); nothing
// when Google holds none. An occurrence, which is written under its own id, is read under `remote_id`.
zeltocal::Result<std::optional<RemoteObject>, ProviderError> find_created(GoogleProvider const& provider,
    std::string const& calendar, std::string const& remote_id, std::string const& ics);

} // namespace zeltocal_core::provider::google
