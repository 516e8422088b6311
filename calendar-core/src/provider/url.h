#pragma once

#include <zeltocal/error.h>

#include <optional>
#include <string>
#include <string_view>

// Absolute addresses as the CalDAV and ICS providers take them apart: parsed by libcurl's URL parser
// with any scheme allowed (the HTTP client refuses the schemes it does not speak when a request is
// made). Errors name the address without its user information.
namespace zeltocal_core::provider::url {

// The address in the parser's normal form; fails for text that is not an absolute address with a host.
zeltocal::Result<std::string> parse(std::string_view text);
// The path of an absolute address as written (percent-escapes unchanged, no query); "/" at least.
zeltocal::Result<std::string> path(std::string_view text);
// The host of an absolute address; nothing when it does not parse or has none.
std::optional<std::string> host(std::string_view text);
// The address with its path replaced.
zeltocal::Result<std::string> with_path(std::string_view text, std::string_view new_path);

// The text without the trailing slashes.
std::string_view strip_trailing_slashes(std::string_view text);
// Whether every byte is visible ASCII (0x20 to 0x7E) or a tab: such a header value may be stored and
// sent back.
bool is_usable_header_value(std::string_view value);
// The first n characters of UTF-8 text (a character is a lead byte with its continuation bytes).
std::string first_characters(std::string_view text, size_t n);

} // namespace zeltocal_core::provider::url
