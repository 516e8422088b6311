#include "update/install.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_platform/process.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltocal_desktop_lib::install {

namespace fs = std::filesystem;
using zeltocal::Result;

namespace {

constexpr std::array<std::string_view, 6> KNOWN_KINDS = { "nsis", "msix", "rpm", "deb", "appimage", "flatpak" };

std::optional<fs::path> path_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return fs::path(value);
}

// Asks a package manager whether it owns the file; a manager that is not installed owns nothing.
bool owned_by(char const* program, std::vector<std::string> const& args)
{
    std::error_code ec;
    if (!fs::exists(program, ec))
        return false;
    auto status = zeltocal_platform::run_and_wait(program, args, zeltocal_platform::Streams::Quiet);
    return status && *status == 0;
}

Probe probe_system()
{
    Probe probe;
    auto const executable = zeltocal_platform::current_executable();
    std::error_code ec;
    probe.flatpak = fs::exists("/.flatpak-info", ec);
    if (executable) {
        probe.appimage = runs_from_appimage(path_variable("APPIMAGE"), path_variable("APPDIR"), *executable);
        // The queries take the path as an argument, never through a shell.
        if (!probe.appimage && !probe.flatpak) {
            probe.dpkg_owns = owned_by("/usr/bin/dpkg-query", { "-S", executable->string() });
            probe.rpm_owns = !probe.dpkg_owns && owned_by("/usr/bin/rpm", { "-qf", "--quiet", executable->string() });
        }
    }
    return probe;
}

std::string debug_bool(bool value) { return value ? "true" : "false"; }

} // namespace

bool runs_from_appimage(std::optional<fs::path> const& appimage, std::optional<fs::path> const& appdir,
    fs::path const& executable)
{
    std::error_code ec;
    if (!appimage || !appimage->is_absolute() || !fs::is_regular_file(*appimage, ec))
        return false;
    auto const exe = fs::weakly_canonical(executable, ec);
    if (ec)
        return false;
    if (fs::equivalent(*appimage, exe, ec))
        return true;
    if (!appdir || !appdir->is_absolute())
        return false;
    auto const mount = fs::weakly_canonical(*appdir, ec);
    if (ec || mount == mount.root_path())
        return false;
    auto const relative = exe.lexically_relative(mount);
    return !relative.empty() && *relative.begin() != "..";
}

std::optional<std::string> kind_name(Probe const& probe)
{
    if (probe.msix)
        return "msix";
    if (probe.windows)
        return probe.nsis_uninstaller ? std::optional<std::string>("nsis") : std::nullopt;
    if (probe.appimage)
        return "appimage";
    if (probe.flatpak)
        return "flatpak";
    if (probe.marker
        && (*probe.marker == "rpm" || *probe.marker == "deb" || *probe.marker == "appimage" || *probe.marker == "flatpak"))
        return probe.marker;
    if (probe.dpkg_owns)
        return "deb";
    if (probe.rpm_owns)
        return "rpm";
    return std::nullopt;
}

std::string probe_debug_text(Probe const& p)
{
    return "Probe { msix: " + debug_bool(p.msix) + ", windows: " + debug_bool(p.windows)
        + ", nsis_uninstaller: " + debug_bool(p.nsis_uninstaller) + ", appimage: " + debug_bool(p.appimage)
        + ", flatpak: " + debug_bool(p.flatpak) + ", marker: " + update::debug_optional(p.marker)
        + ", dpkg_owns: " + debug_bool(p.dpkg_owns) + ", rpm_owns: " + debug_bool(p.rpm_owns) + " }";
}

std::optional<std::string> detect_kind()
{
    if (char const* value = std::getenv("ZELTOCAL_INSTALL_KIND"); value && zeltocal::text::is_valid_utf8(value)) {
        for (auto kind : KNOWN_KINDS)
            if (kind == value)
                return std::string(kind);
        return std::nullopt;
    }
    Probe const probe = probe_system();
    auto kind = kind_name(probe);
    zeltocal::log::Logger("zeltocal_desktop_lib::install")
        .info("tipo de instalación: " + update::debug_optional(kind) + " (" + probe_debug_text(probe) + ")");
    return kind;
}

