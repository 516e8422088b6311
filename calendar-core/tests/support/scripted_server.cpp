/*
 * Runs two loopback helpers on blocking sockets: an HTTP server that answers through a handler,
 * and a proxy that passes requests to an upstream port and can refuse, lose, alter or slow the
 * answers. Both follow one path: the constructor binds a port and starts a thread, whose run loop
 * accepts one connection at a time and gives it to serve, which parses with read_request before
 * answering. Records, the stop flag and the proxy's settings are shared with calling threads under
 * each object's mutex, which is not held during network traffic or handler calls. Idle waits poll
 * in 20 ms steps, so a destructor that sets the flag and joins the thread is not held up by a
 * silent socket.
 */
#include "scripted_server.h"

#include <zeltocal/text.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string_view>
#include <stdexcept>

namespace zeltocal_test {

namespace text = zeltocal::text;

std::string RecordedRequest::header(std::string const& name) const
{
    for (auto const& [n, v] : headers)
        if (text::iequals_ascii(n, name))
            return v;
    // A header sent with an empty value gives the same result as an absent one; has_header tells
    // them apart.
    return {};
}

bool RecordedRequest::has_header(std::string const& name) const
{
    for (auto const& h : headers)
        if (text::iequals_ascii(h.first, name))
            return true;
    return false;
}

std::string ScriptedServer::certificate_file() { return std::string(ZC_TEST_DATA_DIR) + "/tls/server.crt"; }

namespace {

// `address`: a dotted IPv4 address on this machine; every one of 127.0.0.0/8 is loopback on Linux.
int bind_loopback(uint16_t& port, char const* address = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        throw std::runtime_error("address");
    // Port 0 lets the kernel pick a free port. bind does not write the choice back into addr, so
    // getsockname has to fetch it.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Reads and writes over a plain socket or a TLS session.
struct Stream {
    // Neither the descriptor nor the session is owned here; the serve functions and their callers
    // release them.
    int fd;
    SSL* ssl = nullptr;

    long read(char* buffer, size_t size)
    {
        if (ssl) {
            int n = SSL_read(ssl, buffer, static_cast<int>(size));
            // Closure and failure both become -1 under TLS, while recv reports an orderly close as
            // 0, so callers must treat everything up to 0 as the end.
            return n > 0 ? n : -1;
        }
        return ::recv(fd, buffer, size, 0);
    }
    // False when the peer went away before everything was written.
    bool write(std::string_view data)
    {
        size_t done = 0;
        while (done < data.size()) {
            // One call may take only part of the data, so the loop goes on from `done`.
            // MSG_NOSIGNAL turns a write to a closed peer into an error; SSL_write has no such
            // flag, which is why the server's constructor ignores SIGPIPE.
            long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                         : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

// Reads up to the blank line, parses the head, then reads on until the body has Content-Length
// bytes. Without that header the body is just what arrived along with the head. False means the
// peer closed, the receive timeout passed or the request line had fewer than two parts; `out` may
// then be partly filled.
bool read_request(Stream& stream, RecordedRequest& out)
{
    std::string data;
    char buffer[4096];
    size_t header_end;
    // The search covers all the data read so far, so a blank line split between two reads is still
    // found.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        long n = stream.read(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<size_t>(n));
        if (data.starts_with('\x16')) // a TLS handshake sent to a plain server: hang up at once
            return false;
    }
    std::string_view head(data.data(), header_end);
    auto lines = text::split(head, '\n');
    auto request_line = text::split(text::trim(lines[0]), ' ');
    if (request_line.size() < 2)
        return false;
    out.method = std::string(request_line[0]);
    out.target = std::string(request_line[1]);
    size_t content_length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        auto line = lines[i];
        // Splitting at '\n' leaves the '\r' of each CRLF on the line.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == line.npos)
            continue;
        std::string name(line.substr(0, colon));
        std::string value(text::trim(line.substr(colon + 1)));
        if (text::iequals_ascii(name, "Content-Length"))
            content_length = std::strtoul(value.c_str(), nullptr, 10);
        out.headers.emplace_back(std::move(name), std::move(value));
    }
    // The separator takes four bytes: with header_end at 100, the body starts at 104.
    out.body = data.substr(header_end + 4);
    while (out.body.size() < content_length) {
        long n = stream.read(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        out.body.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// The next request on the connection: at once for the first, and on a kept-alive connection once the
// client sends another; none when the client closed or `stopping` says so.
template<typename Stopping>
bool next_request(Stream& stream, RecordedRequest& out, Stopping const& stopping)
{
    for (;;) {
        if (stopping())
            return false;
        pollfd p { stream.fd, POLLIN, 0 };
        // OpenSSL may already hold decrypted bytes that poll cannot see on the socket, so those
        // count as ready; otherwise a request already read in would wait for new traffic.
        int ready = stream.ssl && SSL_pending(stream.ssl) > 0 ? 1 : ::poll(&p, 1, 20);
        if (ready > 0) {
            // read_request appends headers, so without a fresh object those of the previous
            // request on a kept-alive connection would remain.
            out = RecordedRequest {};
            return read_request(stream, out);
        }
        if (ready < 0)
            return false;
    }
}

// The next connection on the listening socket; -1 once `stopping` says so.
template<typename Stopping>
int accept_next(int listen_fd, Stopping const& stopping)
{
    while (!stopping()) {
        pollfd p { listen_fd, POLLIN, 0 };
        // A timeout, a poll error and a failed accept all lead to another round; only `stopping`
        // ends the loop without a connection.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

} // namespace

ScriptedServer::ScriptedServer(Handler handler, Tls tls, Connection connection, std::string address)
    : m_handler(std::move(handler))
    , m_tls(tls)
    , m_connection(connection)
    , m_address(std::move(address))
{
    // OpenSSL writes to the socket with write(): a client that hung up must not kill the test program.
    ::signal(SIGPIPE, SIG_IGN);
    m_listen_fd = bind_loopback(m_port, m_address.c_str());
    ::listen(m_listen_fd, 16);
    if (m_tls == Tls::On) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        std::string const dir = std::string(ZC_TEST_DATA_DIR) + "/tls/";
        if (!ctx || SSL_CTX_use_certificate_file(ctx, (dir + "server.crt").c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, (dir + "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS context");
        // serve takes a non-null context as the sign to start each connection with a TLS
        // handshake.
        m_ssl_ctx = ctx;
    }
    // Started last, because the thread uses the socket and the context at once. Clients may
    // connect as soon as the constructor returns: the socket is already listening, and the kernel
    // queues them.
    m_thread = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that wait_or_stop cannot miss the notification between testing
        // the flag and going to sleep.
        m_stop = true;
    }
    m_stopped.notify_all();
    // The thread still uses the listening socket and the TLS context, so both are released only
    // after the join.
    m_thread.join();
    ::close(m_listen_fd);
    if (m_ssl_ctx)
        SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl_ctx));
}

std::string ScriptedServer::base_url() const
{
    return std::string(m_tls == Tls::On ? "https" : "http") + "://" + m_address + ":" + std::to_string(m_port);
}

std::vector<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

size_t ScriptedServer::connections() const
{
    std::lock_guard lock(m_mutex);
    return m_connections;
}

size_t ScriptedServer::streamed_bytes() const
{
    std::lock_guard lock(m_mutex);
    // Written once streaming has ended; a call made while bytes are still going out gives the
    // previous figure.
    return m_streamed;
}

bool ScriptedServer::wait_or_stop(std::chrono::milliseconds delay)
{
    std::unique_lock lock(m_mutex);
    // The predicate form returns the flag's value, hence the negation: true when the whole delay
    // passed, false when the server is stopping.
    return !m_stopped.wait_for(lock, delay, [this] { return m_stop; });
}

void ScriptedServer::run()
{
    auto stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };
    for (int fd; (fd = accept_next(m_listen_fd, stopping)) >= 0;) {
        {
            // Counted before serve, so a connection whose TLS handshake fails is included although
            // it records no request.
            std::lock_guard lock(m_mutex);
            ++m_connections;
        }
        serve(fd);
        ::close(fd);
    }
}

void ScriptedServer::serve(int fd)
{
    timeval tv { 5, 0 }; // a client that never sends must not hold the server forever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Stream stream { fd };
    SSL* ssl = nullptr;
    if (m_ssl_ctx) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_ssl_ctx));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // Errors left in the thread's OpenSSL queue could be mistaken for those of a later
            // connection.
            ERR_clear_error();
            return;
        }
        stream.ssl = ssl;
    }
    RecordedRequest request;
    auto stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };
    while (next_request(stream, request, stopping)) {
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so a request left unanswered is listed too. The
            // lock is released first, which lets the handler call requests() itself.
            m_requests.push_back(request);
        }
        CannedResponse response = m_handler(request);
        // The first matching case wins: a delay cut short by stopping, then `raw`, then
        // `stream_bytes`, then `hang_up`. All but the ordinary kept-alive answer fall through to
        // the break and end the connection.
        if (response.delay.count() > 0 && !wait_or_stop(response.delay)) {
            // stopping: drop the connection unanswered
        } else if (response.raw) {
            stream.write(*response.raw);
        } else if (response.stream_bytes > 0) {
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
            for (auto const& [n, v] : response.headers)
                head += n + ": " + v + "\r\n";
            head += "Connection: close\r\n\r\n";
            std::string chunk;
            // Whole copies of the body are joined until the chunk has at least 65536 bytes: a
            // 1000-byte body gives 66000. Chunks are sent whole, so stream_bytes of 100000 puts
            // out two of them, 132000 bytes. An empty body leaves the chunk empty and sends only
            // the head.
            while (!response.body.empty() && chunk.size() < 65536)
                chunk += response.body;
            size_t sent = 0;
            if (stream.write(head)) {
                while (!chunk.empty() && sent < response.stream_bytes && stream.write(chunk))
                    sent += chunk.size();
            }
            std::lock_guard lock(m_mutex);
            m_streamed = sent;
        } else if (!response.hang_up) {
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
            for (auto const& [n, v] : response.headers)
                out += n + ": " + v + "\r\n";
            out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            out += m_connection == Connection::KeepAlive ? "\r\n" : "Connection: close\r\n\r\n";
            // A HEAD answer states the body's length but must not carry the body, or a client on a
            // kept-alive connection would read it as the start of the next answer.
            if (request.method != "HEAD")
                out += response.body;
            stream.write(out);
            if (m_connection == Connection::KeepAlive)
                continue;
        }
        break;
    }
    if (ssl) {
        // Sends the close_notify alert, by which a TLS client tells a finished answer from a cut
        // one.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
}

