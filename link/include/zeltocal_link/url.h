#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_link {

// An absolute address "scheme://authority..." taken apart. Every part is as written (no letter case
// changed, nothing decoded).
struct Url {
    std::string scheme;
    // A registered name or IPv4 address, or an IPv6 literal with its brackets.
    std::string host;
    // The digits after the host's ":"; empty when there is no ":" or nothing follows it.
    std::string port;
    // Path, query and fragment: everything from the first "/", "?" or "#" after the authority.
    std::string rest;
};

// The address taken apart, or nothing for anything this reader is not sure of, since another reader
// (the HTTP client's, a browser's) could take it for another host: white space, control or non-ASCII
// characters, a backslash, user information ("@" in the authority), a host that is not letters,
// digits, '-', '.', '_' and '~' (a percent escape included) or a bracketed IPv6 literal, a port that is
// not a number up to 65535, or an address without "//" after its scheme. Pure; any thread.
std::optional<Url> read_url(std::string_view url);

// The address rule of the update feed and its downloads: true for an address read_url takes apart
// whose scheme is https (letter case aside), or whose host is 127.0.0.1 or localhost (letter case
// aside) whatever its scheme and port. Pure; any thread.
bool url_allowed(std::string_view url);

} // namespace zeltocal_link
