/*
 * Plays the server side of an OAuth sign-in for tests by turning recorded requests into canned
 * answers. A GET to /authorize stores a Grant under a new code and sends that code back in a
 * redirect; a later POST to /token looks the code up, checks it against the Grant and hands out
 * tokens. TokenDesk keeps codes, current token and scripted refusals behind one mutex, so a test
 * can read or change them while another thread answers. FormFields and percent_decode read the
 * query and form text of both steps.
 */
#include "cloud_server.h"

#include <zeltocal/base64.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace zeltocal_test {

namespace {

// Base64 in the URL-safe alphabet without padding: the bytes FB FF give +/8= and then -_8.
std::string base64url(std::string_view bytes)
{
    std::string text = zeltocal::base64_encode(
        std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// The S256 challenge of a verifier, computed here independently of the client's code.
std::string s256(std::string const& verifier)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is hashed to raw bytes, 32 for SHA-256, so the challenge has 43 characters once
    // its single = is gone.
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<char const*>(digest), length));
}

CannedResponse invalid_grant(std::string description)
{
    return json_response(400, "Bad Request", { { "error", "invalid_grant" }, { "error_description", std::move(description) } },
        "application/json");
}

} // namespace

// Splits at each & and then at the first =, so a value may hold further = signs. Empty pieces are
// dropped, and a piece without = gets an empty value: a=1&&b gives a with 1 and b with nothing.
// Order and repeated names are kept.
FormFields FormFields::parse(std::string_view text)
{
    FormFields form;
    size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto piece = text.substr(start, end - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
            // Plus signs become spaces before the escapes are decoded. In the other order %2B
            // would turn into + and then into a space.
            for (auto* part : { &name, &value })
                for (char& c : *part)
                    c = c == '+' ? ' ' : c;
            form.fields.emplace_back(percent_decode(name), percent_decode(value));
        }
        start = end + 1;
    }
    return form;
}

std::vector<std::string> FormFields::names() const
{
    std::vector<std::string> out;
    for (auto const& [name, value] : fields)
        out.push_back(name);
    return out;
}

// Gives the first match. The marker for a missing name lets a test tell it from a field sent
// empty.
std::string FormFields::value(std::string const& name) const
{
    for (auto const& [n, v] : fields)
        if (n == name)
            return v;
    return "<absent>";
}

bool FormFields::has(std::string const& name) const
{
    for (auto const& [n, v] : fields)
        if (n == name)
            return true;
    return false;
}

void TokenDesk::set_identity(std::optional<std::string> email, std::optional<std::string> name)
{
    std::lock_guard lock(m_mutex);
    m_email = std::move(email);
    m_name = std::move(name);
}

void TokenDesk::set_granted_scope(std::optional<std::string> scope)
{
    std::lock_guard lock(m_mutex);
    m_scope = std::move(scope);
}

void TokenDesk::set_authorize_error(std::vector<std::pair<std::string, std::string>> params)
{
    std::lock_guard lock(m_mutex);
    m_authorize_error = std::move(params);
}

void TokenDesk::refuse_code_grant(int status, nlohmann::json body)
{
    std::lock_guard lock(m_mutex);
    m_code_refusal = json_response(status, "Refused", body, "application/json");
}

std::vector<FormFields> TokenDesk::authorize_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_authorize_requests;
}

std::vector<FormFields> TokenDesk::code_grants() const
{
    std::lock_guard lock(m_mutex);
    return m_code_grants;
}