AnswerDroppingProxy::AnswerDroppingProxy(uint16_t upstream_port)
    : m_upstream_port(upstream_port)
{
    ::signal(SIGPIPE, SIG_IGN);
    m_listen_fd = bind_loopback(m_port);
    ::listen(m_listen_fd, 16);
    m_thread = std::thread([this] { run(); });
}

AnswerDroppingProxy::~AnswerDroppingProxy()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_thread.join();
    ::close(m_listen_fd);
}

std::string AnswerDroppingProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void AnswerDroppingProxy::drop_answer_to_next(std::string method)
{
    std::lock_guard lock(m_mutex);
    m_drop_method = std::move(method);
    // The flag also marks the drop as used up: clearing it arms the proxy, and serve sets it again
    // when it picks the request.
    m_dropped = false;
}

void AnswerDroppingProxy::slow_down(size_t bytes_per_second)
{
    std::lock_guard lock(m_mutex);
    m_bytes_per_second = bytes_per_second;
}

void AnswerDroppingProxy::refuse_next(std::string method, std::string target_part, int status, int times)
{
    // There is one slot: a new call replaces the previous rule, and the count behind refused()
    // starts over.
    std::lock_guard lock(m_mutex);
    m_refuse_method = std::move(method);
    m_refuse_part = std::move(target_part);
    m_refuse_status = status;
    m_refuse_left = times;
    m_refused = 0;
}

