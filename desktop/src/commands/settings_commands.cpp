/*
 * Answers the settings and stores patches to them, passing each stored result on to the dock file
 * and the page.
 */
#include "commands/settings_commands.h"

#include "wire/json_value.h"
#include "state/app_handle.h"
#include "state/change_tail.h"
#include "state/settings.h"

namespace zeltocal_desktop_lib::commands {

CommandResult settings_get(lib::AppState const& app) { return state::settings(app); }

CommandResult settings_set(lib::AppState const& app, SettingsSetArgs const& args)
{
    auto merged = state::patch_settings(app, nlohmann::json(args.patch));
    if (!merged)
        return merged.error();
    lib::refresh_dock_share(app);
    lib::emit("settings", json_text(merged.value()));
    // This moves the merged object out, so the event has to be written first.
    return merged.release_value();
}

} // namespace zeltocal_desktop_lib::commands
