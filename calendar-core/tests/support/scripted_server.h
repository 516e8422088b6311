#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zeltocal_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
    std::string method;
    std::string target; // the request target as sent: path and query
    HeaderList headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive), or "" when absent.
    std::string header(std::string const& name) const;
    bool has_header(std::string const& name) const;
};

// One canned answer. The server adds Content-Length and "Connection: close".
struct CannedResponse {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay { 0 }; // wait this long before answering (cut short by stop)
    bool hang_up = false;                  // close the connection without answering
    // When set: the whole answer, sent byte for byte as it stands (nothing added), then the connection
    // is closed; for answers cut off part way, as when the server dies while writing them.
    std::optional<std::string> raw;
    // When nonzero: the body is sent without Content-Length, repeated over and over until this many
    // bytes went out or the client hung up.
    size_t stream_bytes = 0;

    static CannedResponse redirect(int status, std::string location)
    {
        CannedResponse r;
        r.status = status;
        r.reason = "Redirect";
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
};

// A small HTTP/1.1 server on 127.0.0.1 (or another loopback address) with a free port, answering
// each request by a handler on its own thread and recording what it received. One connection at a time, closed after each answer
// unless the server keeps connections alive (Connection::KeepAlive: answered with Content-Length and
// read on until the client closes). With Tls::On it speaks TLS with the test certificate in
// tests/data/tls (valid for 127.0.0.1).
class ScriptedServer {
public:
    enum class Tls { Off, On };
    enum class Connection { Close, KeepAlive };
    using Handler = std::function<CannedResponse(RecordedRequest const&)>;

    explicit ScriptedServer(Handler handler, Tls tls = Tls::Off, Connection connection = Connection::Close,
        std::string address = "127.0.0.1");
    ~ScriptedServer();
    ScriptedServer(ScriptedServer const&) = delete;
    ScriptedServer& operator=(ScriptedServer const&) = delete;

    uint16_t port() const { return m_port; }
    // "http://<address>:<port>" (or https), without a trailing slash.
    std::string base_url() const;
    std::vector<RecordedRequest> requests() const;
    // How many connections the server accepted.
    size_t connections() const;
    // How many body bytes the last streamed answer (CannedResponse::stream_bytes) got out.
    size_t streamed_bytes() const;

    static std::string certificate_file();

private:
    void run();
    void serve(int fd);
    bool wait_or_stop(std::chrono::milliseconds delay);

    Handler m_handler;
    Tls m_tls;
    Connection m_connection;
    std::string m_address;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    void* m_ssl_ctx = nullptr;

    mutable std::mutex m_mutex; // guards m_requests, m_streamed, m_connections and m_stop
    std::condition_variable m_stopped;
    std::vector<RecordedRequest> m_requests;
    size_t m_streamed = 0;
    size_t m_connections = 0;
    bool m_stop = false;

    std::thread m_thread;
};

// A TCP proxy on 127.0.0.1 with a free port in front of an HTTP server on 127.0.0.1 (Radicale, say):
// it forwards each request whole (asking the server to close after its answer) and brings the answer
// back, one connection at a time. Armed for a method, it lets the next request of that method reach
// the server and then closes the client's connection without its answer: a write the server stored
// whose answer was lost. Slowed down, it is a slow link: answers go back at a fixed rate, in small
// pieces, and requests go without Accept-Encoding so that what crosses the link is the text itself.
class AnswerDroppingProxy {
public:
    explicit AnswerDroppingProxy(uint16_t upstream_port);
    ~AnswerDroppingProxy();
    AnswerDroppingProxy(AnswerDroppingProxy const&) = delete;
    AnswerDroppingProxy& operator=(AnswerDroppingProxy const&) = delete;

    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;
    // The answer to the next request with this method is dropped.
    void drop_answer_to_next(std::string method);
    // Every answer from now on goes back at this many bytes a second (0: at once).
    void slow_down(size_t bytes_per_second);
    // The next `times` requests with this method whose target holds `target_part` are answered with
    // `status` and an empty body, never reaching the server.
    void refuse_next(std::string method, std::string target_part, int status, int times = 1);
    // How many armed refusals were answered.
    int refused() const;
    // Every answer from now on waits this long before its first byte: a server that thinks.
    void think(std::chrono::milliseconds delay);
    // Every answer from now on goes back one byte at a time, this long apart (zero: as it comes),
    // until it is whole, the client hangs up or the proxy stops: a server that trickles.
    void trickle(std::chrono::milliseconds per_byte);
    // Requests whose target starts with `prefix` are answered with this status and an empty body
    // without reaching the server (0: none refused).
    void refuse(std::string prefix, int status);
    // From now on, each answer goes through `rule`: given the request and the server's whole answer
    // (status line, headers and body), it gives the answer to send instead, or nothing to send the
    // server's. While a rule is set, requests go without Accept-Encoding so that answers read as text.
    using Rewrite = std::function<std::optional<std::string>(RecordedRequest const&, std::string const&)>;
    void rewrite(Rewrite rule);
    // Whether the armed drop happened.
    bool dropped() const;
    // "METHOD target" of every request forwarded, in order.
    std::vector<std::string> requests() const;

private:
    void run();
    void serve(int fd);

    uint16_t m_upstream_port;
    int m_listen_fd = -1;
    uint16_t m_port = 0;

    mutable std::mutex m_mutex; // guards the members below
    std::string m_drop_method;
    bool m_dropped = false;
    std::string m_refuse_method;
    std::string m_refuse_part;
    int m_refuse_status = 0;
    int m_refuse_left = 0;
    int m_refused = 0;
    size_t m_bytes_per_second = 0;
    std::chrono::milliseconds m_think { 0 };
    std::chrono::milliseconds m_trickle { 0 };
    std::string m_refused_prefix;
    int m_refused_status = 0;
    Rewrite m_rewrite;
    std::vector<std::string> m_requests;
    bool m_stop = false;

    std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed), for refused connections.
uint16_t closed_port();

} // namespace zeltocal_test
