#include "update/install.h"

#include "update/cli.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_platform/process.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

// Runs the program (no shell) in this process's session, with our standard input and error (and
// standard output too unless `output_to_error`), default signal handling and no other descriptor,
// and waits for it: the password prompt of pkexec and apt-get's questions need the person's terminal.
// Answers its exit status, 128 + the signal when one ended it.
Result<int> run_and_wait(fs::path const& program, std::vector<std::string> const& args, bool output_to_error)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0 && output_to_error)
        rc = posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (rc == 0)
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return zeltocal::fail("iniciar " + program.string()).caused_by(std::generic_category().message(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return zeltocal::fail("esperar a " + program.string()).caused_by(std::generic_category().message(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the elevated deb install's status means to the person.
Result<void> deb_outcome(int status)
{
    switch (status) {
    case 0:
        return {};
    case DEB_MISMATCH_STATUS:
        return zeltocal::fail("el paquete no coincide con lo firmado");
    case 126: // pkexec: the dialog was dismissed
    case 127: // pkexec: not authorised, or no way to ask
        return zeltocal::fail("no se obtuvo el permiso de administrador");
    default:
        return zeltocal::fail("el instalador terminó con el estado " + std::to_string(status));
    }
}

// The root step's reasons, on standard error: under pkexec that is the person's terminal, if any.
void tell(std::string const& text) { std::fprintf(stderr, "zeltocalendar: %s\n", text.c_str()); }

std::string os_text(std::string const& what, int code) { return what + ": " + std::generic_category().message(code); }

// A descriptor closed on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Copies exactly `size` bytes from `from` to `to`. False with errno on a failed read or write, and
// false with errno 0 when the source holds more or fewer bytes.
bool copy_exactly(int from, int to, uint64_t size)
{
    std::string buffer(size_t { 1 } << 16, '\0');
    uint64_t copied = 0;
    while (true) {
        ssize_t const n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (uint64_t(n) > size - copied) {
            errno = 0;
            return false;
        }
        for (std::string_view rest(buffer.data(), size_t(n)); !rest.empty();) {
            ssize_t const w = ::write(to, rest.data(), rest.size());
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            rest.remove_prefix(size_t(w));
        }
        copied += uint64_t(n);
    }
    errno = 0;
    return copied == size;
}

} // namespace

int install_verified_deb(fs::path const& source, std::string_view sha256, uint64_t size, DebInstallPlaces const& places)
{
    // Without following a link, and never blocking on a pipe put in the package's place.
    Descriptor const from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from) {
        tell(os_text("leer " + source.string(), errno));
        return DEB_PREPARE_STATUS;
    }
    struct stat from_stat {};
    if (::fstat(from.get(), &from_stat) != 0 || !S_ISREG(from_stat.st_mode)) {
        tell("leer " + source.string() + ": no es un archivo");
        return DEB_PREPARE_STATUS;
    }
    if (uint64_t(from_stat.st_size) != size) {
        tell("el paquete no coincide con lo firmado");
        return DEB_MISMATCH_STATUS;
    }

    // A folder nobody else can write, new for this install: nothing can be put in it or swapped once
    // the copy has been checked.
    std::string folder_text = (places.parent / "zeltocalendar-XXXXXX").string();
    if (::mkdtemp(folder_text.data()) == nullptr) {
        tell(os_text("crear " + folder_text, errno));
        return DEB_PREPARE_STATUS;
    }
    fs::path const folder = folder_text;
    // apt-get takes an argument for a file only when it ends in ".deb".
    fs::path const copy = folder / "zeltocalendar-update.deb";
    auto const status = [&]() -> int {
        Descriptor const dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Descriptor const to(dir ? ::openat(dir.get(), copy.filename().c_str(),
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                                : -1);
        if (!to) {
            tell(os_text("crear " + copy.string(), errno));
            return DEB_PREPARE_STATUS;
        }
        if (!copy_exactly(from.get(), to.get(), size)) {
            if (errno == 0) {
                tell("el paquete no coincide con lo firmado");
                return DEB_MISMATCH_STATUS;
            }
            tell(os_text("copiar " + source.string(), errno));
            return DEB_PREPARE_STATUS;
        }
        // The digest of the copy itself, read back: the very bytes apt-get is going to read.
        if (::fsync(to.get()) != 0 || ::lseek(to.get(), 0, SEEK_SET) != 0) {
            tell(os_text("copiar " + source.string(), errno));
            return DEB_PREPARE_STATUS;
        }
        auto const digest = update::read_digest(to.get(), copy);
        if (!digest) {
            tell(digest.error().to_string());
            return DEB_PREPARE_STATUS;
        }
        if (digest->length != size || !update::digest_matches(digest->sha256, sha256)) {
            tell("el paquete no coincide con lo firmado");
            return DEB_MISMATCH_STATUS;
        }
        // Readable by all, so that apt-get's unprivileged helper reads it too; still writable by its
        // owner alone.
        if (::fchmod(to.get(), 0644) != 0 || ::fchmod(dir.get(), 0755) != 0) {
            tell(os_text("preparar " + copy.string(), errno));
            return DEB_PREPARE_STATUS;
        }
        auto const ran = run_and_wait(places.apt_get, { "install", copy.string() }, false);
        if (!ran) {
            tell(ran.error().to_string());
            return DEB_PREPARE_STATUS;
        }
        return *ran;
    }();
    std::error_code ec;
    fs::remove(copy, ec);
    fs::remove(folder, ec);
    return status;
}

int deb_install_main(std::vector<std::string> const& args)
{
    // Program, switch, path, digest, size: nothing else is taken from whoever runs this as root.
    auto const is_hex = [](std::string_view text) {
        return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
    };
    uint64_t size = 0;
    bool usable = args.size() == 5 && args[1] == DEB_INSTALL_SWITCH && fs::path(args[2]).is_absolute()
        && is_hex(args[3]) && !args[4].empty();
    if (usable) {
        auto const& text = args[4];
        auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        usable = ec == std::errc() && end == text.data() + text.size();
    }
    if (!usable) {
        tell("uso: " + std::string(DEB_INSTALL_SWITCH) + " <paquete> <sha256> <tamaño>");
        return DEB_USAGE_STATUS;
    }
    DebInstallPlaces places;
#ifdef ZC_UPDATE_TEST_KEY
    // Test builds only: the tests run this step without pkexec, on a folder and an apt-get of their
    // own. (pkexec would clear these variables anyway.)
    if (char const* folder = std::getenv("ZELTOCAL_TEST_DEB_FOLDER"); folder && *folder)
        places.parent = folder;
    if (char const* apt_get = std::getenv("ZELTOCAL_TEST_APT_GET"); apt_get && *apt_get)
        places.apt_get = apt_get;
#endif
    return install_verified_deb(args[2], args[3], size, places);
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

Result<void> run_installer(update::VerifiedPackage const& package, InstallerCommands const& commands)
{
    std::error_code ec;
    fs::path const path = fs::absolute(package.path(), ec);
    if (ec)
        return zeltocal::fail("leer " + package.path().string()).caused_by(ec.message());
    if (package.kind() == "deb" && !commands.elevate.empty()) {
        // Root does not run apt-get on this file, which our own user can still change while the
        // password is asked for: it runs our root step, which copies it where only root writes and
        // holds the copy to the signed digest again. Each value is one argument; no shell sees them.
        fs::path program = commands.deb_installer;
        if (program.empty())
            program = ZC_TRY(zeltocal_platform::current_executable());
        std::vector<std::string> args(commands.elevate.begin() + 1, commands.elevate.end());
        args.insert(args.end(), { program.string(), std::string(DEB_INSTALL_SWITCH), path.string(), package.sha256(),
                                    std::to_string(package.size()) });
        if (!commands.wait)
            return zeltocal_platform::spawn_detached(commands.elevate.front(), args);
        // apt-get's report goes to standard error: standard output carries our own lines alone.
        int const status = ZC_TRY(run_and_wait(commands.elevate.front(), args, true));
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
