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
// Wrong arguments (a <uid> that is no user number among them) give the reason, the usage and exit
// status 2.
#include <zeltocal_tools/args.h>

#include <zeltocal_link/transport.h>

#include <zeltocal_platform/files.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace zeltocal_link;

constexpr zeltocal_tools::Tool tool { "zc-link-peer",
    "serve [--print] <app> [<uid>] | call <app> <from> <action> [<payload> [<id>]] | record <file> <args...>" };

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

int serve(char const* app, std::optional<uid_t> uid)
{
    if (uid) {
        auto const id = *uid;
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
    if (argc < 2)
        return tool.refuse("falta la orden");
    std::string const mode = argv[1];
    // The arguments that record writes down are its own: --help among them is no question.
    if (auto answered = tool.help_or_version(mode == "record" ? 2 : argc, argv))
        return *answered;
    if (mode == "serve") {
        int first = 2;
        if (argc > first && std::strcmp(argv[first], "--print") == 0) {
            g_print = true;
            ++first;
        }
        if (argc <= first)
            return tool.refuse("serve: falta <app>");
        if (argc > first + 2)
            return tool.unexpected(argv[first + 2]);
        std::optional<uid_t> uid;
        if (argc == first + 2) {
            uid = zeltocal_tools::parse_unsigned<uid_t>(argv[first + 1]);
            if (!uid)
                return tool.refuse(std::string("<uid>: «") + argv[first + 1] + "» no es un número de usuario");
        }
        return serve(argv[first], uid);
    }
    if (mode == "call") {
        if (argc < 5)
            return tool.refuse("call: faltan argumentos");
        if (argc > 7)
            return tool.unexpected(argv[7]);
        return call(argc, argv);
    }
    if (mode == "record") {
        if (argc < 3)
            return tool.refuse("record: falta <file>");
        return record(argc, argv);
    }
    return tool.refuse("orden desconocida: " + mode);
}
