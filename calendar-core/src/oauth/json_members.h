#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

// One pass over a JSON text that must be a single object, keeping the scalar value of each top-level
// member: what the token records and the identity token's claims need, without building a tree.
namespace zeltocal_core::oauth {

// How deep arrays and objects may nest (the outer object is level 1).
inline constexpr int max_json_depth = 128;

struct JsonNull { bool operator==(JsonNull const&) const = default; };
struct JsonNested { bool operator==(JsonNested const&) const = default; }; // an array or object
// A number that is neither a signed nor an unsigned 64-bit integer (a fraction, an exponent, too big).
struct JsonOtherNumber { bool operator==(JsonOtherNumber const&) const = default; };
using JsonScalar = std::variant<JsonNull, bool, int64_t, uint64_t, JsonOtherNumber, std::string, JsonNested>;

struct JsonMembers {
    std::map<std::string, JsonScalar, std::less<>> values; // the last value of each key
    std::string duplicate; // the first key given twice, empty when none
};

// Fails with the parser's message (which gives the place) on text that is not JSON, on nesting past
// max_json_depth, on anything but white space after the value, and when the value is not an object.
zeltocal::Result<JsonMembers> read_json_members(std::string_view text);

// "string", "integer", "null", ...: the JSON type of a value, for messages.
std::string_view json_type_name(JsonScalar const& value);

} // namespace zeltocal_core::oauth
