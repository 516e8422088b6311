#pragma once

#include <zeltocal/error.h>
#include <zeltocal_platform/file_lock.h>

#include <chrono>
#include <filesystem>
#include <optional>

// Cross-process locks of a data folder: sync.lock keeps two synchronisations apart, vault.lock two
// writers of vault.bin. A lock file stays empty, is created on first use and never deleted. A held lock
// is released by dropping the value that holds it; locks are per handle, so a thread that holds one and
// asks for it again through a second handle waits forever. No function here logs.
namespace zeltocal_core::share {

using LockFile = zeltocal_platform::LockFile;
// An open lock file through which the exclusive lock is held.
using HeldLock = zeltocal_platform::LockFile;

// Opens (creating it and its missing parent folders) the lock file at `path`, without locking it.
zeltocal::Result<LockFile> open_lock_file(std::filesystem::path const& path);

// Opens the lock file and waits for its exclusive lock, however long another handle holds it. On
// failure nothing stays open or locked.
zeltocal::Result<HeldLock> lock_exclusive(std::filesystem::path const& path);

// Opens the lock file and waits at most `limit` for its exclusive lock: nothing when another handle
// still holds it by then. Polls, so that a holder that never lets go (a stopped process) costs the
// caller no more than the limit. On failure or timeout nothing stays open or locked.
zeltocal::Result<std::optional<HeldLock>> lock_exclusive_within(std::filesystem::path const& path,
    std::chrono::milliseconds limit);

// The answer of one attempt on sync.lock without waiting.
struct SyncLockAttempt {
    enum class Kind { Busy, Held, Error };
    Kind kind = Kind::Error;
    std::optional<HeldLock> held; // Held: the lock, released when dropped
    zeltocal::Error error;        // Error: what failed
};

// One attempt on "sync.lock" in `data_folder` (created when missing): Held, Busy when another handle
// holds it, Error for any other failure.
SyncLockAttempt try_sync_lock(std::filesystem::path const& data_folder);

// Whether another handle holds sync.lock in `data_folder` now. A lock obtained to find out is released
// at once; an error counts as no.
bool sync_running_elsewhere(std::filesystem::path const& data_folder);

} // namespace zeltocal_core::share
