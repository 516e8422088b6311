/*
 * Carries bytes between processes of one machine over Unix stream sockets, with a deadline for
 * reads and writes. connect_local makes the client's end; LocalListener::listen makes the
 * server's, where wait tells when accept is worth calling and interrupt ends the waiting through a
 * pipe. The lock file beside the socket decides who may use the name: it is taken before an old
 * socket file is removed and let go after the holder's own file is. Transfers try the call first
 * and poll only when it would block.
 */
#include <zeltocal_platform/local_socket.h>

#include <zeltocal_platform/process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zeltocal_platform {

namespace {

zeltocal::Error os_error(int error, std::string const& what) { return zeltocal::fail(std::strerror(error)).context(what); }

zeltocal::Error timeout_error(std::string const& what)
{
    auto e = zeltocal::fail("tiempo agotado").context(what);
    // The code tells a timeout apart from the failures os_error reports.
    e.set_code(SOCKET_TIMEOUT);
    return e;
}

// Milliseconds left until the deadline, for poll(); 0 once it has passed.
int millis_left(Deadline deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    // The cast drops the fraction and the added one makes up for it: 250.7 ms left give 251, so
    // poll does not wake just before the deadline. Above a minute the result is 60000, which keeps
    // it within int, and wait_for loops.
    return left.count() > 60'000 ? 60'000 : int(left.count()) + 1;
}

// Waits for the events on the descriptor until the deadline: true when they came, false on timeout.
zeltocal::Result<bool> wait_for(int fd, short events, Deadline deadline, std::string const& what)
{
    for (;;) {
        pollfd p { fd, events, 0 };
        int const timeout = millis_left(deadline);
        int const rc = ::poll(&p, 1, timeout);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno, what);
        }
        // A hang-up or error on the descriptor counts as ready too; the caller's next send or recv
        // then reports it.
        if (rc > 0)
            return true;
        // A poll that ran out may only have ended a one-minute piece, so the clock decides.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

zeltocal::Result<sockaddr_un> socket_address(std::filesystem::path const& path)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    auto const& text = path.native();
    // The terminating zero must fit as well: with Linux's 108 bytes, a path of 107 passes and one
    // of 108 is refused.
    if (text.size() >= sizeof addr.sun_path)
        return os_error(ENAMETOOLONG, text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

zeltocal::Result<void> check_private_folder(std::filesystem::path const& folder)
{
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the folder test below.
    if (::lstat(folder.c_str(), &st) != 0)
        return os_error(errno, folder.string());
    // The mask takes in the set-id and sticky bits, so 0750 and 01700 are both refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700)
        return zeltocal::fail("la carpeta no es privada de este usuario").context(folder.string());
    return {};
}

} // namespace

std::filesystem::path user_socket_folder_path()
{
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime) / "karvonix";
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    // The temporary folder is shared between users, so here the name carries the user.
    return temp / ("karvonix-" + current_user_text());
}

zeltocal::Result<std::filesystem::path> user_socket_folder(bool create)
{
    auto folder = user_socket_folder_path();
    // An existing folder is no failure yet: the check below judges it whoever made it.
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return os_error(errno, "crear " + folder.string());
    ZC_TRY(check_private_folder(folder));
    return folder;
}

void LocalSocket::shutdown_write()
{
    // The peer reads the end of the stream after the bytes already sent, while this side can still
    // read its answer.
    if (m_fd)
        ::shutdown(m_fd.get(), SHUT_WR);
}

