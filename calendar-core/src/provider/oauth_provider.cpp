/*
 * Holds what providers signing in through OAuth share: the options and opening of their HTTP
 * client, the state set at construction, and the step that takes one event out of calendar text.
 */
#include <zeltocal_core/provider/oauth_provider.h>

#include <zeltocal_core/model/calendar.h>

#include "provider/url.h"

#include <chrono>

namespace zeltocal_core::provider {

using zeltocal::fail;
using zeltocal::Result;

http::ClientOptions oauth_client_options()
{
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(60);
    options.redirects = http::RedirectPolicy::Client;
    return options;
}

OAuthProvider::OAuthProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source,
    std::string email, std::unique_ptr<http::Client> client, zeltocal::Random* random, ListingLimits limits)
    : m_base_url(std::string(url::strip_trailing_slashes(base_url)))
    , m_email(std::move(email))
    , m_token_source(std::move(token_source))
    , m_client(std::move(client))
    , m_random(random)
    , m_limits(limits)
{
}

Result<std::unique_ptr<http::Client>> OAuthProvider::open_client(http::ClientOptions options)
{
    auto client = http::Client::open(std::move(options));
    if (!client)
        return fail("cliente HTTP").caused_by(client.error().to_string());
    // Moves the opened client to the heap, in the unique_ptr form that the constructor takes.
    return std::make_unique<http::Client>(client.release_value());
}

// A generator passed in is held by plain pointer, so it must outlive the provider; null selects
// the system one.
zeltocal::Random& OAuthProvider::random_source() const { return m_random ? *m_random : zeltocal::system_random(); }

Result<model::Event, ProviderError> event_to_put(std::string const& ics)
{
    auto parsed = model::parse(ics);
    if (!parsed)
        return ProviderError::other(fail(parsed.error().to_string()));
    // front() on an empty vector is undefined, so text without events must end here. Events after
    // the first are dropped.
    if (parsed->events.empty())
        return ProviderError::other(fail("objeto vacío"));
    return std::move(parsed->events.front());
}

} // namespace zeltocal_core::provider
