#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/oauth/client.h>
#include <zeltocal_core/provider/error.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_core::secrets {
class Vault;
}

// The bearer tokens of one OAuth account (Google or Microsoft): read from the vault for every request,
// renewed at the token endpoint when expired or when a request was answered 401, stored back.
namespace zeltocal_core::oauth {

// The failures of sign-in and token renewal. The token step raises Denied, AdminConsent, Reauth and
// Offline; the others belong to the sign-in.
enum class OAuthErrorKind : uint8_t { Cancelled, Denied, ScopeMissing, AdminConsent, Timeout, Reauth, Offline };

struct OAuthError {
    OAuthErrorKind kind = OAuthErrorKind::Denied;
    std::string text; // Denied, AdminConsent and Reauth only

    static OAuthError denied(std::string text) { return { OAuthErrorKind::Denied, std::move(text) }; }
    static OAuthError admin_consent(std::string text) { return { OAuthErrorKind::AdminConsent, std::move(text) }; }
    static OAuthError reauth(std::string text) { return { OAuthErrorKind::Reauth, std::move(text) }; }
    static OAuthError offline() { return { OAuthErrorKind::Offline, {} }; }

    bool has_text() const;
    // "cancelado", "el proveedor dijo: {text}", "hay que volver a iniciar sesión: {text}", ...
    std::string to_string() const;
    // "Cancelled", or "Reauth(\"text\")" for the kinds with a text.
    std::string debug_string() const;

    // As a general error whose to_string() is the display text and whose code ("oauth/reauth", ...)
    // lets from_error find it again under added context messages.
    zeltocal::Error to_error() const;
    operator zeltocal::Error() const { return to_error(); }
    static std::optional<OAuthError> from_error(zeltocal::Error const& error);

    bool operator==(OAuthError const&) const = default;
};

// The settings a token source uses for its token-endpoint client. Tests shorten the time-out and trust
// their own certificate.
struct TokenClientOptions {
    std::chrono::milliseconds timeout { std::chrono::seconds(30) };
    std::string ca_file;
};

// The client of the token endpoint: the given whole-request time-out (30 s by default) and the
// providers' user agent; made anew for every renewal. Fails ("cliente HTTP") only when the HTTP stack
// cannot start.
zeltocal::Result<http::Client> http_client(TokenClientOptions const& options = {});

// Whether a token step must renew even a token that has not expired: the second attempt of a request
// whose first attempt was answered 401.
enum class Force { No, Yes };

// One account's source of bearer tokens, shared by reference counting between a provider object and
// its requests. It caches nothing: every token step reads the vault, so a renewal by another token
// source, by the sign-in or by another process is seen by the next request.
class TokenSource {
public:
    // `key` is the account's vault key, "acc/{account id}/oauth" (engine::secret_key).
    TokenSource(OAuthClient client, std::shared_ptr<secrets::Vault> vault, std::string key,
        TokenClientOptions options = {});
    static std::shared_ptr<TokenSource> make(OAuthClient client, std::shared_ptr<secrets::Vault> vault,
        std::string key, TokenClientOptions options = {});
    TokenSource(TokenSource const&) = delete;
    TokenSource& operator=(TokenSource const&) = delete;

    // The token step: under this source's lock (held across the vault read, the renewal request and
    // the vault write, so concurrent callers renew once and the later ones read the stored result),
    // gives the stored access token, renewing it first when it has expired or `force` is Yes. Failures
    // are OAuthError values (see to_provider_error) or the vault's or JSON reader's errors. Blocks up
    // to the token client's time-out; any thread.
    zeltocal::Result<std::string> access_token(Force force);

    OAuthClient const& client() const { return m_client; }
    std::string const& key() const { return m_key; }

private:
    zeltocal::Result<std::string> renew(std::string const& refresh_token);

    OAuthClient m_client;
    std::shared_ptr<secrets::Vault> m_vault;
    std::string m_key;
    TokenClientOptions m_options;
    std::mutex m_lock; // guards no data: orders the token steps of this source
};

// A failure of the token step as a provider failure: Reauth (also under context) -> Auth(its text),
// Offline -> Offline("oauth"), any other OAuthError -> Other(its display text alone), anything else ->
// Other(the whole error text).
provider::ProviderError to_provider_error(zeltocal::Error const& error);

// One attempt of an authorised request: sends with the given bearer token and gives the answer (any
// status) or a provider failure.
using AuthorizedAttempt
    = std::function<zeltocal::Result<http::Response, provider::ProviderError>(std::string const& access_token)>;

// The two-try rule of every OAuth provider request: a token step (Force::No) and an attempt; when that
// is answered 401, a token step with Force::Yes and one more attempt, whose answer comes back as it is
// (also a second 401). A failed token step ends the request with to_provider_error's mapping. The
// source's lock is never held while an attempt is in flight.
zeltocal::Result<http::Response, provider::ProviderError> with_token(TokenSource& source, AuthorizedAttempt const& attempt);

// with_token over one HTTP request: each attempt sends `request` with the bearer token on `client`;
// a transport failure becomes provider::from_http_error's failure.
zeltocal::Result<http::Response, provider::ProviderError> send_authorized(
    TokenSource& source, http::Client const& client, http::Request request);

} // namespace zeltocal_core::oauth
