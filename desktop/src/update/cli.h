#pragma once

// The update without a window: the same check, download, verification and installer as the window's,
// reported line by line.

#include "update/install.h"
#include "update/updater.h"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace zeltocal_desktop_lib::update {

// Runs the check with the language "en" and acts on it, writing each console line to `out`: "al día"
// (0); the offer without a package (2); the offer with a package (0 when `update_now` is false);
// with `update_now` "fallo al bajar: {}", "bajado y verificado: {}", "fallo: {}", "no se pudo
// instalar: {}" (3) or "instalada" (0, the package file then deleted); "fallo: " and the state's
// debug text when the check fails (3). A deb's installer is waited for, and its failure is "no se
// pudo instalar: {}". Holds the updater's install lock throughout. Blocks.
int run_cli(Updater& updater, bool update_now, std::ostream& out, install::InstallerCommands const& commands = {});

enum class CliUpdate { Check, Install };

// What the command line's update needs of the program around it.
struct CliContext {
    std::string product;                // "Zelto Calendar"
    std::string version;                // "0.1.11"
    std::filesystem::path data_folder;  // nothing is created in it unless a package is downloaded
};

// "--check-update" and "--update-now": prints the install kind and the feed, runs the check (and
// with Install the download, the second verification and the installer) and answers the exit
// status: 0 up to date, offered with a package but only checked, or installer started; 2 a newer
// version without a package for this installation; 3 any failure. Lines go to standard output.
int cli_update(CliUpdate what, CliContext const& context);

} // namespace zeltocal_desktop_lib::update
