/*
 * Checks for updates, reports their state and starts an install, all through the app's one
 * updater. Checks also leave their time in the settings, where the state answer reads it back.
 */
#include "commands/update_commands.h"

#include "state/app_handle.h"
#include "state/settings.h"
#include "update/install.h"

#include <zeltocal_core/engine/engine.h>

namespace zeltocal_desktop_lib::commands {

namespace {

int64_t now_millis(lib::AppState const& app)
{
    auto const now = app.engine->clock().now();
    // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
    return now.seconds * 1000 + int64_t(now.nanos / 1'000'000);
}

} // namespace

CommandResult update_check(lib::AppState const& app, UpdateCheckArgs const& args)
{
    // The time is stored whatever the outcome, so a failed check counts as the last one too.
    auto const outcome = update::check(*app.updater, args.lang);
    (void)state::patch_settings(app, nlohmann::json { { "lastUpdateCheck", now_millis(app) }, { "uiLang", args.lang } });
    return outcome.to_json();
}

CommandResult update_state(lib::AppState const& app)
{
    auto const settings = state::settings(app);
    // Points into the local settings object, which must live until lastCheck is copied from it.
    auto const last = settings.find("lastUpdateCheck");
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = app.updater->state().to_json();
    auto const& kind = app.updater->install_kind();
    out["kind"] = kind ? nlohmann::ordered_json(*kind) : nlohmann::ordered_json(nullptr);
    out["lastCheck"] = last == settings.end() ? nlohmann::ordered_json(nullptr) : *last;
    return out;
}

CommandResult update_install(lib::AppState const& app)
{
    install::InstallerCommands commands;
    // A new AppImage started now would find this instance still listening and hand itself over to
    // it; it starts once this one has ended.
    commands.defer_appimage_start = true;
    // An error returns here, so the window stays open unless the install step succeeded.
    ZC_TRY(install::install_update(*app.updater, {}, commands));
    if (auto* handle = lib::app_handle())
        if (auto main = handle->window("main"))
            (void)main->close();
    return nullptr;
}

} // namespace zeltocal_desktop_lib::commands
