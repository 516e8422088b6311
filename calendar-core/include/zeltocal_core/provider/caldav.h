#pragma once

#include <zeltocal/error.h>
#include <zeltocal/random.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/provider/provider.h>
#include <zeltocal_core/provider/xml.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The CalDAV provider of the account kinds caldav, icloud and fastmail: discovery of the calendar
// home from one address, the calendar list, synchronisation by sync token with a full pass by ctag
// and etags as the fallback, and conditional writes. Every request goes through `send`, which adds
// Basic authentication and follows redirects itself (at most 6 sends). Since the password travels
// with every request, every address one goes to, whether the caller's, an href or a Location the
// server wrote, must be within the account's site (http::CredentialReach::Site of the base address):
// any other is refused before anything is sent to it. Operations block and send their requests one
// after another; they log (target zeltocal_core::provider::caldav) a refused sync token and an
// address refused by that rule. The sync state is {"syncToken": text|null, "ctag": text|null}.
namespace zeltocal_core::provider::caldav {

inline constexpr std::string_view ns_dav = "DAV:";
inline constexpr std::string_view ns_caldav = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view ns_calendarserver = "http://calendarserver.org/ns/";
inline constexpr std::string_view ns_apple_ical = "http://apple.com/ns/ical/";

// How many sends one logical request may make (the first one and its redirects).
inline constexpr int max_sends = 6;
// How many hrefs one calendar-multiget names.
inline constexpr size_t multiget_chunk = 50;
// How many sync-collection reports one pass may send.
inline constexpr int max_sync_reports = 50;

// The most bytes of text that each kind of answer may bring, counted after any content coding and
// charset are undone: far above what a real server sends, low enough that no answer can take the
// program's memory. A longer answer ends its request with an error of code http::TOO_LARGE_CODE.
// Discovery, the calendar list, a collection's state, and the answers to writes and refusals:
inline constexpr size_t max_small_answer_bytes = size_t { 8 } << 20;
// Listings of members with their etags (calendar-query, PROPFIND Depth 1, sync-collection):
inline constexpr size_t max_listing_answer_bytes = size_t { 64 } << 20;
// Answers that carry objects (calendar-query with their data, calendar-multiget):
inline constexpr size_t max_objects_answer_bytes = size_t { 128 } << 20;
// One object, by GET or inside a multistatus answer:
inline constexpr size_t max_object_bytes = size_t { 16 } << 20;
// Every answer of one synchronisation pass of one calendar together: a pass that would read more ends
// with an error of code pass_budget_code, keeping what it stored, and the next pass goes on from there.
inline constexpr uint64_t max_pass_bytes = uint64_t { 1 } << 30;
inline constexpr std::string_view pass_budget_code = "caldav/pass-budget";

// The limits above as one provider applies them; tests lower them.
struct CalDavLimits {
    size_t small_answer_bytes = max_small_answer_bytes;
    size_t listing_answer_bytes = max_listing_answer_bytes;
    size_t objects_answer_bytes = max_objects_answer_bytes;
    size_t object_bytes = max_object_bytes;
    uint64_t pass_bytes = max_pass_bytes;
};

// What one multistatus answer may hold beyond its size. An answer that passes a limit ends with an
// error of code multistatus_limit_code, before the part that passes it is read.
struct MultistatusLimits {
    size_t max_responses = 200'000;            // DAV:response elements in the whole answer
    size_t max_child_bytes = max_object_bytes; // one child of the root (a response and its object), or text between two
    size_t max_child_elements = 4'096;         // elements in one child of the root, itself included
};
inline constexpr std::string_view multistatus_limit_code = "caldav/multistatus-limit";

// The property sets of the PROPFIND requests.
inline constexpr std::string_view discovery_props = "<d:current-user-principal/><c:calendar-home-set/><d:resourcetype/>";
inline constexpr std::string_view principal_props = "<c:calendar-home-set/>";
inline constexpr std::string_view listing_props = "<d:resourcetype/><d:displayname/><ic:calendar-color/>"
                                                  "<c:supported-calendar-component-set/><d:current-user-privilege-set/>"
                                                  "<cs:getctag/><d:sync-token/>";
inline constexpr std::string_view state_props = "<d:sync-token/><cs:getctag/>";
inline constexpr std::string_view member_props = "<d:getetag/><d:resourcetype/>";

// The client settings of a CalDAV account: a server may think for 10 minutes before the first byte
// of an answer (a large calendar, cold, takes minutes to list), then the answer ends once it brings
// fewer than 16 bytes a second over a minute (a stalled link, a trickle: any real link is far
// faster), and after 30 minutes whatever happens (a large calendar on a slow link takes minutes);
// 15 s to connect, redirects left to the caller. Tests shorten the limits or add a certificate; the
// redirect policy is always forced.
http::ClientOptions client_options();

// The account's address as the provider keeps it: trimmed; "webcal://" and "caldav://" become
// "https://"; text without "://" gets "https://" in front; then parsed, and "/" appended to a path
// that ends neither in "/" nor in ".ics". Fails with the parser's message.
zeltocal::Result<std::string> normalize_base_url(std::string_view address);

// One answer of `send`, after the redirects it followed.
struct DavResponse {
    uint16_t status = 0;
    http::Headers headers;
    std::string body; // UTF-8, undecodable bytes replaced
    std::string url;  // the address that gave this answer

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The ETag header when it is there and every byte is visible ASCII or a tab.
    std::optional<std::string> etag() const;
};

// One DAV:response of a multistatus answer.
struct MultistatusEntry {
    std::string href;  // trimmed; an absolute http(s) address reduced to its path
    xml::Element props; // nameless: copies of the properties of every accepted (2xx or status-less) propstat
    std::optional<std::string> status; // the response's own DAV:status, trimmed

