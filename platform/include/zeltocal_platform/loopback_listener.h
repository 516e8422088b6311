#pragma once

#include <zeltocal/error.h>
#include <zeltocal_platform/descriptor.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A TCP listener on this machine's loopback addresses for the browser's redirect at the end of a
// sign-in: 127.0.0.1 on a port the system picks, and ::1 on that same port when it can be had (a
// browser may try "localhost" on ::1 first). Nothing outside this machine can connect. Every descriptor
// is close-on-exec; writes never raise SIGPIPE.
namespace zeltocal_platform {

using LoopbackDeadline = std::chrono::steady_clock::time_point;

class LoopbackListener;

// One accepted connection. Move-only; one thread at a time. It borrows the wake-up of the listener
// that accepted it, so it must not outlive that listener.
class LoopbackConnection {
public:
    LoopbackConnection() = default;
    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    LoopbackConnection(LoopbackConnection const&) = delete;
    LoopbackConnection& operator=(LoopbackConnection const&) = delete;
    ~LoopbackConnection();

    struct Read {
        bool interrupted = false; // the listener's interrupt() came first; `bytes` is empty
        std::string bytes;        // empty when the peer sent nothing, the read failed or the deadline passed
    };
    // Exactly one read of at most `limit` bytes, waiting for data until the deadline. A failed or late
    // read gives no bytes and no error: the caller treats it as an empty request.
    Read read_once(size_t limit, LoopbackDeadline deadline);

    // Writes every byte, or fails (a peer that went away is an error, never a signal).
    zeltocal::Result<void> write_all(std::string_view bytes);

    // Tells the peer that nothing more will be written; failures (a peer already gone) are ignored.
    void shutdown_write();

    bool is_open() const { return bool(m_fd); }
    void close() { m_fd.reset(); }

private:
    friend class LoopbackListener;
    LoopbackConnection(Descriptor fd, int wake_fd)
        : m_fd(std::move(fd))
        , m_wake_fd(wake_fd)
    {
    }

    Descriptor m_fd;
    int m_wake_fd = -1; // the listener's, borrowed
};

class LoopbackListener {
public:
    // Binds 127.0.0.1 port 0 and listens, then tries ::1 on the same port (IPv6 only); a failure of
    // the second is no error. A failure of the first is the system's error text.
    static zeltocal::Result<LoopbackListener> bind();

    LoopbackListener(LoopbackListener&& other) noexcept = default;
    LoopbackListener& operator=(LoopbackListener&&) = delete;
    LoopbackListener(LoopbackListener const&) = delete;
    LoopbackListener& operator=(LoopbackListener const&) = delete;

    uint16_t port() const { return m_port; }
    // Whether ::1 listens too.
    bool listens_on_ipv6() const { return bool(m_fd6); }

    enum class Wait { Connection, Interrupted, TimedOut };
    struct Accepted {
        Wait outcome = Wait::TimedOut;
        LoopbackConnection connection; // open only for Wait::Connection
    };
    // Waits for the next connection on either address until the deadline or interrupt(), whichever
    // comes first, and accepts it. An accept failure other than the peer having given up already is
    // returned as the system's error.
    zeltocal::Result<Accepted> accept(LoopbackDeadline deadline);

    // Wakes accept() and the reads of this listener's connections, now and for good. Any thread.
    void interrupt();

    // Stops listening on both addresses; the port is free again afterwards.
    void close();

private:
    LoopbackListener() = default;

    Descriptor m_fd4;
    Descriptor m_fd6;
    Descriptor m_wake_read;
    Descriptor m_wake_write;
    uint16_t m_port = 0;
};

} // namespace zeltocal_platform
