#pragma once

// The external-change thread ("zeltocal-ajenos"): notices commits that other processes make to the
// calendar database (the data version of the store's connection moves only then), tells the page,
// refreshes the dock agenda file and wakes the sync loop when other pushes wait than at its last wake
// and no other process is syncing. Reloads are spaced by external_reload_gap_checks.

#include "state/app_state.h"
#include "loops/sleeper.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

namespace zeltocal_desktop_lib::lib {

inline constexpr std::chrono::milliseconds external_check_interval { 2'000 };
// Another process that commits many times a second reloads the page at most once in this many checks
// (10 seconds); what it changed meanwhile is told with the next reload.
inline constexpr unsigned external_reload_gap_checks = 5;

// The thread body; returns only when `stop` is requested.
void external_change_watcher(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop);

// Runs the body on its named thread, joined when the handle goes; for tests.
std::jthread launch_external_change_watcher(std::shared_ptr<AppState> app, LoopEnv env = {});
// Runs it for the life of the process on the real clock and the process-wide notifier.
void start_external_change_watcher(std::shared_ptr<AppState> app);

} // namespace zeltocal_desktop_lib::lib
