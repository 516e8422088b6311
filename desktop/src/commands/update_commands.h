#pragma once

// The bodies of the three update commands. `update_check` and `update_install` run on a pool thread
// (they wait for the network); `update_state` on the main thread.

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "state/app_state.h"

namespace zeltocal_desktop_lib::commands {

// Runs one update check in the page's language, then stores lastUpdateCheck (the engine clock's now
// in Unix milliseconds) and uiLang, a failure to store ignored, and answers the resulting state.
// Never fails: a failed check is the state "failed".
CommandResult update_check(lib::AppState const& app, UpdateCheckArgs const& args);

// {state, kind, lastCheck}: the updater's current state, its install kind or null, and
// lastUpdateCheck as stored or null. Never fails.
CommandResult update_state(lib::AppState const& app);

// Downloads, verifies again and starts the installer (one install at a time); once it started, the
// main window is closed, which saves its geometry and ends the program with status 0; an AppImage
// is started only then, after this instance let go of its single-instance guard. Answers null, or
// the error text ("primero buscar", "no se sabe instalar «rpm» aquí", ...).
CommandResult update_install(lib::AppState const& app);

} // namespace zeltocal_desktop_lib::commands
