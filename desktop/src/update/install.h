#pragma once

// How this copy of the program was installed, and the start of a verified package's installer: the
// window's side of an install. The root step that a deb's installer runs is in root_step.h.

#include "update/package.h"
#include "update/root_step.h"
#include "update/updater.h"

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

// How an installer is started. A deb is installed by root: `elevate` asks the person for the
// administrator's consent and runs, as root, `deb_installer` with DEB_INSTALL_SWITCH, the package's
// absolute path and the path of the signed feed kept beside it (install_verified_deb does the rest).
// Tests put a script in place of pkexec and name the program, which is this program at the path it
// was installed at otherwise (installed_program).
struct InstallerCommands {
    std::vector<std::string> elevate = { "/usr/bin/pkexec" };
    std::filesystem::path deb_installer;
    // The command line waits for the deb's installer and answers its outcome; the window starts it
    // detached and ends.
    bool wait = false;
    // The window's install: the replaced AppImage is not started now but kept for
    // start_deferred_appimage(), once this instance has ended.
    bool defer_appimage_start = false;
};

// Starts the AppImage an install replaced with defer_appimage_start, if any (detached); the program's
// last step, after its single-instance guard is gone. Any thread.
void start_deferred_appimage();

// Starts the installer of a package that was just verified. A deb through `elevate` and the root step
// (install_verified_deb) on the package's and the feed's real paths (absolute, no link on the way: the
// root step follows none), detached; or, with `wait`, waited for, a non-zero status then being the
// error (deb_outcome). The program elevated must be one no other user can change (elevatable_program):
// else "otros usuarios pueden cambiar {}" and nothing starts. An appimage by moving the package over
// the AppImage that APPIMAGE names (keeping its permissions, executable) and starting it, detached.
// Any other kind fails with "no se sabe instalar «{}» aquí" and starts nothing. Blocks while the
// process is created, and with `wait` until a deb's installer has ended.
zeltocal::Result<void> run_installer(update::VerifiedPackage const& package, InstallerCommands const& commands = {});

// The path this program was installed at: the running program's path, without the " (deleted)" the
// system adds to it once a package manager has replaced or removed that file while the program runs
// (`running` is what the system answers for it). Pure.
std::filesystem::path installed_path(std::filesystem::path const& running);
// installed_path() of this process's program.
zeltocal::Result<std::filesystem::path> installed_program();

// The program's real path, when neither it nor any folder above it can be changed by a user other
// than root and us: each is owned by root or by us and writable by neither its group nor others (a
// folder with the sticky bit, such as /tmp, excepted: others cannot rename what it holds). Else
// "otros usuarios pueden cambiar {}" naming the first that can; a program that is not there is the
// system's error.
zeltocal::Result<std::filesystem::path> elevatable_program(std::filesystem::path const& program);

// What the elevated deb install's status means to the person ("el paquete no coincide con lo
// firmado", "la versión del paquete no es más nueva que la instalada", DEB_BUSY_TEXT, "no se obtuvo el
// permiso de administrador", "el instalador terminó con el estado {}"); nothing for 0.
zeltocal::Result<void> deb_outcome(int status);

// The window's install, whole, under the updater's install lock: a second install while one runs is
// refused at once ("ya se está instalando una actualización") instead of rewriting the package the
// first is about to start. Downloads (download_and_install), requires the state Ready ("no listo"),
// verifies the file again, calls `before_launch` (the window saves its geometry) and starts the
// installer. Answers the kind started. Blocks: call it on a worker thread.
zeltocal::Result<std::string> install_update(update::Updater& updater, std::function<void()> const& before_launch,
    InstallerCommands const& commands = {});

// The window's reading of a failed install the root step left in `updates` of the data folder: the
// note is removed, logged as a warning and shown as the state Failed ("la actualización no se
// instaló: {}"). Nothing without a note. Any thread.
void recall_failed_install(update::Updater& updater);

} // namespace zeltocal_desktop_lib::install
