#pragma once

// How this copy of the program was installed, and the start of a verified package's installer.

#include "update/package.h"

#include <zeltocal/error.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zeltocal_desktop_lib::install {

// What was found about the installation. On Linux `msix`, `windows` and `nsis_uninstaller` are
// false and `marker` is absent.
struct Probe {
    bool msix = false;
    bool windows = false;
    bool nsis_uninstaller = false;
    bool appimage = false; // APPIMAGE names an AppImage file and this program runs from it
    bool flatpak = false;  // /.flatpak-info exists
    std::optional<std::string> marker;
    bool dpkg_owns = false; // dpkg-query -S knows the running executable
    bool rpm_owns = false;  // rpm -qf knows it
    bool operator==(Probe const&) const = default;
};

// The install kind ("nsis", "msix", "rpm", "deb", "appimage" or "flatpak") or nothing, decided by
// the first call of the process (detect_kind) and kept. Any thread.
std::optional<std::string> install_kind();

// ZELTOCAL_INSTALL_KIND when it is set and valid UTF-8 (one of the six names exactly, else nothing,
// without probing); otherwise the kind of the probe of this system, logged at information level as
// "tipo de instalación: {} ({})". Runs the package managers' queries (no shell): blocks briefly.
std::optional<std::string> detect_kind();

// The kind a probe stands for, first match wins: msix; on Windows nsis with its uninstaller; appimage;
// flatpak; a marker of rpm, deb, appimage or flatpak; deb when dpkg owns the executable; rpm when rpm
// does. Pure.
std::optional<std::string> kind_name(Probe const& probe);

// `Probe { msix: false, ..., marker: None, ... }`, for the log line.
std::string probe_debug_text(Probe const& probe);

// Whether `executable` runs from the AppImage that `appimage` (the variable APPIMAGE) names: that is
// an existing regular file, and the executable is that file or lies inside `appdir` (APPDIR, where
// the AppImage is mounted).
bool runs_from_appimage(std::optional<std::filesystem::path> const& appimage,
    std::optional<std::filesystem::path> const& appdir, std::filesystem::path const& executable);

// What asks the person for the administrator's consent before apt-get runs; tests put a recorder
// in place of pkexec. The command that follows it is fixed: /usr/bin/apt-get install <package>.
struct InstallerCommands {
    std::vector<std::string> elevate = { "/usr/bin/pkexec" };
    // The window's install: the replaced AppImage is not started now but kept for
    // start_deferred_appimage(), once this instance has ended.
    bool defer_appimage_start = false;
};

// Starts the AppImage an install replaced with defer_appimage_start, if any (detached); the program's
// last step, after its single-instance guard is gone. Any thread.
void start_deferred_appimage();

// Starts the installer of a package that was just verified, detached, and does not wait for it:
// deb through pkexec and apt-get on the package's absolute path; appimage by moving the package over
// the AppImage that APPIMAGE names (keeping its permissions, executable) and starting it. Any other
// kind fails with "no se sabe instalar «{}» aquí" and starts nothing. Blocks while the process is
// created.
zeltocal::Result<void> run_installer(update::VerifiedPackage const& package, InstallerCommands const& commands = {});

// The window's install, whole, under the updater's install lock: a second install while one runs is
// refused at once ("ya se está instalando una actualización") instead of rewriting the package the
// first is about to start. Downloads (download_and_install), requires the state Ready ("no listo"),
// verifies the file again, calls `before_launch` (the window saves its geometry) and starts the
// installer. Answers the kind started. Blocks: call it on a worker thread.
zeltocal::Result<std::string> install_update(update::Updater& updater, std::function<void()> const& before_launch,
    InstallerCommands const& commands = {});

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

} // namespace zeltocal_desktop_lib::install
