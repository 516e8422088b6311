#pragma once

#include <zeltocal_core/model/event.h>

#include <optional>
#include <string>
#include <string_view>

// Small helpers shared by the engine's source files.
namespace zeltocal_core::engine {

// The raw value of the event's first property named exactly `name` (upper case), read from the
// parsed event, so folding never splits it; nothing when the event has none.
std::optional<std::string> property_value(model::Event const& event, std::string_view name);

// Full Unicode lower-casing (root locale) of UTF-8 text; invalid bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);

// The member `key` of a JSON object text when it is a JSON string; nothing for any other JSON value,
// a missing member or text that is not JSON.
std::optional<std::string> config_string(std::string_view config_json, std::string_view key);

} // namespace zeltocal_core::engine
