#pragma once

#include <zeltocal/error.h>
#include <zeltocal_platform/loopback_listener.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The browser's side of a sign-in's end: the loopback listener takes the redirect that carries the
// authorisation code (or the provider's refusal), answers the browser with a small page and hands the
// outcome to the sign-in. Connections are served one at a time, each with exactly one read.
namespace zeltocal_core::oauth {

// The two sentences the browser page shows, already in the person's language.
struct PageTexts {
    std::string success;
    std::string failure;
};

// The answer to a request that carries no sign-in parameters (a site icon, a prefetch): 64 bytes.
inline constexpr std::string_view not_found_reply
    = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The answer that carries the result page: status line, content type, length in bytes, no caching.
std::string page_reply(std::string_view page);

// The request target of the text a browser sent: its second token, tokens being separated by runs
// of Unicode white space; "/" when there is none.
std::string request_target(std::string_view request);

// The decoded value of the first pair of the target's query whose decoded name is `name` (exact,
// case-sensitive). Pairs are read by the form-urlencoded rules ("+" a space, "%XX" escapes, invalid
// UTF-8 replaced). None when the pair is missing or "http://localhost" followed by the target is not
// an address (a port that is not a number up to 65535).
std::optional<std::string> query_param(std::string_view target, std::string_view name);

struct RedirectOptions {
    // How long one connection may take to send its request; after that it counts as empty.
    std::chrono::milliseconds read_limit { std::chrono::seconds(10) };
    // The bytes of the one read per connection.
    size_t read_bytes = 8192;
};

// Serves the listener until a request carries `state`, `code` or `error`, and gives the code, or:
// "respuesta con otro «state»" when the state is missing or not `expected_state`; Cancelled for
// error=access_denied; AdminConsent with the description when it names an administrator-consent code;
// Denied("{error}: {description}") for any other error (error beats code); "sin código" otherwise.
// Those requests get the result page (the success text only with a code), every other request the
// 404. It also ends with Cancelled when the listener is interrupted, with Timeout when the deadline
// passes (the connection in hand closed without an answer), and with the system's error when accepting
// fails. Blocks; the listener stays the caller's.
zeltocal::Result<std::string> wait_for_redirect(zeltocal_platform::LoopbackListener& listener,
    std::string_view expected_state, PageTexts const& texts, zeltocal_platform::LoopbackDeadline deadline,
    RedirectOptions const& options = {});

} // namespace zeltocal_core::oauth
