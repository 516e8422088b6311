#include <zeltocal_core/provider/caldav.h>

#include <zeltocal/text.h>

#include "provider/url.h"

#include <algorithm>
#include <chrono>

namespace zeltocal_core::provider::caldav {

using zeltocal::fail;
using zeltocal::Result;

http::ClientOptions client_options()
{
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(60);
    options.connect_timeout = std::chrono::seconds(15);
    options.redirects = http::RedirectPolicy::Caller;
    return options;
}

Result<std::string> normalize_base_url(std::string_view address)
{
    std::string text(zeltocal::text::trim(address));
    if (text.starts_with("webcal://") || text.starts_with("caldav://"))
        text = "https://" + text.substr(9);
    else if (text.find("://") == std::string::npos)
        text = "https://" + text;
    auto parsed = ZC_TRY(url::parse(text));
    auto path = ZC_TRY(url::path(parsed));
    if (path.ends_with('/') || path.ends_with(".ics"))
        return parsed;
    return url::with_path(parsed, path + "/");
}

std::optional<std::string> DavResponse::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (zeltocal::text::iequals_ascii(key, name))
            return value;
    return std::nullopt;
}

std::optional<std::string> DavResponse::etag() const
{
    auto value = header("etag");
    if (value && !url::is_usable_header_value(*value))
        return std::nullopt;
    return value;
}

CalDavProvider::CalDavProvider(std::string base_url, std::string user, std::string password,
    std::shared_ptr<http::Client> client, zeltocal::Random* random)
    : m_base_url(std::move(base_url))
    , m_user(std::move(user))
    , m_password(std::move(password))
    , m_client(std::move(client))
    , m_random(random)
{
}

Result<std::unique_ptr<CalDavProvider>> CalDavProvider::open(std::string_view url, std::string user,
    std::string password, http::ClientOptions options, zeltocal::Random* random)
{
    auto base = ZC_TRY(normalize_base_url(url));
    // The provider follows redirects itself, so that it can judge each one.
    options.redirects = http::RedirectPolicy::Caller;
    auto client = ZC_TRY(http::Client::open(std::move(options)));
    return std::unique_ptr<CalDavProvider>(new CalDavProvider(std::move(base), std::move(user), std::move(password),
        std::make_shared<http::Client>(std::move(client)), random));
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
    return caldav::new_remote_id(calendar_remote_id, uid, m_random ? *m_random : zeltocal::system_random());
}

// ---- Requests ----

namespace {

Result<DavResponse, ProviderError> send_with(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, http::Headers const& extra_headers,
    std::optional<std::string> body, http::BodySink* sink)
{
    http::Request request;
    request.method = std::string(method);
    request.auth = http::Authorization::basic(provider.user(), provider.password());
    if (depth)
        request.headers.emplace_back("Depth", std::string(*depth));
    for (auto const& header : extra_headers)
        request.headers.push_back(header);
    if (body) {
        request.headers.emplace_back(
            "Content-Type", method == "PUT" ? "text/calendar; charset=utf-8" : "application/xml; charset=utf-8");
        request.body = std::move(body);
    }
    // Etags and hrefs come from the server: a value with a line break would add headers of its own.
    for (auto const& [name, value] : request.headers)
        if (value.find_first_of("\r\n") != std::string::npos)
            return ProviderError::other(fail("valor de cabecera no válido en " + name));

    std::string current = url;
    for (int sends = 0;; ++sends) {
        if (sends == max_sends)
            return ProviderError::other(fail("demasiadas redirecciones"));
        request.url = current;
        auto answer = sink ? provider.client().download(request, *sink) : provider.client().send(request);
        if (!answer)
            return from_http_error(answer.error());
        if (answer->status >= 300 && answer->status <= 399) {
            auto location = answer->header("location");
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
        out.url = std::move(current);
        return out;
    }
}

} // namespace

Result<DavResponse, ProviderError> send(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, http::Headers const& extra_headers,
    std::optional<std::string> body)
{
    return send_with(provider, method, url, depth, extra_headers, std::move(body), nullptr);
}

Result<DavResponse, ProviderError> send_streaming(CalDavProvider const& provider, std::string_view method,
    std::string const& url, std::optional<std::string_view> depth, std::optional<std::string> body,
    http::BodySink& sink)
{
    return send_with(provider, method, url, depth, {}, std::move(body), &sink);
}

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

Result<std::pair<xml::Element, std::string>, ProviderError> propfind(CalDavProvider const& provider,
    std::string const& url, std::string_view depth, std::string_view property_set)
{
    auto response = ZC_TRY(send(provider, "PROPFIND", url, depth, {}, propfind_body(property_set)));
    if (response.status == 207) {
        auto root = ZC_TRY(read_multistatus(response.body));
        return std::pair { std::move(root), std::move(response.url) };
    }
    if (response.status == 403)
        return ProviderError::auth(fail("403"));
    return ProviderError::other(fail("PROPFIND " + http::status_line(response.status)));
}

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
        out += xml::escape(href);
        out += "</d:href>";
    }
    return out;
}

