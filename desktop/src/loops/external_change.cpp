#include "loops/external_change.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/background_thread.h"
#include "wire/payloads.h"

#include <zeltocal_core/share/lock_files.h>

namespace zeltocal_desktop_lib::lib {

namespace {

// Wakes the sync loop when queued pushes wait and no other process is already syncing (that one
// pushes them; waking ours would only make it wait for the lock).
void wake_sync_for_outbox(zeltocal_core::engine::Engine& engine, ChangeNotifier& notifier)
{
    auto waiting = engine.store().outbox_count();
    if (!waiting || *waiting == 0)
        return;
    // An engine without a data folder has no sync.lock to ask.
    if (!engine.data_folder().empty() && zeltocal_core::share::sync_running_elsewhere(engine.data_folder()))
        return;
    notifier.notify();
}

} // namespace

void external_change_watcher(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop)
{
    auto& engine = *app->engine;
    auto first = engine.store().data_version();
    int64_t last = first ? *first : 0;
    while (env.sleeper->sleep(external_check_interval, stop)) {
        auto now = engine.store().data_version();
        if (!now || *now == last)
            continue;
        emit("changed", payload_text({ { "why", "external" } }));
        refresh_dock_share(*app);
        wake_sync_for_outbox(engine, *env.notifier);
        last = *now;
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