    bool operator==(MultistatusEntry const&) const = default;
};

// An href with the etag the server gave for it.
struct ListingEntry {
    std::string href;
    std::optional<std::string> etag;

    bool operator==(ListingEntry const&) const = default;
};

struct SyncCollection {
    std::vector<ListingEntry> changed; // over all answers of the pass, in arrival order, repeats kept
    std::vector<std::string> removed;
    std::string token; // the latest token
};

struct CollectionState {
    std::optional<std::string> sync_token;
    std::optional<std::string> ctag;
};

class CalDavProvider final : public Provider {
public:
    // Normalises the address (normalize_base_url) and builds the client. `random` gives the UUIDs of
    // new remote ids (the system source when null; it must outlive the provider). Fails with the URL
    // parser's or the client's message. No network traffic.
    static zeltocal::Result<std::unique_ptr<CalDavProvider>> open(std::string_view url, std::string user,
        std::string password, http::ClientOptions options = client_options(), zeltocal::Random* random = nullptr,
        CalDavLimits limits = {});

    std::string const& base_url() const { return m_base_url; }
    std::string const& user() const { return m_user; }
    std::string const& password() const { return m_password; }
    http::Client const& client() const { return *m_client; }
    CalDavLimits const& limits() const { return m_limits; }

    std::string kind() const override { return "caldav"; }
    ProviderFamily family() const override { return ProviderFamily::Other; }
    zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars() override;
    zeltocal::Result<RemoteChanges, ProviderError> sync(
        std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known) override;
    zeltocal::Result<RemoteChanges, ProviderError> sync_into(std::string const& calendar_remote_id,
        std::string const& state, KnownObjects const& known, ChangeSink const& sink) override;
    zeltocal::Result<PutOutcome, ProviderError> put(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics,
        bool is_new) override;
    zeltocal::Result<void, ProviderError> delete_object(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag) override;
    zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
        std::string const& calendar_remote_id, std::string const& remote_id) override;
    std::string new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const override;

private:
    CalDavProvider(std::string base_url, std::string user, std::string password,
        std::shared_ptr<http::Client> client, zeltocal::Random* random, CalDavLimits limits);

    std::string m_base_url;
    std::string m_user;
    std::string m_password;
    std::shared_ptr<http::Client> m_client;
    zeltocal::Random* m_random;
    CalDavLimits m_limits;
};

// ---- Requests ----

// One logical request: Basic authentication (always, empty user and password included), Depth when
// given, the extra headers in order, and with a body its Content-Type (text/calendar for PUT,
// application/xml otherwise). A 3xx with a usable Location is followed with the same request, up to
// max_sends sends ("demasiadas redirecciones"); a redirect from https to http is refused (Other), as
// is one to another scheme. The first address and every redirect's must pass
// http::check_credential_target with the base address and CredentialReach::Site: one that does not is
// refused (Other with that error and its code) and logged, and nothing is sent to it. 401 gives Auth with the status line, 412 Conflict; transport failures
// Offline or Other; every other status is returned. A header value holding CR or LF fails as Other
// before anything is sent. An answer of more than `max_answer_bytes` fails as Other (code
// http::TOO_LARGE_CODE).
zeltocal::Result<DavResponse, ProviderError> send(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, http::Headers const& extra_headers,
    std::optional<std::string> body, size_t max_answer_bytes = max_small_answer_bytes);