// An empty result means that the request is no part of a sign-in. renew answers a POST to /token
// whatever its grant type, so where both are used this one must be asked first.
std::optional<CannedResponse> TokenDesk::sign_in_answer(RecordedRequest const& request)
{
    std::lock_guard lock(m_mutex);
    if (request.method == "GET" && request.target.starts_with("/authorize?")) {
        auto query = FormFields::parse(request.target.substr(request.target.find('?') + 1));
        m_authorize_requests.push_back(query);
        std::string const redirect = query.value("redirect_uri");
        // A copy, so a scripted error keeps answering sign-ins until it is set to an empty list.
        // With an error no code is issued, but state is still sent back.
        std::vector<std::pair<std::string, std::string>> back = m_authorize_error;
        if (back.empty()) {
            // The slash and the plus make the client unescape the code correctly: code/1+x travels
            // as code%2F1%2Bx.
            std::string const code = "code/" + std::to_string(m_codes.size() + 1) + "+x";
            m_codes[code] = Grant { query.value("client_id"), redirect, query.value("code_challenge") };
            back.emplace_back("code", code);
        }
        back.emplace_back("state", query.value("state"));
        std::string location = redirect + "?";
        for (auto const& [name, value] : back) {
            if (location.back() != '?')
                location += '&';
            // Escaped as providers do: "/" as %2F, "+" as %2B, a space as "+".
            for (auto const* part : { &name, &value }) {
                // unsigned char matters: std::isalnum is undefined for most negative values, and
                // %02X would print more than two digits. The buffer holds the percent sign, two
                // digits and the final zero.
                for (unsigned char c : *part) {
                    bool plain = std::isalnum(c) || c == '-' || c == '.' || c == '_';
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%%%02X", c);
                    location += plain ? std::string(1, char(c)) : c == ' ' ? std::string("+") : std::string(hex);
                }
                if (part == &name)
                    location += '=';
            }
        }
        return CannedResponse::redirect(302, location);
    }
    if (request.method != "POST" || request.target != "/token")
        return std::nullopt;
    auto form = FormFields::parse(request.body);
    if (form.value("grant_type") != "authorization_code")
        return std::nullopt;
    m_code_grants.push_back(form);
    // The refusal serves once, since exchange empties it. The code has not been erased yet, so the
    // client can try it again.
    if (m_code_refusal)
        return *std::exchange(m_code_refusal, std::nullopt);
    auto found = m_codes.find(form.value("code"));
    if (found == m_codes.end())
        return invalid_grant("unknown code");
    // Copied because the erase invalidates the iterator. The code goes before the checks, so a
    // mismatch uses it up too.
    Grant const grant = found->second;
    m_codes.erase(found); // a code is good once
    if (grant.redirect_uri != form.value("redirect_uri") || grant.client_id != form.value("client_id"))
        return invalid_grant("redirect_uri or client_id differ");
    if (grant.challenge.empty() || s256(form.value("code_verifier")) != grant.challenge)
        return invalid_grant("code_verifier does not match the challenge");

    ++m_sign_ins;
    m_token = "token-signin-" + std::to_string(m_sign_ins);
    nlohmann::json answer { { "access_token", m_token }, { "token_type", "Bearer" }, { "expires_in", 3599 },
        { "refresh_token", "refresh-signin-" + std::to_string(m_sign_ins) } };
    if (m_scope)
        answer["scope"] = *m_scope;
    if (m_email || m_name) {
        nlohmann::json claims { { "iss", "scripted" }, { "sub", "1234" } };
        if (m_email)
            claims["email"] = *m_email;
        if (m_name)
            claims["name"] = *m_name;
        // Header and claims are encoded separately and joined by dots. The third part is a
        // constant, so the token suits only a client that reads the claims without verifying a
        // signature.
        answer["id_token"] = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + ".c2ln";
    }
    return json_response(200, "OK", answer, "application/json");
}

void TokenDesk::set_valid_token(std::string token)
{
    std::lock_guard lock(m_mutex);
    m_token = std::move(token);
}

std::string TokenDesk::valid_token() const
{
    std::lock_guard lock(m_mutex);
    return m_token;
}

int TokenDesk::renewals() const
{
    std::lock_guard lock(m_mutex);
    return m_renewals;
}

// The refresh token sent is not looked at. Each renewal replaces m_token, so the previous token
// stops passing bearer_ok at once.
std::optional<nlohmann::json> TokenDesk::renew(RecordedRequest const& request)
{
    if (request.target != "/token" || request.method != "POST")
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    ++m_renewals;
    m_token = "token-renewed-" + std::to_string(m_renewals);
    return nlohmann::json { { "access_token", m_token }, { "token_type", "Bearer" }, { "expires_in", 3599 } };
}

bool TokenDesk::bearer_ok(RecordedRequest const& request) const
{
    std::lock_guard lock(m_mutex);
    return request.header("Authorization") == "Bearer " + m_token;
}

std::string token_url(ScriptedServer const& server) { return server.base_url() + "/token"; }
std::string authorize_url(ScriptedServer const& server) { return server.base_url() + "/authorize"; }

std::vector<RecordedRequest> requests_to(ScriptedServer const& server, std::string const& prefix)
{
    std::vector<RecordedRequest> out;
    for (auto const& r : server.requests())
        if (r.target.starts_with(prefix))
            out.push_back(r);
    return out;
}

// An escape needs two characters after the percent sign; with fewer left the sign is copied, so
// 50% stays 50%. Plus signs are left alone, as FormFields::parse handles them.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

CannedResponse json_response(int status, std::string reason, nlohmann::json const& body, std::string content_type)
{
    CannedResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = body.dump();
    return r;
}

CannedResponse text_response(int status, std::string body, std::string content_type)
{
    CannedResponse r;
    r.status = status;
    r.reason = "X";
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

} // namespace zeltocal_test
