#include <zeltocal_platform/descriptor.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace zeltocal_platform {

void Descriptor::reset(int fd)
{
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

int Descriptor::close()
{
    // Never retried after EINTR: on Linux the descriptor is released whatever close() answers.
    int const rc = m_fd >= 0 ? ::close(m_fd) : 0;
    m_fd = -1;
    return rc;
}

Descriptor open_descriptor(char const* path, int flags, unsigned mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

Descriptor open_descriptor_at(int folder, char const* name, int flags, unsigned mode)
{
    int fd;
    do {
        fd = ::openat(folder, name, flags, mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    return Descriptor(fd);
}

int64_t read_some(int fd, void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return int64_t(n);
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace zeltocal_platform