// `send` whose 2xx answer is read as it arrives: its body goes to `sink` (with any content coding
// undone, its charset not) and the DavResponse's body stays empty; any other answer keeps its raw
// body. At most `max_answer_bytes` of body either way.
zeltocal::Result<DavResponse, ProviderError> send_streaming(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, std::optional<std::string> body,
    size_t max_answer_bytes, http::BodySink& sink);

// The answer of send_multistatus: for a 207, the body is empty (its entries went to the callback)
// and `sync_token` holds the trimmed text of the root's first DAV:sync-token child, if it has one.
struct MultistatusResponse {
    DavResponse response;
    std::optional<std::string> sync_token;
};
// `send` of a request whose 207 answer is a multistatus, read as it arrives: each batch of its
// entries goes to `on_entries` in document order, and the answer is held to `max_answer_bytes` of
// text and to MultistatusLimits with one response of at most the provider's object_bytes. A 207 that
// does not read, or passes a limit, fails as Other with the reader's error (its code kept). Other
// statuses come back as `send` gives them.
zeltocal::Result<MultistatusResponse, ProviderError> send_multistatus(CalDavProvider const& provider,
    std::string_view method, std::string const& url, std::optional<std::string_view> depth, std::string body,
    size_t max_answer_bytes, std::function<void(std::vector<MultistatusEntry>)> const& on_entries);

// The PROPFIND envelope around a property set.
std::string propfind_body(std::string_view property_set);
// What a 403 to a request means: the account's sign-in refused (discovery: its principal, its home),
// or one calendar refusing this account (a pull), which asks for no other password.
enum class Forbidden { SignIn, Calendar };
// The failure of a 403: Auth "403" for the sign-in, Other "acceso denegado: 403 Forbidden" for a calendar.
ProviderError forbidden(Forbidden meaning);
// A PROPFIND: the entries of its 207 answer (read by send_multistatus, at most max_small_answer_bytes)
// and the final address. 403 gives forbidden(meaning); any other status Other "PROPFIND {status line}";
// a body that is not XML Other with the reader's message.
zeltocal::Result<std::pair<std::vector<MultistatusEntry>, std::string>, ProviderError> propfind(
    CalDavProvider const& provider, std::string const& url, std::string_view depth, std::string_view property_set,
    Forbidden meaning = Forbidden::SignIn);

// The href resolved against the base address; Other "href {}: {}" when it does not resolve.
zeltocal::Result<std::string, ProviderError> join(CalDavProvider const& provider, std::string_view href);

// "<d:href>...</d:href>" for each href, escaped.
std::string href_list(std::vector<std::string> const& hrefs);

// The objects of the hrefs, fetched by calendar-multiget in chunks of multiget_chunk (a chunk whose
// REPORT is refused is fetched by one GET per href); only the entries of hrefs a chunk asked for
// count, each once. A chunk whose answer passes a size limit has the hrefs it did not bring fetched
// one by one, and an object that alone passes object_bytes is left out and logged. An href answered
// 404 or 410 is gone and missing from the result; any other href the server does not bring (an error
// status, or left out of a 207) fails the multiget once the others were fetched. A failed send ends
// the whole fetch. Within one pass's byte budget (pass_budget_code).
zeltocal::Result<std::vector<RemoteObject>, ProviderError> multiget(
    CalDavProvider const& provider, std::string const& collection_url, std::vector<std::string> const& hrefs);

// The DAV:response children of a multistatus root, in document order.
std::vector<MultistatusEntry> parse_multistatus(xml::Element const& root);
// The object an entry carries: its first caldav:calendar-data (at any depth) when not blank, with the
// entry's href and etag; nothing otherwise.
std::optional<RemoteObject> object_of(MultistatusEntry const& entry);
// Whether the entry is a member of the collection: neither the collection's own entry (its href
// without trailing slashes equal to `collection_path`) nor a sub-collection.
bool is_member(MultistatusEntry const& entry, std::string_view collection_path);
// The members of a listing: every entry but the collection's own (its href without trailing slashes
// equal to `collection_path`) and the sub-collections, each with its etag.
std::vector<ListingEntry> etags_of(std::vector<MultistatusEntry> const& entries, std::string_view collection_path);

// The remote id of a new object: the collection's path, "/", a name from the UID (or a fresh UUID
// when the UID is long or has other characters than letters, digits, "-", "_", "." and "@") and ".ics".
std::string new_remote_id(std::string_view calendar_remote_id, std::string_view uid, zeltocal::Random& random);

// ---- Discovery and calendar list ----

