#include "json/json_text.h"

#include <nlohmann/json.hpp>

namespace zeltocal_core {

std::optional<std::string> json_string_member(std::string_view json_text, std::string_view key)
{
    // Parsing without exceptions: a text that is not JSON gives a discarded value.
    auto json = nlohmann::json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace zeltocal_core
