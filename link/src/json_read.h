#pragma once

#include <nlohmann/json.hpp>

#include <zeltocal/error.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The one place where link texts become JSON values. nlohmann's own reader has no depth limit and
// keeps the last of two equal keys; every link reader goes through parse_json below instead, which
// refuses nesting of 128 levels or more, can refuse repeated keys, and never throws.
namespace zeltocal_link::json_read {

using Json = nlohmann::json;

enum class Duplicates {
    LastWins,
    // Refused in every object of the record, but not inside the value of a top-level "result" member,
    // which is free JSON that keeps the last of two equal keys.
    Refuse,
};

struct Parsed {
    Json value;
    size_t end = 0; // bytes consumed when the document ended
};

// The single JSON value of the text (white space around it allowed). A failure is the description of
// the fault followed by " at line {} column {}".
zeltocal::Result<Parsed, std::string> parse_json(std::string_view text, Duplicates duplicates);

// " at line {} column {}" for a byte offset of the text (lines and columns counted from 1).
std::string position_text(std::string_view text, size_t offset);

// How a value found is named in type and value errors: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"abc\"", "sequence", "map".
std::string describe(Json const& value);

// Compact JSON text of a value; never throws (text that is not UTF-8 is written with U+FFFD).
std::string dump(Json const& value);

// The "{} or {}" / "one of {}, {}, {}" list of field names in backquotes.
std::string expected_fields(std::vector<std::string_view> const& names);

} // namespace zeltocal_link::json_read
