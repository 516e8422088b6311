/*
 * Exercises the link's socket transport from both ends, over real local sockets. The server tests
 * run a server in another process or in this one and send it raw lines, so that framing, the order
 * of checks, peer identity and limits show in the reply or in its absence. The client tests drive
 * transport::call against published manifests and either a real server or a hand-written listener.
 * Each test builds its own LinkEnv first, and a server process must report "ready" before anything
 * connects to it.
 */
#include "link_env.h"

#include <zeltocal_link/handoff.h>
#include <zeltocal_link/transport.h>

#include <zeltocal_platform/files.h>
#include <zeltocal_platform/process.h>

#include <zeltocal/text.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace zeltocal_link;
using link_test::LinkEnv;
using link_test::PeerProcess;
using nlohmann::json;

// The lookup's answer is dereferenced unchecked, so the code given here has to be one that apps
// knows.
std::filesystem::path calendar_socket() { return transport::socket_path(*apps::by_code("calendar")); }

// Publishes a manifest for the app naming the program.
void publish(std::string const& app, std::string const& exe, std::vector<std::string> args = {})
{
    manifest::Manifest m;
    m.app = app;
    m.version = "1";
    m.exe = exe;
    m.args = std::move(args);
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
    // calling test goes on.
    ASSERT_TRUE(manifest::publish(m));
}

std::string test_program() { return zeltocal_platform::current_executable()->string(); }

json reply_json(std::string const& line)
{
    // The last argument turns exceptions off, so bad JSON gives a discarded value and the failure
    // can show the offending line.
    auto j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    return j;
}

std::string request(std::string const& id, std::string const& from, std::string const& action, std::string const& payload)
{
    // The payload is spliced in as raw JSON, not as a quoted string, which lets a caller send null
    // or a broken value. The other parts are not escaped.
    return R"({"v":1,"id":")" + id + R"(","from":")" + from + R"(","action":")" + action + R"(","payload":)" + payload
        + "}";
}

