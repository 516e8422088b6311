#pragma once

// The automatic update check: once some seconds after start, then once a day, while the setting
// autoUpdate is on.

#include "loops/sleeper.h"

#include <zeltocal_core/engine/engine.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace zeltocal_desktop_lib::lib {

inline constexpr uint64_t update_default_first_seconds = 30;
inline constexpr std::chrono::milliseconds update_period { 86'400'000 };

// The first delay from the value of ZELTOCAL_UPDATE_FIRST_SECS: an optional "+" then decimal digits
// that fit in 64 bits; nothing, an empty text, anything else or an overflow gives 30.
uint64_t update_first_seconds(std::optional<std::string_view> value);

// One automatic check in the language of the release notes (the setting uiLang, else "en"). The
// program's check runs the updater and then records lastUpdateCheck in the settings.
using UpdateCheck = std::function<void(std::string const& language)>;

// What the program runs until the updater exists: it logs that updates are not available yet.
// FIXME: replace with update::check and the lastUpdateCheck patch once the updater is built.
void update_check_unavailable(std::string const& language);

// The loop body; reads ZELTOCAL_UPDATE_FIRST_SECS once. Returns only when `stop` is requested.
void update_loop(std::shared_ptr<zeltocal_core::engine::Engine> engine, LoopEnv env, UpdateCheck check,
    std::stop_token stop);

// Runs the body on its own thread ("zeltocal-update"), joined when the handle goes; for tests.
std::jthread launch_update_loop(std::shared_ptr<zeltocal_core::engine::Engine> engine, LoopEnv env, UpdateCheck check);
// Runs it for the life of the process on the real clock with the given check.
void start_update_loop(std::shared_ptr<zeltocal_core::engine::Engine> engine, UpdateCheck check = update_check_unavailable);

} // namespace zeltocal_desktop_lib::lib
