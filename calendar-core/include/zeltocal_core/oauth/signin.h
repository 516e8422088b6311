#pragma once

#include <zeltocal/random.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The small pieces of the browser sign-in: random PKCE verifiers and state values, the identity
// token's claims, the Microsoft administrator-consent address and the loopback result page. Pure
// functions apart from the random source; none logs or reaches the network.
namespace zeltocal_core::oauth {

// The host of the Microsoft identity platform (authorisation, token and consent addresses).
inline constexpr std::string_view microsoft_login_host = "login.microsoftonline.com";

// `bytes` random bytes in URL-safe Base64 without padding: 48 give the 64-character PKCE verifier,
// 16 the 22-character state value. The system's secure source unless a test passes its own.
std::string random_token(size_t bytes, zeltocal::Random& random = zeltocal::system_random());

// The PKCE S256 challenge of a verifier: URL-safe Base64 without padding of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// Whether the state value that came back with the redirect is the one sent (constant-time compare).
bool state_matches(std::string_view sent, std::string_view received);

struct IdTokenClaims {
    std::optional<std::string> email; // "email", else "preferred_username"
    std::optional<std::string> name;  // "name"

    bool operator==(IdTokenClaims const&) const = default;
};

// Reads the e-mail address and display name out of an identity token's payload, without checking its
// signature (the sign-in takes the token straight from the token endpoint). Never fails: a token that
// cannot be read, a payload that is not a JSON object or one nested deeper than 128 gives neither.
IdTokenClaims id_token_claims(std::string_view id_token);

// "https://login.microsoftonline.com/{tenant}/adminconsent?client_id=…&redirect_uri=http%3A%2F%2Flocalhost",
// the tenant being the e-mail's domain when it is a plain host name with a dot, else "organizations".
std::string admin_consent_url(std::string_view client_id, std::optional<std::string_view> email);

// The HTML page the loopback listener answers the browser with: the product name as a heading
// (coloured by success) over the message, which is escaped as HTML text.
std::string result_page(bool success, std::string_view message);

} // namespace zeltocal_core::oauth
