#pragma once

// The automatic update check: once some seconds after start, then once a day, while the setting
// autoUpdate is on.

#include "state/app_state.h"
#include "loops/sleeper.h"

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

// One automatic check with the updater of `app`, in the language of the release notes (the setting
// uiLang, else "en"); its outcome reaches the page through the updater's own `update` events. True
// when a check was attempted, successful or not: the loop then stores the time in lastUpdateCheck.
using UpdateCheck = std::function<bool(AppState const& app, std::string const& language)>;

// What the program runs until the updater can check: it logs that updates are not looked for yet and
// answers false, so no check time is stored.
// FIXME: replace with update::check once the updater is built.
bool update_check_unavailable(AppState const& app, std::string const& language);

// The loop body; reads ZELTOCAL_UPDATE_FIRST_SECS once. Each day, while autoUpdate is on (fallback
// on), runs `check` and after an attempt patches lastUpdateCheck with the engine clock's now in Unix
// milliseconds (a failed patch is ignored). Returns only when `stop` is requested.
void update_loop(std::shared_ptr<AppState> app, LoopEnv env, UpdateCheck check,
    std::stop_token stop);

// Runs the body on its own thread ("zeltocal-update"), joined when the handle goes; for tests.
std::jthread launch_update_loop(std::shared_ptr<AppState> app, LoopEnv env, UpdateCheck check);
// Runs it for the life of the process on the real clock with the given check.
void start_update_loop(std::shared_ptr<AppState> app, UpdateCheck check = update_check_unavailable);

} // namespace zeltocal_desktop_lib::lib
