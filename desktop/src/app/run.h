#pragma once

// Room app/: start-up only: the early switches, the data folder and the log, the OAuth clients of this
// build, the setup step with the main window, and the run of the whole program. It may include every
// room of desktop/src/: loops/, commands/, wire/, state/, shell/, pickers/, assets/, link/, update/.

#include "update/updater.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zeltocal_desktop_lib::lib {

// The whole program: the early switches (--version, --update-now, --check-update), the hand-over to a
// running instance (before anything of the data folder is touched), the data folder, the log, the
// engine, then the window's event loop until the last window is gone. Answers the exit status: 0 for a normal end and the version switch, the
// update's own status for its switches, 1 when the engine cannot be opened, 101 when the shell cannot
// start or run. `args` is the command line, program path included. Main thread, once.
int run(std::vector<std::string> args);

// This program's install kind, learnt on a thread of its own: asking the package manager reads its
// whole database, which the window need not wait for. Computed once per process.
update::PendingInstallKind learn_install_kind();

// The program's shared updater for the data folder: version and install kind of this program, feed
// from ZELTOCAL_UPDATE_FEED; each change of its state is announced to the page as `update` with the
// state read anew, and nothing is announced before the setup step set the application handle.
std::shared_ptr<update::Updater> make_updater(
    std::filesystem::path const& folder, update::PendingInstallKind install_kind = learn_install_kind());

} // namespace zeltocal_desktop_lib::lib
