#include "update/install.h"

#include "update/cli.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_platform/process.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <string_view>
#include <system_error>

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
    auto status = zeltocal_platform::run_quiet(program, args);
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

Result<void> run_installer(update::VerifiedPackage const& package, InstallerCommands const& commands)
{
    std::error_code ec;
    fs::path const path = fs::absolute(package.path(), ec);
    if (ec)
        return zeltocal::fail("leer " + package.path().string()).caused_by(ec.message());
    if (package.kind() == "deb" && !commands.elevate.empty()) {
        // The package by its absolute path, as one argument: apt-get reads a path, not a name, and no
        // shell ever sees it.
        std::vector<std::string> args(commands.elevate.begin() + 1, commands.elevate.end());
        args.insert(args.end(), { "/usr/bin/apt-get", "install", path.string() });
        return zeltocal_platform::spawn_detached(commands.elevate.front(), args);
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

int cli_update(CliUpdate what, CliContext const& context)
{
    auto const kind = install_kind();
    std::cout << context.product << " " << context.version << " · tipo de instalación: " << kind.value_or("—") << "\n";
    auto updater = update::Updater::create(context.data_folder, context.version, update::known_install_kind(kind), [] {});
    std::cout << "canal " << updater->feed_url() << "\n" << std::flush;
    int const status = update::run_cli(*updater, what == CliUpdate::Install, std::cout);
    std::cout << std::flush;
    return status;
}

} // namespace zeltocal_desktop_lib::install
