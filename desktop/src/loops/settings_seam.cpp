#include "loops/settings_seam.h"

#include <nlohmann/json.hpp>

namespace zeltocal_desktop_lib::lib::settings_seam {

namespace {

// The stored value of the key, or null when the row, the key or the JSON is missing. The defaults of
// the keys read here are the callers' fallbacks, so they need no table of their own.
nlohmann::json stored_value(zeltocal_core::engine::Engine& engine, std::string_view key)
{
    auto row = engine.store().setting("ui");
    if (!row || !*row)
        return nullptr;
    auto object = nlohmann::json::parse(**row, nullptr, false);
    if (!object.is_object())
        return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nlohmann::json(nullptr) : *it;
}

} // namespace

bool get_bool(zeltocal_core::engine::Engine& engine, std::string_view key, bool fallback)
{
    auto value = stored_value(engine, key);
    return value.is_boolean() ? value.get<bool>() : fallback;
}

std::optional<std::string> get_string(zeltocal_core::engine::Engine& engine, std::string_view key)
{
    auto value = stored_value(engine, key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

} // namespace zeltocal_desktop_lib::lib::settings_seam
