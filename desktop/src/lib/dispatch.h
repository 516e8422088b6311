#pragma once

// The handler of the page's calls to our commands.

#include "lib/app_state.h"
#include "shell/shell.h"

namespace zeltocal_desktop_lib::lib {

// Answers the calls it knows and returns true; returns false for every other name (the shell then
// answers "Command {name} not found"). Knows `ui_ready`. Main thread.
bool invoke_dispatch(AppState const& state, shell::Invocation& invocation);

} // namespace zeltocal_desktop_lib::lib
