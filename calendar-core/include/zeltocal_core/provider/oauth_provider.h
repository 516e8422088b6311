#pragma once

#include <zeltocal/error.h>
#include <zeltocal/random.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/provider/provider.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// What the Google and Graph providers share: a JSON service at a base address, reached with the
// signed-in account's OAuth tokens over one HTTP client of their own.
namespace zeltocal_core::provider {

// The client settings of both: 60 s per request, redirects followed by the client, which keeps the
// bearer token on the origin it was given for and speaks only http and https.
http::ClientOptions oauth_client_options();

// What one listing (the pages of one calendar's pass, or of the calendar list) may take before it is
// given up as a server that pages for ever: the pages it reads, the entries (changed, removed and
// listed ids) and the bytes of text it holds until its last page, the length of one page token or
// link, and the time it runs. No real calendar comes near them (a calendar of 100,000 events with
// their overrides lists in a few hundred pages); tests lower them.
struct ListingLimits {
    size_t max_pages = 20'000;
    size_t max_items = 1'000'000;
    size_t max_bytes = size_t { 512 } * 1024 * 1024;
    size_t max_link_bytes = 16 * 1024;
    std::chrono::seconds max_duration { 3600 };
    // The text of any one answer of the service, a page or an event (code http::TOO_LARGE_CODE past
    // it). A JSON answer costs many times its size once read (up to some 35 times for one made of
    // tiny values), so this bounds the memory of every request; a real page (250 events of Google,
    // 100 of Graph) stays far below it even with long descriptions.
    size_t max_answer_bytes = size_t { 16 } * 1024 * 1024;
};

class OAuthProvider : public Provider {
public:
    std::string const& base_url() const { return m_base_url; }
    std::string const& email() const { return m_email; }
    http::Client const& client() const { return *m_client; }
    oauth::TokenSource& token_source() const { return *m_token_source; }
    ListingLimits const& listing_limits() const { return m_limits; }

protected:
    // Removes every trailing "/" from the base.
    OAuthProvider(std::string_view base_url, std::shared_ptr<oauth::TokenSource> token_source, std::string email,
        std::unique_ptr<http::Client> client, zeltocal::Random* random, ListingLimits limits);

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
    ListingLimits m_limits;
};

// The event a put writes: the first of the iCalendar text; Other when the text does not read or holds
// none.
zeltocal::Result<model::Event, ProviderError> event_to_put(std::string const& ics);

} // namespace zeltocal_core::provider
