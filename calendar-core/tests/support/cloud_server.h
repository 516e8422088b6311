#pragma once

#include "scripted_server.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the scripted cloud servers (Google, Microsoft Graph) share.
namespace zeltocal_test {

// The OAuth side that the scripted cloud servers share: the bearer token their API accepts now
// ("token-1" at first) and their token endpoint at /token, where every POST counts a renewal and
// replaces the token with "token-renewed-<n>". Safe to use from the server's thread and the test's. A
// server derives from it, which gives its tests set_valid_token, valid_token and renewals.
class TokenDesk {
public:
    // The bearer token the API accepts now; the token endpoint replaces it with a new one.
    void set_valid_token(std::string token);
    std::string valid_token() const;
    int renewals() const;

protected:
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
};

// "<server's base URL>/token".
std::string token_url(ScriptedServer const& server);
// The requests the server received whose target starts with the prefix (after the host), in order.
std::vector<RecordedRequest> requests_to(ScriptedServer const& server, std::string const& prefix);

// The text with each "%" and the two characters after it replaced by the byte they spell in hex.
std::string percent_decode(std::string_view text);
// An answer with the JSON body and that Content-Type.
CannedResponse json_response(int status, std::string reason, nlohmann::json const& body, std::string content_type);

} // namespace zeltocal_test