namespace {

Result<void, ProviderError> fetch_one_by_one(CalDavProvider const& provider, std::vector<std::string> const& hrefs,
    size_t begin, size_t end, std::vector<RemoteObject>& out)
{
    for (size_t i = begin; i < end; ++i) {
        auto address = ZC_TRY(join(provider, hrefs[i]));
        auto response = ZC_TRY(send(provider, "GET", address, std::nullopt, {}, std::nullopt));
        if (response.status < 200 || response.status > 299)
            continue;
        out.push_back(RemoteObject { hrefs[i], std::move(response.body), response.etag() });
    }
    return {};
}

} // namespace

Result<std::vector<RemoteObject>, ProviderError> multiget(
    CalDavProvider const& provider, std::string const& collection_url, std::vector<std::string> const& hrefs)
{
    std::vector<RemoteObject> out;
    for (size_t begin = 0; begin < hrefs.size(); begin += multiget_chunk) {
        size_t const end = std::min(hrefs.size(), begin + multiget_chunk);
        std::vector<std::string> chunk(hrefs.begin() + long(begin), hrefs.begin() + long(end));
        std::string body = R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>)";
        body += href_list(chunk);
        body += "</c:calendar-multiget>";
        auto response = ZC_TRY(send(provider, "REPORT", collection_url, "1", {}, std::move(body)));
        if (response.status != 207) {
            ZC_TRY(fetch_one_by_one(provider, hrefs, begin, end, out));
            continue;
        }
        auto root = ZC_TRY(read_multistatus(response.body));
        for (auto const& entry : parse_multistatus(root))
            if (auto object = object_of(entry))
                out.push_back(std::move(*object));
    }
    return out;
}

namespace {

std::string trimmed(std::string_view text) { return std::string(zeltocal::text::trim(text)); }

// A propstat counts when it has no status or its status's second word starts with "2".
bool accepted_status(std::string_view status)
{
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    size_t i = 0;
    while (i < status.size() && !is_space(status[i]))
        ++i;
    while (i < status.size() && is_space(status[i]))
        ++i;
    return i < status.size() && status[i] == '2';
}

} // namespace

Result<xml::Element, ProviderError> read_multistatus(std::string_view body)
{
    auto root = xml::parse(body);
    if (!root)
        return ProviderError::other(root.release_error());
    if (!root->is(ns_dav, "multistatus"))
        return ProviderError::other(fail("respuesta 207 sin DAV:multistatus"));
    return root.release_value();
}

std::vector<MultistatusEntry> parse_multistatus(xml::Element const& root)
{
    std::vector<MultistatusEntry> out;
    for (auto const& response : root.children) {
        if (!response.is(ns_dav, "response"))
            continue;
        MultistatusEntry entry;
        if (auto const* href = response.find(ns_dav, "href"))
            entry.href = trimmed(href->text);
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

std::optional<RemoteObject> object_of(MultistatusEntry const& entry)
{
    auto const* data = entry.props.find(ns_caldav, "calendar-data");
    if (!data || zeltocal::text::trim(data->text).empty())
        return std::nullopt;
    return RemoteObject { entry.href, data->text, entry.props.find_text(ns_dav, "getetag") };
}

bool is_member(MultistatusEntry const& entry, std::string_view collection_path)
{
    return url::strip_trailing_slashes(entry.href) != collection_path && !entry.props.find(ns_dav, "collection");
}

std::vector<ListingEntry> etags_of(std::vector<MultistatusEntry> const& entries, std::string_view collection_path)
{
    std::vector<ListingEntry> out;
    for (auto const& entry : entries)
        if (is_member(entry, collection_path))
            out.push_back(ListingEntry { entry.href, entry.props.find_text(ns_dav, "getetag") });
    return out;
}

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
    if (auto path = url::path(calendar_remote_id))
        collection = path.release_value();
    else
        collection = std::string(calendar_remote_id);
    return std::string(url::strip_trailing_slashes(collection)) + "/" + name + ".ics";
}

} // namespace zeltocal_core::provider::caldav
