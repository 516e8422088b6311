/*
 * Presents one iCalendar document fetched over HTTP as a provider with a single read-only
 * calendar. Opening separates any user and password from the address; listing and syncing then
 * build the same GET from the two and read the answer through one bounded parser. A sync cuts the
 * feed into an object per UID, tags each with a hash of its rewritten text, and reports those
 * whose tag differs from the known one beside the list of UIDs present. The state passed from one
 * sync to the next holds the validators of the last full answer, so that a later request can be
 * conditional.
 */
#include <zeltocal_core/provider/ics.h>

#include <zeltocal/text.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/text_hash.h>

#include "json/json_text.h"
#include "http/url_handle.h"
#include "provider/url.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

namespace zeltocal_core::provider::ics {

using zeltocal::fail;
using zeltocal::Result;

namespace {

std::optional<std::string> usable_header(http::Response const& response, std::string_view name)
{
    auto value = response.header(name);
    // The value is stored in the sync state and sent back later as a request header, so one unfit
    // for that is dropped; the next request then goes without that condition.
    if (value && url::is_usable_header_value(*value))
        return value;
    return std::nullopt;
}

nlohmann::ordered_json text_or_null(std::optional<std::string> const& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// How many properties (content lines, a folded line counting once) and parameters one physical line
// adds. Parameters are the unquoted ";" before the unquoted ":" that ends a property's
// name; `in_name` carries whether that ":" is still to come across a fold.
uint64_t items_of_line(std::string_view line, bool& in_name)
{
    // For example, ATTENDEE;CN="a;b";ROLE=X:mailto:c counts 3: one for the property and two for
    // its parameters. The semicolon inside the quotes is skipped, and the scan stops at the first
    // unquoted colon.
    uint64_t items = 0;
    size_t i = 0;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // A folded line continues the property before it: it adds no property of its own, and its
        // semicolons count only if that property's colon has not come yet.
        i = 1;
    } else if (!line.empty()) {
        in_name = true;
        items = 1;
    }
    bool quoted = false;
    for (; in_name && i < line.size(); ++i) {
        char const c = line[i];
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == ';')
            ++items;
        else if (!quoted && c == ':')
            in_name = false;
    }
    return items;
}

// Why the feed is refused before it is read, if it is. Reading a feed takes many times its size, and
// most for short properties and parameters, each of which costs a few hundred bytes once read; so
// they are counted first. Events are counted by the reader itself (read_feed), which sees every
// spelling of the line that opens one.
std::optional<zeltocal::Error> too_large_to_read(std::string_view text)
{
    uint64_t items = 0;
    bool in_name = false;
    for (size_t at = 0; at < text.size();) {
        // On a last line without a newline, find gives npos, the largest size_t, and min turns it
        // into the end of the text; the step past it below then ends the loop.
        size_t const end = std::min(text.find('\n', at), text.size());
        items += items_of_line(text.substr(at, end - at), in_name);
        if (items > max_feed_properties) {
            return zeltocal::fail("el calendario tiene más de " + std::to_string(max_feed_properties)
                + " propiedades y parámetros")
                .set_code(std::string(too_many_properties_code));
        }
        at = end + 1;
    }
    return std::nullopt;
}

// The feed at `url`; a text that is not iCalendar fails naming the address by its scheme and host
// (a private feed's path is as secret as its password), with the parser's reason.
Result<model::VCalendar, ProviderError> read_feed(http::Response const& response, std::string const& url)
{
    if (auto refusal = too_large_to_read(response.body))
        return ProviderError::other(std::move(*refusal));
    // The parser gets the event limit itself, and its TooMany error is told apart from bad syntax
    // so that it carries its own code.
    auto calendar = model::parse(response.body, engine::MAX_IMPORT_EVENTS);
    if (!calendar && calendar.error().kind == ical::ParseError::Kind::TooMany)
        return ProviderError::other(
            fail("el calendario tiene más de " + std::to_string(engine::MAX_IMPORT_EVENTS) + " eventos")
                .set_code(std::string(too_many_events_code)));
    if (!calendar)
        return ProviderError::other(
            fail("no es un calendario: " + http::scheme_and_host(url)).caused_by(calendar.error().to_string()));
    return calendar.release_value();
}

using http::UrlHandle;

// "user:password" percent-escaped as in an address, as Basic authentication.
http::Authorization credentials_of(std::string const& user_info)
{
    UrlHandle u;
    // The URL parser does the splitting and unescaping: "ana:p%3Aq" gives the user "ana" and the
    // password "p:q". A text it rejects is used whole as the user name, with an empty password.
    std::string const probe = "http://" + user_info + "@host/";
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, probe.c_str(), 0) != CURLUE_OK)
        return http::Authorization::basic(user_info, "");
    return http::Authorization::basic(
        u.get(CURLUPART_USER, CURLU_URLDECODE).value_or(""), u.get(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or(""));
}

} // namespace

