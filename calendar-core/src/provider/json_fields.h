#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// Lenient reading of the JSON that the Google and Microsoft Graph services send: a key is looked up
// only inside an object, and a value of another JSON type than the expected one counts as missing.
// Nothing here throws.
namespace zeltocal_core::provider {

// Deepest nesting of arrays and objects accepted in JSON text from a server.
inline constexpr int kMaxDepth = 128;
// The JSON of a server text; nothing when it is not JSON or nests deeper than kMaxDepth.
std::optional<nlohmann::json> parse_json(std::string_view text);

// The member of a JSON object; null for a missing key or a non-object.
nlohmann::json const* find_member(nlohmann::json const& value, std::string_view key);
// A member of a JSON object when it is a string; nothing for any other value or a non-object.
std::optional<std::string> string_member(nlohmann::json const& value, std::string_view key);
// Whether the member is the literal true (a missing key, false or any other value is not).
bool is_true(nlohmann::json const& value, std::string_view key);

} // namespace zeltocal_core::provider
