// The calling side: one exchange with a sibling's socket under one deadline, and the launch of a
// sibling that is not running.
#include <zeltocal_link/handoff.h>
#include <zeltocal_link/transport.h>

#include <zeltocal_platform/local_socket.h>
#include <zeltocal_platform/process.h>

#include <zeltocal/text.h>

#include <thread>

namespace zeltocal_link::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Gives a timeout the same text that connect uses when its deadline passes, so callers see one
// error for a silent peer; other errors are converted as they are.
LinkError socket_failure(zeltocal::Error const& e)
{
    if (e.code() == zeltocal_platform::SOCKET_TIMEOUT)
        return LinkError::transport("sin respuesta");
    return LinkError::from_error(e);
}

// Connects, trying again while the server's queue is full; nothing when no server listens.
LinkResult<std::optional<zeltocal_platform::LocalSocket>> connect(std::filesystem::path const& path,
    Clock::time_point deadline, CallOptions const& options)
{
    // Only Busy goes round again. A missing server is a normal result, an empty optional, which
    // lets call decide about launching; an error is kept for real failures.
    for (;;) {
        auto connection = zeltocal_platform::connect_local(path);
        if (!connection)
            return LinkError::from_error(connection.error());
        switch (connection->outcome) {
        case zeltocal_platform::ConnectOutcome::Connected:
            return std::optional(std::move(connection->socket));
        case zeltocal_platform::ConnectOutcome::NotListening:
            return std::optional<zeltocal_platform::LocalSocket> {};
        case zeltocal_platform::ConnectOutcome::Busy:
            break;
        }
        auto const now = Clock::now();
        if (now >= deadline)
            return LinkError::transport("sin respuesta");
        // The pause never runs past the deadline: with a retry of 50 ms and 20 ms left it sleeps
        // 20 ms. The test above guarantees that the difference is positive.
        std::this_thread::sleep_for(std::min<Clock::duration>(options.busy_retry, deadline - now));
    }
}

} // namespace

// One deadline covers connecting, both writes and the read, so a slow step leaves less time for
// the next. The peer's user is checked before the first byte is written.
LinkResult<Exchange> request(apps::AppRow const& row, message::Message const& message, Clock::time_point deadline,
    CallOptions const& options)
{
    auto socket = ZC_TRY(connect(socket_path(row), deadline, options));
    if (!socket)
        return Exchange(NotRunning {});
    uint32_t const expected_uid = options.peer_uid.value_or(zeltocal_platform::current_uid());
    auto const peer = socket->peer();
    // Whatever listens under our name must run as our user; another user's socket hears nothing.
    if (!peer || peer->uid != expected_uid)
        return LinkError::transport("el otro extremo es de otro usuario");

    if (auto sent = socket->write_all(message::message_line(message), deadline); !sent)
        return socket_failure(sent.error());
    // The newline completes the line; the serving side reads one line before it answers.
    if (auto sent = socket->write_all("\n", deadline); !sent)
        return socket_failure(sent.error());
    // The read is bounded, so a peer cannot make this side buffer an endless line.
    auto line = socket->read_line(message::MAX_LINE + 2, deadline);
    if (!line)
        return socket_failure(line.error());
    if (!zeltocal::text::is_valid_utf8(*line))
        return LinkError::io("stream did not contain valid UTF-8");
    // A reply that does not parse leaves through ZC_TRY as an error, not as an Exchange.
    return Exchange(ZC_TRY(message::parse_reply(zeltocal::text::trim_end(*line))));
}

// Validates the message first, then finds the target and its manifest, and only then opens a
// socket. A running sibling's reply is returned; otherwise an action that may launch starts the
// program and hands it the message.
LinkResult<message::Reply> call(std::string_view target, message::Message const& message, CallOptions const& options)
{
    ZC_TRY(message::validate_for_app(message, target));
    auto const* row = apps::by_code(target);
    if (!row)
        return LinkError::unknown_app(std::string(target));
    auto const found = manifest::find(target);
    if (!found)
        return LinkError::not_installed(std::string(target));
    auto exchange = ZC_TRY(request(*row, message, Clock::now() + options.timeout, options));
    if (auto* reply = std::get_if<message::Reply>(&exchange))
        return std::move(*reply);
    // Reaching this point means that no server was listening. Failures during the exchange have
    // already returned, so they do not start a second instance.
    if (!apps::may_launch(message.action))
        return LinkError::transport("no está en marcha");
    ZC_TRY(launch(*found, message));
    // This reply is made here, not by the sibling: it says that the program was started, not that
    // the action was carried out.
    return message::ok_reply(message.id, R"({"launched":true})");
}

LinkResult<void> launch(manifest::Manifest const& target, message::Message const& message)
{
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as not
    // installed.
    if (target.exe.empty() || !std::filesystem::is_regular_file(target.exe, ec))
        return LinkError::not_installed(target.app);
    // The file is written before the program starts, so it is already there when the new process
    // follows the --link argument.
    auto const file = ZC_TRY(handoff::write_message(message));
    auto args = target.args;
    args.push_back("--link");
    args.push_back(file.string());
    if (auto started = zeltocal_platform::spawn_detached(target.exe, args); !started)
        return LinkError::from_error(started.error());
    return {};
}

} // namespace zeltocal_link::transport
