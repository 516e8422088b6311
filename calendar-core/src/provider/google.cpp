#include <zeltocal_core/provider/google.h>

#include <zeltocal/text.h>
#include <zeltocal_core/model/zone.h>

#include "provider/google_map.h"
#include "provider/google_request.h"
#include "provider/json_fields.h"
#include "provider/url.h"

namespace zeltocal_core::provider::google {

using zeltocal::fail;
using zeltocal::Result;

http::ClientOptions client_options() { return oauth_client_options(); }

GoogleProvider::GoogleProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source,
    std::string email, std::unique_ptr<http::Client> client, zeltocal::Random* random, ListingLimits limits)
    : OAuthProvider(base_url, std::move(token_source), std::move(email), std::move(client), random, limits)
{
}

Result<std::unique_ptr<GoogleProvider>> GoogleProvider::open(std::string_view base_url,
    std::shared_ptr<oauth::TokenSource> token_source, std::string email, GoogleOptions options)
{
    auto client = ZC_TRY(open_client(std::move(options.client)));
    return std::unique_ptr<GoogleProvider>(
        new GoogleProvider(base_url, std::move(token_source), std::move(email), std::move(client), options.random,
        options.listing));
}

Result<std::vector<RemoteCalendar>, ProviderError> GoogleProvider::list_calendars()
{
    return google::list_calendars(*this);
}

Result<RemoteChanges, ProviderError> GoogleProvider::sync(
    std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known)
{
    return google::sync(*this, calendar_remote_id, state, known);
}

Result<PutOutcome, ProviderError> GoogleProvider::put(std::string const& calendar_remote_id,
    std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new)
{
    return google::put(*this, calendar_remote_id, remote_id, etag, ics, is_new);
}

Result<void, ProviderError> GoogleProvider::delete_object(
    std::string const& calendar_remote_id, std::string const& remote_id, std::optional<std::string> const& etag)
{
    return google::delete_object(*this, calendar_remote_id, remote_id, etag);
}

Result<std::optional<PutOutcome>, ProviderError> GoogleProvider::move_object(
    std::string const& calendar_remote_id, std::string const& remote_id, std::string const& target_calendar_remote_id)
{
    return google::move_object(*this, calendar_remote_id, remote_id, target_calendar_remote_id);
}

Result<std::optional<RemoteObject>, ProviderError> GoogleProvider::get_object(
    std::string const& calendar_remote_id, std::string const& remote_id)
{
    return google::get_object(*this, calendar_remote_id, remote_id);
}

Result<std::optional<RemoteObject>, ProviderError> GoogleProvider::find_created(
    std::string const& calendar_remote_id, std::string const& remote_id, std::string const& ics)
{
    return google::find_created(*this, calendar_remote_id, remote_id, ics);
}

std::string GoogleProvider::written_form(std::string const& ics) const
{
    return google::written_form(ics, model::system_zone());
}

std::string GoogleProvider::new_remote_id(std::string const&, std::string const&) const
{
    return google::new_remote_id(random_source());
}

std::string GoogleProvider::instance_remote_id(std::string const& series_remote_id, model::When const& recurrence_id) const
{
    return instance_id(series_remote_id, recurrence_id);
}

std::string new_remote_id(zeltocal::Random& random) { return zeltocal::uuid_v4_simple(random); }

namespace {

// The message and the first reason of a Google error body {"error": {"message", "errors": [{"reason"}]}}.
struct GoogleFailure {
    std::optional<std::string> message;
    std::optional<std::string> reason;
};

GoogleFailure failure_of(nlohmann::json const& body)
{
    GoogleFailure out;
    if (!body.is_object())
        return out;
    auto error = body.find("error");
    if (error == body.end() || !error->is_object())
        return out;
    out.message = string_member(*error, "message");
    auto errors = error->find("errors");
    if (errors != error->end() && errors->is_array() && !errors->empty())
        out.reason = string_member(errors->front(), "reason");
    return out;
}

// Google asks the client to slow down or come back later, or fails on its side (any 5xx): the change
// is not at fault, so the pass ends as if the machine were offline and nothing counts against a
// queued change. A 403 does so only for a limit of use, which passes with time.
bool is_try_later(int status, std::optional<std::string> const& reason)
{
    if (status == 429 || (status >= 500 && status <= 599))
        return true;
    return status == 403
        && (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded" || reason == "dailyLimitExceeded"
            || reason == "quotaExceeded");
}

} // namespace

Result<GoogleReply, ProviderError> judge(http::Response const& answer, std::string_view url)
{
    int const status = answer.status;
    auto parsed = parse_json(answer.body);
    std::optional<std::string> etag = answer.header("ETag");
    if (etag && !url::is_usable_header_value(*etag))
        etag.reset();
    if (status >= 200 && status <= 299) {
        // A body that is no JSON (a maintenance page, an escaped lone surrogate, nesting past the
        // bound) is no answer: taken for an empty one, it would end a listing early and the pass would
        // delete what it did not name.
        if (!parsed && !is_blank(answer.body))
            return unreadable("Google", answer);
        return GoogleReply { status, parsed ? std::move(*parsed) : nlohmann::json(), std::move(etag) };
    }

    auto const failure = failure_of(parsed.value_or(nlohmann::json()));
    // An error quotes the server briefly: its body may be of any size.
    std::string const message = zeltocal::text::excerpt(failure.message.value_or(answer.body));
    if (status == 401)
        return ProviderError::auth(fail(failure.message ? message : "401"));
    if (status == 403 && (failure.reason == "forbiddenForNonOrganizer" || failure.reason == "requiredAccessLevel"))
        return ProviderError::read_only();
    if (is_try_later(status, failure.reason))
        return ProviderError::offline(fail("Google " + http::status_line(status) + ": " + message));
    if (status == 404)
        return ProviderError::not_found();
    if (status == 409 && failure.reason == "duplicate")
        return ProviderError::duplicate();
    if (status == 410)
        return url.find("syncToken=") != std::string_view::npos ? ProviderError::state_expired()
                                                                 : ProviderError::not_found();
    if (status == 412)
        return ProviderError::conflict();
    return ProviderError::other(fail("Google " + http::status_line(status) + ": " + message));
}

Result<GoogleReply, ProviderError> request(GoogleProvider const& provider, std::string_view method,
    std::string const& url, http::Headers const& headers, std::optional<nlohmann::json> const& body)
{
    // Every URL is built on the base. The client follows redirects but keeps the token on the origin it
    // was given for, and refuses header values (etags come from the server) that would break a line.
    http::Request out;
    out.method = std::string(method);
    out.url = url;
    out.headers = headers;
    out.max_body_bytes = provider.listing_limits().max_answer_bytes;
    if (body) {
        out.headers.emplace_back("Content-Type", "application/json");
        out.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The first 401 is answered by renewing the tokens and sending once more; a second comes back here.
    auto answer = ZC_TRY(oauth::send_authorized(provider.token_source(), provider.client(), std::move(out)));
    return judge(answer, url);
}

} // namespace zeltocal_core::provider::google
