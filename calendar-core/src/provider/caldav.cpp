/*
 * Sends CalDAV requests for one account and turns the XML answers into plain entries. A
 * CalDavProvider holds the base address, the credentials, the HTTP client and the limits, and its
 * calendar methods pass the work to free functions that take the provider. The requests made here
 * end in send_with, which checks every address before the password goes there, follows redirects
 * and turns some statuses into error kinds; other statuses go back for the caller to judge.
 * propfind builds on this: a sink reads the 207 answer while its entries are collected, and the
 * address that finally answered is returned with them.
 */
#include <zeltocal_core/provider/caldav.h>

#include <zeltocal/log.h>
#include <zeltocal/text.h>

#include "provider/multistatus_reader.h"
#include "provider/url.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace zeltocal_core::provider::caldav {

using zeltocal::fail;
using zeltocal::Result;

// The limits allow for a server that needs minutes to prepare a large answer: up to 10 minutes for
// the first byte and 30 for the whole exchange, against only 15 seconds to connect.
http::ClientOptions client_options()
{
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(30);
    options.stall_timeout = std::chrono::seconds(60);
    options.stall_bytes_per_second = 16;
    options.first_byte_timeout = std::chrono::minutes(10);
    options.connect_timeout = std::chrono::seconds(15);
    // A client that followed redirects by itself would skip the check that send_with makes on each
    // new address.
    options.redirects = http::RedirectPolicy::Caller;
    return options;
}

Result<std::string> normalize_base_url(std::string_view address)
{
    std::string text(zeltocal::text::trim(address));
    // Both prefixes are 9 characters long, so one substr(9) removes either of them.
    if (text.starts_with("webcal://") || text.starts_with("caldav://"))
        text = "https://" + text.substr(9);
    else if (text.find("://") == std::string::npos)
        text = "https://" + text;
    auto parsed = ZC_TRY(url::parse(text));
    auto path = ZC_TRY(url::path(parsed));
    // The slash matters when relative references are resolved: against "/dav" the reference "x"
    // gives "/x", against "/dav/" it gives "/dav/x".
    if (path.ends_with('/') || path.ends_with(".ics"))
        return parsed;
    return url::with_path(parsed, path + "/");
}

// Header names are compared without regard to ASCII case, and the first match wins when a name is
// repeated.
std::optional<std::string> DavResponse::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (zeltocal::text::iequals_ascii(key, name))
            return value;
    return std::nullopt;
}

std::optional<std::string> DavResponse::etag() const
{
    // An etag is sent back to the server in later requests, so one that could not stand in a
    // header is treated as if the server had given none.
    auto value = header("etag");
    if (value && !url::is_usable_header_value(*value))
        return std::nullopt;
    return value;
}

// Expects a base address that normalize_base_url has already treated, as open does. The random
// source is a plain pointer that is not owned: it may be null, and otherwise must outlive the
// provider.
CalDavProvider::CalDavProvider(std::string base_url, std::string user, std::string password,
    std::shared_ptr<http::Client> client, zeltocal::Random* random, CalDavLimits limits)
    : m_base_url(std::move(base_url))
    , m_user(std::move(user))
    , m_password(std::move(password))
    , m_client(std::move(client))
    , m_random(random)
    , m_limits(limits)
{
}

Result<std::unique_ptr<CalDavProvider>> CalDavProvider::open(std::string_view url, std::string user,
    std::string password, http::ClientOptions options, zeltocal::Random* random, CalDavLimits limits)
{
    // The normalized address is more than a starting point: check_target later measures every
    // request's address against it.
    auto base = ZC_TRY(normalize_base_url(url));
    // The provider follows redirects itself, so that it can judge each one.
    options.redirects = http::RedirectPolicy::Caller;
    auto client = ZC_TRY(http::Client::open(std::move(options)));
    return std::unique_ptr<CalDavProvider>(new CalDavProvider(std::move(base), std::move(user), std::move(password),
        std::make_shared<http::Client>(std::move(client)), random, limits));
}

Result<std::vector<RemoteCalendar>, ProviderError> CalDavProvider::list_calendars()
{
    return caldav::list_calendars(*this);
}

Result<RemoteChanges, ProviderError> CalDavProvider::sync(
    std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known)
{
    return caldav::sync(*this, calendar_remote_id, state, known);
}

Result<RemoteChanges, ProviderError> CalDavProvider::sync_into(std::string const& calendar_remote_id,
    std::string const& state, KnownObjects const& known, ChangeSink const& sink)
{
    return caldav::sync_into(*this, calendar_remote_id, state, known, sink);
}

