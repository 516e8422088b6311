#include "update/root_step.h"

#include "update/package.h"

#include <zeltocal_platform/descriptor.h>
#include <zeltocal_platform/process.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zeltocal_desktop_lib::install {

namespace fs = std::filesystem;
using zeltocal::Result;
using zeltocal_platform::Descriptor;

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

// The calling thread looks at files as the asker: their user, group and groups become its file-system
// identity, which also takes from it root's power to pass over file permissions. So the asker's files
// are reached only where the asker could reach them, and what root tells of a path is what the asker
// could learn by looking. Linux keeps these per thread; the C library's setgroups() would change
// every thread of the process, so that system call is made directly. Back to root's own when the value
// goes.
//
// The new file-system identity leaves the thread root's other powers: CAP_SYS_ADMIN and CAP_SYS_PTRACE
// would still open what the asker cannot read, such as the kernel stack of the asker's own process in
// /proc. The thread puts both out of its effective set for as long, and takes them back after.
class AsTheAsker {
public:
    explicit AsTheAsker(DebRootStep const& step)
    {
        int const count = ::getgroups(0, nullptr);
        m_groups.resize(size_t(std::max(count, 0)));
        if (count < 0 || ::getgroups(count, m_groups.data()) != count || !get_caps(m_caps))
            return;
        m_uid = uid_t(::setfsuid(uid_t(-1)));
        m_gid = gid_t(::setfsgid(gid_t(-1)));
        m_switched = true;
        m_taken = set_groups(std::vector<gid_t>(step.owner_groups.begin(), step.owner_groups.end()))
            && set_ids(step.owner, step.owner_group) && put_aside_caps();
    }
    ~AsTheAsker()
    {
        // A root process that cannot be itself again goes no further.
        if (m_switched && !(set_ids(m_uid, m_gid) && set_groups(m_groups) && set_caps(m_caps)))
            std::abort();
    }
    AsTheAsker(AsTheAsker const&) = delete;
    AsTheAsker& operator=(AsTheAsker const&) = delete;

    bool taken() const { return m_taken; }

private:
    static bool set_groups(std::vector<gid_t> const& groups)
    {
        return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
    }
    // The calling thread's capability sets: the system calls themselves, which act on one thread.
    using Caps = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;
    static bool get_caps(Caps& caps)
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return ::syscall(SYS_capget, &header, caps.data()) == 0;
    }
    static bool set_caps(Caps const& caps)
    {
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        return ::syscall(SYS_capset, &header, caps.data()) == 0;
    }
    static bool put_aside_caps()
    {
        Caps caps {};
        if (!get_caps(caps))
            return false;
        for (int const cap : { CAP_SYS_ADMIN, CAP_SYS_PTRACE })
            caps[size_t(CAP_TO_INDEX(cap))].effective &= ~uint32_t(CAP_TO_MASK(cap));
        return set_caps(caps);
    }
    // setfsuid() and setfsgid() answer the identity before, never an error: each change is confirmed
    // by asking again (an id of -1 changes nothing).
    static bool set_ids(uid_t uid, gid_t gid)
    {
        ::setfsgid(gid);
        ::setfsuid(uid);
        return uid_t(::setfsuid(uid_t(-1))) == uid && gid_t(::setfsgid(gid_t(-1))) == gid;
    }

    std::vector<gid_t> m_groups;
    Caps m_caps {};
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_switched = false;
    bool m_taken = false;
};

