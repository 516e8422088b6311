#include <zeltocal_core/provider/caldav.h>

#include <zeltocal/text.h>

namespace zeltocal_core::provider::caldav {

using zeltocal::fail;
using zeltocal::Result;

namespace {

// A server that fails on its side (any 5xx) has not refused the change: the write is tried again
// later like after a time-out, and costs the queued change no attempt.
bool is_server_error(int status) { return status >= 500 && status <= 599; }

ProviderError server_error(std::string_view method, DavResponse const& response)
{
    return ProviderError::offline(fail(std::string(method) + " " + http::status_line(response.status)));
}

} // namespace

Result<PutOutcome, ProviderError> put(CalDavProvider const& provider, std::string const& remote_id,
    std::optional<std::string> const& etag, std::string const& ics, bool is_new)
{
    auto address = ZC_TRY(join(provider, remote_id));
    http::Headers precondition;
    if (is_new)
        precondition.emplace_back("If-None-Match", "*");
    else if (etag)
        precondition.emplace_back("If-Match", *etag);
    auto response = ZC_TRY(send(provider, "PUT", address, std::nullopt, precondition, ics));
    if (response.status == 403)
        return ProviderError::read_only();
    if (is_server_error(response.status))
        return server_error("PUT", response);
    // A 207 reports per resource and may hold a refusal (a UID the server already keeps under
    // another name): taking it for a stored object would let the next full pass delete the event.
    if (response.status >= 200 && response.status <= 299 && response.status != 207) {
        PutOutcome out;
        out.remote_id = remote_id;
        out.etag = response.etag();
        return out;
    }
    return ProviderError::other(
        fail("PUT " + http::status_line(response.status) + ": " + zeltocal::text::excerpt(response.body)));
}

Result<std::optional<RemoteObject>, ProviderError> get_object(CalDavProvider const& provider, std::string const& remote_id)
{
    auto address = ZC_TRY(join(provider, remote_id));
    auto response
        = ZC_TRY(send(provider, "GET", address, std::nullopt, {}, std::nullopt, provider.limits().object_bytes));
    if (response.status == 404 || response.status == 410)
        return std::optional<RemoteObject>();
    if (is_server_error(response.status))
        return server_error("GET", response);
    if (response.status < 200 || response.status > 299)
        return ProviderError::other(fail("GET " + http::status_line(response.status)));
    return std::optional<RemoteObject>(RemoteObject { remote_id, std::move(response.body), response.etag() });
}

Result<void, ProviderError> delete_object(
    CalDavProvider const& provider, std::string const& remote_id, std::optional<std::string> const& etag)
{
    auto address = ZC_TRY(join(provider, remote_id));
    http::Headers precondition;
    if (etag)
        precondition.emplace_back("If-Match", *etag);
    auto response = ZC_TRY(send(provider, "DELETE", address, std::nullopt, precondition, std::nullopt));
    if ((response.status >= 200 && response.status <= 299) || response.status == 404 || response.status == 410)
        return {};
    if (response.status == 403)
        return ProviderError::read_only();
    if (is_server_error(response.status))
        return server_error("DELETE", response);
    return ProviderError::other(fail("DELETE " + http::status_line(response.status)));
}

} // namespace zeltocal_core::provider::caldav
