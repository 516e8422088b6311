#pragma once

// How this copy of the program was installed, and the start of a verified package's installer.

#include "update/package.h"

#include <zeltocal/error.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// absolute path, its signed SHA-256 and its signed size (install_verified_deb does the rest). Tests
// put a script in place of pkexec and name the program, which is this program itself otherwise.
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
// (install_verified_deb) on the package's absolute path, detached; or, with `wait`, waited for, a
// non-zero status then being the error ("el paquete no coincide con lo firmado", "no se obtuvo el
// permiso de administrador", "el instalador terminó con el estado {}"). An appimage by moving the
// package over the AppImage that APPIMAGE names (keeping its permissions, executable) and starting
// it, detached. Any other kind fails with "no se sabe instalar «{}» aquí" and starts nothing. Blocks
// while the process is created, and with `wait` until a deb's installer has ended.
zeltocal::Result<void> run_installer(update::VerifiedPackage const& package, InstallerCommands const& commands = {});

// The window's install, whole, under the updater's install lock: a second install while one runs is
// refused at once ("ya se está instalando una actualización") instead of rewriting the package the
// first is about to start. Downloads (download_and_install), requires the state Ready ("no listo"),
// verifies the file again, calls `before_launch` (the window saves its geometry) and starts the
// installer. Answers the kind started. Blocks: call it on a worker thread.
zeltocal::Result<std::string> install_update(update::Updater& updater, std::function<void()> const& before_launch,
    InstallerCommands const& commands = {});

// The switch that makes this program the root step of a deb install (run by `elevate`, with the
// package's path, SHA-256 and size after it). It comes right after the program's path, never later.
inline constexpr std::string_view DEB_INSTALL_SWITCH = "--install-verified-deb";

// The root step's statuses of its own, beside apt-get's (0, 100): the file is not the verified
// package; it could not be read or copied; the arguments are not a path, a digest and a size.
inline constexpr int DEB_MISMATCH_STATUS = 90;
inline constexpr int DEB_PREPARE_STATUS = 91;
inline constexpr int DEB_USAGE_STATUS = 92;

// Where the root step copies the package and what it runs on the copy; tests move both.
struct DebInstallPlaces {
    std::filesystem::path parent = "/var/cache"; // writable by root alone
    std::filesystem::path apt_get = "/usr/bin/apt-get";
};

// The root step of a deb install, so that what root installs is exactly what was verified, even
// though the verified file lies in a folder the person's own programs can write and is read only
// after the password prompt: opens `source` without following a link, copies it into a fresh folder
// made in `places.parent` (mkdtemp: 0700, owned by this process's user), and hashes the copy. A copy
// of another size or digest is refused (DEB_MISMATCH_STATUS); otherwise the copy is opened to reading
// (folder 0755, file 0644, still writable by the owner alone) and apt-get install runs on it, no
// shell, with this process's standard streams, and is waited for. The copy and its folder are removed
// afterwards. Answers apt-get's exit status (128 + the signal when one ended it) or a status above;
// says why on standard error. Blocks.
int install_verified_deb(std::filesystem::path const& source, std::string_view sha256, uint64_t size,
    DebInstallPlaces const& places = {});

// The program's run with DEB_INSTALL_SWITCH: `args` are the whole command line (program, switch,
// path, SHA-256, size). Answers the exit status.
int deb_install_main(std::vector<std::string> const& args);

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
