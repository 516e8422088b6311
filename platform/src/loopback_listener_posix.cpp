#include <zeltocal_platform/loopback_listener.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zeltocal_platform {

namespace {

zeltocal::Error os_error(int error, char const* what) { return zeltocal::fail(std::strerror(error)).context(what); }

// Milliseconds left until the deadline, for poll(); 0 once it has passed. Long waits are cut into
// pieces of at most a minute (the caller loops).
int millis_left(LoopbackDeadline deadline)
{
    auto const left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 60'000 ? 60'000 : int(left.count()) + 1;
}

enum class Ready { Fd, Wake, TimedOut };

// Waits until one of the descriptors (-1 entries skipped) can be read, the wake pipe has a byte or the
// deadline passes. `which` receives the index of the ready descriptor.
zeltocal::Result<Ready> wait_readable(int const (&fds)[2], int wake_fd, LoopbackDeadline deadline, size_t& which)
{
    for (;;) {
        pollfd p[3] {};
        nfds_t n = 0;
        size_t index_of[2] {};
        for (size_t i = 0; i < 2; ++i) {
            if (fds[i] < 0)
                continue;
            index_of[n] = i;
            p[n++] = pollfd { fds[i], POLLIN, 0 };
        }
        nfds_t const wake_slot = n;
        p[n++] = pollfd { wake_fd, POLLIN, 0 };
        int const rc = ::poll(p, n, millis_left(deadline));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno, "esperar en el puerto local");
        }
        if (p[wake_slot].revents != 0)
            return Ready::Wake;
        for (nfds_t i = 0; i < wake_slot; ++i) {
            if (p[i].revents != 0) {
                which = index_of[i];
                return Ready::Fd;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Ready::TimedOut;
    }
}

zeltocal::Result<Descriptor> listening_socket(int family, sockaddr const* address, socklen_t length)
{
    Descriptor owned(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned)
        return os_error(errno, "socket");
    int const fd = owned.get();
    if (family == AF_INET6) {
        int on = 1;
        // ::1 alone: the IPv4 side has its own socket.
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, address, length) != 0 || ::listen(fd, 8) != 0)
        return os_error(errno, "bind");
    return owned;
}

} // namespace

// ---- LoopbackConnection ----

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_wake_fd(std::exchange(other.m_wake_fd, -1))
{
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept
{
    if (this != &other) {
        m_fd = std::move(other.m_fd);
        m_wake_fd = std::exchange(other.m_wake_fd, -1);
    }
    return *this;
}

LoopbackConnection::~LoopbackConnection() = default;

LoopbackConnection::Read LoopbackConnection::read_once(size_t limit, LoopbackDeadline deadline)
{
    Read out;
    if (!m_fd)
        return out;
    int const fds[2] = { m_fd.get(), -1 };
    size_t which = 0;
    auto ready = wait_readable(fds, m_wake_fd, deadline, which);
    if (!ready || *ready == Ready::TimedOut)
        return out;
    if (*ready == Ready::Wake) {
        out.interrupted = true;
        return out;
    }
    out.bytes.resize(limit);
    for (;;) {
        ssize_t const got = ::recv(m_fd.get(), out.bytes.data(), limit, 0);
        if (got < 0 && errno == EINTR)
            continue;
        out.bytes.resize(got > 0 ? size_t(got) : 0);
        return out;
    }
}

zeltocal::Result<void> LoopbackConnection::write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t const sent = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // SO_SNDTIMEO ran out: the peer reads nothing.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return zeltocal::fail("tiempo agotado").context("escribir en el puerto local");
            return os_error(errno, "escribir en el puerto local");
        }
        bytes.remove_prefix(size_t(sent));
    }
    return {};
}

void LoopbackConnection::shutdown_write()
{
    if (m_fd)
        ::shutdown(m_fd.get(), SHUT_WR);
}

// ---- LoopbackListener ----

zeltocal::Result<LoopbackListener> LoopbackListener::bind()
{
    LoopbackListener listener;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return os_error(errno, "pipe");
    listener.m_wake_read.reset(wake[0]);
    listener.m_wake_write.reset(wake[1]);

    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = 0;
    listener.m_fd4 = ZC_TRY(listening_socket(AF_INET, reinterpret_cast<sockaddr const*>(&v4), sizeof v4));
    socklen_t length = sizeof v4;
    if (::getsockname(listener.m_fd4.get(), reinterpret_cast<sockaddr*>(&v4), &length) != 0)
        return os_error(errno, "getsockname");
    listener.m_port = ntohs(v4.sin_port);

    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(listener.m_port);
    // The same port on ::1 is often free but never promised (another program may hold it, or the
    // machine has no IPv6): without it only 127.0.0.1 listens.
    if (auto fd6 = listening_socket(AF_INET6, reinterpret_cast<sockaddr const*>(&v6), sizeof v6))
        listener.m_fd6 = fd6.release_value();
    return listener;
}

void LoopbackListener::close()
{
    m_fd4.reset();
    m_fd6.reset();
}

void LoopbackListener::interrupt()
{
    char const byte = 1;
    // The pipe is never drained: once written, every later wait sees it at once. A full pipe already
    // holds a byte, so EAGAIN needs nothing more.
    while (::write(m_wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

zeltocal::Result<LoopbackListener::Accepted> LoopbackListener::accept(LoopbackDeadline deadline)
{
    int const fds[2] = { m_fd4.get(), m_fd6.get() };
    for (;;) {
        size_t which = 0;
        auto ready = ZC_TRY(wait_readable(fds, m_wake_read.get(), deadline, which));
        if (ready == Ready::Wake)
            return Accepted { Wait::Interrupted, {} };
        if (ready == Ready::TimedOut)
            return Accepted { Wait::TimedOut, {} };
        int const fd = ::accept4(fds[which], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // A browser that stops reading must not hold the writer for ever.
            timeval limit { 10, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            return Accepted { Wait::Connection, LoopbackConnection(Descriptor(fd), m_wake_read.get()) };
        }
        // The peer gave up between poll and accept, or a signal came: wait again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            continue;
        return os_error(errno, "aceptar en el puerto local");
    }
}

} // namespace zeltocal_platform
