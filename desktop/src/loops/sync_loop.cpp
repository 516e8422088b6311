#include "loops/sync_loop.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/background_thread.h"
#include "wire/payloads.h"

#include <zeltocal_core/engine/sync.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::lib {

namespace {

bool syncing_switched_off()
{
    char const* value = std::getenv("ZELTOCAL_NO_SYNC");
    return value && std::string_view(value) == "1";
}

// Waits for the next reason to run a pass; false when the loop is to stop.
bool wait_for_next_pass(zeltocal_core::engine::Engine& engine, LoopEnv const& env, std::stop_token const& stop)
{
    for (;;) {
        switch (env.sleeper->wait(*env.notifier, sync_period, stop)) {
        case Woken::Stop:
            return false;
        case Woken::Signal:
            // Edits tend to come in bursts: the delay lets the rest of the burst join this pass (their
            // signals leave one permit, which gives one more pass after it).
            return env.sleeper->sleep(sync_change_delay, stop);
        case Woken::Timeout:
            if (!zeltocal_core::engine::all_accounts_fresh(engine, sync_fresh_seconds))
                return true;
            break;
        }
    }
}

} // namespace

void sync_pass(AppState const& app, bool syncing)
{
    emit("sync", payload_text({ { "state", "running" } }));
    std::vector<zeltocal_core::engine::SyncReport> reports;
    if (syncing)
        reports = zeltocal_core::engine::sync_all(*app.engine);
    nlohmann::ordered_json idle = nlohmann::ordered_json::object();
    idle["state"] = "idle";
    idle["reports"] = sync_reports_json(reports);
    emit("sync", payload_text(idle));
    emit("changed", payload_text({ { "why", "sync" } }));
    refresh_dock_share(app);
}

void sync_loop(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop)
{
    if (!env.sleeper->sleep(sync_first_delay, stop))
        return;
    bool const syncing = !syncing_switched_off();
    do {
        sync_pass(*app, syncing);
    } while (wait_for_next_pass(*app->engine, env, stop));
}

std::jthread launch_sync_loop(std::shared_ptr<AppState> app, LoopEnv env)
{
    return launch_named("zeltocal-sync", [app = std::move(app), env](std::stop_token stop) {
        sync_loop(app, env, std::move(stop));
    });
}

void start_sync_loop(std::shared_ptr<AppState> app)
{
    keep_running(launch_sync_loop(std::move(app)));
}

} // namespace zeltocal_desktop_lib::lib