// The calendar's id is ignored, because the object's own id is enough to address it. The same
// holds for delete_object and get_object.
Result<PutOutcome, ProviderError> CalDavProvider::put(std::string const&, std::string const& remote_id,
    std::optional<std::string> const& etag, std::string const& ics, bool is_new)
{
    return caldav::put(*this, remote_id, etag, ics, is_new);
}

Result<void, ProviderError> CalDavProvider::delete_object(
    std::string const&, std::string const& remote_id, std::optional<std::string> const& etag)
{
    return caldav::delete_object(*this, remote_id, etag);
}

Result<std::optional<RemoteObject>, ProviderError> CalDavProvider::get_object(
    std::string const&, std::string const& remote_id)
{
    return caldav::get_object(*this, remote_id);
}

std::string CalDavProvider::new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const
{
    // Without a random source of its own the provider uses the system's; a caller that passes one
    // to open controls the generated names.
    return caldav::new_remote_id(calendar_remote_id, uid, m_random ? *m_random : zeltocal::system_random());
}

// ---- Requests ----

namespace {

// Every address a request goes to, the first and each redirect's, passes the account's credential
// rule before anything is sent: hrefs and Location values are written by the server, and the
// password goes with every request.
Result<void, ProviderError> check_target(CalDavProvider const& provider, std::string const& target)
{
    auto allowed = http::check_credential_target(provider.base_url(), target, http::CredentialReach::Site);
    if (allowed)
        return {};
    zeltocal::log::Logger("zeltocal_core::provider::caldav").warn(allowed.error().to_string());
    return ProviderError::other(allowed.release_error());
}

// The one path for both kinds of request: with a sink the answer's body is streamed into it, with
// null the client returns it as part of the answer. An error means that no answer was obtained or
// that its status has a meaning common to all callers; a returned DavResponse can still carry a
// failure such as 404 or 500.
Result<DavResponse, ProviderError> send_with(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, http::Headers const& extra_headers,
    std::optional<std::string> body, size_t max_answer_bytes, http::BodySink* sink)
{
    http::Request request;
    request.method = std::string(method);
    request.max_body_bytes = max_answer_bytes;
    request.coding = http::ContentCoding::Any;
    request.auth = http::Authorization::basic(provider.user(), provider.password());
    if (depth)
        request.headers.emplace_back("Depth", std::string(*depth));
    for (auto const& header : extra_headers)
        request.headers.push_back(header);
    if (body) {
        // Only PUT carries a calendar object; the bodies of the other methods are XML queries.
        request.headers.emplace_back(
            "Content-Type", method == "PUT" ? "text/calendar; charset=utf-8" : "application/xml; charset=utf-8");
        request.body = std::move(body);
    }
    // Etags and hrefs come from the server: a value with a line break would add headers of its own.
    for (auto const& [name, value] : request.headers)
        if (value.find_first_of("\r\n") != std::string::npos)
            return ProviderError::other(fail("valor de cabecera no válido en " + name));

    // Only the address changes from one send to the next. Method, headers and body stay as they
    // are, so a redirected PROPFIND is still a PROPFIND with its query.
    std::string current = url;
    for (int sends = 0;; ++sends) {
        // The first send counts too, so max_sends allows one redirect fewer than its value. The
        // test comes before the send, which also ends a redirect loop.
        if (sends == max_sends)
            return ProviderError::other(fail("demasiadas redirecciones"));
        ZC_TRY(check_target(provider, current));
        request.url = current;
        auto answer = sink ? provider.client().download(request, *sink) : provider.client().send(request);
        if (!answer)
            return from_http_error(answer.error());
        // A redirect without a usable Location is not followed. It falls through the tests below
        // and reaches the caller as an ordinary answer with its 3xx status.
        if (answer->status >= 300 && answer->status <= 399) {
            auto location = answer->header("location");
            // The new address is worked out from the current one, not from the first, so relative
            // Locations stay right over several hops. The next turn of the loop runs check_target
            // on it before anything is sent.
            if (location && url::is_usable_header_value(*location)) {
                // The password goes with every send: never to plain http once the exchange is on https.
                auto target = http::redirect_target(current, *location, http::Credentials::Sent);
                if (!target)
                    return ProviderError::other(target.release_error());
                current = target.release_value();
                continue;
            }
        }
        if (answer->status == 401)
            return ProviderError::auth(fail(answer->status_line()));
        // 412 means that a precondition sent with the request, such as a match on the etag, did
        // not hold: the object on the server is not in the state the caller assumed.
        if (answer->status == 412)
            return ProviderError::conflict();
        // "Not now": a server that is overloaded or starting says so; the work is tried again later
        // like after a time-out, without counting as a failure of the change.
        if (answer->status == 429 || answer->status == 503)
            return ProviderError::offline(fail(answer->status_line()));
        DavResponse out;
        out.status = uint16_t(answer->status);
        out.headers = std::move(answer->headers);
        out.body = std::move(answer->body);
        // This is the address after all redirects. Relative hrefs in the body must be resolved
        // against it, not against the address first asked for.
        out.url = std::move(current);
        return out;
    }
}

} // namespace

