#pragma once

// The body of `pick_paths`: the system's file dialog on behalf of the page.

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "state/app_state.h"

#include <string>

namespace zeltocal_desktop_lib::commands {

// Shows the file dialog that the request asks for, over the window of that label (no parent when it is
// gone), and answers the chosen paths as an array of texts (empty when cancelled). Never fails.
// Blocking: call it from a worker, never from the main thread; the dialog itself runs on the main
// thread and this call waits for the person.
CommandResult pick_paths(lib::AppState const& state, std::string const& window_label, PickPathsArgs const& args);

} // namespace zeltocal_desktop_lib::commands
