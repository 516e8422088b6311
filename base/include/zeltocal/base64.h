#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal {

// Standard base64 (A-Z, a-z, 0-9, "+", "/") with "=" fill to a multiple of four characters.
std::string base64_encode(std::span<uint8_t const> bytes);

// Strict decoder of the same alphabet: the length must be a multiple of four, "=" may appear only as
// the one or two last characters exactly where the length needs it, the bits a last character carries
// beyond the data must be zero, and nothing else (no white space, no line ends) is accepted. Nothing
// on any deviation, so that every byte string has exactly one accepted text.
std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text);

} // namespace zeltocal
