#pragma once

// FIXME: the background work's reading of the interface settings (the store's row "ui" over the
// built-in defaults), until the settings module's getters are merged; these two then forward to
// state::get_bool and state::get_string. The rules are theirs: a key missing from the stored object
// or of another JSON type gives the fallback, an unreadable or corrupt row gives the defaults.

#include <zeltocal_core/engine/engine.h>

#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::lib::settings_seam {

// The setting when it is a JSON boolean, else `fallback`. Never fails; any thread.
bool get_bool(zeltocal_core::engine::Engine& engine, std::string_view key, bool fallback);
// The setting when it is a JSON text, else nothing. Never fails; any thread.
std::optional<std::string> get_string(zeltocal_core::engine::Engine& engine, std::string_view key);

} // namespace zeltocal_desktop_lib::lib::settings_seam