int AnswerDroppingProxy::refused() const
{
    std::lock_guard lock(m_mutex);
    return m_refused;
}

void AnswerDroppingProxy::think(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_think = delay;
}

void AnswerDroppingProxy::trickle(std::chrono::milliseconds per_byte)
{
    std::lock_guard lock(m_mutex);
    m_trickle = per_byte;
}

void AnswerDroppingProxy::refuse(std::string prefix, int status)
{
    // Unlike refuse_next, this stays in force until changed, and its answers do not count in
    // refused().
    std::lock_guard lock(m_mutex);
    m_refused_prefix = std::move(prefix);
    m_refused_status = status;
}

void AnswerDroppingProxy::rewrite(Rewrite rule)
{
    std::lock_guard lock(m_mutex);
    m_rewrite = std::move(rule);
}

bool AnswerDroppingProxy::dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

std::vector<std::string> AnswerDroppingProxy::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void AnswerDroppingProxy::run()
{
    auto stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };
    for (int fd; (fd = accept_next(m_listen_fd, stopping)) >= 0;) {
        serve(fd);
        ::close(fd);
    }
}

// Handles one request per connection: read it, copy the settings, refuse or forward, then drop,
// rewrite and pace the answer. The caller closes `fd`, so returning early hangs up on the client.
void AnswerDroppingProxy::serve(int fd)
{
    timeval tv { 10, 0 }; // neither side may hold the proxy forever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Stream client { fd };
    RecordedRequest request;
    if (!read_request(client, request))
        return;
    bool drop = false;
    size_t rate = 0;
    int refusal = 0;
    std::chrono::milliseconds think { 0 };
    std::chrono::milliseconds trickle { 0 };
    int refused = 0;
    Rewrite rule;
    {
        // All settings are taken in one locked step, so a change made during this request applies
        // from the next one.
        std::lock_guard lock(m_mutex);
        // Noted before any refusal is decided, so refused requests are listed as well.
        m_requests.push_back(request.method + " " + request.target);
        // An armed refusal goes before an armed drop and does not use it up: with one of each
        // armed for matching PUT requests, the first is refused and the second loses its answer.
        if (m_refuse_left > 0 && request.method == m_refuse_method
            && request.target.find(m_refuse_part) != std::string::npos) {
            refusal = m_refuse_status;
            --m_refuse_left;
            ++m_refused;
        } else if (!m_dropped && request.method == m_drop_method) {
            drop = true;
            m_dropped = true;
        }
        rate = m_bytes_per_second;
        think = m_think;
        trickle = m_trickle;
        rule = m_rewrite;
        if (m_refused_status != 0 && request.target.starts_with(m_refused_prefix))
            refused = m_refused_status;
    }
    auto stopping = [this] {
        std::lock_guard lock(m_mutex);
        return m_stop;
    };
    // Waits in short steps, so that a stopping proxy is not held by its own pauses.
    auto pause = [&](std::chrono::milliseconds length) {
        auto const until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until && !stopping())
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
        return !stopping();
    };
    if (refusal == 0)
        refusal = refused;
    if (refusal != 0) {
        client.write("HTTP/1.1 " + std::to_string(refusal) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string raw = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (auto const& [name, value] : request.headers) {
        // The client's Connection header gives way to the "close" added below. The answer is read
        // until the server closes, so a kept-alive upstream connection would hold the loop until
        // the receive timeout.
        if (!text::iequals_ascii(name, "Connection") && !((rate > 0 || rule) && text::iequals_ascii(name, "Accept-Encoding")))
            raw += name + ": " + value + "\r\n";
    }
    raw += "Connection: close\r\n\r\n" + request.body;

    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0)
        return;
    ::setsockopt(up, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_upstream_port);
    std::string answer;
    Stream server { up };
    // If connecting or writing fails, the answer stays empty; a rule, when set, is still called
    // with that empty text.
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && server.write(raw)) {
        char buffer[16384];
        long n;
        while ((n = server.read(buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(up);
    // Tested only after the answer was read to its end, so the server has dealt with the request
    // before the client sees the connection close.
    if (drop)
        return;
    if (rule) {
        if (auto instead = rule(request, answer))
            answer = std::move(*instead);
    }
    if (think.count() > 0 && !pause(think))
        return;
    // Trickling takes precedence over the byte rate, which is not looked at when both are set.
    if (trickle.count() > 0) {
        for (char byte : answer)
            if (!client.write(std::string_view(&byte, 1)) || !pause(trickle))
                return;
        return;
    }
    if (rate == 0) {
        client.write(answer);
        return;
    }
    // Pieces of 4 KiB, each sent when the rate allows it: the link's pace, not a wait for anything.
    constexpr size_t piece = 4096;
    auto const begin = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < answer.size(); sent += piece) {
        // Due times count from `begin`, not from the previous piece, so time spent writing does
        // not add up. At 8192 bytes a second, the pieces at offsets 0, 4096 and 8192 are due after
        // 0, 0.5 and 1 second.
        std::this_thread::sleep_until(begin + std::chrono::microseconds(sent * 1'000'000 / rate));
        if (!client.write(std::string_view(answer).substr(sent, piece)))
            return;
    }
}

uint16_t closed_port()
{
    uint16_t port = 0;
    int fd = bind_loopback(port);
    ::close(fd);
    // Nothing reserves the port once it is closed, so it should be used soon after the call.
    return port;
}

} // namespace zeltocal_test
