#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

// The one owner of a POSIX file descriptor in this tree, and the loops that retry a read, a write and
// an open that a signal interrupted (EINTR). Every other module keeps its descriptors in a Descriptor.
namespace zeltocal_platform {

// An open descriptor, closed when the value goes unless released. Move-only; one thread at a time.
class Descriptor {
public:
    Descriptor() = default;
    // Takes ownership of `fd`; a negative value is no descriptor.
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    Descriptor(Descriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes the descriptor held (its result ignored) and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and answers close()'s result, 0 or -1 with errno: a deferred write error surfaces
    // only here. Holds nothing afterwards.
    int close();

private:
    int m_fd = -1;
};

// open(2) retried while a signal interrupts it. -1 with errno on failure.
Descriptor open_descriptor(char const* path, int flags, unsigned mode = 0);
// openat(2), the same.
Descriptor open_descriptor_at(int folder, char const* name, int flags, unsigned mode = 0);

// read(2) retried while a signal interrupts it: the number of bytes read, 0 at the end, -1 with errno.
int64_t read_some(int fd, void* buffer, size_t size);

// Writes every byte, retrying after a signal and after a short write. False with errno on failure.
bool write_all(int fd, std::string_view bytes);

} // namespace zeltocal_platform
