#pragma once

#include "scripted_server.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the scripted cloud servers (Google, Microsoft Graph) share.
namespace zeltocal_test {

// The fields of an application/x-www-form-urlencoded text (a form body or a query), in order.
struct FormFields {
    std::vector<std::pair<std::string, std::string>> fields;

    static FormFields parse(std::string_view text);
    std::vector<std::string> names() const;
    // The first value of that name, or "<absent>".
    std::string value(std::string const& name) const;
    bool has(std::string const& name) const;
};

// The OAuth side that the scripted cloud servers share: the bearer token their API accepts now
// ("token-1" at first); their token endpoint at /token, where every refresh counts a renewal and
// replaces the token with "token-renewed-<n>"; and a browser sign-in: the authorisation endpoint at
// /authorize answers 302 to the redirect_uri with a new code and the state (or with a scripted error),
// and the code grant at /token checks the code, the redirect_uri, the client_id and the S256 challenge
// of the code_verifier (400 invalid_grant otherwise), then issues "token-signin-<n>" (which the API
// accepts from then on), "refresh-signin-<n>", expires_in 3599, the scripted granted scope and an
// id_token carrying the scripted e-mail and name. Safe to use from the server's thread and the test's.
// A server derives from it, which gives its tests the setters and counters below.
class TokenDesk {
public:
    // The identity the next id_tokens carry; absent members are left out (no id_token at all when
    // both are absent).
    void set_identity(std::optional<std::string> email, std::optional<std::string> name);
    // The "scope" of the code grant's answer; absent leaves it out.
    void set_granted_scope(std::optional<std::string> scope);
    // The next authorisation redirects carry these parameters (error, error_description ...) instead
    // of a code; empty restores codes.
    void set_authorize_error(std::vector<std::pair<std::string, std::string>> params);
    // The next code grant is refused with this status and JSON body.
    void refuse_code_grant(int status, nlohmann::json body);
    // The query of every authorisation request and the form of every code grant, in order.
    std::vector<FormFields> authorize_requests() const;
    std::vector<FormFields> code_grants() const;

    // The bearer token the API accepts now; the token endpoint replaces it with a new one.
    void set_valid_token(std::string token);
    std::string valid_token() const;
    int renewals() const;

protected:
    // For a GET of /authorize or a code grant POSTed to /token: the answer. Nothing for any other
    // request. Servers ask this before renew().
    std::optional<CannedResponse> sign_in_answer(RecordedRequest const& request);
    // For a POST to /token: renews the token and gives the fields of the token answer (access_token,
    // token_type "Bearer", expires_in 3599), to which the server adds its own. Nothing for any other
    // request.
    std::optional<nlohmann::json> renew(RecordedRequest const& request);
    // Whether the request carries "Authorization: Bearer <the valid token>".
    bool bearer_ok(RecordedRequest const& request) const;

private:
    mutable std::mutex m_mutex;
    std::string m_token = "token-1";
    int m_renewals = 0;

    struct Grant {
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
    };
    std::map<std::string, Grant> m_codes;
    int m_sign_ins = 0;
    std::optional<std::string> m_email = "ana@example.com";
    std::optional<std::string> m_name = "Ana";
    std::optional<std::string> m_scope;
    std::vector<std::pair<std::string, std::string>> m_authorize_error;
    std::optional<CannedResponse> m_code_refusal;
    std::vector<FormFields> m_authorize_requests;
    std::vector<FormFields> m_code_grants;
};

// "<server's base URL>/token" and "<server's base URL>/authorize".
std::string token_url(ScriptedServer const& server);
std::string authorize_url(ScriptedServer const& server);
// The requests the server received whose target starts with the prefix (after the host), in order.
std::vector<RecordedRequest> requests_to(ScriptedServer const& server, std::string const& prefix);

// The text with each "%" and the two characters after it replaced by the byte they spell in hex.
std::string percent_decode(std::string_view text);
// An answer with the JSON body and that Content-Type.
CannedResponse json_response(int status, std::string reason, nlohmann::json const& body, std::string content_type);
// An answer with the body as it stands and that Content-Type; the reason phrase is "X".
CannedResponse text_response(int status, std::string body, std::string content_type = "application/json");

} // namespace zeltocal_test
