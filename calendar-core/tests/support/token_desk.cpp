/*
 * Holds the one bearer token a scripted server accepts and plays the endpoint that replaces it.
 * Once renew answers a POST to /token, bearer_ok turns down the former token; both read the token
 * under one mutex, so a request checked during a renewal meets the old or the new token whole.
 */
#include "token_desk.h"

namespace zeltocal_test {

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

std::optional<nlohmann::json> TokenDesk::renew(RecordedRequest const& request)
{
    if (request.target != "/token" || request.method != "POST")
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    // Count and token change under the same lock, so the first renewal gives a count of 1 and
    // "token-renewed-1".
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

// A plain prefix match in the order the server lists its requests: "/cal" would pick "/calendar"
// too.
std::vector<RecordedRequest> requests_to(ScriptedServer const& server, std::string const& prefix)
{
    std::vector<RecordedRequest> out;
    for (auto const& r : server.requests())
        if (r.target.starts_with(prefix))
            out.push_back(r);
    return out;
}

} // namespace zeltocal_test
