#pragma once

// The interface settings: one JSON object kept as compact text in the store's settings row "ui",
// read over built-in defaults on every read and patched key by key. No cache: every read goes to the
// store.

#include "state/app_state.h"

#include <zeltocal/error.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::state {

// The 17 defaults, in their order.
nlohmann::ordered_json default_settings();

// The defaults with every key of the stored object copied over them (whole values). A missing row,
// a text that is not a JSON object or a store error give the defaults; nothing is logged. Any thread.
nlohmann::ordered_json settings(lib::AppState const& app);

// Copies each key of `patch` (when it is an object) into the current settings, writes the result to
// the row "ui" (compact, keys in ascending byte order) and, when `defaultCalendar` is a text, that
// text to the row "default_calendar". Answers the merged object or the store's error. Patches of the
// whole process are serialised by one lock around the read, the merge and the writes, so two patches
// at once keep each other's keys. Any thread.
zeltocal::Result<nlohmann::ordered_json> patch_settings(lib::AppState const& app, nlohmann::json const& patch);

// The key's value when it is a JSON text; nothing otherwise.
std::optional<std::string> get_string(lib::AppState const& app, std::string_view key);
// The key's value when it is a JSON boolean; `fallback` otherwise.
bool get_bool(lib::AppState const& app, std::string_view key, bool fallback);

// The stored form: compact JSON with object keys in ascending byte order at every depth.
std::string sorted_compact(nlohmann::ordered_json const& value);

} // namespace zeltocal_desktop_lib::state