std::optional<std::string> install_kind()
{
    static std::optional<std::string> const kind = detect_kind();
    return kind;
}

namespace {

// Moves the verified package over the AppImage file, keeping that file's permissions (executable
// for its owner at least). Across file systems the package is first copied beside the AppImage, so
// the last step is always a rename in one folder and the old file is whole until it.
Result<void> replace_appimage(fs::path const& package, fs::path const& appimage)
{
    struct stat old_stat {};
    if (::stat(appimage.c_str(), &old_stat) != 0 || !S_ISREG(old_stat.st_mode))
        return zeltocal::fail("sin AppImage que reemplazar: " + appimage.string());
    mode_t const mode = (old_stat.st_mode & 0777) | 0700;
    std::error_code ec;
    fs::path const beside = appimage.parent_path() / ("." + appimage.filename().string() + ".update");
    fs::remove(beside, ec);
    fs::copy_file(package, beside, ec);
    if (ec)
        return zeltocal::fail("copiar " + beside.string()).caused_by(ec.message());
    int const fd = ::open(beside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool const ready = fd >= 0 && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int const error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!ready || ::rename(beside.c_str(), appimage.c_str()) != 0) {
        int const code = ready ? errno : error;
        fs::remove(beside, ec);
        return zeltocal::fail("reemplazar " + appimage.string()).caused_by(std::generic_category().message(code));
    }
    fs::remove(package, ec);
    return {};
}

std::mutex& deferred_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// The AppImage to start once the program has ended; guarded by deferred_mutex().
std::optional<fs::path>& deferred_appimage()
{
    static std::optional<fs::path> path;
    return path;
}

} // namespace

Result<void> deb_outcome(int status)
{
    switch (status) {
    case 0:
        return {};
    case DEB_MISMATCH_STATUS:
        return zeltocal::fail("el paquete no coincide con lo firmado");
    case DEB_NOT_NEWER_STATUS:
        return zeltocal::fail("la versión del paquete no es más nueva que la instalada");
    case DEB_BUSY_STATUS:
        return zeltocal::fail(std::string(DEB_BUSY_TEXT));
    case 126: // pkexec: the dialog was dismissed
    case 127: // pkexec: not authorised, or no way to ask
        return zeltocal::fail("no se obtuvo el permiso de administrador");
    default:
        return zeltocal::fail("el instalador terminó con el estado " + std::to_string(status));
    }
}

void recall_failed_install(update::Updater& updater)
{
    fs::path const note = updater.data_folder() / "updates" / INSTALL_FAILED_FILE_NAME;
    auto read = zeltocal_platform::read_own_file_limited(note, 4096, [](fs::path const&) { return true; });
    std::error_code ec;
    fs::remove(note, ec);
    if (!read || !*read || (*read)->over_limit)
        return;
    std::string const text
        = "la actualización no se instaló: " + std::string(zeltocal::text::trim((*read)->bytes));
    zeltocal::log::Logger("zeltocal_desktop_lib::install").warn(text);
    updater.set_state(update::states::Failed { text });
}

void start_deferred_appimage()
{
    std::optional<fs::path> path;
    {
        std::lock_guard lock(deferred_mutex());
        path = std::exchange(deferred_appimage(), std::nullopt);
    }
    if (path)
        (void)zeltocal_platform::spawn_detached(*path, {});
}

fs::path installed_path(fs::path const& running)
{
    // The system's note after the path of a program file that is no longer there.
    constexpr std::string_view deleted = " (deleted)";
    std::string const& text = running.native();
    if (text.size() > deleted.size() && text.ends_with(deleted))
        return fs::path(text.substr(0, text.size() - deleted.size()));
    return running;
}

Result<fs::path> installed_program() { return installed_path(ZC_TRY(zeltocal_platform::current_executable())); }

