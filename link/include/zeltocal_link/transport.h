#pragma once

#include <zeltocal_link/apps.h>
#include <zeltocal_link/caller.h>
#include <zeltocal_link/error.h>
#include <zeltocal_link/manifest.h>
#include <zeltocal_link/message.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

// The link's transport: a local stream socket per application, named after its code and the user, in
// the user's private socket folder. One connection carries one request line and one reply line.
namespace zeltocal_link::transport {

// The serving application's handler. Called from several connection threads at once; reports failures
// only as error replies.
using LinkHandler = std::function<message::Reply(message::Message const&, caller::CallerInfo const&)>;

struct ServerOptions {
    // A connection that has not sent its line by then is closed without a reply. Well above the
    // client's own limit, so that only a stuck or hostile client meets it.
    std::chrono::milliseconds read_timeout { 30'000 };
    // Connections served at once; further clients wait in the listen queue (and see it busy when full).
    size_t max_connections = 32;
    // The user a client must run as; this process's user when unset.
    std::optional<uint32_t> peer_uid;
};

struct CallOptions {
    // The whole exchange: connecting (with its retries while the server is busy), writing, reading.
    std::chrono::milliseconds timeout { 8'000 };
    std::chrono::milliseconds busy_retry { 30 };
    // The user the server must run as; this process's user when unset.
    std::optional<uint32_t> peer_uid;
};

struct ServerState;

// Keeps a server running. Destroying it (or stop()) closes the socket, then waits for the connections
// already accepted to end. Move-only.
class ServerHandle {
public:
    explicit ServerHandle(std::shared_ptr<ServerState> state);
    ServerHandle(ServerHandle&&) noexcept = default;
    // Stops the server this handle kept running before taking the other's.
    ServerHandle& operator=(ServerHandle&& other) noexcept;
    ~ServerHandle();
    void stop();
    std::filesystem::path const& socket_path() const;

private:
    std::shared_ptr<ServerState> m_state;
};

// The socket of an application: "karvonix-<code>-<uid>" in the user's socket folder.
std::filesystem::path socket_path(apps::AppRow const& row);

// Starts serving the app code: unknown_app for a code not in the table; transport "tubería ocupada: {}"
// when a server of this app and user already runs; transport for a socket folder that is not private.
// A socket left by a server that crashed is replaced. The accept loop and each connection run on
// threads of their own.
LinkResult<ServerHandle> serve(std::string_view app_code, LinkHandler handler, ServerOptions options = {});

// One request text (a socket line or a hand-off file) to its one reply: read and check the request,
// check that this app serves the action and that the caller is who it says, then call the handler; the
// reply's `re` is the request's id except for texts from which no id could be read. Never fails;
// the handler runs on the calling thread.
message::Reply serve_request(apps::AppRow const& row, std::string_view text, caller::CallerInfo const& caller,
    LinkHandler const& handler);

// Announces a changed read action to subscribers; the socket transport has none, so it does nothing.
LinkResult<void> notify(ServerHandle const& server, std::string_view action);

struct NotRunning {
    bool operator==(NotRunning const&) const = default;
};
using Exchange = std::variant<message::Reply, NotRunning>;

// One exchange with the target's socket before the deadline: NotRunning when no server listens there
// (at once, without waiting); a busy server is tried again every `busy_retry`. transport "sin
// respuesta" when the deadline passes; transport when the server runs as another user (nothing is
// written then); io for socket failures and a reply that is not UTF-8; the reply parser's errors.
LinkResult<Exchange> request(apps::AppRow const& row, message::Message const& message,
    std::chrono::steady_clock::time_point deadline, CallOptions const& options = {});

// Sends the request to the target app and returns its reply (an ok false reply included). Checks the
// request and that the target serves the action, needs the target's manifest (not_installed), and when
// the target is not running starts it with the request in a hand-off file unless the action needs it
// running (transport "no está en marcha"); a launch answers {"launched": true} at once.
LinkResult<message::Reply> call(std::string_view target, message::Message const& message, CallOptions const& options = {});

// Writes the request to the hand-off folder and starts the manifest's program, detached, with its
// arguments, "--link" and the file's path. not_installed when the program is not an existing file.
LinkResult<void> launch(manifest::Manifest const& target, message::Message const& message);

} // namespace zeltocal_link::transport
