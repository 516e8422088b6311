// Where an account's password or token may be sent. The account's own origin always; with
// CredentialReach::Site also https to another host of the same registrable domain ("example.com"
// for "caldav.example.com"), which the public suffix list decides, so that "a.github.io" and
// "b.github.io" stay strangers. An address given by its IP has no registrable domain, and plain
// http never reaches beyond the very origin the account was given with.

#include <zeltocal_core/http.h>

#include <zeltocal/text.h>

#include "http/url_handle.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>

#include <optional>

namespace zeltocal_core::http {

namespace text = zeltocal::text;

namespace {

struct Address {
    std::string scheme; // lower case
    std::string host;   // lower case, without brackets or a trailing dot
};

std::optional<Address> address_of(std::string_view url)
{
    zeltocal_core::http::UrlHandle u;
    if (!u.handle || curl_url_set(u.handle, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto const scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST);
    if (!scheme || !host || host->empty())
        return std::nullopt;
    std::string h = text::to_ascii_lower(*host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.')
        h.pop_back();
    return Address { text::to_ascii_lower(*scheme), std::move(h) };
}

bool is_ip_literal(std::string const& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The public suffix list of the system (kept current by its package), else the one built into libpsl.
psl_ctx_t const* suffix_list()
{
    static psl_ctx_t const* const list = [] {
        psl_ctx_t const* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

// "example.com" for "caldav.example.com"; nothing for an IP address, a public suffix itself or a name
// the list cannot judge.
std::optional<std::string> registrable_domain(std::string const& host)
{
    if (host.empty() || is_ip_literal(host))
        return std::nullopt;
    psl_ctx_t const* list = suffix_list();
    if (!list)
        return std::nullopt;
    char const* domain = psl_registrable_domain(list, host.c_str());
    if (!domain)
        return std::nullopt;
    return std::string(domain);
}

zeltocal::Error refused(std::string_view target)
{
    std::string const origin = origin_of(target);
    zeltocal::Error error
        = zeltocal::fail("dirección ajena a la cuenta rechazada, no se le envían las credenciales: "
            + (origin.empty() ? std::string("(no válida)") : origin));
    error.set_code(CREDENTIALS_REFUSED_CODE);
    return error;
}

} // namespace

zeltocal::Result<void> check_credential_target(
    std::string_view account_url, std::string_view target, CredentialReach reach)
{
    std::string const own = origin_of(account_url);
    if (!own.empty() && own == origin_of(target))
        return {};
    if (reach == CredentialReach::Site) {
        auto const from = address_of(account_url);
        auto const to = address_of(target);
        if (from && to && to->scheme == "https" && (from->scheme == "https" || from->scheme == "http")) {
            auto const a = registrable_domain(from->host);
            if (a && a == registrable_domain(to->host))
                return {};
        }
    }
    return refused(target);
}

} // namespace zeltocal_core::http
