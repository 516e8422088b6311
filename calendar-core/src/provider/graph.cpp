#include <zeltocal_core/provider/graph.h>

#include <zeltocal/text.h>
#include <zeltocal/time.h>

#include "provider/graph_map.h"
#include "provider/graph_request.h"
#include "provider/url.h"

namespace zeltocal_core::provider::graph {

using zeltocal::fail;
using zeltocal::Result;

http::ClientOptions client_options() { return oauth_client_options(); }

GraphProvider::GraphProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source,
    std::string email, std::unique_ptr<http::Client> client, zeltocal::Clock const* clock, zeltocal::Random* random,
    ListingLimits limits)
    : OAuthProvider(base_url, std::move(token_source), std::move(email), std::move(client), random, limits)
    , m_clock(clock ? clock : &zeltocal::system_clock())
{
}

Result<std::unique_ptr<GraphProvider>> GraphProvider::open(std::string_view base_url,
    std::shared_ptr<oauth::TokenSource> token_source, std::string email, GraphOptions options)
{
    auto client = ZC_TRY(open_client(std::move(options.client)));
    return std::unique_ptr<GraphProvider>(new GraphProvider(
        base_url, std::move(token_source), std::move(email), std::move(client), options.clock, options.random,
        options.listing));
}

Result<std::vector<RemoteCalendar>, ProviderError> GraphProvider::list_calendars()
{
    return graph::list_calendars(*this);
}

Result<RemoteChanges, ProviderError> GraphProvider::sync(
    std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known)
{
    return graph::sync(*this, calendar_remote_id, state, known);
}

Result<PutOutcome, ProviderError> GraphProvider::put(std::string const& calendar_remote_id,
    std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new)
{
    return graph::put(*this, calendar_remote_id, remote_id, etag, ics, is_new);
}

Result<void, ProviderError> GraphProvider::delete_object(
    std::string const&, std::string const& remote_id, std::optional<std::string> const& etag)
{
    return graph::delete_object(*this, remote_id, etag);
}

std::string GraphProvider::new_remote_id(std::string const&, std::string const&) const
{
    return graph::new_remote_id(random_source());
}

Result<std::optional<RemoteObject>, ProviderError> GraphProvider::get_object(
    std::string const&, std::string const& remote_id)
{
    return graph::get_object(*this, remote_id);
}

Result<std::optional<RemoteObject>, ProviderError> GraphProvider::find_created(
    std::string const& calendar_remote_id, std::string const& remote_id, std::string const& ics)
{
    return graph::find_created(*this, calendar_remote_id, remote_id, ics);
}

std::string GraphProvider::written_form(std::string const& ics) const
{
    return graph::written_form(ics, model::system_zone());
}

Result<RespondStatus, ProviderError> GraphProvider::respond(
    std::string const&, std::string const& remote_id, model::PartStat const& partstat, std::string const& comment)
{
    return graph::respond(*this, remote_id, partstat, comment);
}

std::string new_remote_id(zeltocal::Random& random) { return "pending:" + zeltocal::uuid_v4(random); }

std::string encode_segment(std::string_view text) { return http::percent_encode(text); }

http::Headers if_match(std::optional<std::string> const& etag)
{
    if (!etag)
        return {};
    return { { "If-Match", *etag } };
}

bool same_origin(std::string_view base_url, std::string_view link)
{
    return bool(http::check_credential_target(base_url, link, http::CredentialReach::Origin));
}

namespace {

// The Graph error code and message of an error body; the message is the body's text when the body
// carries none. The code is compared whole; the texts shown quote the code and the message briefly.
struct GraphFailure {
    std::string code;
    std::string message;

