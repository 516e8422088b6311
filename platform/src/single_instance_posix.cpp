/*
 * Lets one process per identifier and user hold a local socket, and passes the arguments of later
 * starts to it. claim() tries to listen: the winner gets a State whose thread serves clients one
 * after another, while a loser connects to the same path, sends one encoded line and waits for the
 * acknowledgement. That line is the tag, the working folder and the arguments, the last two in
 * hex, so that spaces and line feeds inside them cannot be taken for separators. Both ends check
 * the peer's uid before they read or write.
 */
#include <zeltocal_platform/single_instance.h>

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_platform/local_socket.h>
#include <zeltocal_platform/process.h>

#include <system_error>
#include <thread>

namespace zeltocal_platform {

namespace {

constexpr std::string_view TAG = "zcsi1";
constexpr std::string_view ACK = "ok\n";

zeltocal::log::Logger logger() { return zeltocal::log::Logger("zeltocal_platform::single_instance"); }

// The identifier becomes part of a file name: no slash gets through, and refusing a leading dot
// rules out "." and ".." as well as hidden names.
bool valid_identifier(std::string_view id)
{
    if (id.empty() || id.size() > 64 || id.front() == '.')
        return false;
    for (char c : id) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void append_hex(std::string& out, std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Unsigned, because a negative char would give a negative index: byte 0xc3 takes digits 12 and
    // 3 and becomes "c3".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

// Knows just the lower-case digits that append_hex writes; anything else, upper case included, is
// -1.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Undoes append_hex. Empty text is valid and gives an empty string; an odd length or a foreign
// character rejects the whole text.
std::optional<std::string> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int const hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += char(hi << 4 | lo);
    }
    return out;
}

bool peer_is(LocalSocket const& socket, uint32_t uid)
{
    auto const peer = socket.peer();
    return peer && peer->uid == uid;
}

} // namespace

std::optional<std::string> encode_hand_over(HandOver const& hand_over)
{
    // Counted before anything is built, so an oversized hand-over costs no allocation. Folder "/a"
    // and one argument "x" give 5 + 2 + 4 + 3 = 14 bytes: "zcsi1 2f61 78" and the line feed.
    size_t size = TAG.size() + 2 + 2 * hand_over.working_folder.size();
    for (auto const& arg : hand_over.args)
        size += 1 + 2 * arg.size();
    if (size > MAX_HAND_OVER_BYTES)
        return std::nullopt;
    std::string line(TAG);
    line.reserve(size);
    line += ' ';
    append_hex(line, hand_over.working_folder);
    for (auto const& arg : hand_over.args) {
        line += ' ';
        append_hex(line, arg);
    }
    line += '\n';
    return line;
}

// Accepts the form encode_hand_over writes, under the same size limit. The folder piece is
// required, arguments may be absent, and one bad piece rejects the message, so a handler never
// gets part of a command line.
std::optional<HandOver> decode_hand_over(std::string_view line)
{
    if (line.size() > MAX_HAND_OVER_BYTES || !line.ends_with('\n'))
        return std::nullopt;
    // Left in place, the line feed would end up in the last piece and make its hex invalid.
    line.remove_suffix(1);
    auto const pieces = zeltocal::text::split(line, ' ');
    if (pieces.size() < 2 || pieces[0] != TAG)
        return std::nullopt;
    HandOver out;
    auto folder = from_hex(pieces[1]);
    if (!folder)
        return std::nullopt;
    out.working_folder = std::move(*folder);
    for (size_t i = 2; i < pieces.size(); ++i) {
        auto arg = from_hex(pieces[i]);
        if (!arg)
            return std::nullopt;
        out.args.push_back(std::move(*arg));
    }
    return out;
}

// Follows the naming in claim(): "app" for uid 1000 ends in "app-1000". The identifier is not
// checked here.
std::filesystem::path single_instance_socket_path(std::string_view identifier)
{
    return user_socket_folder_path() / (std::string(identifier) + "-" + current_user_text());
}

// Kept behind a unique_ptr: the thread holds a raw pointer to it, which has to stay valid when the
// SingleInstance is moved.
struct SingleInstance::State {
    LocalListener listener;
    HandOverHandler handler;
    SingleInstanceOptions options;
    uint32_t peer_uid = 0;
    std::filesystem::path path;
    std::thread thread;

