/*
 * Takes file locks in three ways: through lock() with no time limit, by polling up to a limit, and
 * with one try on sync.lock in a data folder. The lock belongs to the file object, so a success
 * moves that object out to the caller, who has to keep it for as long as the lock is needed.
 */
#include <zeltocal_core/share/lock_files.h>

#include <algorithm>
#include <thread>

namespace zeltocal_core::share {

zeltocal::Result<LockFile> open_lock_file(std::filesystem::path const& path) { return LockFile::open(path); }

zeltocal::Result<HeldLock> lock_exclusive(std::filesystem::path const& path)
{
    auto file = ZC_TRY(open_lock_file(path));
    ZC_TRY(file.lock());
    return file;
}

zeltocal::Result<std::optional<HeldLock>> lock_exclusive_within(std::filesystem::path const& path,
    std::chrono::milliseconds limit)
{
    constexpr auto poll = std::chrono::milliseconds(20);
    auto file = ZC_TRY(open_lock_file(path));
    auto const give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The try comes before the time check, so a limit of zero still gets one try.
        if (ZC_TRY(file.try_lock()) == zeltocal_platform::LockFile::Attempt::Acquired)
            return std::optional<HeldLock>(std::move(file));
        auto const now = std::chrono::steady_clock::now();
        if (now >= give_up)
            return std::optional<HeldLock> {};
        // Sleeps no longer than the time left: a limit of 50 ms gives tries at about 0, 20, 40 and
        // 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, give_up - now));
    }
}

SyncLockAttempt try_sync_lock(std::filesystem::path const& data_folder)
{
    SyncLockAttempt attempt;
    auto file = open_lock_file(data_folder / "sync.lock");
    if (file.is_error()) {
        attempt.error = file.release_error();
        return attempt;
    }
    auto answer = file->try_lock();
    if (answer.is_error()) {
        attempt.error = answer.release_error();
        return attempt;
    }
    if (*answer == zeltocal_platform::LockFile::Attempt::Busy) {
        attempt.kind = SyncLockAttempt::Kind::Busy;
        return attempt;
    }
    attempt.kind = SyncLockAttempt::Kind::Held;
    attempt.held.emplace(file.release_value());
    return attempt;
}

bool sync_running_elsewhere(std::filesystem::path const& data_folder)
{
    // The probe takes the lock itself if it is free; the temporary holding it ends with this
    // statement.
    return try_sync_lock(data_folder).kind == SyncLockAttempt::Kind::Busy;
}

} // namespace zeltocal_core::share
