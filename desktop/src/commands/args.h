#pragma once

// What the program does with its own command line and with the one a later start hands over: links
// to open and calendar files to offer for import.

#include "state/app_state.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zeltocal_desktop_lib::lib {

// This process's own argument list, program path included, as start-up recorded it. Any thread.
void set_process_args(std::vector<std::string> args);
std::vector<std::string> process_args();

// Hands "--link" files to the link, "zeltocal:" links to the link queue, and imports each existing
// ".ics" file (any letter case; arguments beginning with '-' are skipped) through the engine with
// the source "file", emitting `import` with the outcome. Failures are logged as warnings
// ("abrir {path}: {cause}") and the next argument follows. Relative paths are this process's. Any
// thread; blocks while files are read and imported.
void handle_args(AppState const& app, std::vector<std::string> const& args);

// The arguments a later start handed over, its relative file paths (".ics" candidates and the file of
// "--link") made absolute against the working folder it was started in. Without an absolute working
// folder they become empty: this process's own folder is another one. Pure.
std::vector<std::string> handed_over_args(std::vector<std::string> args, std::string const& working_folder);

// A later start handed over its arguments and working folder: brings the window `main` forward (when
// there is one) and handles the arguments, relative paths taken in that working folder. Any thread.
void on_second_instance(AppState const& app, std::vector<std::string> const& args, std::string const& working_folder);

// The command `ui_ready`: shows `main`, flushes the queued links and handles this process's own
// arguments (again on every call). Main thread.
void ui_ready(AppState const& app);

} // namespace zeltocal_desktop_lib::lib
