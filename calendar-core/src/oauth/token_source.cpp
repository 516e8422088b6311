#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/oauth/token_form.h>

#include "oauth/json_members.h"

#include <zeltocal/text.h>
#include <zeltocal_core/oauth/tokens.h>
#include <zeltocal_core/secrets/vault.h>

#include <array>

namespace zeltocal_core::oauth {

namespace {

using zeltocal::fail;
using zeltocal::Result;

constexpr std::string_view code_prefix = "oauth/";

struct KindInfo {
    std::string_view name;    // the debug name, also the code's suffix
    std::string_view display; // the display text, followed by ": " and the text for kinds that carry one
    bool has_text;
};

constexpr std::array<KindInfo, 7> kinds = { {
    { "Cancelled", "cancelado", false },
    { "Denied", "el proveedor dijo", true },
    { "ScopeMissing", "falta el permiso del calendario", false },
    { "AdminConsent", "hace falta el permiso del administrador", true },
    { "Timeout", "tiempo agotado esperando al navegador", false },
    { "Reauth", "hay que volver a iniciar sesión", true },
    { "Offline", "sin conexión", false },
} };

KindInfo const& info(OAuthErrorKind kind) { return kinds[size_t(kind)]; }

// Microsoft identity platform codes that mean an administrator has to consent first.
constexpr std::array<std::string_view, 6> admin_consent_codes
    = { "AADSTS65001", "AADSTS90094", "AADSTS90095", "AADSTS90008", "AADSTS650052", "AADSTS900941" };

// The refusals after which only a new sign-in helps.
constexpr std::array<std::string_view, 4> reauth_errors
    = { "invalid_grant", "login_required", "consent_required", "interaction_required" };

// A token endpoint's refusal as an OAuthError, from its status and its "error" and
// "error_description" members (quoted briefly: the body is outside text of any size). A 401 says the
// endpoint does not take the client or its grant as they are: only a new sign-in can change that.
OAuthError classify_refusal(int status, std::string_view body)
{
    std::string error = "error";
    std::string description;
    if (auto members = read_json_members(body)) {
        if (auto it = members->values.find("error"); it != members->values.end())
            if (auto const* text = std::get_if<std::string>(&it->second))
                error = *text;
        if (auto it = members->values.find("error_description"); it != members->values.end())
            if (auto const* text = std::get_if<std::string>(&it->second))
                description = *text;
    }
    bool const admin_consent = names_admin_consent(description);
    error = zeltocal::text::excerpt(error);
    description = zeltocal::text::excerpt(description);
    if (admin_consent)
        return OAuthError::admin_consent(description);
    for (auto reauth : reauth_errors)
        if (error == reauth)
            return OAuthError::reauth(error + ": " + description);
    if (status == 401)
        return OAuthError::reauth(error + ": " + description);
    return OAuthError::denied(error + ": " + description);
}

} // namespace

bool names_admin_consent(std::string_view description)
{
    for (auto code : admin_consent_codes)
        if (description.find(code) != std::string_view::npos)
            return true;
    return false;
}

bool OAuthError::has_text() const { return info(kind).has_text; }

std::string OAuthError::to_string() const
{
    std::string out(info(kind).display);
    if (has_text()) {
        out += ": ";
        out += text;
    }
    return out;
}

std::string OAuthError::debug_string() const
{
    std::string out(info(kind).name);
    if (has_text())
        out += "(\"" + text + "\")";
    return out;
}

zeltocal::Error OAuthError::to_error() const
{
    // The carried text is the last cause, where it stays when outer layers add their context.
    zeltocal::Error error { std::string(info(kind).display) };
    if (has_text())
        error.caused_by(text);
    error.set_code(std::string(code_prefix) + std::string(info(kind).name));
    return error;
}

std::optional<OAuthError> OAuthError::from_error(zeltocal::Error const& error)
{
    std::string_view code = error.code();
    if (!code.starts_with(code_prefix))
        return std::nullopt;
    code.remove_prefix(code_prefix.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i].name != code)
            continue;
        OAuthError out { OAuthErrorKind(i), {} };
        if (kinds[i].has_text && !error.causes().empty())
            out.text = error.causes().back();
        return out;
    }
    return std::nullopt;
}

Result<http::Client> http_client(TokenClientOptions const& options)
{
    http::ClientOptions client;
    client.timeout = options.timeout;
    client.ca_file = options.ca_file;
    auto opened = http::Client::open(std::move(client));
    if (opened.is_error()) {
        auto error = opened.release_error();
        error.context("cliente HTTP");
        return error;
    }
    return opened;
}

std::string joined_scopes(OAuthClient const& client)
{
    std::string scopes;
    for (auto const& scope : client.scopes)
        scopes += (scopes.empty() ? "" : " ") + scope;
    return scopes;
}

