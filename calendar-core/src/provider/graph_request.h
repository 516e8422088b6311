#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/provider/graph.h>

#include "provider/json_fields.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// The request routine of the Graph provider and the steps of its operations, with the JSON they read.
namespace zeltocal_core::provider::graph {

// A successful Graph answer: its status and its body as JSON (null when the body is blank; a body that
// is not JSON or nests deeper than kMaxDepth is no successful answer).
struct GraphReply {
    int status = 0;
    nlohmann::json body;
};

// One Graph call: at most two attempts, the second (with renewed tokens) only after a first 401. Each
// sends the bearer token, the Prefer header (prefer_header) and then the extra headers; a body goes
// as application/json. Answers: 2xx gives the reply; a second 401 Auth(code); 410 StateExpired; 412
// Conflict; an error code containing "SyncState" or equal to "resyncRequired" StateExpired; 403
// "ErrorAccessDenied" ReadOnly; 404 NotFound; 429 and every 5xx (Graph throttling, unavailable or
// failing for a while) Offline; a 2xx whose body is not blank and not JSON Offline (unreadable);
// anything else Other("Graph {status line}: {code} {message}"), code and message quoted by
// text::excerpt. Error codes are compared without regard to case. A URL off the base's origin is
// refused (Other) before any token step, so the token never leaves that origin.
zeltocal::Result<GraphReply, ProviderError> request(GraphProvider const& provider, std::string_view method,
    std::string const& url, http::Headers const& headers, std::optional<std::string> body);

// What one Graph answer gives the caller: the reply on a 2xx, else the error its status and body
// stand for (the rules of `request`).
zeltocal::Result<GraphReply, ProviderError> judge(http::Response const& answer);

// The lenient string reader shared with the Google provider (see json_fields.h).
using provider::string_member;

// ---- Calendar list and sync ----

// One page of the calendar list: a calendar for each element of its `value` array, and the link to the
// next page when there is one.
struct CalendarPage {
    std::vector<RemoteCalendar> calendars;
    std::optional<std::string> next_link;
};
CalendarPage read_calendar_page(nlohmann::json const& body);

zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars(GraphProvider const& provider);

// One page of a calendar-view delta pass, its elements added to `out`: removed items to `removed`,
// events to `changed` (on a full pass every listed id also to `present`, and an event whose etag
// equals the known one is not read again); series masters are skipped. Gives the page's links.
struct DeltaPage {
    std::optional<std::string> next_link;
    std::optional<std::string> delta_link;
};
DeltaPage read_delta_page(nlohmann::json const& body, bool full, KnownObjects const& known, RemoteChanges& out);

// One calendar's pass: a delta pass from the stored link while the state allows it, else a full pass
// over the window; a refused delta link (StateExpired) is followed at once by one full pass.
zeltocal::Result<RemoteChanges, ProviderError> sync(GraphProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known);

// One pass: full (over the window around `now`) when no delta link is given. A next link followed
// before in the pass, or a pass past the provider's ListingLimits, ends it (Other); a page that is not
// a listing page ends it (Offline).
zeltocal::Result<RemoteChanges, ProviderError> delta_pages(GraphProvider const& provider, std::string const& calendar,
    std::optional<std::string> const& delta_link, KnownObjects const& known, zeltocal::Instant now);

// The delta link of a stored state when it still allows a delta pass at `now`; nothing otherwise.
std::optional<std::string> usable_delta_link(std::string const& state, zeltocal::Instant now);

// ---- Writes and answers ----

zeltocal::Result<PutOutcome, ProviderError> put(GraphProvider const& provider, std::string const& calendar,
    std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new);
zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
    GraphProvider const& provider, std::string const& remote_id);
zeltocal::Result<void, ProviderError> delete_object(
    GraphProvider const& provider, std::string const& remote_id, std::optional<std::string> const& etag);
// What a create whose answer was lost made: for a "pending:" id the create sent again with the same
// transactionId and without the guests, whose answer is the event the first one made; when that one
// never arrived, the event this one made invites nobody and is deleted at once (nothing found). For
// any other id get_object.
zeltocal::Result<std::optional<RemoteObject>, ProviderError> find_created(
    GraphProvider const& provider, std::string const& calendar, std::string const& remote_id, std::string const& ics);
zeltocal::Result<RespondStatus, ProviderError> respond(GraphProvider const& provider, std::string const& remote_id,
    model::PartStat const& answer, std::string const& comment);

} // namespace zeltocal_core::provider::graph
