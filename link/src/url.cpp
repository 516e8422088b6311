/*
 * Splits an address into scheme, host, port and remainder, and decides from those parts whether it
 * may be used. read_url works strictly from left to right and gives nothing as soon as a part
 * breaks its rules; it does not correct or decode anything. url_allowed builds on it, so an
 * address that cannot be split is never allowed. The helpers compare ASCII ranges by hand, so the
 * result does not depend on the locale.
 */
#include <zeltocal_link/url.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zeltocal_link {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Empty text passes, which covers both a missing port and a bare colon after the host. The range
// is tested after every digit, so value is at most 65535 before the next step and cannot overflow
// 32 bits.
bool valid_port(std::string_view port)
{
    uint32_t value = 0;
    for (char c : port) {
        if (!is_digit(c))
            return false;
        value = value * 10 + uint32_t(c - '0');
        if (value > 65535)
            return false;
    }
    return true;
}

// A registered name or an IPv4 address: letters, digits, '-', '.', '_' and '~'. A percent escape
// would be decoded by some readers and not by others, so it is refused with everything else.
bool valid_name(std::string_view host)
{
    if (host.empty())
        return false;
    for (char c : host)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_' && c != '~')
            return false;
    return true;
}

// Checks only which characters occur between the brackets, not how the groups are arranged.
bool valid_ipv6(std::string_view literal)
{
    if (literal.empty())
        return false;
    for (char c : literal)
        if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
            return false;
    return true;
}

} // namespace

std::optional<Url> read_url(std::string_view url)
{
    // Readers differ on these (a backslash is a slash to browsers, not to every HTTP library): an
    // address holding one is refused rather than judged by one reader and fetched by another.
    for (char c : url) {
        auto const b = static_cast<unsigned char>(c);
        // Refuses spaces, control characters, DEL and all bytes outside ASCII, so the code below
        // handles plain printable text only.
        if (b <= 0x20 || b >= 0x7F || c == '\\')
            return std::nullopt;
    }
    // The first colon ends the scheme, which must begin with a letter and not be empty.
    auto const colon = url.find(':');
    if (colon == url.npos || colon == 0 || !is_alpha(url[0]))
        return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//"))
        return std::nullopt;
    rest.remove_prefix(2);
    // Without a path, query or fragment, find_first_of gives npos, and min turns that into the
    // full length.
    auto const authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view const authority = rest.substr(0, authority_end);
    // User information before the host is refused, so the host is always what directly follows the
    // slashes.
    if (authority.find('@') != authority.npos)
        return std::nullopt;

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto const close = authority.find(']');
        if (close == authority.npos || !valid_ipv6(authority.substr(1, close - 1)))
            return std::nullopt;
        // The brackets stay part of host, so its inner colons cannot be confused with the one
        // before the port.
        host = authority.substr(0, close + 1);
        std::string_view const after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return std::nullopt;
        port = after.empty() ? after : after.substr(1);
    } else {
        // Splits at the first colon. In "a:1:2" the port becomes "1:2", which valid_port refuses
        // because of the colon.
        auto const port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        port = port_colon == authority.npos ? std::string_view() : authority.substr(port_colon + 1);
        if (!valid_name(host))
            return std::nullopt;
    }
    if (!valid_port(port))
        return std::nullopt;
    return Url { std::string(url.substr(0, colon)), std::string(host), std::string(port),
        std::string(rest.substr(authority_end)) };
}

// https passes for any host that read_url accepts; every other scheme passes only for the two
// loopback names. These are compared whole, so a longer name that merely begins with "localhost"
// does not match.
bool url_allowed(std::string_view url)
{
    auto const read = read_url(url);
    if (!read)
        return false;
    if (lower(read->scheme) == "https")
        return true;
    std::string const name = lower(read->host);
    return name == "127.0.0.1" || name == "localhost";
}

} // namespace zeltocal_link
