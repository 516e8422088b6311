#pragma once

// The JSON value the command readers work on. Unlike nlohmann's own tree it keeps every entry of an
// object in the order written, repeated keys included (so that a record reader can refuse a field given
// twice), and it keeps a non-negative integer, a negative one and a number with a fraction or exponent
// apart (so that 3.0 is never taken for an integer). Any thread; no state.

#include <zeltocal/error.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::commands {

struct JsonValue {
    enum class Kind : uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    struct Member;

    Kind kind = Kind::Null;
    bool boolean = false;
    int64_t integer = 0;   // Integer: every integer from -2^63 to 2^63 - 1
    uint64_t unsigned_ = 0; // Unsigned: only integers above 2^63 - 1
    double number = 0;     // Float
    std::string text;      // String: the value; Float: the number as written
    std::vector<JsonValue> items;
    std::vector<Member> members; // in the order written, repeated keys kept

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }

    // The value of the last entry with this key (exact comparison), or null when none.
    JsonValue const* find_last(std::string_view key) const;
};

struct JsonValue::Member {
    std::string key;
    JsonValue value;
};

// Objects and arrays nested deeper than this are refused by the reader.
inline constexpr size_t json_max_depth = 128;

// The one JSON value of the text, white space around it allowed. A syntax fault is described with its
// place (" at line {} column {}"); nesting deeper than json_max_depth is "recursion limit exceeded".
// Never throws.
zeltocal::Result<JsonValue> parse_json(std::string_view text);

// How a found value is named in type and value errors: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`" (as written), "string \"abc\"", "sequence", "map".
std::string describe(JsonValue const& value);

// The value as an nlohmann tree, entry order kept; of a repeated key the last value wins, in the place
// of the first. Never throws.
nlohmann::ordered_json to_nlohmann(JsonValue const& value);

// Compact JSON text of a tree; text that is not UTF-8 is written with U+FFFD. Never throws.
std::string json_text(nlohmann::ordered_json const& value);

} // namespace zeltocal_desktop_lib::commands
