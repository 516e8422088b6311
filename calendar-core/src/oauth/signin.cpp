/*
 * Runs the OAuth authorization-code sign-in with PKCE, from opening the browser to holding tokens
 * and the user's claims. The local listener is bound first because its port is part of the
 * redirect address; then fresh random values go into the authorization address, the browser opens,
 * and the listener waits for the code. The code is exchanged together with the verifier, of which
 * the provider has so far seen only the hash. The remaining functions build the addresses, page
 * and tokens this needs, or read the identity token.
 */
#include <zeltocal_core/oauth/signin.h>

#include "oauth/json_members.h"

#include <zeltocal_core/http.h>

#include <zeltocal/base64.h>
#include <zeltocal/text.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace zeltocal_core::oauth {

namespace {

// URL-safe Base64 without padding, from the standard encoder's output.
std::string base64url(std::span<uint8_t const> bytes)
{
    // For example, the bytes FB FF encode as "+/8=" and come out as "-_8".
    std::string text = zeltocal::base64_encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

// Strict URL-safe Base64 without padding: only the URL-safe alphabet, and the canonical form (the
// standard decoder checks the length and that unused trailing bits are zero).
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text)
{
    std::string standard;
    // Room for the padding, which is at most three characters.
    standard.reserve(text.size() + 3);
    for (char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain)
            standard += c;
        else if (c == '-')
            standard += '+';
        else if (c == '_')
            standard += '/';
        else
            return std::nullopt;
    }
    while (standard.size() % 4 != 0)
        standard += '=';
    return zeltocal::base64_decode_strict(standard);
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Every byte but ASCII letters and digits as "%XX" with upper-case digits.
std::string encode_all_but_alnum(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 7F index the table properly: C3 gives 12 and 3, hence "%C3". A
    // signed char would shift to a negative index.
    for (unsigned char c : text) {
        if (is_ascii_alnum(char(c))) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The e-mail's domain when it can name a tenant: lower-case letters, digits, "-" and "." with at
// least one dot.
std::optional<std::string> tenant_of(std::optional<std::string_view> email)
{
    if (!email)
        return std::nullopt;
    auto at = email->find('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string domain = zeltocal::text::to_ascii_lower(zeltocal::text::trim(email->substr(at + 1)));
    if (domain.find('.') == std::string::npos)
        return std::nullopt;
    // The domain is put into a URL path without escaping, so characters such as "/" or "?" have to
    // be ruled out here.
    for (char c : domain)
        if (!is_ascii_alnum(c) && c != '-' && c != '.')
            return std::nullopt;
    return domain;
}

// A member of another type counts as absent, so callers need not tell a missing claim from a
// numeric one.
std::optional<std::string> string_member(JsonMembers const& members, std::string_view key)
{
    auto it = members.values.find(key);
    if (it == members.values.end())
        return std::nullopt;
    if (auto const* text = std::get_if<std::string>(&it->second))
        return *text;
    return std::nullopt;
}

// Whether the granted scopes, separated by Unicode white space, hold `required` byte for byte.
bool grants(std::string_view granted, std::string_view required)
{
    size_t pos = 0;
    size_t start = 0;
    // Compares whole pieces, so a granted "calendar.readonly" does not satisfy "calendar". Empty
    // pieces between adjacent spaces are skipped, which also means that an empty requirement never
    // matches.
    auto piece_matches = [&](size_t end) { return end > start && granted.substr(start, end - start) == required; };
    while (pos < granted.size()) {
        size_t const at = pos;
        auto const c = zeltocal::text::decode_utf8_at(granted, pos);
        // An undecodable byte stays inside the current piece instead of ending it.
        if (!c) {
            pos = at + 1;
            continue;
        }
        if (zeltocal::text::is_unicode_space(*c)) {
            if (piece_matches(at))
                return true;
            start = pos;
        }
    }
    // The last piece has no space after it and is compared here.
    return piece_matches(granted.size());
}

zeltocal::Error in_context(zeltocal::Error error, std::string outer)
{
    error.context(std::move(outer));
    return error;
}

} // namespace

std::string random_token(size_t bytes, zeltocal::Random& random)
{
    // The count is in random bytes, not characters: 48 bytes give 64 characters and 16 give 22.
    std::vector<uint8_t> buffer(bytes);
    random.fill(buffer);
    auto text = base64url(buffer);
    // Unlike a plain memset before the buffer is freed, this call is not optimized away. The
    // returned text still holds the same value.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return text;
}

std::string pkce_challenge(std::string_view verifier)
{
    // Sized for the largest digest; only the 32 bytes that SHA-256 writes are encoded, giving 43
    // characters. The input is the verifier's text, not the random bytes behind it.
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    // SHA-256 over a memory buffer cannot fail short of a broken crypto library.
    if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        std::abort();
    return base64url(std::span<uint8_t const>(digest.data(), length));
}

bool state_matches(std::string_view sent, std::string_view received)
{
    // An empty expected state matches nothing, not even an empty one. The lengths must agree
    // before the comparison, which reads the same number of bytes from both.
    if (sent.empty() || sent.size() != received.size())
        return false;
    // Takes the same time wherever the first difference lies.
    return CRYPTO_memcmp(sent.data(), received.data(), sent.size()) == 0;
}

// Reads the middle part of a header.payload.signature token. Each failure on the way gives empty
// claims instead of an error, so an unreadable identity token does not fail the sign-in.
IdTokenClaims id_token_claims(std::string_view id_token)
{
    auto first = id_token.find('.');
    if (first == std::string_view::npos)
        return {};
    auto payload = id_token.substr(first + 1);
    // With no second dot, find gives npos and the whole rest is kept.
    payload = payload.substr(0, payload.find('.'));
    // Padding is dropped first because the decoder below rejects "=".
    while (!payload.empty() && payload.back() == '=')
        payload.remove_suffix(1);
    auto bytes = base64url_decode(payload);
    if (!bytes)
        return {};
    auto members = read_json_members(std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
    if (members.is_error())
        return {};
    IdTokenClaims claims;
    // The fallback also applies when "email" is present but is not a string.
    claims.email = string_member(*members, "email");
    if (!claims.email)
        claims.email = string_member(*members, "preferred_username");
    claims.name = string_member(*members, "name");
    return claims;
}

std::string admin_consent_url(std::string_view client_id, std::optional<std::string_view> email)
{
    // A literal "%" becomes "%25", so each "%2D" found below comes from a real dash: "ab-1" turns
    // into "ab%2D1" and back into "ab-1".
    std::string id = encode_all_but_alnum(client_id);
    // A GUID keeps its dashes readable.
    for (size_t at = id.find("%2D"); at != std::string::npos; at = id.find("%2D", at + 1))
        id.replace(at, 3, "-");
    // Without a usable domain the address falls back to the "organizations" tenant.
    return "https://" + std::string(microsoft_login_host) + "/" + tenant_of(email).value_or("organizations")
        + "/adminconsent?client_id=" + id + "&redirect_uri=" + encode_all_but_alnum("http://localhost");
}

std::string result_page(bool success, std::string_view message)
{
    std::string escaped;
    escaped.reserve(message.size());
    // One pass over the original text, so the "&" of an inserted entity is not escaped again. The
    // message lands in element text, where quotes need no escaping.
    for (char c : message) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return "<!doctype html><html><head><meta charset=utf-8><title>Zelto Calendar</title><style>body{font:16px "
           "Inter,system-ui,sans-serif;display:grid;place-items:center;height:100vh;margin:0;background:#F4F2EF;"
           "color:#1B1D22}div{background:#fff;padding:32px 40px;border-radius:12px;box-shadow:0 8px 32px "
           "rgba(27,29,34,.10);max-width:440px;text-align:center}h1{color:"
        + std::string(success ? "#4F46C8" : "#C2412A")
        + ";font-size:22px}</style></head><body><div><h1>Zelto Calendar</h1><p>" + escaped
        + "</p></div></body></html>";
}

zeltocal::Result<std::string> authorization_url(OAuthClient const& client, std::string_view redirect_uri,
    std::string_view state, std::string_view challenge, std::optional<std::string> const& login_hint)
{
    std::string url = client.auth_url;
    // Parameters added after a "#" would belong to the fragment, which browsers do not send to the
    // server.
    if (http::origin_of(url).empty() || url.find('#') != std::string::npos)
        return zeltocal::fail("dirección de autorización no válida: " + http::redact_url(url));
    // The method "S256" has to agree with pkce_challenge, which hashes with SHA-256.
    TokenForm query = {
        { "client_id", client.client_id },
        { "response_type", "code" },
        { "redirect_uri", std::string(redirect_uri) },
        { "scope", joined_scopes(client) },
        { "state", std::string(state) },
        { "code_challenge", std::string(challenge) },
        { "code_challenge_method", "S256" },
    };
    // Extra parameters are appended, not merged: one that repeats a name above appears twice in
    // the query.
    for (auto const& param : client.extra_params)
        query.push_back(param);
    if (login_hint)
        query.emplace_back("login_hint", *login_hint);
    // A configured address may already have a query, which is then extended with "&".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += http::form_encode(query);
    return url;
}

zeltocal::Result<SignInResult> sign_in(OAuthClient const& client, PageTexts const& texts,
    std::optional<std::string> const& login_hint, BrowserOpener const& open_browser, CancelReceiver const& cancel,
    SignInOptions const& options)
{
    zeltocal::Random& random = options.random ? *options.random : zeltocal::system_random();
    auto bound = zeltocal_platform::LoopbackListener::bind();
    if (bound.is_error())
        return in_context(bound.release_error(), "puerto local");
    auto listener = bound.release_value();
    // The same string goes into the authorization address and the token request; OAuth requires
    // the two to be identical.
    std::string const redirect_uri = "http://" + client.redirect_host + ":" + std::to_string(listener.port()) + "/";

    std::string const verifier = random_token(48, random);
    std::string const challenge = pkce_challenge(verifier);
    std::string const state = random_token(16, random);

    // By now the listener is bound, so the redirect finds an open port however fast the browser
    // comes back.
    auto const url = ZC_TRY(authorization_url(client, redirect_uri, state, challenge, login_hint));
    ZC_TRY(open_browser(url));

    // Declared outside the block so that the watch, which refers to the listener, lasts only for
    // the wait and is gone before the token request.
    std::string code;
    {
        // The race: a cancel, also one that came before this point, interrupts the listener's wait;
        // the deadline ends it with Timeout.
        auto const watch = cancel.watch([&listener] { listener.interrupt(); });
        // Counted from after the browser opener returned, so a slow start does not shorten the
        // wait.
        auto const deadline = std::chrono::steady_clock::now() + options.wait_limit;
        code = ZC_TRY(wait_for_redirect(listener, state, texts, deadline, options.redirect));
    }

    TokenForm form = {
        { "grant_type", "authorization_code" },
        { "code", code },
        { "redirect_uri", redirect_uri },
        { "client_id", client.client_id },
        { "code_verifier", verifier },
    };
    if (client.client_secret)
        form.emplace_back("client_secret", *client.client_secret);
    if (client.is_microsoft)
        form.emplace_back("scope", joined_scopes(client));
    SignInResult result;
    result.tokens = ZC_TRY(post_token_form(client.token_url, form, options.token_client));

    // Tested only when the reply lists its scopes. OAuth lets a server leave them out when they
    // equal those requested, so a missing list is accepted.
    if (result.tokens.scope && client.required_scope && !grants(*result.tokens.scope, *client.required_scope))
        return OAuthError { OAuthErrorKind::ScopeMissing, {} }.to_error();
    // Without an identity token the claims stay at their defaults and the sign-in still succeeds.
    if (result.tokens.id_token)
        result.claims = id_token_claims(*result.tokens.id_token);
    return result;
}

} // namespace zeltocal_core::oauth
