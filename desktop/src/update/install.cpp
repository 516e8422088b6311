#include "update/install.h"

#include "update/cli.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_platform/descriptor.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_platform/process.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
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
    case 126: // pkexec: the dialog was dismissed
    case 127: // pkexec: not authorised, or no way to ask
        return zeltocal::fail("no se obtuvo el permiso de administrador");
    default:
        return zeltocal::fail("el instalador terminó con el estado " + std::to_string(status));
    }
}

namespace {

// The root step's reasons, on standard error: under pkexec that is the person's terminal, if any.
void tell(std::string const& text) { std::fprintf(stderr, "zeltocalendar: %s\n", text.c_str()); }

std::string os_text(std::string const& what, int code) { return what + ": " + std::generic_category().message(code); }

// The root step's outcome: a status and, for a failure, what it tells.
struct StepEnd {
    int status = 0;
    std::string text;
};

StepEnd step_end(int status, std::string text) { return { status, std::move(text) }; }

// Opens a file that the user who asked may have put anywhere: judged on its entry before anything is
// opened (a device or a pipe is never opened), and the descriptor then checked to be that same
// regular file of `owner`, so that a swap between the look and the open is refused too.
Result<zeltocal_platform::Descriptor> open_owned_file(fs::path const& path, uint32_t owner)
{
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0)
        return zeltocal::fail(os_text("leer " + path.string(), errno));
    if (!S_ISREG(entry.st_mode))
        return zeltocal::fail("leer " + path.string() + ": no es un archivo");
    if (entry.st_uid != owner)
        return zeltocal::fail("leer " + path.string() + ": es de otro usuario");
    auto fd = zeltocal_platform::open_descriptor(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd)
        return zeltocal::fail(os_text("leer " + path.string(), errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return zeltocal::fail(os_text("leer " + path.string(), errno));
    if (!S_ISREG(opened.st_mode) || opened.st_uid != owner || opened.st_dev != entry.st_dev
        || opened.st_ino != entry.st_ino)
        return zeltocal::fail("leer " + path.string() + ": cambió mientras se abría");
    return fd;
}

// Everything left to read, up to `limit` bytes; nothing when there is more.
Result<std::optional<std::string>> read_up_to(int fd, size_t limit, fs::path const& path)
{
    std::string out;
    char buffer[16384];
    while (true) {
        int64_t const n = zeltocal_platform::read_some(fd, buffer, sizeof buffer);
        if (n < 0)
            return zeltocal::fail(os_text("leer " + path.string(), errno));
        if (n == 0)
            return std::optional<std::string>(std::move(out));
        out.append(buffer, size_t(n));
        if (out.size() > limit)
            return std::optional<std::string>();
    }
}

// The signed package the feed at `feed` offers for a deb, once the feed has verified with the trusted
// keys and offers a version newer than this program's.
Result<update::Download, StepEnd> signed_deb(fs::path const& feed, DebRootStep const& step)
{
    auto fd = open_owned_file(feed, step.owner);
    if (!fd)
        return step_end(DEB_PREPARE_STATUS, fd.error().to_string());
    auto text = read_up_to(fd->get(), update::FEED_MAX_BYTES, feed);
    if (!text)
        return step_end(DEB_PREPARE_STATUS, text.error().to_string());
    if (!*text)
        return step_end(DEB_MISMATCH_STATUS, "canal demasiado grande");
    // Addresses do not matter here: only the version and the deb's digest and size are taken.
    auto check = update::verify_feed(**text, "", step.keys);
    if (!check)
        return step_end(DEB_MISMATCH_STATUS, "canal no válido: " + check.error().to_string());
    if (update::compare_versions(check->version, step.version) != std::strong_ordering::greater)
        return step_end(DEB_NOT_NEWER_STATUS, "la versión " + check->version + " no es más nueva que " + step.version);
    auto const deb = check->downloads.find("deb");
    if (deb == check->downloads.end())
        return step_end(DEB_MISMATCH_STATUS, "el canal no ofrece un paquete deb");
    return deb->second;
}

// Copies exactly `size` bytes from `from` to `to`: false with errno on a failed read or write, and
// false with errno 0 when the source holds more or fewer bytes.
bool copy_exactly(int from, int to, uint64_t size)
{
    std::string buffer(size_t { 1 } << 16, '\0');
    uint64_t copied = 0;
    while (true) {
        int64_t const n = zeltocal_platform::read_some(from, buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (uint64_t(n) > size - copied) {
            errno = 0;
            return false;
        }
        if (!zeltocal_platform::write_all(to, std::string_view(buffer.data(), size_t(n))))
            return false;
        copied += uint64_t(n);
    }
    errno = 0;
    return copied == size;
}

// The terminal's signals, ignored by the root step from the moment it makes anything until it has
// removed it: Ctrl-C at apt-get's question or a closed terminal ends apt-get (which gets the default
// handlers back) while this step waits for it and cleans up.
class TerminalSignalsIgnored {
public:
    TerminalSignalsIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (size_t i = 0; i < SIGNALS.size(); ++i)
            ::sigaction(SIGNALS[i], &ignore, &m_before[i]);
    }
    ~TerminalSignalsIgnored()
    {
        for (size_t i = 0; i < SIGNALS.size(); ++i)
            ::sigaction(SIGNALS[i], &m_before[i], nullptr);
    }
    TerminalSignalsIgnored(TerminalSignalsIgnored const&) = delete;
    TerminalSignalsIgnored& operator=(TerminalSignalsIgnored const&) = delete;

private:
    static constexpr std::array<int, 4> SIGNALS = { SIGINT, SIGHUP, SIGTERM, SIGQUIT };
    std::array<struct sigaction, 4> m_before {};
};

// Removes the folders of earlier runs: a run killed outright (SIGKILL, a power cut) leaves its copy.
// Only under the lock on the parent, so never the folder of a run still going.
void remove_left_folders(fs::path const& parent)
{
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(DEB_FOLDER_PREFIX))
            continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored); // never follows a link
    }
}