std::string normalize_url(std::string_view url)
{
    std::string trimmed(zeltocal::text::trim(url));
    if (trimmed.starts_with("webcal://"))
        return "https://" + trimmed.substr(9);
    if (trimmed.starts_with("webcals://"))
        return "https://" + trimmed.substr(10);
    if (trimmed.find("://") != std::string::npos)
        return trimmed;
    return "https://" + trimmed;
}

http::ClientOptions client_options()
{
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(60);
    options.connect_timeout = std::chrono::seconds(15);
    options.redirects = http::RedirectPolicy::Client;
    options.max_redirects = 10;
    options.redirect_limits = http::RedirectLimits::Feed;
    options.address_in_errors = http::AddressInErrors::SchemeAndHost;
    return options;
}

FeedAddress split_address(std::string_view url)
{
    std::string const normalized = normalize_url(url);
    UrlHandle u;
    // CURLU_NON_SUPPORT_SCHEME lets the parser accept schemes this curl cannot transfer. An
    // address that does not parse or has no host is returned whole, without credentials.
    if (!u.handle
        || curl_url_set(u.handle, CURLUPART_URL, normalized.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK
        || u.get(CURLUPART_HOST).value_or("").empty())
        return { normalized, std::nullopt };
    // Both parts are read still percent-escaped, because credentials_of decodes them later.
    // Decoded here, "a%3Ab:c" would become "a:b:c" and split as the user "a" with the password
    // "b:c".
    auto user = u.get(CURLUPART_USER);
    auto password = u.get(CURLUPART_PASSWORD);
    if (!user && !password)
        return { normalized, std::nullopt };
    std::string info = user.value_or("");
    if (password)
        info += ":" + *password;
    // Setting a part to null removes it, so the rebuilt address no longer carries the credentials.
    curl_url_set(u.handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.handle, CURLUPART_PASSWORD, nullptr, 0);
    return { u.get(CURLUPART_URL).value_or(normalized), std::move(info) };
}

IcsProvider::IcsProvider(std::string url, std::optional<std::string> user_info, http::Client client)
    : m_url(std::move(url))
    , m_user_info(std::move(user_info))
    , m_client(std::move(client))
{
}

Result<std::unique_ptr<IcsProvider>> IcsProvider::open(
    std::string_view url, http::ClientOptions options, std::optional<std::string> user_info)
{
    auto client = http::Client::open(std::move(options));
    if (!client)
        return client.release_error().context("cliente HTTP");
    auto address = split_address(url);
    // Credentials passed by the caller replace those written in the address. They must be
    // percent-escaped too, since they take the same way through credentials_of.
    if (user_info)
        address.user_info = std::move(user_info);
    return std::unique_ptr<IcsProvider>(
        new IcsProvider(std::move(address.url), std::move(address.user_info), client.release_value()));
}

http::Request IcsProvider::feed_request() const
{
    http::Request out;
    out.url = m_url;
    out.max_body_bytes = max_feed_bytes;
    if (m_user_info)
        out.auth = credentials_of(*m_user_info);
    return out;
}

Result<std::vector<RemoteCalendar>, ProviderError> IcsProvider::list_calendars()
{
    http::Request request = feed_request();
    auto response = m_client.send(request);
    if (!response)
        return from_http_error(response.error());
    if (response->status == 401 || response->status == 403)
        return ProviderError::auth(fail(response->status_line()));
    if (!response->is_success())
        return ProviderError::other(fail("GET " + response->status_line()));
    auto calendar = ZC_TRY(read_feed(*response, m_url));

    RemoteCalendar out;
    // The address after split_address serves as the calendar's id, so a new password in it leaves
    // the id as it was.
    out.remote_id = m_url;
    out.readonly = true;
    out.is_default = false;
    std::optional<std::string> name;
    for (auto const& property : calendar.properties) {
        // The first X-WR-CALNAME wins; without one the host names the calendar, and failing that a
        // fixed word.
        if (property.name == "X-WR-CALNAME") {
            name = ical::unescape_text(property.value);
            break;
        }
    }
    if (!name) {
        auto host = url::host(m_url);
        name = host && !host->empty() ? *host : std::string("Calendar");
    }
    out.name = std::move(*name);
    return std::vector<RemoteCalendar> { std::move(out) };
}

Result<RemoteChanges, ProviderError> IcsProvider::sync(
    std::string const&, std::string const& state, KnownObjects const& known)
{
    http::Request request = feed_request();
    // Without stored objects the feed is fetched whole, whatever the state remembers: a 304 would
    // otherwise leave an emptied calendar empty.
    if (!known.empty()) {
        if (auto etag = json_string_member(state, "etag"))
            request.headers.emplace_back("If-None-Match", *etag);
        if (auto modified = json_string_member(state, "lastModified"))
            request.headers.emplace_back("If-Modified-Since", *modified);
    }
    auto response = m_client.send(request);
    if (!response)
        return from_http_error(response.error());
    if (response->status == 304) {
        // Both changed and present stay unset here, unlike after a full answer, which sets present
        // even for a feed without events. The old state goes back whole, so its validators serve
        // again.
        RemoteChanges unchanged;
        unchanged.state = state;
        return unchanged;
    }
    if (!response->is_success())
        return ProviderError::other(fail("GET " + response->status_line()));

    auto etag = usable_header(*response, "etag");
    auto last_modified = usable_header(*response, "last-modified");
    auto calendar = ZC_TRY(read_feed(*response, m_url));

    RemoteChanges out;
    std::vector<std::string> present;
    for (auto& part : model::split_by_uid(std::move(calendar))) {
        // The UID becomes the object's remote id, so a part without events or without a UID cannot
        // be stored and is skipped.
        if (part.events.empty() || part.events.front().uid.empty())
            continue;
        std::string uid = part.events.front().uid;
        std::string text = model::write(part);
        // The hash covers the text as written out again, not the feed's bytes, so a difference
        // that does not survive parsing and writing leaves the tag equal.
        std::string tag = std::to_string(text_hash(text));
        // Recorded before the tag check, so that an unchanged object still counts as present.
        present.push_back(uid);
        auto it = known.find(uid);
        if (it != known.end() && it->second == tag)
            continue;
        out.changed.push_back(RemoteObject { std::move(uid), std::move(text), std::move(tag) });
    }
    out.present = std::move(present);
    nlohmann::ordered_json new_state;
    // A validator the server did not send is stored as null, replacing the one from an earlier
    // answer.
    new_state["etag"] = text_or_null(etag);
    new_state["lastModified"] = text_or_null(last_modified);
    out.state = new_state.dump();
    return out;
}

Result<PutOutcome, ProviderError> IcsProvider::put(std::string const&, std::string const&,
    std::optional<std::string> const&, std::string const&, bool)
{
    return ProviderError::read_only();
}

Result<void, ProviderError> IcsProvider::delete_object(
    std::string const&, std::string const&, std::optional<std::string> const&)
{
    return ProviderError::read_only();
}

std::string IcsProvider::new_remote_id(std::string const&, std::string const& uid) const { return uid; }

} // namespace zeltocal_core::provider::ics