// The calendars of the account's calendar home, found from the base address, the well-known address
// or the server's root, through the principal where needed.
zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars(CalDavProvider const& provider);

// ---- Synchronisation ----

// One pass over a calendar: the incremental pass from a stored token, else (or when the server refuses
// the token) the full pass; never StateExpired. A full pass with no token and no etag stored (the
// calendar's first pull) takes the objects with the listing (first_pull) where the server allows.
// Every object goes to `sink` as it arrives (in batches of at most one answer's part read at once),
// and so do the removed hrefs of each sync-collection answer; the result holds `present`, `left_out`
// and the state. The pass reads at most the provider's pass_bytes of answers (pass_budget_code).
// A pass that could not bring an object the server named (multiget) fails after handing over the
// others. A listing the server cut short (a 507 response) gives no `present`, and neither it nor
// objects left out for their size let the state keep a token: the next pass lists the calendar again.
zeltocal::Result<RemoteChanges, ProviderError> sync_into(CalDavProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known, ChangeSink const& sink);
// sync_into with every change gathered into the result.
zeltocal::Result<RemoteChanges, ProviderError> sync(CalDavProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known);
// sync-collection reports from `token` while the answers say they were truncated, at most
// max_sync_reports, and until the pass holds MultistatusLimits::max_responses entries (the next pass
// goes on from the token reached). A refused token gives StateExpired.
zeltocal::Result<SyncCollection, ProviderError> sync_collection(
    CalDavProvider const& provider, std::string const& calendar_url, std::string const& token);
// The collection's sync token and ctag (Depth 0 PROPFIND).
zeltocal::Result<CollectionState, ProviderError> collection_state(
    CalDavProvider const& provider, std::string const& calendar_url);
// Every member with its etag: calendar-query, or a Depth 1 PROPFIND when the report is refused. A
// listing the server cut short (a 507 response) gives the members it holds.
zeltocal::Result<std::vector<ListingEntry>, ProviderError> list_etags(
    CalDavProvider const& provider, std::string const& calendar_url);
// A span of time in seconds since the epoch; an absent end is open.
struct TimeWindow {
    std::optional<int64_t> start;
    std::optional<int64_t> end;
};
// How many time-window queries a first pull may send when the server limits its answers' size.
inline constexpr int max_window_queries = 256;

// What the first pull of a calendar found: every member in listing order, and their objects.
struct FirstPull {
    std::vector<std::string> present;
    std::vector<RemoteObject> objects;
};
// The first pull of a calendar (nothing stored for it): a calendar-query that asks for the objects'
// data with the listing, read as it arrives; members listed without data are fetched by
// calendar-multiget. A server that finds the answer too large (507, number-of-matches-within-limits)
// is listed by list_etags and asked by windows of time. An answer cut short after it began (past
// objects_answer_bytes, one object past object_bytes, a time-out or a broken link) keeps what it
// brought, and the rest is fetched by the listing and multiget. Nothing when the server refuses the
// query or its answer does not read: the caller lists and fetches the ordinary way.
zeltocal::Result<std::optional<FirstPull>, ProviderError> first_pull(
    CalDavProvider const& provider, std::string const& calendar_url);
// Whether the entry must be fetched: unless both sides hold the same etag byte for byte.
bool changed_filter(KnownObjects const& known, ListingEntry const& entry);

// ---- Writes ----

// A conditional PUT: If-None-Match * for a new object, else If-Match with the known etag. 403 gives
// ReadOnly, 412 Conflict, any 5xx Offline "PUT {status line}" (the server fails, the change is not
// refused). Every 2xx but 207 counts as stored: a 207 reports per resource and may say nothing was
// stored, so it is Other like any other status ("PUT {status line}: {text::excerpt of the body}").
zeltocal::Result<PutOutcome, ProviderError> put(CalDavProvider const& provider, std::string const& remote_id,
    std::optional<std::string> const& etag, std::string const& ics, bool is_new);
// A GET of one object: its text and etag on a 2xx, nothing on 404 or 410; Offline "GET {status line}"
// on a 5xx; Other "GET {status line}" on any other status.
zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
    CalDavProvider const& provider, std::string const& remote_id);
// A DELETE with If-Match when an etag is known; 2xx, 404 and 410 succeed; 403 ReadOnly; 412 Conflict;
// any 5xx Offline "DELETE {status line}".
zeltocal::Result<void, ProviderError> delete_object(
    CalDavProvider const& provider, std::string const& remote_id, std::optional<std::string> const& etag);

} // namespace zeltocal_core::provider::caldav
