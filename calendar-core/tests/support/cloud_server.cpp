#include "cloud_server.h"

#include <cstdlib>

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

std::vector<RecordedRequest> requests_to(ScriptedServer const& server, std::string const& prefix)
{
    std::vector<RecordedRequest> out;
    for (auto const& r : server.requests())
        if (r.target.starts_with(prefix))
            out.push_back(r);
    return out;
}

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

} // namespace zeltocal_test