    std::string shown() const { return zeltocal::text::excerpt(code) + " " + zeltocal::text::excerpt(message); }
};

GraphFailure failure_of(nlohmann::json const& body, std::string const& text)
{
    GraphFailure out;
    nlohmann::json const* error = nullptr;
    if (body.is_object()) {
        auto it = body.find("error");
        if (it != body.end())
            error = &*it;
    }
    if (error) {
        out.code = string_member(*error, "code").value_or("");
        if (auto message = string_member(*error, "message"))
            out.message = *message;
        else
            out.message = text;
    } else {
        out.message = text;
    }
    return out;
}

bool contains_ascii_nocase(std::string_view haystack, std::string_view needle)
{
    return zeltocal::text::to_ascii_lower(haystack).find(zeltocal::text::to_ascii_lower(needle)) != std::string::npos;
}

// Whole seconds of a Retry-After value given as a number of seconds, a fraction rounded up; nothing
// for a date, other text or a number too large to hold.
std::optional<int64_t> retry_after_seconds(std::string_view value)
{
    value = zeltocal::text::trim(value);
    int64_t seconds = 0;
    size_t at = 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
        auto shifted = zeltocal::checked_mul(seconds, 10);
        auto next = shifted ? zeltocal::checked_add(*shifted, value[at] - '0') : std::nullopt;
        if (!next)
            return std::nullopt;
        seconds = *next;
    }
    if (at == 0)
        return std::nullopt;
    bool fraction = false;
    if (at < value.size() && value[at] == '.') {
        ++at;
        size_t const digits = at;
        for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at)
            fraction = fraction || value[at] != '0';
        if (at == digits)
            return std::nullopt;
    }
    if (at != value.size())
        return std::nullopt;
    return fraction ? zeltocal::checked_add(seconds, 1) : std::optional(seconds);
}

// Graph asks the client to come back later: the change is not at fault, so the pass ends as if the
// machine were offline and nothing counts against the queued change.
ProviderError throttled(http::Response const& answer, GraphFailure const& failure)
{
    std::string text = "Graph " + answer.status_line() + ": " + failure.shown();
    if (auto header = answer.header("Retry-After"))
        if (auto seconds = retry_after_seconds(*header))
            text += " (reintentar en " + std::to_string(*seconds) + " s)";
    return ProviderError::offline(fail(std::move(text)));
}

} // namespace

Result<GraphReply, ProviderError> judge(http::Response const& answer)
{
    int const status = answer.status;
    auto parsed = parse_json(answer.body);
    auto body = parsed ? std::move(*parsed) : nlohmann::json();
    auto const failure = failure_of(body, answer.body);
    if (status == 401)
        return ProviderError::auth(fail(zeltocal::text::excerpt(failure.code)));
    if (status == 410)
        return ProviderError::state_expired();
    if (status == 412)
        return ProviderError::conflict();
    if (contains_ascii_nocase(failure.code, "SyncState") || zeltocal::text::iequals_ascii(failure.code, "resyncRequired"))
        return ProviderError::state_expired();
    if (status == 403 && zeltocal::text::iequals_ascii(failure.code, "ErrorAccessDenied"))
        return ProviderError::read_only();
    if (status == 404)
        return ProviderError::not_found();
    if (status >= 200 && status <= 299) {
        // A body that is no JSON is no answer: taken for an empty one, it would end a listing early
        // and the pass would delete what it did not name.
        if (!parsed && !is_blank(answer.body))
            return unreadable("Graph", answer);
        return GraphReply { status, std::move(body) };
    }
    // Throttled, unavailable, or failing on the server's side: no refusal of the change.
    if (status == 429 || (status >= 500 && status <= 599))
        return throttled(answer, failure);
    return ProviderError::other(fail("Graph " + http::status_line(status) + ": " + failure.shown()));
}

Result<GraphReply, ProviderError> request(GraphProvider const& provider, std::string_view method,
    std::string const& url, http::Headers const& headers, std::optional<std::string> body)
{
    // Paging and delta links come from the server's answers; the token goes to the API's origin only.
    if (!same_origin(provider.base_url(), url))
        return ProviderError::other(fail("enlace de Graph fuera de " + http::origin_of(provider.base_url())
            + " rechazado: " + http::redact_url(url)));
    // Etags come from the server: a value with a line break would add headers of its own.
    for (auto const& [name, value] : headers)
        if (!url::is_usable_header_value(value))
            return ProviderError::other(fail("valor de cabecera no válido en " + name));

    http::Request out;
    out.method = std::string(method);
    out.url = url;
    out.max_body_bytes = provider.listing_limits().max_answer_bytes;
    out.headers.emplace_back("Prefer", std::string(prefer_header));
    for (auto const& header : headers)
        out.headers.push_back(header);
    if (body) {
        out.headers.emplace_back("Content-Type", "application/json");
        out.body = std::move(body);
    }
    // The first 401 is answered by renewing the tokens and sending once more; a second comes back here.
    auto answer = ZC_TRY(oauth::send_authorized(provider.token_source(), provider.client(), std::move(out)));
    return judge(answer);
}

} // namespace zeltocal_core::provider::graph
