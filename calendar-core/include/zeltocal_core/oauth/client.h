#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeltocal_core::oauth {

// The settings of one provider's OAuth 2.0 client (Google Calendar or Microsoft Graph). The shell
// builds each once at start-up and hands it to the engine, which copies it into every token source.
// A plain value; every URL in it uses https.
struct OAuthClient {
    std::string client_id;
    std::string auth_url;  // the authorization endpoint
    std::string token_url; // the token endpoint: the code exchange and every refresh go here
    std::vector<std::string> scopes; // requested in this order, sent joined by single spaces
    std::string redirect_host;       // host name of the sign-in's loopback redirect URI
    std::vector<std::pair<std::string, std::string>> extra_params; // appended in order to the authorization request
    std::optional<std::string> client_secret; // absent: none is sent
    std::optional<std::string> required_scope; // the granted scopes of a sign-in must contain it
    // True for the Microsoft client: only then do token-endpoint requests carry the scope parameter.
    bool is_microsoft = false;

    bool operator==(OAuthClient const&) const = default;
};

} // namespace zeltocal_core::oauth
