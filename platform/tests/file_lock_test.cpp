/*
 * Exercises LockFile on files in a temporary folder: exclusion between two handles in one process,
 * a blocking lock passed from one thread to another, contents left alone, and a failing open.
 * Where a test lets a lock go early, it moves the handle into a block that ends at once.
 */
#include <zeltocal_testing/temp_dir.h>
#include <zeltocal_platform/file_lock.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zeltocal_platform;

namespace {

using zeltocal_testing::TempDir;

} // namespace

TEST(LockFile, TwoHandlesExcludeEachOtherAndClosingReleases)
{
    TempDir dir;
    // The folder "sub" does not exist yet, so open() has to create it.
    auto const path = dir / "sub" / "x.lock";
    auto first = LockFile::open(path);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(*first->try_lock(), LockFile::Attempt::Acquired);

    auto second = LockFile::open(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second->try_lock(), LockFile::Attempt::Busy);

    // Another descriptor of the same file opened and closed in this process does not release the
    // lock (as a record lock would be).
    ::close(::open(path.c_str(), O_RDONLY));
    EXPECT_EQ(*second->try_lock(), LockFile::Attempt::Busy);

    { auto dropped = std::move(*first); }
    EXPECT_EQ(*second->try_lock(), LockFile::Attempt::Acquired);
}

TEST(LockFile, WaitingLockIsGrantedWhenTheHolderLetsGo)
{
    TempDir dir;
    auto const path = dir / "w.lock";
    auto holder = LockFile::open(path);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->lock().has_value());

    std::atomic<bool> released { false };
    std::atomic<bool> granted_after_release { false };
    std::thread waiter([&] {
        auto mine = LockFile::open(path);
        // The flag is read after lock() has returned: a lock granted while the holder still had it
        // would store false.
        if (mine.has_value() && mine->lock().has_value())
            granted_after_release = released.load();
    });
    // Gives the waiter time to block in lock(). A slower waiter passes too, since the flag is set
    // before the handle goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    { auto dropped = std::move(*holder); }
    waiter.join();
    EXPECT_TRUE(granted_after_release);
}

TEST(LockFile, ContentsAreNeitherReadNorTruncated)
{
    TempDir dir;
    auto const path = dir / "c.lock";
    std::ofstream(path) << "leftover";
    {
        auto lock = LockFile::open(path);
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE(lock->lock().has_value());
    }
    // "leftover" is 8 bytes long, so neither opening nor locking cut the file.
    EXPECT_EQ(std::filesystem::file_size(path), 8u);
}

TEST(LockFile, OpenFailsWhereNoFileCanBe)
{
    TempDir dir;
    // A plain file stands where the parent folder would have to be.
    std::ofstream(dir / "plain") << "x";
    EXPECT_TRUE(LockFile::open(dir / "plain" / "x.lock").is_error());
}