// Copies the package into `folder`, holds the copy to the signed digest and runs apt-get on it.
StepEnd install_copy(int package, fs::path const& source, fs::path const& folder, update::Download const& signed_deb,
    fs::path const& apt_get)
{
    // apt-get takes an argument for a file only when it ends in ".deb".
    fs::path const copy = folder / "zeltocalendar-update.deb";
    auto const dir = zeltocal_platform::open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto const to = dir ? zeltocal_platform::open_descriptor_at(dir.get(), copy.filename().c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                        : zeltocal_platform::Descriptor();
    if (!to)
        return step_end(DEB_PREPARE_STATUS, os_text("crear " + copy.string(), errno));
    if (!copy_exactly(package, to.get(), signed_deb.size)) {
        if (errno == 0)
            return step_end(DEB_MISMATCH_STATUS, "el paquete no coincide con lo firmado");
        return step_end(DEB_PREPARE_STATUS, os_text("copiar " + source.string(), errno));
    }
    // The digest of the copy itself, read back: the very bytes apt-get is going to read.
    if (::fsync(to.get()) != 0 || ::lseek(to.get(), 0, SEEK_SET) != 0)
        return step_end(DEB_PREPARE_STATUS, os_text("copiar " + source.string(), errno));
    auto const digest = update::read_digest(to.get(), copy);
    if (!digest)
        return step_end(DEB_PREPARE_STATUS, digest.error().to_string());
    if (digest->length != signed_deb.size || !update::digest_matches(digest->sha256, signed_deb.sha256))
        return step_end(DEB_MISMATCH_STATUS, "el paquete no coincide con lo firmado");
    // Readable by all, so that apt-get's unprivileged helper reads it too; still writable by its
    // owner alone.
    if (::fchmod(to.get(), 0644) != 0 || ::fchmod(dir.get(), 0755) != 0)
        return step_end(DEB_PREPARE_STATUS, os_text("preparar " + copy.string(), errno));
    // -y: no question that a window's install, without a terminal, would answer "no" to by its end of
    // input; --no-remove: what the signed package needs is installed, but nothing is removed for it.
    auto const ran = zeltocal_platform::run_and_wait(apt_get, { "install", "-y", "--no-remove", copy.string() },
        zeltocal_platform::Streams::Inherited);
    if (!ran)
        return step_end(DEB_PREPARE_STATUS, ran.error().to_string());
    if (*ran == 100)
        return step_end(*ran, "apt-get no instaló la actualización (estado 100); para ella no se quita ningún paquete");
    if (*ran != 0)
        return step_end(*ran, "apt-get terminó con el estado " + std::to_string(*ran));
    return step_end(0, {});
}

StepEnd run_root_step(fs::path const& package, fs::path const& feed, DebRootStep const& step)
{
    auto const signed_package = signed_deb(feed, step);
    if (!signed_package)
        return signed_package.error();
    auto const from = open_owned_file(package, step.owner);
    if (!from)
        return step_end(DEB_PREPARE_STATUS, from.error().to_string());
    struct stat from_stat {};
    if (::fstat(from->get(), &from_stat) != 0)
        return step_end(DEB_PREPARE_STATUS, os_text("leer " + package.string(), errno));
    if (uint64_t(from_stat.st_size) != signed_package->size)
        return step_end(DEB_MISMATCH_STATUS, "el paquete no coincide con lo firmado");

    // One root step at a time in the parent folder, so that the folders found there are left by runs
    // that have ended.
    auto const parent = zeltocal_platform::open_descriptor(step.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!parent)
        return step_end(DEB_PREPARE_STATUS, os_text("abrir " + step.parent.string(), errno));
    int locked;
    do {
        locked = ::flock(parent.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        return step_end(DEB_PREPARE_STATUS, os_text("bloquear " + step.parent.string(), errno));
    remove_left_folders(step.parent);

    // A folder nobody else can write, new for this install: nothing can be put in it or swapped once
    // the copy has been checked.
    std::string folder_text = (step.parent / (std::string(DEB_FOLDER_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(folder_text.data()) == nullptr)
        return step_end(DEB_PREPARE_STATUS, os_text("crear " + folder_text, errno));
    auto end = install_copy(from->get(), package, folder_text, *signed_package, step.apt_get);
    std::error_code ec;
    fs::remove_all(folder_text, ec);
    return end;
}

// Leaves the failure beside the package for the window's next start, in a file of the person's own:
// only in a folder of theirs, reached without a link at its name, and only as a new file there
// (O_EXCL: whatever was at the name, a link included, is removed first and never written through).
void leave_failure_note(fs::path const& folder, uint32_t owner, std::string const& text)
{
    auto const dir = zeltocal_platform::open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != owner)
        return;
    std::string const name(INSTALL_FAILED_FILE_NAME);
    ::unlinkat(dir.get(), name.c_str(), 0);
    auto const note = zeltocal_platform::open_descriptor_at(dir.get(), name.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!note)
        return;
    if (::fchown(note.get(), owner, gid_t(-1)) != 0) {
        ::unlinkat(dir.get(), name.c_str(), 0);
        return;
    }
    (void)zeltocal_platform::write_all(note.get(), text + "\n");
}

} // namespace

int install_verified_deb(fs::path const& package, fs::path const& feed, DebRootStep const& step)
{
    TerminalSignalsIgnored const ignored;
    auto const end = run_root_step(package, feed, step);
    if (end.status != 0) {
        tell(end.text);
        leave_failure_note(package.parent_path(), step.owner, end.text);
    }
    return end.status;
}

int deb_install_main(std::vector<std::string> const& args, std::string_view version)
{
    // Program, switch, package, feed: nothing else is taken from whoever runs this as root, and the
    // user it serves is the one pkexec names.
    bool const usable = args.size() == 4 && args[1] == DEB_INSTALL_SWITCH && fs::path(args[2]).is_absolute()
        && fs::path(args[3]).is_absolute();
    std::optional<uint32_t> owner;
    if (char const* uid = std::getenv("PKEXEC_UID"); uid && *uid) {
        uint32_t value = 0;
        auto const [end, ec] = std::from_chars(uid, uid + std::strlen(uid), value);
        if (ec == std::errc() && *end == '\0')
            owner = value;
    }
    if (!usable || !owner) {
        tell("uso: pkexec <programa> " + std::string(DEB_INSTALL_SWITCH) + " <paquete> <canal firmado>");
        return DEB_USAGE_STATUS;
    }
    DebRootStep step;
    step.owner = *owner;
    step.version = std::string(version);
#ifdef ZC_UPDATE_TEST_KEY
    // Test builds only: the tests run this step without pkexec, on a folder and an apt-get of their
    // own. (pkexec would clear these variables anyway.)
    if (char const* folder = std::getenv("ZELTOCAL_TEST_DEB_FOLDER"); folder && *folder)
        step.parent = folder;
    if (char const* apt_get = std::getenv("ZELTOCAL_TEST_APT_GET"); apt_get && *apt_get)
        step.apt_get = apt_get;
#endif
    return install_verified_deb(args[2], args[3], step);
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
            return zeltocal::fail(os_text("leer " + at.string(), errno));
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
        // Root does not run apt-get on this file, which our own user can still change while the
        // password is asked for: it runs our root step, which verifies the signed feed itself, copies
        // the package where only root writes and holds the copy to the feed's digest. Each value is
        // one argument; no shell sees them.
        fs::path program = commands.deb_installer;
        if (program.empty())
            program = ZC_TRY(installed_program());
        program = ZC_TRY(elevatable_program(program));
        std::vector<std::string> args(commands.elevate.begin() + 1, commands.elevate.end());
        args.insert(args.end(), { program.string(), std::string(DEB_INSTALL_SWITCH), path.string(),
                                    fs::absolute(package.feed_path(), ec).string() });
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
