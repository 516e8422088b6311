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

void dock_loop(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop)
{
    for (;;) {
        auto const now = app->engine->clock().now();
        auto const stale = dock_share_stale_at(*app);
        // Whole seconds, rounded up: a wake a moment before the reading goes stale would find it fresh.
        auto const until = zeltocal::checked_sub(stale.seconds, now.seconds).value_or(0)
            + (stale.nanos > now.nanos ? 1 : 0);
        auto const wait = until > 0 ? std::min(until, dock_reread_seconds) : dock_retry_seconds;
        if (!env.sleeper->sleep(std::chrono::seconds(wait), stop))
            return;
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
