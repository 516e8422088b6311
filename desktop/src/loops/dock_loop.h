#pragma once

// The dock's agenda file moves on with the days whatever the accounts: the thread "zeltocal-agenda"
// refreshes it when its last reading goes stale, an hour after it or at the next local midnight, on the
// wall clock: a machine that slept past midnight has the new day within a minute of waking.
// Every change the program notices refreshes the file at once besides (state/change_tail.h); while the
// store is unchanged and the reading fresh, a refresh reads nothing.

#include "state/app_state.h"
#include "loops/sleeper.h"

#include <zeltocal/time.h>
#include <zeltocal_core/model/zone.h>

#include <memory>
#include <stop_token>
#include <thread>

namespace zeltocal_desktop_lib::lib {

// How long a reading of the agenda holds while the store does not change.
inline constexpr int64_t dock_reread_seconds = 3'600;
// The longest single wait of the loop: after it the wall clock is read again.
inline constexpr int64_t dock_wall_clock_step_seconds = 60;

// When the agenda read at `read_at` goes stale: an hour later, or at the next local midnight in `zone`
// when that comes first. Pure.
zeltocal::Instant dock_agenda_stale_at(zeltocal::Instant read_at, zeltocal_core::model::Zone const& zone);

// When the file last written for `app` goes stale; when none was written (or the file is off), as for
// a reading now. Any thread; takes the dock file's lock.
zeltocal::Instant dock_share_stale_at(AppState const& app);

// The thread body: sleeps until the file goes stale on the wall clock (looking at it again at least
// every dock_wall_clock_step_seconds, so that a suspend over midnight costs at most a step; a minute
// when the last refresh could not renew it), then refreshes it. Returns only when `stop` is requested.
void dock_loop(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop);

// Runs the body on its named thread, joined when the handle goes; for tests.
std::jthread launch_dock_loop(std::shared_ptr<AppState> app, LoopEnv env = {});
// Runs it for the life of the process on the real clock.
void start_dock_loop(std::shared_ptr<AppState> app);

} // namespace zeltocal_desktop_lib::lib
