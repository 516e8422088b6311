#include "loops/dock_loop.h"

#include "loops/background_thread.h"
#include "state/change_tail.h"

#include <zeltocal_core/model/when.h>

#include <algorithm>

namespace zeltocal_desktop_lib::lib {

namespace {

// A reading that a refresh could not renew (the agenda could not be read or written) is tried again
// this much later, not at once and again.
constexpr int64_t dock_retry_seconds = 60;

} // namespace

zeltocal::Instant dock_agenda_stale_at(zeltocal::Instant read_at, zeltocal_core::model::Zone const& zone)
{
    auto const hour_later = zeltocal::checked_add(read_at.seconds, dock_reread_seconds);
    if (!hour_later)
        return read_at;
    zeltocal::Instant stale { *hour_later, read_at.nanos };
    auto const wall = zeltocal::checked_add(read_at.seconds, zone.offset_at(read_at.seconds));
    if (!wall)
        return stale;
    auto const tomorrow = zeltocal::add_days(zeltocal::LocalDateTime::from_utc_seconds(*wall).date, 1);
    if (!tomorrow)
        return stale;
    // A midnight that a change of the clocks skips is taken just after the gap.
    auto const midnight = zeltocal_core::model::local_to_utc(zeltocal::LocalDateTime { *tomorrow, 0 }, zone);
    return std::min(stale, midnight);
}

namespace {

// Whole seconds from now to `at` on the engine's clock, rounded up: a wake a moment before the reading
// goes stale would find it fresh. 0 or less once `at` has come.
int64_t seconds_until(AppState const& app, zeltocal::Instant at)
{
    auto const now = app.engine->clock().now();
    return zeltocal::checked_sub(at.seconds, now.seconds).value_or(0) + (at.nanos > now.nanos ? 1 : 0);
}

} // namespace

void dock_loop(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop)
{
    for (;;) {
        auto const stale = dock_share_stale_at(*app);
        if (seconds_until(*app, stale) <= 0) {
            // The last refresh could not renew the file: tried again a little later, not at once.
            if (!env.sleeper->sleep(std::chrono::seconds(dock_retry_seconds), stop))
                return;
        } else {
            // The wait runs on the steady clock, which stands still while the machine sleeps: it is cut
            // into steps after each of which the wall clock is read again, so that a machine waking past
            // midnight moves the file on within a step.
            for (auto until = seconds_until(*app, stale); until > 0; until = seconds_until(*app, stale)) {
                if (!env.sleeper->sleep(std::chrono::seconds(std::min(until, dock_wall_clock_step_seconds)), stop))
                    return;
            }
        }
        refresh_dock_share(*app);
    }
}

std::jthread launch_dock_loop(std::shared_ptr<AppState> app, LoopEnv env)
{
    return launch_named("zeltocal-agenda", [app = std::move(app), env](std::stop_token stop) {
        dock_loop(app, env, std::move(stop));
    });
}

void start_dock_loop(std::shared_ptr<AppState> app)
{
    keep_running(launch_dock_loop(std::move(app)));
}

} // namespace zeltocal_desktop_lib::lib