// Every check of a request, in order, against a server in another process. The test program itself is
// published as the mail application, so its requests are identified as coming from mail.
TEST(LinkServer, ChecksRequestsInOrderAndAnswersEachOnce)
{
    LinkEnv env;
    publish("mail", test_program());
    PeerProcess server({ "serve", "calendar" });
    // Waiting for this line keeps the first connection from racing the server's start.
    ASSERT_EQ(server.first_line(), "ready");

    // One line to send and the reply it must get. An empty msg means that only the start of the
    // message is compared, and re is the request id the reply must repeat, empty when none could
    // be read.
    struct Case {
        std::string line;
        std::string code; // empty: ok
        std::string msg;
        std::string re;
    };
    // Measures the request with an empty pad, so that the padding below can bring the whole line
    // to an exact size: 262,145 bytes, one over the limit.
    std::string const empty = request("abcdefgh", "mail", "calendar.respond", R"({"pad":""})");
    std::string const too_long = request("abcdefgh", "mail", "calendar.respond",
        R"({"pad":")" + std::string(262'145 - empty.size(), 'p') + R"("})");
    // The rows follow the order of the checks, each passing the earlier ones. A request with
    // version 2 and the number 7 as its id is answered for its version, so that comes before the
    // id and the absent fields. A version given as a string counts as missing. The too long line
    // still gets its id back. The valid note.create shows that a payload is judged before asking
    // whether this app serves the action.
    Case const cases[] = {
        { too_long, "too_big", "mensaje demasiado grande (262145 bytes)", "abcdefgh" },
        { "not json", "bad_json", "", "" },
        { R"({"v":"1","id":"abcdefgh"})", "bad_json", "JSON no válido: falta v", "abcdefgh" },
        { R"({"v":2,"id":"abc"})", "unsupported_version", "versión del contrato no soportada: 2", "abc" },
        { R"({"v":2,"id":7})", "unsupported_version", "versión del contrato no soportada: 2", "" },
        { R"({"v":1,"id":"abcdefgh","from":"mail","action":"app.open","extra":1})", "bad_json",
            "JSON no válido: unknown field `extra`, expected one of `v`, `id`, `from`, `action`, `payload`", "abcdefgh" },
        { request("abc_defgh", "mail", "app.open", "{}"), "bad_id", "id no válido", "abc_defgh" },
        { request("abcdefgh", "Mail", "app.open", "{}"), "unknown_app", "app desconocida: Mail", "abcdefgh" },
        { request("abcdefgh", "mail", "calendar.nope", "{}"), "unknown_action", "acción desconocida: calendar.nope",
            "abcdefgh" },
        { request("abcdefgh", "mail", "app.open", "null"), "bad_payload",
            "payload no válido: payload debe ser un objeto", "abcdefgh" },
        { request("abcdefgh", "mail", "calendar.create", "{}"), "bad_payload",
            "payload no válido: missing field `title`", "abcdefgh" },
        { request("abcdefgh", "mail", "note.create", R"({"title":"x"})"), "not_served",
            "la app no atiende note.create", "abcdefgh" },
        { request("abcdefgh", "note", "app.open", "{}"), "denied", "denegado: dice venir de note pero es mail",
            "abcdefgh" },
        { request("abcdefgh", "mail", "calendar.respond", "{}"), "disabled", "apagado en la app", "abcdefgh" },
        { request("abcdefgh", "com.karvonix.app.mail", "app.open", "{}"), "", "", "abcdefgh" },
    };
    for (auto const& c : cases) {
        // Each row uses an exchange of its own, so one refused request cannot affect the next.
        auto const reply = link_test::raw_exchange(calendar_socket(), c.line + "\n");
        ASSERT_FALSE(reply.empty()) << c.code;
        ASSERT_EQ(reply.back(), '\n');
        // The first line end must be the last byte, which proves that exactly one line was sent.
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << "one line";
        auto parsed = message::parse_reply(zeltocal::text::trim_end(reply));
        ASSERT_TRUE(parsed) << reply;
        EXPECT_EQ(parsed->re, c.re) << c.code;
        if (c.code.empty()) {
            ASSERT_TRUE(parsed->ok) << reply;
            auto const result = json::parse(*parsed->result);
            // The last row names its sender in a long form, and the handler sees the short code
            // "mail" for both the claimed sender and the identified caller.
            EXPECT_EQ(result["from"], "mail");
            EXPECT_EQ(result["caller"], "mail");
            continue;
        }
        ASSERT_TRUE(parsed->error) << reply;
        EXPECT_EQ(parsed->error->code, c.code) << reply;
        // For text that is not JSON at all, only the fixed prefix is compared, not the parser's
        // own wording.
        if (!c.msg.empty())
            EXPECT_EQ(parsed->error->msg, c.msg);
        else
            EXPECT_TRUE(parsed->error->msg.starts_with("JSON no válido: ")) << reply;
    }
}