Result<Tokens> post_token_form(std::string const& token_url, TokenForm const& fields, TokenClientOptions const& options)
{
    auto client = ZC_TRY(http_client(options));
    http::Request request;
    request.method = "POST";
    request.url = token_url;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = http::form_encode(fields);
    auto sent = client.send(request);
    if (sent.is_error()) {
        auto const& failure = sent.error();
        // A time-out, a connection that could not be set up (TLS included) or one that broke before
        // the answer was whole means the provider cannot be reached as it is now; anything else is a
        // fault worth showing as it is.
        if (failure.kind == http::FailureKind::Timeout || failure.kind == http::FailureKind::Connect
            || failure.kind == http::FailureKind::Tls || failure.kind == http::FailureKind::Interrupted)
            return OAuthError::offline().to_error().context(failure.to_string());
        auto error = failure.error;
        error.context("contactar con el proveedor");
        return error;
    }
    auto const& response = *sent;
    // An endpoint that limits the rate or fails on its side refuses nothing: a later try may pass.
    if (response.status == 429 || (response.status >= 500 && response.status <= 599))
        return OAuthError::offline().to_error().context("token " + response.status_line());
    if (!response.is_success())
        return classify_refusal(response.status, response.body).to_error();
    return parse_tokens(response.body);
}

TokenSource::TokenSource(
    OAuthClient client, std::shared_ptr<secrets::Vault> vault, std::string key, TokenClientOptions options)
    : m_client(std::move(client))
    , m_vault(std::move(vault))
    , m_key(std::move(key))
    , m_options(std::move(options))
{
}

std::shared_ptr<TokenSource> TokenSource::make(
    OAuthClient client, std::shared_ptr<secrets::Vault> vault, std::string key, TokenClientOptions options)
{
    return std::make_shared<TokenSource>(std::move(client), std::move(vault), std::move(key), std::move(options));
}

Result<std::string> TokenSource::access_token(Force force)
{
    // Held across the renewal too: a second caller that found the same expired record waits here and
    // then reads the record the first one stored, so one source renews once.
    std::lock_guard lock(m_lock);
    auto text = secrets::get_secret(*m_vault, m_key);
    if (!text)
        return OAuthError::reauth("sin tokens").to_error();
    auto stored = ZC_TRY(parse_stored_tokens(*text));
    if (force == Force::No && !stored.is_expired())
        return std::move(stored.access_token);
    if (!stored.refresh_token)
        return OAuthError::reauth("sin token de refresco").to_error();
    return renew(*stored.refresh_token);
}

Result<std::string> TokenSource::renew(std::string const& refresh_token)
{
    TokenForm form = {
        { "grant_type", "refresh_token" },
        { "refresh_token", refresh_token },
        { "client_id", m_client.client_id },
    };
    if (m_client.client_secret)
        form.emplace_back("client_secret", *m_client.client_secret);
    if (m_client.is_microsoft)
        form.emplace_back("scope", joined_scopes(m_client));

    auto reply = ZC_TRY(post_token_form(m_client.token_url, form, m_options));
    auto renewed = ZC_TRY(tokens_from_reply(reply, refresh_token));
    ZC_TRY(stored_tokens_json(*m_vault, m_key, renewed));
    return std::move(renewed.access_token);
}

provider::ProviderError to_provider_error(zeltocal::Error const& error)
{
    auto oauth = OAuthError::from_error(error);
    if (!oauth)
        return provider::ProviderError::other(error);
    switch (oauth->kind) {
    case OAuthErrorKind::Reauth:
        return provider::ProviderError::auth(zeltocal::Error(oauth->text));
    case OAuthErrorKind::Offline:
        return provider::ProviderError::offline(zeltocal::Error("oauth"));
    default:
        return provider::ProviderError::other(zeltocal::Error(oauth->to_string()));
    }
}

Result<http::Response, provider::ProviderError> with_token(TokenSource& source, AuthorizedAttempt const& attempt)
{
    auto token = source.access_token(Force::No);
    if (token.is_error())
        return to_provider_error(token.error());
    auto first = ZC_TRY(attempt(*token));
    if (first.status != 401)
        return first;
    // The server refused a token the vault still counts as valid (revoked, or the clocks disagree):
    // renew it whatever its expiry and try exactly once more.
    auto renewed = source.access_token(Force::Yes);
    if (renewed.is_error())
        return to_provider_error(renewed.error());
    return attempt(*renewed);
}

Result<http::Response, provider::ProviderError> send_authorized(
    TokenSource& source, http::Client const& client, http::Request request)
{
    return with_token(source, [&](std::string const& access_token) -> Result<http::Response, provider::ProviderError> {
        request.auth = http::Authorization::bearer(access_token);
        auto sent = client.send(request);
        if (sent.is_error())
            return provider::from_http_error(sent.error());
        return sent.release_value();
    });
}

} // namespace zeltocal_core::oauth
