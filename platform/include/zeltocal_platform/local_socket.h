#pragma once

#include <zeltocal/error.h>
#include <zeltocal_platform/descriptor.h>
#include <zeltocal_platform/file_lock.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Stream sockets between processes of this machine (Unix domain sockets), one connection per exchange.
// Every descriptor is close-on-exec; writes never raise SIGPIPE.
namespace zeltocal_platform {

using Deadline = std::chrono::steady_clock::time_point;

// Error codes set on the errors of this module, for callers that decide by them.
inline constexpr char const* SOCKET_TIMEOUT = "socket/timeout";
inline constexpr char const* SOCKET_IN_USE = "socket/in-use";

// The per-user folder that holds this user's sockets: "karvonix" inside $XDG_RUNTIME_DIR when that is
// set, else "karvonix-<uid>" inside the system's temporary folder. With `create`, the folder is made
// 0700 when missing; either way an existing folder must belong to this user, be a real folder (not a
// link) and have mode 0700, else an error, so that no other user can place or reach a socket there.
zeltocal::Result<std::filesystem::path> user_socket_folder(bool create);
// The same path without creating or checking anything (a client's view; the peer check guards it).
std::filesystem::path user_socket_folder_path();

struct PeerCredentials {
    int32_t pid = 0;
    uint32_t uid = 0;
};

// One connected socket. Move-only; one thread at a time.
class LocalSocket {
public:
    LocalSocket() = default;
    explicit LocalSocket(Descriptor fd)
        : m_fd(std::move(fd))
    {
    }

    // The process and user at the other end, as the kernel recorded them when the connection was made.
    std::optional<PeerCredentials> peer() const;

    // Writes every byte before the deadline. A closed peer is an error (EPIPE), never a signal; the
    // deadline passing is an error with the code SOCKET_TIMEOUT.
    zeltocal::Result<void> write_all(std::string_view bytes, Deadline deadline);

    // Reads up to and including the first line feed, or to the end of the stream, but never more than
    // `limit` bytes; bytes after the line are left unread. The deadline passing is an error with the
    // code SOCKET_TIMEOUT.
    zeltocal::Result<std::string> read_line(size_t limit, Deadline deadline);

    // Tells the peer that nothing more will be written; reading goes on.
    void shutdown_write();

    bool is_open() const { return bool(m_fd); }
    void close() { m_fd.reset(); }

private:
    Descriptor m_fd;
};

enum class ConnectOutcome {
    Connected,
    NotListening, // no socket of that name, or nobody accepts on it
    Busy,         // the listener's queue is full; try again shortly
};

struct Connection {
    ConnectOutcome outcome = ConnectOutcome::NotListening;
    LocalSocket socket; // open only when Connected
};

// Connects without waiting for the listener: ENOENT and ECONNREFUSED are NotListening, EAGAIN is Busy,
// every other failure an error.
zeltocal::Result<Connection> connect_local(std::filesystem::path const& path);

// A listening socket that is the only one of its name. It holds an exclusive lock on "<path>.lock" for
// its whole life; the socket file itself is created 0600. Move-only.
class LocalListener {
public:
    // Takes the lock (held elsewhere: an error with the code SOCKET_IN_USE), removes a socket file left
    // by an earlier holder that ended without cleaning up, binds and listens. The folder must exist.
    static zeltocal::Result<LocalListener> listen(std::filesystem::path const& path, int backlog);

    LocalListener(LocalListener&& other) noexcept = default;
    LocalListener& operator=(LocalListener&&) = delete;
    LocalListener(LocalListener const&) = delete;
    ~LocalListener();

    enum class Wait { Client, Interrupted };
    // Waits until a client is waiting to be accepted or interrupt() was called.
    Wait wait();
    // Accepts the waiting client without blocking; nothing when none was waiting any more.
    zeltocal::Result<std::optional<LocalSocket>> accept();
    // Wakes wait() for good, from any thread.
    void interrupt();
    // Waits for an interrupt at most this long; true when interrupted.
    bool pause(std::chrono::milliseconds how_long);
    // Stops listening: removes the socket file and releases the lock. Not while another thread waits.
    void close();

private:
    LocalListener() = default;

    Descriptor m_fd;
    std::optional<LockFile> m_lock;
    Descriptor m_wake_read;
    Descriptor m_wake_write;
    std::filesystem::path m_path;
};

} // namespace zeltocal_platform
