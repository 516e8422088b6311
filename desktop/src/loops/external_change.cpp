#include "loops/external_change.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/background_thread.h"
#include "wire/payloads.h"

#include <zeltocal_core/share/lock_files.h>

#include <optional>

namespace zeltocal_desktop_lib::lib {

namespace {

// Wakes the sync loop when the queued pushes changed since the last wake (another process queued an
// edit) and no other process is already syncing (that one pushes them; waking ours would only make it
// wait for the lock). A write that left the queue as it was (a setting, a pulled event) wakes nothing:
// the pushes already waiting are the sync loop's own to retry.
void wake_sync_for_outbox(zeltocal_core::engine::Engine& engine, ChangeNotifier& notifier,
    std::optional<int64_t>& woken_for)
{
    auto waiting = engine.store().outbox_count();
    if (!waiting || *waiting == 0 || woken_for == *waiting)
        return;
    // An engine without a data folder has no sync.lock to ask.
    if (!engine.data_folder().empty() && zeltocal_core::share::sync_running_elsewhere(engine.data_folder()))
        return;
    woken_for = *waiting;
    notifier.notify();
}

} // namespace

void external_change_watcher(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop)
{
    auto& engine = *app->engine;
    auto first = engine.store().data_version();
    int64_t last = first ? *first : 0;
    std::optional<int64_t> woken_for;
    // Checks since the last reload; a change seen sooner waits for the gap to pass.
    unsigned since_reload = external_reload_gap_checks;
    bool pending = false;
    while (env.sleeper->sleep(external_check_interval, stop)) {
        if (since_reload < external_reload_gap_checks)
            ++since_reload;
        auto now = engine.store().data_version();
        if (now && *now != last) {
            pending = true;
            last = *now;
        }
        if (!pending || since_reload < external_reload_gap_checks)
            continue;
        pending = false;
        since_reload = 0;
        emit("changed", payload_text({ { "why", "external" } }));
        refresh_dock_share(*app);
        wake_sync_for_outbox(engine, *env.notifier, woken_for);
    }
}

std::jthread launch_external_change_watcher(std::shared_ptr<AppState> app, LoopEnv env)
{
    return launch_named("zeltocal-ajenos", [app = std::move(app), env](std::stop_token stop) {
        external_change_watcher(app, env, std::move(stop));
    });
}

void start_external_change_watcher(std::shared_ptr<AppState> app)
{
    keep_running(launch_external_change_watcher(std::move(app)));
}

} // namespace zeltocal_desktop_lib::lib
