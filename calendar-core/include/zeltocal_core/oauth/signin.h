#pragma once

#include <zeltocal/error.h>
#include <zeltocal/random.h>
#include <zeltocal_core/oauth/cancel.h>
#include <zeltocal_core/oauth/client.h>
#include <zeltocal_core/oauth/redirect.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/oauth/token_form.h>
#include <zeltocal_core/oauth/tokens.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The browser sign-in (OAuth 2.0 authorisation code with PKCE S256 and a loopback redirect) and its
// small pieces: random PKCE verifiers and state values, the identity token's claims, the Microsoft
// administrator-consent address and the loopback result page. Nothing here logs: what the sign-in has
// to say goes into its result and into the browser page.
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

// What a sign-in hands to the engine: the token endpoint's reply and the identity read from it.
struct SignInResult {
    Tokens tokens;
    IdTokenClaims claims; // both absent without an id_token or when it cannot be read
};

// Opens the address in the person's browser without waiting for it; an error when that is refused.
using BrowserOpener = std::function<zeltocal::Result<void>(std::string const& url)>;

struct SignInOptions {
    // How long the browser may take to come back.
    std::chrono::milliseconds wait_limit { std::chrono::seconds(600) };
    RedirectOptions redirect;
    TokenClientOptions token_client;
    // The source of the verifier and the state; the system's secure source when null.
    zeltocal::Random* random = nullptr;
};

// The authorisation address: the client's auth_url with client_id, response_type=code, redirect_uri,
// scope, state, code_challenge, code_challenge_method=S256, the client's extra parameters and, when
// given, login_hint appended in that order, form-urlencoded. Fails when auth_url is not an http(s)
// address.
zeltocal::Result<std::string> authorization_url(OAuthClient const& client, std::string_view redirect_uri,
    std::string_view state, std::string_view challenge, std::optional<std::string> const& login_hint);

// Signs in through the browser: binds the loopback listener (errors under "puerto local"), opens the
// authorisation address with `open_browser` (its error ends the sign-in), waits for the redirect until
// the wait limit (Timeout) or `cancel` (Cancelled; a cancel that came earlier ends the wait at once),
// exchanges the code with post_token_form, checks the required scope (ScopeMissing) and reads the
// identity claims. The listener is closed whatever the outcome. Blocks; any thread but the one that
// cancels.
zeltocal::Result<SignInResult> sign_in(OAuthClient const& client, PageTexts const& texts,
    std::optional<std::string> const& login_hint, BrowserOpener const& open_browser, CancelReceiver const& cancel,
    SignInOptions const& options = {});

} // namespace zeltocal_core::oauth
