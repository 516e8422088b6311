/*
 * Checks the exclusive lock on `sync.lock` in a data folder, first between handles of one process
 * and then against a forked child. The child takes a plain flock on the same path, so the test
 * also pins the file name and the kind of lock that other processes meet. Parent and child move in
 * lockstep over two pipes, one request byte and one answer byte at a time.
 */
#include "secrets_fixture.h"

#include <zeltocal_core/share/lock_files.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zeltocal_core::share;
using Kind = SyncLockAttempt::Kind;
using secrets_test::TempDir;

TEST(SyncLock, CreatesTheFolderAndExcludesASecondHandle)
{
    TempDir dir;
    auto const folder = dir / "new" / "data";
    auto first = try_sync_lock(folder);
    ASSERT_EQ(first.kind, Kind::Held) << first.error.to_string();
    EXPECT_TRUE(std::filesystem::exists(folder / "sync.lock"));
    EXPECT_EQ(try_sync_lock(folder).kind, Kind::Busy);
    EXPECT_TRUE(sync_running_elsewhere(folder));
    // Dropping the handle is what frees the lock; the file itself stays in the folder.
    first.held.reset();
    EXPECT_FALSE(sync_running_elsewhere(folder));
    // Asking does not leave the lock taken.
    EXPECT_EQ(try_sync_lock(folder).kind, Kind::Held);
    EXPECT_EQ(std::filesystem::file_size(folder / "sync.lock"), 0u);
}

TEST(SyncLock, ErrorWhenTheFolderCannotBeMade)
{
    TempDir dir;
    // A regular file stands where the folder should be, so creating the folder fails whatever the
    // user's permissions.
    secrets_test::write_bytes(dir / "file", "x");
    auto attempt = try_sync_lock(dir / "file");
    EXPECT_EQ(attempt.kind, Kind::Error);
    EXPECT_FALSE(attempt.error.to_string().empty());
    // A folder that cannot be locked counts as not running, so this answer alone does not tell an
    // error from a free lock.
    EXPECT_FALSE(sync_running_elsewhere(dir / "file"));
    EXPECT_TRUE(lock_exclusive(dir / "file" / "vault.lock").is_error());
}

// The child uses only async-signal-safe calls (the test program may have other threads) and answers
// each request from the parent with the outcome of one step.
TEST(SyncLock, ExcludesAnotherProcess)
{
    TempDir dir;
    auto const lock_path = dir / "sync.lock";
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        auto reply = [&](bool ok) {
            char const c = ok ? 'y' : 'n';
            (void)!::write(to_parent[1], &c, 1);
        };
        char request = 0;
        int fd = -1;
        // A read of 0 bytes, once the parent has closed its write end, ends the loop too.
        while (::read(to_child[0], &request, 1) == 1) {
            if (request == 'L') { // take the lock and keep it
                // The descriptor stays open between requests because the lock lives only as long
                // as it does. LOCK_NB turns a conflict into the answer 'n' instead of a hang.
                fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                reply(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
            } else if (request == 'U') { // let go of it
                reply(::close(fd) == 0);
            } else if (request == 'T') { // try once on a fresh handle, then let go
                int const probe = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
                reply(probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) == 0);
                ::close(probe);
            } else {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    // Whatever happens below, the child is stopped and reaped.
    struct Reaper {
        pid_t pid;
        int fds[2];
        // Runs on a failed ASSERT as well. A child that has not yet exited makes waitpid return 0
        // and is then killed.
        ~Reaper()
        {
            for (int fd : fds)
                ::close(fd);
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
    } const reaper { child, { to_child[1], to_parent[0] } };
    auto ask = [&](char request) {
        // Stays 0 if the read fails, so a dead child never counts as a yes.
        char answer = 0;
        EXPECT_EQ(::write(to_child[1], &request, 1), 1);
        EXPECT_EQ(::read(to_parent[0], &answer, 1), 1);
        return answer == 'y';
    };

    ASSERT_TRUE(ask('L'));
    EXPECT_EQ(try_sync_lock(dir.path()).kind, Kind::Busy);
    EXPECT_TRUE(sync_running_elsewhere(dir.path()));
    ASSERT_TRUE(ask('U'));
    {
        auto mine = try_sync_lock(dir.path());
        ASSERT_EQ(mine.kind, Kind::Held);
        EXPECT_FALSE(ask('T'));
    }
    EXPECT_TRUE(ask('T'));

}
