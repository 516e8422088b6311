#include "loops/sync_loop.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/background_thread.h"
#include "wire/payloads.h"

#include <zeltocal_core/engine/sync.h>

#include <algorithm>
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
bool wait_for_next_pass(zeltocal_core::engine::Engine& engine, LoopEnv const& env, unsigned failed_passes,
    std::stop_token const& stop)
{
    for (;;) {
        switch (env.sleeper->wait(*env.notifier, sync_period, stop)) {
        case Woken::Stop:
            return false;
        case Woken::Signal:
            // Edits tend to come in bursts: the delay lets the rest of the burst join this pass (their
            // signals leave one permit, which gives one more pass after it). After failed passes it
            // grows, as a server that is down will not be back at the next edit.
            return env.sleeper->sleep(sync_delay_after(failed_passes), stop);
        case Woken::Timeout:
            if (!zeltocal_core::engine::all_accounts_fresh(engine, sync_fresh_seconds))
                return true;
            break;
        }
    }
}

} // namespace

std::chrono::milliseconds sync_delay_after(unsigned failed_passes)
{
    if (failed_passes == 0)
        return sync_change_delay;
    auto delay = sync_failure_delay;
    for (unsigned i = 1; i < failed_passes && delay < sync_period; ++i)
        delay *= 2;
    return std::min(delay, sync_period);
}

bool sync_pass(AppState const& app, bool syncing)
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
    // A locked vault or another process syncing are no fault of the server, and a calendar that fails
    // while its account answers is no server that is down: their passes do not count, so that one
    // calendar that always fails does not hold back the person's edits on every account.
    return std::none_of(reports.begin(), reports.end(), [](auto const& report) {
        bool const server_answered = !report.failed_calendars.empty() && report.error_kind != "auth";
        return report.error && report.error_kind != "vault-locked" && report.error_kind != "busy" && !server_answered;
    });
}

void sync_loop(std::shared_ptr<AppState> app, LoopEnv env, std::stop_token stop)
{
    if (!env.sleeper->sleep(sync_first_delay, stop))
        return;
    bool const syncing = !syncing_switched_off();
    unsigned failed_passes = 0;
    do {
        failed_passes = sync_pass(*app, syncing) ? 0 : std::min(failed_passes + 1, 32u);
    } while (wait_for_next_pass(*app->engine, env, failed_passes, stop));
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
