#pragma once

// The background sync loop: a first pass shortly after start, then a pass whenever the change
// notifier is signalled (after a short delay that gathers a burst of edits) or the periodic timer
// finds an account that is not fresh. Passes never overlap: a signal during a pass or its delay
// causes exactly one more pass.

#include "state/app_state.h"
#include "loops/sleeper.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

namespace zeltocal_desktop_lib::lib {

inline constexpr std::chrono::milliseconds sync_first_delay { 800 };
inline constexpr std::chrono::milliseconds sync_period { 300'000 };
inline constexpr std::chrono::milliseconds sync_change_delay { 1'500 };
// Accounts that synced without error more recently than this are left alone by the timer.
inline constexpr int64_t sync_fresh_seconds = 240;
// After a pass in which an account failed, a change waits this long before the next pass, doubled
// after each further failed pass up to the period: a server that is down is not asked again at every
// edit or external write.
inline constexpr std::chrono::milliseconds sync_failure_delay { 15'000 };

// One pass: emits `sync` {state: "running"}, syncs every account but the local one (unless
// `syncing` is off: no reports), emits `sync` {state: "idle", reports}, `changed` {why: "sync"},
// and refreshes the dock agenda file. Blocks on the providers. True unless an account failed for a
// reason other than a locked vault, another process syncing or calendars that failed while the
// account itself answered.
bool sync_pass(AppState const& app, bool syncing);

// The wait a change makes before the next pass after `failed_passes` passes in a row with a failure:
// sync_change_delay after a clean pass, else sync_failure_delay doubled for each further failure, held
// to sync_period.
std::chrono::milliseconds sync_delay_after(unsigned failed_passes);

// The loop body; reads ZELTOCAL_NO_SYNC once (syncing is off when it is exactly "1"). Returns only
// when `stop` is requested.
void sync_loop(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop);

// Runs the loop on a thread of its own ("zeltocal-sync"); the thread stops and is joined when the
// handle goes. For tests; the program uses start_sync_loop.
std::jthread launch_sync_loop(std::shared_ptr<AppState> app, LoopEnv env = {});
// Runs the loop for the life of the process on the real clock and the process-wide notifier.
void start_sync_loop(std::shared_ptr<AppState> app);

} // namespace zeltocal_desktop_lib::lib