Result<DavResponse, ProviderError> send(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, http::Headers const& extra_headers,
    std::optional<std::string> body, size_t max_answer_bytes)
{
    return send_with(provider, method, url, depth, extra_headers, std::move(body), max_answer_bytes, nullptr);
}

Result<DavResponse, ProviderError> send_streaming(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, std::optional<std::string> body,
    size_t max_answer_bytes, http::BodySink& sink)
{
    return send_with(provider, method, url, depth, {}, std::move(body), max_answer_bytes, &sink);
}

// One child of an answer can hold a whole calendar object, so its limit follows the provider's
// limit for objects. The other limits keep their defaults.
MultistatusLimits answer_limits(CalDavProvider const& provider)
{
    MultistatusLimits limits;
    limits.max_child_bytes = provider.limits().object_bytes;
    return limits;
}

// For callers that want entries in batches and need no sink of their own. The sink lives for this
// one call, and the byte limit is given both to it and to the request.
Result<MultistatusResponse, ProviderError> send_multistatus(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, std::string body, size_t max_answer_bytes,
    std::function<void(std::vector<MultistatusEntry>)> const& on_entries)
{
    MultistatusSink sink(on_entries, max_answer_bytes, answer_limits(provider));
    return read_multistatus(provider, method, url, depth, std::move(body), max_answer_bytes, sink);
}

Result<MultistatusResponse, ProviderError> read_multistatus(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, std::string body, size_t max_answer_bytes,
    MultistatusSink& sink)
{
    auto response = ZC_TRY(send_streaming(provider, method, url, depth, std::move(body), max_answer_bytes, sink));
    // Only a 207 body is a multistatus document, so only then must the sink have reached a proper
    // end. With another status the response is returned without an error here, and the caller has
    // to test the status before using any entries.
    if (response.status == 207) {
        auto finished = sink.finish();
        if (!finished)
            return ProviderError::other(finished.release_error());
    }
    return MultistatusResponse { std::move(response), sink.sync_token() };
}

// Binds the prefixes d, c, cs and ic, so the property set may use these four and no others without
// declaring them. It is inserted without escaping and must already be well-formed XML.
std::string propfind_body(std::string_view property_set)
{
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav")";
    out += " xmlns:cs=\"";
    out += ns_calendarserver;
    out += "\" xmlns:ic=\"";
    out += ns_apple_ical;
    out += "\"><d:prop>";
    out += property_set;
    out += "</d:prop></d:propfind>";
    return out;
}

// Servers answer 403 both for a refused sign-in and for a resource this account may not see. Only
// the caller knows which is likelier for its request, so it chooses the kind of error.
ProviderError forbidden(Forbidden meaning)
{
    if (meaning == Forbidden::SignIn)
        return ProviderError::auth(fail("403"));
    return ProviderError::other(fail("acceso denegado: " + http::status_line(403)));
}

Result<std::pair<std::vector<MultistatusEntry>, std::string>, ProviderError> propfind(
    CalDavProvider const& provider, std::string const& url, std::string_view depth, std::string_view property_set,
    Forbidden meaning)
{
    std::vector<MultistatusEntry> entries;
    // The entries pile up in the local vector batch by batch and are handed out only once the
    // status is known to be 207. On any error they are dropped with it.
    auto answer = ZC_TRY(send_multistatus(provider, "PROPFIND", url, depth, propfind_body(property_set),
        provider.limits().small_answer_bytes, [&](std::vector<MultistatusEntry> batch) {
            std::move(batch.begin(), batch.end(), std::back_inserter(entries));
        }));
    auto& response = answer.response;
    if (response.status == 207)
        return std::pair { std::move(entries), std::move(response.url) };
    if (response.status == 403)
        return forbidden(meaning);
    return ProviderError::other(fail("PROPFIND " + http::status_line(response.status)));
}

// Resolves against the account's base address, so it suits hrefs kept from earlier answers. The
// href is redacted before it goes into the message.
Result<std::string, ProviderError> join(CalDavProvider const& provider, std::string_view href)
{
    auto joined = http::join_url(provider.base_url(), href);
    if (!joined)
        return ProviderError::other(fail("href " + http::redact_url(href) + ": " + joined.error().to_string()));
    return joined.release_value();
}

std::string href_list(std::vector<std::string> const& hrefs)
{
    std::string out;
    for (auto const& href : hrefs) {
        out += "<d:href>";
        // An href may contain "&", which would make the request's XML invalid if it were copied as
        // it is.
        out += xml::escape(href);
        out += "</d:href>";
    }
    return out;
}

