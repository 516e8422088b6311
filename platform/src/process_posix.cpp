#include <zeltocal_platform/process.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zeltocal_platform {

namespace {

zeltocal::Error os_error(int error, std::string const& what) { return zeltocal::fail(std::strerror(error)).context(what); }

// posix_spawn's attributes and file actions, released on every path out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;
};

// Standard input, output and error on /dev/null, every other descriptor closed in the child (also
// one that some library opened without O_CLOEXEC). Answers posix_spawn's error number, 0 on success.
int quiet_descriptors(SpawnSetup& setup)
{
    int rc = 0;
    for (int fd = 0; rc == 0 && fd < 3; ++fd)
        rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    return rc;
}

// Default handlers for every signal (we may ignore SIGPIPE, and the root step of a deb install the
// terminal's signals, ourselves) and an empty mask in the child, with `flags` besides. Answers
// posix_spawn's error number, 0 on success.
int default_signals(SpawnSetup& setup, short flags)
{
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setflags(&setup.attr, short(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    return rc;
}

// argv for posix_spawn: the program, the arguments, a null pointer; pointing into the arguments.
std::vector<char*> argv_of(std::filesystem::path const& program, std::vector<std::string> const& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

uint32_t current_uid() { return uint32_t(::getuid()); }

std::string current_user_text() { return std::to_string(current_uid()); }

zeltocal::Result<void> spawn_detached(std::filesystem::path const& program, std::vector<std::string> const& args)
{
    SpawnSetup setup;
    // A new session, so that the program outlives ours and our terminal's signals do not reach it.
    int rc = default_signals(setup, POSIX_SPAWN_SETSID);
    // Every other descriptor closes: a lock file held open by its descriptor would otherwise live on
    // in the child.
    if (rc == 0)
        rc = quiet_descriptors(setup);
    if (rc != 0)
        return os_error(rc, "preparar " + program.string());

    auto argv = argv_of(program, args);
    pid_t pid = 0;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0)
        return os_error(rc, "iniciar " + program.string());
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

zeltocal::Result<int> run_and_wait(std::filesystem::path const& program, std::vector<std::string> const& args,
    Streams streams)
{
    SpawnSetup setup;
    int rc = default_signals(setup, 0);
    if (rc == 0 && streams == Streams::Quiet)
        rc = quiet_descriptors(setup);
    if (rc == 0 && streams == Streams::OutputToError)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, 2, 1);
    if (rc == 0 && streams != Streams::Quiet)
        rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc != 0)
        return os_error(rc, "preparar " + program.string());
    auto argv = argv_of(program, args);
    pid_t pid = 0;
    if (rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0)
        return os_error(rc, "iniciar " + program.string());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return os_error(errno, "esperar a " + program.string());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace zeltocal_platform
