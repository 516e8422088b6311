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
// uiLang, else "en"); its outcome reaches the page through the updater's own `update` events.
using UpdateCheck = std::function<void(AppState const& app, std::string const& language)>;

// The program's check: update::check with the updater of `app`; the state it ends in is dropped.
void check_for_updates(AppState const& app, std::string const& language);

// The loop body; reads ZELTOCAL_UPDATE_FIRST_SECS once. Each day, while autoUpdate is on (fallback
// on), runs `check` and after every attempt, whatever its outcome, patches lastUpdateCheck with the
// engine clock's now in Unix milliseconds (a failed patch is logged as a warning and otherwise
// ignored). Returns only when `stop` is requested.
void update_loop(std::shared_ptr<AppState> app, LoopEnv env, UpdateCheck check,
    std::stop_token stop);

// Runs the body on its own thread ("zeltocal-update"), joined when the handle goes; for tests.
std::jthread launch_update_loop(std::shared_ptr<AppState> app, LoopEnv env, UpdateCheck check);
// Runs it for the life of the process on the real clock with the given check.
void start_update_loop(std::shared_ptr<AppState> app, UpdateCheck check = check_for_updates);

} // namespace zeltocal_desktop_lib::lib