    void serve_one(LocalSocket socket)
    {
        // The folder is private already; the peer check keeps out any process of another user that
        // could still reach the socket (a shared runtime folder set up by hand, for one).
        if (!peer_is(socket, peer_uid)) {
            logger().warn("instancia única: conexión de otro usuario rechazada");
            return;
        }
        // One time limit covers both the reading and the answer, so a silent client cannot hold
        // the thread for longer than that.
        auto const deadline = std::chrono::steady_clock::now() + options.timeout;
        auto line = socket.read_line(MAX_HAND_OVER_BYTES, deadline);
        if (!line) {
            logger().warn("instancia única: " + line.error().to_string());
            return;
        }
        auto hand_over = decode_hand_over(line.value());
        if (!hand_over) {
            logger().warn("instancia única: mensaje no válido");
            return;
        }
        (void)socket.write_all(ACK, deadline);
        // The sender is answered and let go before the handler starts, so a slow handler does not
        // use up the sender's time limit.
        socket.close();
        // Runs on the listening thread: the next client waits until it returns, and so does the
        // destructor's join.
        handler(std::move(*hand_over));
    }

    void run()
    {
        // Any other result of wait(), such as the one after interrupt(), ends the thread.
        while (listener.wait() == LocalListener::Wait::Client) {
            auto accepted = listener.accept();
            if (!accepted) {
                logger().warn("instancia única: " + accepted.error().to_string());
                // A failing accept would otherwise spin; a short pause, cut short by a stop.
                if (listener.pause(std::chrono::milliseconds(100)))
                    return;
                continue;
            }
            // An accept can succeed without yielding a client; the loop then goes back to waiting.
            if (accepted.value())
                serve_one(std::move(*accepted.value()));
        }
    }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;

SingleInstance::~SingleInstance()
{
    // A moved-from instance has nothing to stop.
    if (!m_state)
        return;
    // Must come before the join, which would otherwise wait for a thread that is still waiting for
    // clients.
    m_state->listener.interrupt();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

std::filesystem::path const& SingleInstance::socket_path() const { return m_state->path; }

namespace {

enum class SendOutcome { Sent, NotListening };

// NotListening tells claim() to try again; an error, such as a wrong owner or a wrong reply, ends
// the claim.
zeltocal::Result<SendOutcome> send_hand_over(std::filesystem::path const& path, std::string const& line,
    uint32_t peer_uid, Deadline deadline)
{
    auto connection = ZC_TRY(connect_local(path));
    if (connection.outcome != ConnectOutcome::Connected)
        return SendOutcome::NotListening;
    auto& socket = connection.socket;
    if (!peer_is(socket, peer_uid))
        return zeltocal::fail("la instancia abierta es de otro usuario").context(path.string());
    ZC_TRY(socket.write_all(line, deadline));
    auto const reply = ZC_TRY(socket.read_line(ACK.size(), deadline));
    if (reply != ACK)
        return zeltocal::fail("la instancia abierta no aceptó los argumentos");
    return SendOutcome::Sent;
}

} // namespace

// Three outcomes: an instance when this process is the first, an empty optional when the arguments
// were handed over, or an error.
zeltocal::Result<std::optional<SingleInstance>> SingleInstance::claim(std::string_view identifier, HandOver const& mine,
    HandOverHandler handler, SingleInstanceOptions options)
{
    if (!valid_identifier(identifier))
        return zeltocal::fail("identificador no válido");
    auto const line = encode_hand_over(mine);
    if (!line)
        return zeltocal::fail("argumentos demasiado largos para pasarlos a la instancia abierta");
    auto const folder = ZC_TRY(user_socket_folder(true));
    auto const path = folder / (std::string(identifier) + "-" + current_user_text());
    uint32_t const peer_uid = options.peer_uid.value_or(current_uid());
    auto const deadline = std::chrono::steady_clock::now() + options.timeout;

    for (;;) {
        auto listener = LocalListener::listen(path, 16);
        if (listener) {
            // The handler is moved at most once although this is in a loop, as both ways out of
            // this block return.
            auto state = std::make_unique<State>(State { std::move(listener.value()), std::move(handler), options,
                peer_uid, path, {} });
            auto* raw = state.get();
            try {
                state->thread = std::thread([raw] { raw->run(); });
            } catch (std::system_error const& e) {
                return zeltocal::fail(e.what()).context("crear el hilo de la instancia única");
            }
            return std::optional<SingleInstance>(SingleInstance(std::move(state)));
        }
        // Just this error means another instance; retrying would not help with the others.
        if (listener.error().code() != SOCKET_IN_USE)
            return listener.release_error();
        // Another start holds the lock. It may not listen yet, or may be ending: try again until the
        // time limit.
        auto sent = send_hand_over(path, *line, peer_uid, deadline);
        if (!sent)
            return sent.release_error().context("pasar los argumentos a la instancia abierta");
        if (sent.value() == SendOutcome::Sent)
            return std::optional<SingleInstance> {};
        // Tested after an attempt, so even a zero timeout gets one try at listening and one at
        // connecting.
        if (std::chrono::steady_clock::now() >= deadline)
            return zeltocal::fail("la instancia abierta no responde").context(path.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace zeltocal_platform