// Looks `path` up one name at a time, never through a link: each name is opened O_PATH|O_NOFOLLOW in
// the folder found before it, so a link anywhere on the way (one swapped in for a folder at any moment
// included) ends the look-up: the next name is looked for in the link itself, which is no folder. The
// answer only names what was found: O_PATH opens nothing, so no device's or pipe's open runs. No
// descriptor, with errno, on failure.
Descriptor find_without_links(fs::path const& path)
{
    std::string const& text = path.native();
    Descriptor at = zeltocal_platform::open_descriptor(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t begin = 0; at && begin < text.size();) {
        size_t const end = std::min(text.find('/', begin), text.size());
        std::string const name = text.substr(begin, end - begin);
        begin = end + 1;
        if (!name.empty())
            at = zeltocal_platform::open_descriptor_at(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    return at;
}

// Opens a file that the asker may have put anywhere, found by find_without_links and judged on what
// was found: only a regular file of `owner` is opened, through the very descriptor that found it (its
// entry in /proc reopens that file, whatever its path names meanwhile).
Result<Descriptor> open_owned_file(fs::path const& path, uint32_t owner)
{
    std::string const what = "leer " + path.string();
    auto const found = find_without_links(path);
    struct stat st {};
    if (!found || ::fstat(found.get(), &st) != 0)
        return zeltocal::fail(os_text(what, errno));
    if (!S_ISREG(st.st_mode))
        return zeltocal::fail(what + ": no es un archivo");
    if (st.st_uid != owner)
        return zeltocal::fail(what + ": es de otro usuario");
    auto fd = zeltocal_platform::open_descriptor(
        ("/proc/self/fd/" + std::to_string(found.get())).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (!fd)
        return zeltocal::fail(os_text(what, errno));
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
    // The feed's reason is not told: it may quote the file, which is anything the asker named.
    auto check = update::verify_feed(**text, "", step.keys);
    if (!check)
        return step_end(DEB_MISMATCH_STATUS, "canal no válido");
    if (update::compare_versions(check->version, step.version) != std::strong_ordering::greater)
        return step_end(DEB_NOT_NEWER_STATUS, "la versión " + check->version + " no es más nueva que " + step.version);
    auto const deb = check->downloads.find("deb");
    if (deb == check->downloads.end())
        return step_end(DEB_MISMATCH_STATUS, "el canal no ofrece un paquete deb");
    return deb->second;
}

// What the step takes from the asker's folder: the deb the signed feed offers, and the package file
// opened for reading.
struct AskersFiles {
    update::Download deb;
    Descriptor package;
};

// Reads the feed and opens the package as the asker (AsTheAsker), and holds the package to the
// signed size.
Result<AskersFiles, StepEnd> open_askers_files(fs::path const& package, fs::path const& feed, DebRootStep const& step)
{
    AsTheAsker const asker(step);
    if (!asker.taken())
        return step_end(DEB_PREPARE_STATUS, os_text("actuar como el usuario " + std::to_string(step.owner), errno));
    auto deb = signed_deb(feed, step);
    if (!deb)
        return deb.release_error();
    auto from = open_owned_file(package, step.owner);
    if (!from)
        return step_end(DEB_PREPARE_STATUS, from.error().to_string());
    struct stat st {};
    if (::fstat(from->get(), &st) != 0)
        return step_end(DEB_PREPARE_STATUS, os_text("leer " + package.string(), errno));
    if (uint64_t(st.st_size) != deb->size)
        return step_end(DEB_MISMATCH_STATUS, "el paquete no coincide con lo firmado");
    return AskersFiles { deb.release_value(), from.release_value() };
}

// How a copy ended: whole, or which side failed (with errno), or the source held more or fewer bytes.
enum class Copied { Whole, ReadFailed, WriteFailed, OtherSize };

// Copies exactly `size` bytes from `from` to `to`.
Copied copy_exactly(int from, int to, uint64_t size)
{
    std::string buffer(size_t { 1 } << 16, '\0');
    uint64_t copied = 0;
    while (true) {
        int64_t const n = zeltocal_platform::read_some(from, buffer.data(), buffer.size());
        if (n < 0)
            return Copied::ReadFailed;
        if (n == 0)
            break;
        if (uint64_t(n) > size - copied)
            return Copied::OtherSize;
        if (!zeltocal_platform::write_all(to, std::string_view(buffer.data(), size_t(n))))
            return Copied::WriteFailed;
        copied += uint64_t(n);
    }
    return copied == size ? Copied::Whole : Copied::OtherSize;
}

// Whether a process other than this one holds a lock on `lock` that keeps an install out (what apt and
// dpkg take there); false when there is no such file.
bool held_by_another(fs::path const& lock)
{
    auto const fd = zeltocal_platform::open_descriptor(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (!fd)
        return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // An open file description's lock: tested against every lock on the file, this process's own too.
    return ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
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

// Takes the root steps' lock in `parent`: DEB_LOCK_FILE_NAME, made there by root 0600, so that no
// other user can open it, let alone hold it (the folder itself, as anything any user can open, could
// be held by anyone for ever). What is found at the name must be a regular file of root's alone. While
// another root step holds it, this one says so and waits, the terminal's signals as the caller left
// them: nothing has been made yet.
Result<Descriptor> lock_root_steps(fs::path const& parent)
{
    fs::path const path = parent / DEB_LOCK_FILE_NAME;
    std::string const what = "bloquear " + path.string();
    auto lock = zeltocal_platform::open_descriptor(
        path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st {};
    if (!lock || ::fstat(lock.get(), &st) != 0)
        return zeltocal::fail(os_text(what, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1)
        return zeltocal::fail(what + ": otros usuarios podrían abrirlo");
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
        return lock;
    if (errno != EWOULDBLOCK)
        return zeltocal::fail(os_text(what, errno));
    tell("se espera a que termine otra instalación de una actualización");
    int locked;
    do {
        locked = ::flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0)
        return zeltocal::fail(os_text(what, errno));
    return lock;
}

// Removes the folders of earlier runs: a run killed outright (SIGKILL, a power cut) leaves its copy.
// Only under the root steps' lock, so never the folder of a run still going.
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
    DebRootStep const& step)
{
    // apt-get takes an argument for a file only when it ends in ".deb".
    fs::path const copy = folder / "zeltocalendar-update.deb";
    auto const dir = zeltocal_platform::open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto const to = dir ? zeltocal_platform::open_descriptor_at(dir.get(), copy.filename().c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                        : zeltocal_platform::Descriptor();
    if (!to)
        return step_end(DEB_PREPARE_STATUS, os_text("crear " + copy.string(), errno));
    // A failed write is root's folder's (a full /var/cache), not the asker's file's.
    std::string const write_what = "escribir en " + folder.string();
    switch (copy_exactly(package, to.get(), signed_deb.size)) {
    case Copied::Whole:
        break;
    case Copied::OtherSize:
        return step_end(DEB_MISMATCH_STATUS, "el paquete no coincide con lo firmado");
    case Copied::ReadFailed:
        return step_end(DEB_PREPARE_STATUS, os_text("leer " + source.string(), errno));
    case Copied::WriteFailed:
        return step_end(DEB_PREPARE_STATUS, os_text(write_what, errno));
    }
    // The digest of the copy itself, read back: the very bytes apt-get is going to read.
    if (::fsync(to.get()) != 0 || ::lseek(to.get(), 0, SEEK_SET) != 0)
        return step_end(DEB_PREPARE_STATUS, os_text(write_what, errno));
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
    // apt-get waits a bounded time for a package run of the system's own (the daily timers') to end,
    // saying so on its output, instead of failing at once.
    auto const ran = zeltocal_platform::run_and_wait(step.apt_get,
        { "-o", "DPkg::Lock::Timeout=" + std::to_string(step.lock_wait_seconds), "install", "-y", "--no-remove",
            copy.string() },
        zeltocal_platform::Streams::Inherited);
    if (!ran)
        return step_end(DEB_PREPARE_STATUS, ran.error().to_string());
    // apt-get gives up on a held lock with the status of any other failure: the lock still held tells.
    if (*ran == 100 && held_by_another(step.dpkg_lock))
        return step_end(DEB_BUSY_STATUS, std::string(DEB_BUSY_TEXT));
    if (*ran == 100)
        return step_end(*ran, "apt-get no instaló la actualización (estado 100); para ella no se quita ningún paquete");
    if (*ran != 0)
        return step_end(*ran, "apt-get terminó con el estado " + std::to_string(*ran));
    return step_end(0, {});
}

StepEnd run_root_step(fs::path const& package, fs::path const& feed, DebRootStep const& step)
{
    auto files = open_askers_files(package, feed, step);
    if (!files)
        return files.release_error();
    auto const lock = lock_root_steps(step.parent);
    if (!lock)
        return step_end(DEB_PREPARE_STATUS, lock.error().to_string());
    TerminalSignalsIgnored const ignored;
    remove_left_folders(step.parent);

    // A folder nobody else can write, new for this install: nothing can be put in it or swapped once
    // the copy has been checked.
    std::string folder_text = (step.parent / (std::string(DEB_FOLDER_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(folder_text.data()) == nullptr)
        return step_end(DEB_PREPARE_STATUS, os_text("crear " + folder_text, errno));
    auto end = install_copy(files->package.get(), package, folder_text, files->deb, step);
    std::error_code ec;
    fs::remove_all(folder_text, ec);
    return end;
}

// Leaves the failure beside the package for the window's next start, as the asker would leave it
// (AsTheAsker: their user and group, 0600): only in a folder of theirs that they can write, reached
// without a link, and only as a new file there (O_EXCL: whatever was at the name, a link included, is
// removed first and never written through).
void leave_failure_note(fs::path const& folder, DebRootStep const& step, std::string const& text)
{
    AsTheAsker const asker(step);
    if (!asker.taken())
        return;
    auto const dir = find_without_links(folder);
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != step.owner)
        return;
    std::string const name(INSTALL_FAILED_FILE_NAME);
    ::unlinkat(dir.get(), name.c_str(), 0);
    auto const note = zeltocal_platform::open_descriptor_at(dir.get(), name.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (note)
        (void)zeltocal_platform::write_all(note.get(), text + "\n");
}

// The resource limits of the root step and of apt-get and the maintainer scripts it runs: those of a
// fresh root session, whatever the caller's shell had. A lowered limit (the file size's, say) would end
// the step or apt-get halfway, and a raised one is no better: a soft limit of open files at a hard
// value of half a million makes programs that close every descriptor up to it crawl. The core file's
// stays off, so that a crash of a root process never writes its memory where the caller stands. A hard
// limit is raised to the value when it is below it (root with CAP_SYS_RESOURCE may), never lowered.
void settle_limits()
{
    struct Known {
        decltype(RLIMIT_NOFILE) resource;
        rlim_t soft;
    };
    constexpr rlim_t unlimited = RLIM_INFINITY;
    constexpr std::array<Known, 15> KNOWN = { {
        { RLIMIT_AS, unlimited },
        { RLIMIT_CORE, 0 },
        { RLIMIT_CPU, unlimited },
        { RLIMIT_DATA, unlimited },
        { RLIMIT_FSIZE, unlimited },
        { RLIMIT_LOCKS, unlimited },
        { RLIMIT_MEMLOCK, 8 * 1024 * 1024 },
        { RLIMIT_MSGQUEUE, 819200 },
        { RLIMIT_NICE, 0 },
        { RLIMIT_NOFILE, 1024 },
        { RLIMIT_NPROC, unlimited },
        { RLIMIT_RSS, unlimited },
        { RLIMIT_RTPRIO, 0 },
        { RLIMIT_RTTIME, unlimited },
        { RLIMIT_STACK, 8 * 1024 * 1024 },
    } };
    for (auto const& known : KNOWN) {
        struct rlimit limit {};
        if (::getrlimit(known.resource, &limit) != 0)
            continue;
        limit.rlim_cur = known.soft;
        if (limit.rlim_max != RLIM_INFINITY && (known.soft == RLIM_INFINITY || limit.rlim_max < known.soft))
            limit.rlim_max = known.soft;
        if (::setrlimit(known.resource, &limit) != 0) {
            // Without CAP_SYS_RESOURCE the hard limit stays: the soft one goes as far as it allows.
            (void)::getrlimit(known.resource, &limit);
            limit.rlim_cur = std::min(known.soft, limit.rlim_max);
            (void)::setrlimit(known.resource, &limit);
        }
    }
}

// What the caller's shell passes on through pkexec is not the root step's: a umask of 0 would leave
// what apt-get installs writable by all; limits (settle_limits) and a nice value would reach apt-get and
// every maintainer script; an ignored SIGCHLD survives the exec and makes the wait for apt-get fail
// after it has installed, and an ignored or blocked terminal signal would keep a step that waits for
// another from ending. So every signal gets its default handler and none is blocked, but a closed
// standard error ends nothing (SIGPIPE), and a file size limit that could not be raised (root without
// CAP_SYS_RESOURCE, in a container) makes the copy fail with its reason instead of ending the step
// (SIGXFSZ). apt-get gets every signal's default handler back.
void settle_process()
{
    ::umask(022);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int number = 1; number < NSIG; ++number)
        (void)::sigaction(number, &default_action, nullptr); // SIGKILL, SIGSTOP and the C library's own refuse
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    settle_limits();
    (void)::setpriority(PRIO_PROCESS, 0, 0);
}

// The user's group and the other groups the system lists for them; nothing for a user it does not know.
std::optional<std::pair<uint32_t, std::vector<uint32_t>>> groups_of(uint32_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return std::nullopt;
    std::vector<gid_t> groups(32);
    for (int tries = 0; tries < 4; ++tries) {
        int count = int(groups.size());
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(size_t(count));
            return std::pair(uint32_t(entry.pw_gid), std::vector<uint32_t>(groups.begin(), groups.end()));
        }
        groups.resize(size_t(count));
    }
    return std::nullopt;
}

} // namespace

int install_verified_deb(fs::path const& package, fs::path const& feed, DebRootStep const& step)
{
    auto const end = run_root_step(package, feed, step);
    if (end.status != 0) {
        // The note first: standard error may be a terminal that has gone.
        leave_failure_note(package.parent_path(), step, end.text);
        tell(end.text);
    }
    return end.status;
}

int deb_install_main(std::vector<std::string> const& args, std::string_view version)
{
    settle_process();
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
    auto groups = groups_of(*owner);
    if (!groups) {
        tell("el usuario " + std::to_string(*owner) + " no existe en este equipo");
        return DEB_USAGE_STATUS;
    }
    DebRootStep step;
    step.owner = *owner;
    step.owner_group = groups->first;
    step.owner_groups = std::move(groups->second);
    step.version = std::string(version);
#ifdef ZC_UPDATE_TEST_KEY
    // Test builds only: the tests run this step without pkexec, on a folder and an apt-get of their
    // own. (pkexec would clear these variables anyway.)
    if (char const* folder = std::getenv("ZELTOCAL_TEST_DEB_FOLDER"); folder && *folder)
        step.parent = folder;
    if (char const* apt_get = std::getenv("ZELTOCAL_TEST_APT_GET"); apt_get && *apt_get)
        step.apt_get = apt_get;
    if (char const* lock = std::getenv("ZELTOCAL_TEST_DPKG_LOCK"); lock && *lock)
        step.dpkg_lock = lock;
#endif
    return install_verified_deb(args[2], args[3], step);
}

} // namespace zeltocal_desktop_lib::install