std::optional<PeerCredentials> LocalSocket::peer() const
{
    ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel recorded these at connection time; they do not follow later changes in the peer.
    if (::getsockopt(m_fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::nullopt;
    return PeerCredentials { int32_t(cred.pid), uint32_t(cred.uid) };
}

zeltocal::Result<void> LocalSocket::write_all(std::string_view bytes, Deadline deadline)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process. A send may take only part: 4096 of 10000 bytes leave 5904 for the next
        // round.
        ssize_t const n = ::send(m_fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return os_error(errno, "escribir en el socket");
        // By the time this runs out, some of the bytes may already have gone to the peer.
        if (!ZC_TRY(wait_for(m_fd.get(), POLLOUT, deadline, "escribir en el socket")))
            return timeout_error("escribir en el socket");
    }
    return {};
}

zeltocal::Result<std::string> LocalSocket::read_line(size_t limit, Deadline deadline)
{
    std::string line;
    char buffer[8192];
    // The line keeps its line feed. One returned without it means that the peer closed or the
    // limit was reached; neither is an error.
    while (line.size() < limit) {
        // Peek first and then take only up to the line feed, so nothing after the line is consumed.
        size_t const room = std::min(sizeof buffer, limit - line.size());
        ssize_t const n = ::recv(m_fd.get(), buffer, room, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return os_error(errno, "leer del socket");
            if (!ZC_TRY(wait_for(m_fd.get(), POLLIN, deadline, "leer del socket")))
                return timeout_error("leer del socket");
            continue;
        }
        auto const* end = static_cast<char const*>(std::memchr(buffer, '\n', size_t(n)));
        // With "ab\ncd" waiting, the line feed is at index 2, so 3 bytes are taken and "cd" stays
        // for the next call.
        size_t const take = end ? size_t(end - buffer) + 1 : size_t(n);
        ssize_t got;
        do {
            got = ::recv(m_fd.get(), buffer, take, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            return os_error(errno, "leer del socket");
        line.append(buffer, size_t(got));
        if (end && size_t(got) == take)
            break;
    }
    return line;
}

zeltocal::Result<Connection> connect_local(std::filesystem::path const& path)
{
    auto const addr = ZC_TRY(socket_address(path));
    Descriptor owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned)
        return os_error(errno, "crear el socket");
    // The number is noted before the move, since owned gives up the descriptor there.
    int const fd = owned.get();
    LocalSocket socket(std::move(owned));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Connection { ConnectOutcome::Connected, std::move(socket) };
    // No socket file, or one that nobody listens on, is an ordinary outcome and not an error.
    if (errno == ENOENT || errno == ECONNREFUSED)
        return Connection { ConnectOutcome::NotListening, {} };
    // A non-blocking connect to a listener whose queue is full fails with EAGAIN.
    if (errno == EAGAIN)
        return Connection { ConnectOutcome::Busy, {} };
    return os_error(errno, "conectar con " + path.string());
}

zeltocal::Result<LocalListener> LocalListener::listen(std::filesystem::path const& path, int backlog)
{
    LocalListener listener;
    listener.m_path = path;
    auto lock_path = path;
    // += extends the file name itself, so "a.sock" gets "a.sock.lock" beside it.
    lock_path += ".lock";
    listener.m_lock = ZC_TRY(LockFile::open(lock_path));
    // When busy, m_fd is still empty, so the listener's destructor leaves the other holder's
    // socket file alone.
    if (ZC_TRY(listener.m_lock->try_lock()) == LockFile::Attempt::Busy) {
        auto e = os_error(EWOULDBLOCK, path.string());
        e.set_code(SOCKET_IN_USE);
        return e;
    }
    // We hold the lock, so a socket file of this name was left by a holder that has ended.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return os_error(errno, "quitar " + path.string());

    auto const addr = ZC_TRY(socket_address(path));
    listener.m_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.m_fd)
        return os_error(errno, "crear el socket");
    if (::bind(listener.m_fd.get(), reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0)
        return os_error(errno, "enlazar " + path.string());
    // The folder is 0700 already; the socket itself is narrowed as well before anyone is accepted.
    if (::chmod(path.c_str(), 0600) != 0)
        return os_error(errno, "proteger " + path.string());
    if (::listen(listener.m_fd.get(), backlog) != 0)
        return os_error(errno, "escuchar en " + path.string());
    int wake[2];
    // Non-blocking, so that interrupt cannot hang on a full pipe.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return os_error(errno, "crear la señal de parada");
    listener.m_wake_read.reset(wake[0]);
    listener.m_wake_write.reset(wake[1]);
    return listener;
}

LocalListener::~LocalListener() { close(); }

void LocalListener::close()
{
    // A second call finds m_fd empty and removes nothing, so the destructor may follow an explicit
    // close.
    if (m_fd) {
        m_fd.reset();
        // Remove our socket file while we still hold the lock, so that no later holder's file goes.
        ::unlink(m_path.c_str());
    }
    m_lock.reset();
}

LocalListener::Wait LocalListener::wait()
{
    for (;;) {
        pollfd p[2] = { { m_fd.get(), POLLIN, 0 }, { m_wake_read.get(), POLLIN, 0 } };
        int const rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        // The pipe is looked at before the socket, so a stop wins over a waiting client. A failed
        // poll also counts as a stop.
        if (rc < 0 || p[1].revents)
            return Wait::Interrupted;
        if (p[0].revents)
            return Wait::Client;
    }
}

zeltocal::Result<std::optional<LocalSocket>> LocalListener::accept()
{
    int fd;
    do {
        fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return std::optional<LocalSocket>(LocalSocket(Descriptor(fd)));
    // The client may have gone since wait returned; the empty optional sends the caller back to
    // waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        return std::optional<LocalSocket> {};
    return os_error(errno, "aceptar en " + m_path.string());
}

void LocalListener::interrupt()
{
    char const byte = 1;
    // wait and pause only poll the pipe and leave the byte in it, so one call also ends later
    // waits. If the pipe is full, a byte is there already and the failed write loses nothing.
    [[maybe_unused]] auto rc = ::write(m_wake_write.get(), &byte, 1);
}

bool LocalListener::pause(std::chrono::milliseconds how_long)
{
    auto const deadline = std::chrono::steady_clock::now() + how_long;
    auto woke = wait_for(m_wake_read.get(), POLLIN, deadline, "esperar");
    // True means interrupted, and a failed wait counts as that too; false means that the whole
    // time passed.
    return !woke || woke.value();
}

} // namespace zeltocal_platform
