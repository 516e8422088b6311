// The serving side. One thread waits for clients; each accepted connection gets a thread of its own
// that checks the peer's user, reads one line under a deadline, serves it and writes one reply. The
// number of connections served at once is capped: past the cap the accept thread stops accepting and
// clients wait in the listen queue, which a client sees as busy once it is full.
#include <zeltocal_link/handoff.h>
#include <zeltocal_link/transport.h>

#include <zeltocal_platform/local_socket.h>
#include <zeltocal_platform/process.h>

#include <zeltocal/text.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zeltocal_link::transport {

using zeltocal_platform::LocalListener;
using zeltocal_platform::LocalSocket;

struct ServerState {
    ServerState(apps::AppRow const& r, LinkHandler h, ServerOptions o, LocalListener l)
        : row(r)
        , handler(std::move(h))
        , options(o)
        , listener(std::move(l))
    {
    }

    apps::AppRow const& row;
    LinkHandler const handler;
    ServerOptions const options;
    std::filesystem::path path;
    LocalListener listener;
    std::thread accept_thread;

    std::mutex mutex;
    std::condition_variable changed; // signalled when `active` drops or `stopping` is set
    size_t active = 0;               // guarded by mutex
    bool stopping = false;           // guarded by mutex
};

namespace {

constexpr auto ACCEPT_FAILURE_PAUSE = std::chrono::milliseconds(100);

void serve_connection(ServerState& state, LocalSocket socket)
{
    uint32_t const expected_uid = state.options.peer_uid.value_or(zeltocal_platform::current_uid());
    auto const peer = socket.peer();
    // Another user's process reaches no handler and gets no reply.
    if (!peer || peer->uid != expected_uid)
        return;
    auto const deadline = std::chrono::steady_clock::now() + state.options.read_timeout;
    auto line = socket.read_line(message::MAX_LINE + 2, deadline);
    if (!line || !zeltocal::text::is_valid_utf8(*line))
        return;
    std::optional<uint32_t> pid;
    if (peer->pid > 0)
        pid = uint32_t(peer->pid);
    message::Reply reply;
    try {
        auto const who = caller::identify(caller::CallerChannel::Pipe, pid);
        reply = serve_request(state.row, zeltocal::text::trim_end(*line), who, state.handler);
    } catch (std::exception const& e) {
        reply = message::error_reply("", LinkError::transport(e.what()));
    } catch (...) {
        reply = message::error_reply("", LinkError::transport("el servicio terminó de forma anómala"));
    }
    // A peer that has gone is no concern of ours: the write fails and the connection ends.
    (void)socket.write_all(message::reply_line(reply) + "\n", deadline);
}

void accept_loop(std::shared_ptr<ServerState> state)
{
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopping || state->active < state->options.max_connections; });
            if (state->stopping)
                return;
        }
        if (state->listener.wait() == LocalListener::Wait::Interrupted)
            return;
        auto accepted = state->listener.accept();
        if (!accepted) {
            // Out of descriptors or memory, say: wait a moment instead of spinning on the same failure.
            if (state->listener.pause(ACCEPT_FAILURE_PAUSE))
                return;
            continue;
        }
        if (!*accepted)
            continue;
        {
            std::lock_guard lock(state->mutex);
            ++state->active;
        }
        std::thread([state, socket = std::move(**accepted)]() mutable {
            serve_connection(*state, std::move(socket));
            std::lock_guard lock(state->mutex);
            --state->active;
            state->changed.notify_all();
        }).detach();
    }
}

} // namespace

ServerHandle::ServerHandle(std::shared_ptr<ServerState> state)
    : m_state(std::move(state))
{
}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept
{
    if (this != &other) {
        stop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ServerHandle::~ServerHandle() { stop(); }

void ServerHandle::stop()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
    m_state->listener.interrupt();
    if (m_state->accept_thread.joinable())
        m_state->accept_thread.join();
    m_state->listener.close();
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return m_state->active == 0; });
    lock.unlock();
    m_state.reset();
}

std::filesystem::path const& ServerHandle::socket_path() const { return m_state->path; }

std::filesystem::path socket_path(apps::AppRow const& row)
{
    return zeltocal_platform::user_socket_folder_path()
        / ("karvonix-" + std::string(row.code) + "-" + zeltocal_platform::current_user_text());
}

LinkResult<ServerHandle> serve(std::string_view app_code, LinkHandler handler, ServerOptions options)
{
    auto const* row = apps::by_code(app_code);
    if (!row)
        return LinkError::unknown_app(std::string(app_code));
    auto folder = zeltocal_platform::user_socket_folder(true);
    if (!folder)
        return LinkError::transport("carpeta de sockets no válida: " + folder.error().to_string());
    auto const path = socket_path(*row);
    auto listener = LocalListener::listen(path, 16);
    if (!listener) {
        if (listener.error().code() == zeltocal_platform::SOCKET_IN_USE)
            return LinkError::transport("tubería ocupada: " + listener.error().to_string());
        return LinkError::transport(listener.error().to_string());
    }
    auto state = std::make_shared<ServerState>(*row, std::move(handler), options, listener.release_value());
    state->path = path;
    state->accept_thread = std::thread(accept_loop, state);
    return ServerHandle(std::move(state));
}

message::Reply serve_request(apps::AppRow const& row, std::string_view text, caller::CallerInfo const& who,
    LinkHandler const& handler)
{
    auto parsed = message::parse_message(text);
    if (!parsed)
        return message::error_reply(message::salvage_id(text), parsed.error());
    auto const& request = parsed.value();
    if (auto served = message::validate_for_app(request, row.code); !served)
        return message::error_reply(request.id, served.error());
    if (auto checked = caller::check_from(who, request); !checked)
        return message::error_reply(request.id, checked.error());
    auto reply = handler(request, who);
    reply.re = request.id;
    return reply;
}

LinkResult<void> notify(ServerHandle const&, std::string_view) { return {}; }

} // namespace zeltocal_link::transport
