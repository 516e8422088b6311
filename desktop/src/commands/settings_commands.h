#pragma once

// The bodies of the two settings commands. Any thread; the patch is serialised by state::patch_settings.

#include "commands/command_result.h"
#include "commands/command_args.h"
#include "state/app_state.h"

namespace zeltocal_desktop_lib::commands {

// The current settings object (never fails).
CommandResult settings_get(lib::AppState const& app);
// Stores the patch, refreshes the dock agenda file (dockShare may have changed), emits `settings` with
// the merged object and answers it. A store error is answered as its text; nothing else happens then.
CommandResult settings_set(lib::AppState const& app, SettingsSetArgs const& args);

} // namespace zeltocal_desktop_lib::commands