// The limit counts the message without its line end, so these sizes sit right at the edge.
TEST(LinkServer, FramesOneLineAtTheLimit)
{
    LinkEnv env;
    PeerProcess server({ "serve", "calendar" });
    ASSERT_EQ(server.first_line(), "ready");

    // A request of exactly the limit, ended by CR LF, reaches the handler (which answers this action
    // with "disabled").
    std::string const base = request("abcdefgh", "mail", "calendar.respond", R"({"pad":""})");
    std::string const exact = request("abcdefgh", "mail", "calendar.respond",
        R"({"pad":")" + std::string(262'144 - base.size(), 'p') + R"("})");
    ASSERT_EQ(exact.size(), 262'144u);
    // The limit of 262,144 plus the two bytes of CR LF is 262,146, which is also where reading
    // stops. A smaller cap would refuse this valid request.
    auto reply = reply_json(link_test::raw_exchange(calendar_socket(), exact + "\r\n"));
    EXPECT_EQ(reply["error"]["code"], "disabled");
    EXPECT_EQ(reply["re"], "abcdefgh");

    // A stream without a line end is cut at 262,146 bytes and answered too_big for that many.
    reply = reply_json(link_test::raw_exchange(calendar_socket(), std::string(262'146 + 5000, 'x')));
    EXPECT_EQ(reply["error"]["msg"], "mensaje demasiado grande (262146 bytes)");
    // No id can be found in a run of x's, so the reply has an empty one.
    EXPECT_EQ(reply["re"], "");

    // Text after the line end is ignored.
    reply = reply_json(link_test::raw_exchange(calendar_socket(), request("abcdefgh", "mail", "app.open", "{}") + "\ngarbage"));
    EXPECT_EQ(reply["ok"], true);
}

// Bad UTF-8 is treated differently from bad JSON: the connection closes without an error reply.
TEST(LinkServer, ClosesWithoutReplyOnInvalidUtf8)
{
    LinkEnv env;
    PeerProcess server({ "serve", "calendar" });
    ASSERT_EQ(server.first_line(), "ready");
    // The bytes 0xff and 0xfe never occur in valid UTF-8, while the rest of the line is ordinary,
    // line end included.
    EXPECT_EQ(link_test::raw_exchange(calendar_socket(), "{\"v\":1,\"id\":\"\xff\xfe\"}\n"), "");
    // A client that closes without sending anything gets a bad_json reply it never reads; the server
    // goes on serving.
    auto reply = reply_json(link_test::raw_exchange(calendar_socket(), ""));
    // An empty request is valid UTF-8 but not valid JSON, so it does get an answer.
    EXPECT_EQ(reply["error"]["code"], "bad_json");
}

TEST(LinkServer, RefusesPeersOfAnotherUser)
{
    LinkEnv env;
    // Only root can start a process as another user, so elsewhere the test is skipped and the next
    // one covers the check.
    if (zeltocal_platform::current_uid() != 0)
        GTEST_SKIP() << "running a peer as another user needs root";
    // The server runs as nobody in a socket folder of nobody's; this process, as root, can still reach
    // the socket, and each side refuses the other.
    constexpr uint32_t nobody = 65534;
    // The other user needs execute permission on the root folder to pass through it to the runtime
    // folder. It gets no right to list or change it.
    std::filesystem::permissions(env.root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec
            | std::filesystem::perms::group_exec);
    // The server runs as this user and has to create its socket folder in here.
    ASSERT_EQ(::chown(env.runtime_dir.c_str(), nobody, nobody), 0);
    PeerProcess server({ "serve", "calendar", std::to_string(nobody) });
    ASSERT_EQ(server.first_line(), "ready");
    // The path is spelled out because the socket's name ends in the server's uid, 65534, and not
    // in that of this process.
    auto const socket = env.runtime_dir / "karvonix" / ("karvonix-calendar-" + std::to_string(nobody));

    // An empty answer means the connection was closed without a reply, although the request itself
    // is well formed.
    EXPECT_EQ(link_test::raw_exchange(socket, request("abcdefgh", "mail", "app.open", "{}") + "\n"), "");
}

// The same checks through the peer-user seam, for machines where the test cannot change users.
TEST(LinkServer, PeerUserSeamRefusesBothWays)
{
    // peer_uid replaces the user id expected at the other end. One more than our own can't match a
    // peer run by us, so first the server and then the client refuses.
    LinkEnv env;
    auto server = transport::serve(
        "calendar", [](auto const& m, auto const&) { return message::ok_reply(m.id, std::nullopt); },
        { .peer_uid = zeltocal_platform::current_uid() + 1 });
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ(link_test::raw_exchange(calendar_socket(), request("abcdefgh", "mail", "app.open", "{}") + "\n"), "");
    // The first server must let go of the socket before another can serve the same app.
    server->stop();

    // Atomic because the handler runs on a thread of the server while the test thread waits for
    // its answer.
    std::atomic<int> handled = 0;
    auto honest = transport::serve("calendar", [&](auto const& m, auto const&) {
        ++handled;
        return message::ok_reply(m.id, std::nullopt);
    });
    ASSERT_TRUE(honest);
    auto result = transport::request(*apps::by_code("calendar"), message::Message::make("mail", "app.open", "{}"),
        link_test::soon(), { .peer_uid = zeltocal_platform::current_uid() + 1 });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, LinkErrorKind::Transport);
    // The client gives up on the peer's user before its message reaches the handler, so nothing is
    // acted upon.
    EXPECT_EQ(handled, 0);
}

// A live server keeps its place against a newcomer, from another process or from this one, but a
// dead one must not block the app for good.
TEST(LinkServer, SecondServerRefusedAndCrashedServerReplaced)
{
    LinkEnv env;
    {
        PeerProcess crashed({ "serve", "calendar" });
        ASSERT_EQ(crashed.first_line(), "ready");
        PeerProcess second({ "serve", "calendar" });
        EXPECT_TRUE(second.first_line().starts_with("error transport transporte: tubería ocupada: "));
        EXPECT_EQ(second.finish(), 1);
        // The same refusal has to come when the second server is in this process, here as an error
        // value instead of a line of output.
        auto in_process = transport::serve("calendar", [](auto const& m, auto const&) { return message::ok_reply(m.id, std::nullopt); });
        ASSERT_FALSE(in_process);
        EXPECT_EQ(in_process.error().kind, LinkErrorKind::Transport);
        // Killed with no chance to clean up, which is what leaves the socket file behind for the
        // next step.
        crashed.kill_hard();
    }
    // The crashed server's socket file is still there; the next server takes its place.
    ASSERT_TRUE(std::filesystem::exists(calendar_socket()));
    PeerProcess next({ "serve", "calendar" });
    ASSERT_EQ(next.first_line(), "ready");
    auto reply = reply_json(link_test::raw_exchange(calendar_socket(), request("abcdefgh", "mail", "app.open", "{}") + "\n"));
    EXPECT_EQ(reply["ok"], true);
    struct stat st {};
    ASSERT_EQ(::stat(calendar_socket().c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may connect, and only the owner may enter
    // the folder that holds the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(calendar_socket().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LinkServer, ClosesSlowClientsAndCapsConnections)
{
    LinkEnv env;
    // One connection at a time makes the slow client block the next one, and 200 ms keeps that
    // wait short.
    auto server = transport::serve(
        "calendar", [](auto const& m, auto const&) { return message::ok_reply(m.id, std::nullopt); },
        { .read_timeout = std::chrono::milliseconds(200), .max_connections = 1, .peer_uid = std::nullopt });
    ASSERT_TRUE(server);
    // A client that never ends its line holds the only connection until its deadline, then is closed
    // without a reply; the next client is served after it.
    auto slow = zeltocal_platform::connect_local(calendar_socket());
    ASSERT_TRUE(slow && slow->outcome == zeltocal_platform::ConnectOutcome::Connected);
    ASSERT_TRUE(slow->socket.write_all("{\"v\":1", link_test::soon()));
    // This exchange succeeds only once the slow client's deadline has passed and its place is
    // free.
    auto reply = reply_json(link_test::raw_exchange(calendar_socket(), request("abcdefgh", "mail", "app.open", "{}") + "\n"));
    EXPECT_EQ(reply["ok"], true);
    // A closed connection may show as an error or as an empty line, so both are accepted. What
    // matters is that no reply arrives.
    auto nothing = slow->socket.read_line(1024, link_test::soon());
    EXPECT_TRUE(!nothing || nothing->empty());
}

// The folder exists beforehand with access for everyone. The server must fail with a transport
// error and not go on to use it.
TEST(LinkServer, RefusesASocketFolderOpenToOthers)
{
    LinkEnv env;
    std::filesystem::create_directory(env.runtime_dir / "karvonix");
    std::filesystem::permissions(env.runtime_dir / "karvonix", std::filesystem::perms::all);
    auto server = transport::serve("calendar", [](auto const& m, auto const&) { return message::ok_reply(m.id, std::nullopt); });
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind, LinkErrorKind::Transport);
}

// The client call's outcomes, each against a real socket.
struct LinkClient : ::testing::Test {
    LinkEnv env;
    // Short times keep the failing cases quick: 300 ms for the whole call and 30 ms between tries
    // on a busy server. The peer user is not overridden.
    transport::CallOptions fast { .timeout = std::chrono::milliseconds(300), .busy_retry = std::chrono::milliseconds(30), .peer_uid = std::nullopt };

    // A listener of our own on the calendar's socket that accepts and then does what the test says.
    zeltocal_platform::LocalListener raw_listener(int backlog = 16)
    {
        // The folder has to be in place before the listener can bind its socket there.
        auto folder = zeltocal_platform::user_socket_folder(true);
        // EXPECT is used because ASSERT cannot appear in a function that returns a value.
        EXPECT_TRUE(folder);
        auto listener = zeltocal_platform::LocalListener::listen(calendar_socket(), backlog);
        EXPECT_TRUE(listener);
        return listener.release_value();
    }
};

// A refusal by the other app is still a successful call: the error sits inside the reply, while
// the call's own error is kept for failures to get one.
TEST_F(LinkClient, ReturnsTheServersReplyEvenWhenNotOk)
{
    publish("calendar", link_test::peer_program());
    PeerProcess server({ "serve", "calendar" });
    ASSERT_EQ(server.first_line(), "ready");
    auto const m = message::Message::make("mail", "calendar.respond", "{}");
    auto reply = transport::call("calendar", m, fast);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_FALSE(reply->ok);
    // The reply must carry the id of the message that was sent, which ties the two together.
    EXPECT_EQ(reply->re, m.id);
    EXPECT_EQ(reply->error->code, "disabled");

    auto ok = transport::call("calendar", message::Message::make("mail", "app.open", R"({"link":"zeltocal:x"})"), fast);
    ASSERT_TRUE(ok && ok->ok);
    EXPECT_EQ(json::parse(*ok->result)["payload"]["link"], "zeltocal:x");
}

TEST_F(LinkClient, RefusesBeforeConnecting)
{
    // No manifest: not installed, whether or not anything listens.
    auto m = message::Message::make("mail", "app.open", "{}");
    auto r = transport::call("calendar", m, fast);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no instalada: calendar");
    // An action the target does not serve, and an unknown target.
    r = transport::call("calendar", message::Message::make("mail", "mail.unread", "{}"), fast);
    // Nothing is installed here either, yet the answer is about the action, so that check comes
    // before the search for a manifest.
    EXPECT_EQ(r.error().message(), "la app no atiende mail.unread");
    r = transport::call("nobody", m, fast);
    EXPECT_EQ(r.error().message(), "app desconocida: nobody");
}

// When nobody listens, an action like calendar.create is written to a handoff file and the
// target's program is started with that file's path. The call then answers for itself.
TEST_F(LinkClient, LaunchesATargetThatIsNotRunning)
{
    auto const record = env.root / "argv.txt";
    publish("calendar", link_test::peer_program(), { "record", record.string() });
    // Gives this process open descriptors of its own, so that the check for inherited ones below
    // has something to catch.
    auto busy = transport::serve("mail", [](auto const& m, auto const&) { return message::ok_reply(m.id, std::nullopt); });
    ASSERT_TRUE(busy);
    auto started = message::Message::make("mail", "calendar.create", R"({"title":"Cita","start":"2026-12-17","all_day":true})");
    auto reply = transport::call("calendar", started, fast);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_TRUE(reply->ok);
    EXPECT_EQ(reply->re, started.id);
    // No server took part, so this result is made on the calling side and says that the app was
    // started, not that the event was created.
    EXPECT_EQ(json::parse(*reply->result), json({ { "launched", true } }));

    // The program runs on its own after the call returns, so its record is awaited for up to 500 *
    // 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::vector<std::string> argv;
    for (std::string line; std::getline(in, line);)
        argv.push_back(line);
    // The file is named after the message id, so each message has its own.
    auto const handoff_file = env.link_dir / "link" / (started.id + ".json");
    EXPECT_EQ(argv, (std::vector<std::string> { "--link", handoff_file.string() }));
    // Started with nothing of ours: no descriptor (this process holds a server's lock and socket
    // right now) and standard streams on the null device.
    EXPECT_EQ(**zeltocal_platform::read_file(record.string() + ".env"), "fds=0\nstdin=/dev/null\n");
    // The file holds exactly the line that would have gone over the socket and, like the socket,
    // is open to its owner only.
    auto file = zeltocal_platform::read_file(handoff_file);
    ASSERT_TRUE(file && *file);
    EXPECT_EQ(**file, message::message_line(started));
    struct stat st {};
    ASSERT_EQ(::stat(handoff_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A read needs the target running; nothing is started for it.
    std::filesystem::remove(record);
    // Removing the record first keeps the earlier launch apart from this call, which must fail
    // instead of starting the program.
    auto refused = transport::call("calendar", message::Message::make("mail", "calendar.agenda", "{}"), fast);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "transporte: no está en marcha");
}

TEST_F(LinkClient, MissingProgramIsNotInstalled)
{
    publish("calendar", (env.root / "gone").string());
    // The manifest lists no program that exists, so the target is not found at all.
    auto r = transport::call("calendar", message::Message::make("mail", "app.open", "{}"), fast);
    EXPECT_EQ(r.error().message(), "no instalada: calendar");
    // Calling launch directly skips the manifest lookup, so the missing program is met at the
    // start itself and must give the same error.
    manifest::Manifest m;
    m.app = "calendar";
    m.exe = (env.root / "gone").string();
    auto launched = transport::launch(m, message::Message::make("mail", "app.open", "{}"));
    EXPECT_EQ(launched.error().message(), "no instalada: calendar");
    // A failed launch must leave no handoff file behind. The folder may be absent or empty.
    EXPECT_TRUE(!std::filesystem::exists(env.link_dir / "link") || std::filesystem::is_empty(env.link_dir / "link"));
}

// Two failures that look alike to a user are told apart: no answer within the time is a transport
// error, while a connection closed before any reply counts as bad JSON.
TEST_F(LinkClient, SilentServerTimesOutAndClosedConnectionIsBadJson)
{
    publish("calendar", link_test::peer_program());
    auto listener = raw_listener();
    std::thread server([&] {
        // The first client is held without an answer; the second is closed after its line.
        std::vector<zeltocal_platform::LocalSocket> held;
        for (int i = 0; i < 2; ++i) {
            // Any other outcome, such as an interrupt, ends the thread.
            if (listener.wait() != zeltocal_platform::LocalListener::Wait::Client)
                return;
            auto s = listener.accept();
            if (!s || !*s)
                return;
            (void)(*s)->read_line(1 << 20, link_test::soon());
            // Keeping the first socket open is what makes its client wait until the timeout. The
            // second is not kept, so it closes when this round of the loop ends.
            if (i == 0)
                held.push_back(std::move(**s));
        }
        // The held socket lives as long as this function, so the thread stays here until the test
        // interrupts it, or for 10 seconds at most.
        listener.pause(std::chrono::seconds(10));
    });
    auto silent = transport::call("calendar", message::Message::make("mail", "app.open", "{}"), fast);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "transporte: sin respuesta");
    auto closed = transport::call("calendar", message::Message::make("mail", "app.open", "{}"), fast);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, LinkErrorKind::BadJson);
    // Ends the pause above, so that the join does not wait out the 10 seconds.
    listener.interrupt();
    server.join();
}

TEST_F(LinkClient, RetriesABusyServer)
{
    publish("calendar", link_test::peer_program());
    // A listener whose queue is full answers connects with EAGAIN until it starts accepting.
    auto listener = raw_listener(0);
    std::vector<zeltocal_platform::LocalSocket> queued;
    // How many connections fit in the queue is up to the system, so it is filled until one is
    // refused, with 8 tries at most.
    for (int i = 0; i < 8; ++i) {
        auto c = zeltocal_platform::connect_local(calendar_socket());
        ASSERT_TRUE(c);
        if (c->outcome == zeltocal_platform::ConnectOutcome::Busy)
            break;
        // Keeping the sockets keeps their places in the queue taken.
        queued.push_back(std::move(c->socket));
    }
    // Confirms that the queue is still full before the call starts, since otherwise no retry would
    // be tested.
    ASSERT_EQ(zeltocal_platform::connect_local(calendar_socket())->outcome, zeltocal_platform::ConnectOutcome::Busy);

    std::thread server([&] {
        // With 30 ms between tries, 150 ms leaves the client room for about five busy answers
        // before accepting begins.
        listener.pause(std::chrono::milliseconds(150));
        for (;;) {
            if (listener.wait() != zeltocal_platform::LocalListener::Wait::Client)
                return;
            auto s = listener.accept();
            if (!s || !*s)
                continue;
            // The connection that filled the queue sends nothing and is dropped after a moment.
            auto line = (*s)->read_line(1 << 20, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
            // Clients that sent nothing are the ones queued above, so the loop moves on until it
            // meets the real request.
            if (!line || line->empty())
                continue;
            // The reply has to repeat the request's id, so the line is parsed to get it.
            auto m = message::parse_message(zeltocal::text::trim_end(*line));
            (void)(*s)->write_all(message::reply_line(message::ok_reply(m->id, "42")) + "\n", link_test::soon());
            return;
        }
    });
    // The usual 300 ms would be too short: the pause of 150 ms and the 200 ms spent on one silent
    // queued connection already make 350 ms.
    auto reply = transport::call("calendar", message::Message::make("mail", "app.open", "{}"),
        { .timeout = std::chrono::seconds(10), .busy_retry = std::chrono::milliseconds(30), .peer_uid = std::nullopt });
    ASSERT_TRUE(reply) << reply.error().message();
    // The result is kept as JSON text, so the number arrives as the string "42".
    EXPECT_EQ(reply->result, "42");
    server.join();
}

} // namespace
