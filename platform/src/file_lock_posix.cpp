#include <zeltocal_platform/file_lock.h>

#include <zeltocal_platform/files.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// flock() and never fcntl() record locks: a record lock belongs to the process and is dropped when
// any descriptor of the file is closed, so a library that opens and closes the same file would
// silently release it; flock() locks belong to the open file description, that is to our handle.

namespace zeltocal_platform {

namespace {

zeltocal::Error os_error(int error, std::string const& what)
{
    return zeltocal::fail(std::strerror(error)).context(what);
}

} // namespace

LockFile::LockFile(Descriptor fd, std::filesystem::path path)
    : m_fd(std::move(fd))
    , m_path(std::move(path))
{
}

zeltocal::Result<LockFile> LockFile::open(std::filesystem::path const& path)
{
    // Lock files live in the program's data folder, which is private to the user.
    if (path.has_parent_path())
        ZC_TRY(create_private_directories(path.parent_path()));
    auto fd = open_descriptor(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!fd)
        return os_error(errno, "abrir " + path.string());
    return LockFile(std::move(fd), path);
}

zeltocal::Result<void> LockFile::lock()
{
    int rc;
    do {
        rc = ::flock(m_fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return os_error(errno, "bloquear " + m_path.string());
    return {};
}

zeltocal::Result<LockFile::Attempt> LockFile::try_lock()
{
    int rc;
    do {
        rc = ::flock(m_fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Attempt::Acquired;
    if (errno == EWOULDBLOCK)
        return Attempt::Busy;
    return os_error(errno, "bloquear " + m_path.string());
}

} // namespace zeltocal_platform
