// A sibling application for the link tests, run as a separate process.
//
//   zc-link-peer serve [--print] <app> [<uid>]
//                                      serve the app's socket (as <uid> when given and allowed); prints
//                                      "ready" once listening, or "error <code> <message>" and exits 1;
//                                      with --print, then each request it serves as its line; serves
//                                      until standard input closes
//   zc-link-peer call <app> <from> <action> [<payload> [<id>]]
//                                      sends one request to the app (payload {} and a fresh id unless
//                                      given) and prints the reply line, or "error <code> <message>"
//                                      and exits 1
//   zc-link-peer record <file> <args>  writes its arguments, one per line, to <file>, and to <file>.env
//                                      what it inherited: "fds=<count of descriptors above 2>" and
//                                      "stdin=<what descriptor 0 names>"; then exits
//
// The serving handler answers every request with ok and a result naming the action, the sender, the
// caller the server identified and the payload, except calendar.respond, which it answers "disabled".
#include <zeltocal_link/transport.h>

#include <zeltocal_platform/files.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace zeltocal_link;

bool g_print = false;
std::mutex g_print_mutex;

message::Reply handle(message::Message const& m, caller::CallerInfo const& who)
{
    if (g_print) {
        // One whole line per request, even when several connections are served at once.
        std::lock_guard lock(g_print_mutex);
        std::cout << message::message_line(m) << std::endl;
    }
    if (m.action == "calendar.respond")
        return message::error_reply("ignored", LinkError::disabled());
    std::string result = R"({"action":")" + m.action + R"(","from":")" + m.from + R"(","caller":)"
        + (who.app ? "\"" + *who.app + "\"" : std::string("null")) + R"(,"payload":)" + m.payload + "}";
    // The server puts the request's id back in place of this one.
    return message::ok_reply("ignored", result);
}

int serve(char const* app, char const* uid)
{
    if (uid) {
        auto const id = static_cast<uid_t>(std::stoul(uid));
        if (::setgid(id) != 0 || ::setuid(id) != 0) {
            std::cout << "error setuid" << std::endl;
            return 1;
        }
    }
    auto server = transport::serve(app, handle);
    if (!server) {
        std::cout << "error " << server.error().code() << " " << server.error().message() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}

int call(int argc, char** argv)
{
    auto m = message::Message::make(argv[3], argv[4], argc > 5 ? argv[5] : "{}");
    if (argc > 6)
        m.id = argv[6];
    auto reply = transport::call(argv[2], m);
    if (!reply) {
        std::cout << "error " << reply.error().code() << " " << reply.error().message() << std::endl;
        return 1;
    }
    std::cout << message::reply_line(reply.value()) << std::endl;
    return 0;
}

int record(int argc, char** argv)
{
    // Counted first, before this program opens anything of its own.
    int inherited = 0;
    for (int fd = 3; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++inherited;
    std::error_code ec;
    auto const stdin_target = std::filesystem::read_symlink("/proc/self/fd/0", ec);
    std::string const env = "fds=" + std::to_string(inherited) + "\nstdin=" + stdin_target.string() + "\n";
    std::string text;
    for (int i = 3; i < argc; ++i)
        text += std::string(argv[i]) + "\n";
    std::string const target = argv[2];
    auto written = zeltocal_platform::write_file_atomic(target + ".env", target + ".env.tmp", env,
        zeltocal_platform::FileMode::Normal);
    if (written)
        written = zeltocal_platform::write_file_atomic(target, target + ".tmp", text, zeltocal_platform::FileMode::Normal);
    return written ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 3) {
        int first = 2;
        if (std::strcmp(argv[2], "--print") == 0) {
            g_print = true;
            ++first;
        }
        if (argc > first)
            return serve(argv[first], argc > first + 1 ? argv[first + 1] : nullptr);
    }
    if (mode == "call" && argc >= 5)
        return call(argc, argv);
    if (mode == "record" && argc >= 3)
        return record(argc, argv);
    std::cerr << "usage: zc-link-peer serve [--print] <app> [<uid>] | call <app> <from> <action> [<payload> [<id>]]"
                 " | record <file> <args...>\n";
    return 2;
}
