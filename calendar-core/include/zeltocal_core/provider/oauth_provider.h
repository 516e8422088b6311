#pragma once

#include <zeltocal/error.h>
#include <zeltocal/random.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/provider/provider.h>

#include <memory>
#include <string>

// What the Google and Graph providers share: a JSON service at a base address, reached with the
// signed-in account's OAuth tokens over one HTTP client of their own.
namespace zeltocal_core::provider {

// The client settings of both: 60 s per request, redirects followed by the client, which keeps the
// bearer token on the origin it was given for and speaks only http and https.
http::ClientOptions oauth_client_options();

class OAuthProvider : public Provider {
public:
    std::string const& base_url() const { return m_base_url; }
    std::string const& email() const { return m_email; }
    http::Client const& client() const { return *m_client; }
    oauth::TokenSource& token_source() const { return *m_token_source; }

protected:
    // Removes every trailing "/" from the base.
    OAuthProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source, std::string email,
        std::unique_ptr<http::Client> client, zeltocal::Random* random);

    // The client of the options; fails ("cliente HTTP") only when the HTTP stack cannot start.
    static zeltocal::Result<std::unique_ptr<http::Client>> open_client(http::ClientOptions options);

    // The source of new remote ids: the one given, else the system's.
    zeltocal::Random& random_source() const;

private:
    std::string m_base_url;
    std::string m_email;
    std::shared_ptr<oauth::TokenSource> m_token_source;
    std::unique_ptr<http::Client> m_client;
    zeltocal::Random* m_random;
};

// The event a put writes: the first of the iCalendar text; Other when the text does not read or holds
// none.
zeltocal::Result<model::Event, ProviderError> event_to_put(std::string const& ics);

} // namespace zeltocal_core::provider