namespace {

std::string trimmed(std::string_view text) { return std::string(zeltocal::text::trim(text)); }

// A propstat counts when it has no status or its status's second word starts with "2".
bool accepted_status(std::string_view status)
{
    // In "HTTP/1.1 200 OK" the first loop stops at index 8, the second at index 9, where the "2"
    // is accepted; "HTTP/1.1 404 Not Found" fails there on the "4". A status with no second word
    // is refused.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    size_t i = 0;
    while (i < status.size() && !is_space(status[i]))
        ++i;
    while (i < status.size() && is_space(status[i]))
        ++i;
    return i < status.size() && status[i] == '2';
}

} // namespace

// Makes one entry per DAV:response, in document order. The properties of all accepted propstats
// are merged into the entry's props, while those reported under a failure status such as 404 are
// left out, so a property the server lacks looks absent.
std::vector<MultistatusEntry> parse_multistatus(xml::Element const& root)
{
    std::vector<MultistatusEntry> out;
    for (auto const& response : root.children) {
        if (!response.is(ns_dav, "response"))
            continue;
        MultistatusEntry entry;
        if (auto const* href = response.find(ns_dav, "href"))
            entry.href = trimmed(href->text);
        // Servers may write hrefs as full addresses or as paths. Reducing them to paths lets
        // is_member compare them with a collection path. If no path can be taken, the href stays
        // as it was.
        if (entry.href.size() > 6 && (entry.href.starts_with("http://") || entry.href.starts_with("https://"))) {
            if (auto path = url::path(entry.href))
                entry.href = path.release_value();
        }
        for (auto const& propstat : response.children) {
            if (!propstat.is(ns_dav, "propstat"))
                continue;
            if (auto const* status = propstat.find(ns_dav, "status"); status && !accepted_status(trimmed(status->text)))
                continue;
            for (auto const& prop : propstat.children) {
                if (!prop.is(ns_dav, "prop"))
                    continue;
                for (auto const& property : prop.children)
                    entry.props.children.push_back(property);
                break;
            }
        }
        // Only direct children are looked at, so that the status inside a propstat is not taken
        // for that of the whole response. In a sync answer this is where a removed object shows
        // its 404.
        for (auto const& child : response.children) {
            if (child.is(ns_dav, "status")) {
                entry.status = trimmed(child.text);
                break;
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// Gives nothing when the calendar data is missing or blank. Otherwise the text is passed on
// untrimmed, and the etag may be absent.
std::optional<RemoteObject> object_of(MultistatusEntry const& entry)
{
    auto const* data = entry.props.find(ns_caldav, "calendar-data");
    if (!data || zeltocal::text::trim(data->text).empty())
        return std::nullopt;
    return RemoteObject { entry.href, data->text, entry.props.find_text(ns_dav, "getetag") };
}

// A listing also contains the collection itself and may contain collections below it; both are
// left out. The path to compare with must come without trailing slashes, since only the entry's
// side is stripped: "/cal/work/" matches "/cal/work".
bool is_member(MultistatusEntry const& entry, std::string_view collection_path)
{
    return url::strip_trailing_slashes(entry.href) != collection_path && !entry.props.find(ns_dav, "collection");
}

// Members without an etag are kept with an empty optional, so the listing still shows that they
// exist.
std::vector<ListingEntry> etags_of(std::vector<MultistatusEntry> const& entries, std::string_view collection_path)
{
    std::vector<ListingEntry> out;
    for (auto const& entry : entries)
        if (is_member(entry, collection_path))
            out.push_back(ListingEntry { entry.href, entry.props.find_text(ns_dav, "getetag") });
    return out;
}

// Builds the path for a new object from its uid where that is harmless in a path: "a1@host" in
// "/cal/work/" gives "/cal/work/a1_host.ics". A uid of 120 or more characters, or with others such
// as "/" or a space, is replaced by a random UUID.
std::string new_remote_id(std::string_view calendar_remote_id, std::string_view uid, zeltocal::Random& random)
{
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '@';
    };
    std::string name;
    if (uid.size() < 120 && std::all_of(uid.begin(), uid.end(), allowed)) {
        name = std::string(uid);
        std::replace(name.begin(), name.end(), '@', '_');
    } else {
        name = zeltocal::uuid_v4(random);
    }
    std::string collection;
    // A calendar id may be a full address. Taking its path gives the new id the same form as the
    // hrefs from parse_multistatus.
    if (auto path = url::path(calendar_remote_id))
        collection = path.release_value();
    else
        collection = std::string(calendar_remote_id);
    return std::string(url::strip_trailing_slashes(collection)) + "/" + name + ".ics";
}

} // namespace zeltocal_core::provider::caldav
