#pragma once

#include <zeltocal/error.h>
#include <zeltocal_platform/descriptor.h>

#include <filesystem>

namespace zeltocal_platform {

// An open lock file. A lock taken through it is exclusive for the whole file, belongs to this handle
// (two handles of one process exclude each other exactly as two processes do) and is released when
// the handle is closed, that is when the value is destroyed; the system releases it when the process
// ends. The file itself is never read, written or truncated. Move-only; one thread at a time.
class LockFile {
public:
    // Opens the file for reading and writing, creating it (empty, 0600) when missing and creating its
    // missing parent folders (0700) first. The handle is not inherited by programs this process starts.
    static zeltocal::Result<LockFile> open(std::filesystem::path const& path);

    LockFile(LockFile&& other) noexcept = default;
    LockFile& operator=(LockFile&& other) noexcept = default;
    LockFile(LockFile const&) = delete;
    LockFile& operator=(LockFile const&) = delete;

    // Takes the exclusive lock, waiting however long another handle holds it. A handle that already
    // holds the lock gets it again at once.
    zeltocal::Result<void> lock();

    enum class Attempt { Acquired, Busy };
    // One attempt without waiting: Busy when another handle holds the lock, an error for any other
    // failure.
    zeltocal::Result<Attempt> try_lock();

    std::filesystem::path const& path() const { return m_path; }

private:
    LockFile(Descriptor fd, std::filesystem::path path);

    Descriptor m_fd;
    std::filesystem::path m_path;
};

} // namespace zeltocal_platform