Result<fs::path> elevatable_program(fs::path const& program)
{
    std::error_code ec;
    fs::path const real = fs::canonical(program, ec);
    if (ec)
        return zeltocal::fail("leer " + program.string()).caused_by(ec.message());
    // Whoever can change the file, or rename a folder above it, chooses what root runs.
    for (fs::path at = real;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            return zeltocal::fail("leer " + at.string() + ": " + std::generic_category().message(errno));
        bool const trusted_owner = st.st_uid == 0 || st.st_uid == ::getuid();
        // In a folder with the sticky bit (/tmp) others may add names but never rename or remove
        // ours: what lies below is judged on its own owner.
        bool const others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        bool const sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if (!trusted_owner || (others_write && !(sticky_folder && at != real)))
            return zeltocal::fail("otros usuarios pueden cambiar " + at.string());
        if (at == at.root_path())
            return real;
    }
}

Result<void> run_installer(update::VerifiedPackage const& package, InstallerCommands const& commands)
{
    std::error_code ec;
    fs::path const path = fs::absolute(package.path(), ec);
    if (ec)
        return zeltocal::fail("leer " + package.path().string()).caused_by(ec.message());
    if (package.kind() == "deb" && !commands.elevate.empty()) {
        // The root step follows no link on the way to either file: it is handed their real paths (a
        // data folder reached through a link is read where it really is).
        fs::path const real_package = fs::canonical(path, ec);
        if (ec)
            return zeltocal::fail("leer " + path.string()).caused_by(ec.message());
        fs::path const real_feed = fs::canonical(package.feed_path(), ec);
        if (ec)
            return zeltocal::fail("leer " + package.feed_path().string()).caused_by(ec.message());
        // Root does not run apt-get on this file, which our own user can still change while the
        // password is asked for: it runs our root step, which verifies the signed feed itself, copies
        // the package where only root writes and holds the copy to the feed's digest. Each value is
        // one argument; no shell sees them.
        fs::path program = commands.deb_installer;
        if (program.empty())
            program = ZC_TRY(installed_program());
        program = ZC_TRY(elevatable_program(program));
        std::vector<std::string> args(commands.elevate.begin() + 1, commands.elevate.end());
        args.insert(args.end(),
            { program.string(), std::string(DEB_INSTALL_SWITCH), real_package.string(), real_feed.string() });
        if (!commands.wait)
            return zeltocal_platform::spawn_detached(commands.elevate.front(), args);
        // apt-get's report goes to standard error: standard output carries our own lines alone.
        int const status = ZC_TRY(zeltocal_platform::run_and_wait(commands.elevate.front(), args,
            zeltocal_platform::Streams::OutputToError));
        return deb_outcome(status);
    }
    if (package.kind() == "appimage") {
        auto const appimage = path_variable("APPIMAGE");
        if (!appimage || !appimage->is_absolute())
            return zeltocal::fail("sin AppImage que reemplazar");
        // A link in APPIMAGE is followed: the file it names is the one to replace.
        fs::path const target = fs::weakly_canonical(*appimage, ec);
        if (ec)
            return zeltocal::fail("sin AppImage que reemplazar: " + appimage->string()).caused_by(ec.message());
        ZC_TRY(replace_appimage(path, target));
        if (commands.defer_appimage_start) {
            std::lock_guard lock(deferred_mutex());
            deferred_appimage() = target;
            return {};
        }
        return zeltocal_platform::spawn_detached(target, {});
    }
    return zeltocal::fail("no se sabe instalar «" + package.kind() + "» aquí");
}

Result<std::string> install_update(update::Updater& updater, std::function<void()> const& before_launch,
    InstallerCommands const& commands)
{
    std::unique_lock lock(updater.install_lock(), std::try_to_lock);
    if (!lock.owns_lock())
        return zeltocal::fail("ya se está instalando una actualización");
    auto path = update::download_and_install(updater);
    if (!path)
        return path.release_error();
    if (!updater.state().is<update::states::Ready>())
        return zeltocal::fail("no listo");
    auto package = update::verify_package(updater, *path);
    if (!package)
        return package.release_error();
    if (before_launch)
        before_launch();
    ZC_TRY(run_installer(*package, commands));
    return package->kind();
}

} // namespace zeltocal_desktop_lib::install
