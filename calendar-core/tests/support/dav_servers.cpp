/*
 * Starts real Radicale and Xandikos servers as child processes so that tests can talk to them over
 * HTTP. Each constructor checks that the program is in PATH, picks a port, prepares what the
 * server reads from its temporary folder, spawns it and polls the port. Nothing is thrown when the
 * program is missing or does not come up: running() stays false and why_not() holds the reason.
 * The process helper keeps the child's pid until the child is reaped, which is what lets stop()
 * run from the destructor at any stage.
 */
#include "dav_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace zeltocal_test {

namespace {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
uint16_t free_port()
{
    // Binding to port 0 makes the kernel choose a port, and getsockname() reads back which one.
    // The result is 0 when any of the calls fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(uint16_t port)
{
    // A completed TCP connect is the whole test: it shows that something listens there, and the
    // connection is closed without sending a byte.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void write_file(std::filesystem::path const& path, std::string const& text)
{
    // Creates the missing parents too, so a calendar's folder comes into being with the first file
    // written into it.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string quoted(std::string const& text)
{
    // Makes a JSON string literal: a"b becomes "a\"b". Only quotes and backslashes are escaped, so
    // the text must hold no control characters.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

bool ServerProcess::start(std::vector<std::string> const& argv, std::filesystem::path const& log)
{
    // The child performs these actions in the order they are added. Descriptor 2 is duplicated
    // from 1, so this has to follow the opening of the log; otherwise stderr would go to the
    // parent's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // These pointers refer to the strings in argv, which outlive the spawn call. posix_spawnp
    // needs the list to end with a null pointer, and args[0] is the program, so argv must not be
    // empty.
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    m_pid = pid;
    return true;
}

bool ServerProcess::wait_for_port(uint16_t port)
{
    // The steady clock keeps the limit at ten seconds even if the system time is changed
    // meanwhile.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port))
            return true;
        int status = 0;
        // A child that has already exited will never listen, so the wait ends early. This waitpid
        // also reaps it, and m_pid is cleared so that stop() cannot signal a pid the system may
        // have given to another process. After a timeout m_pid is kept and stop() still ends the
        // child.
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ServerProcess::stop()
{
    // Covers a process that never started, one already reaped by wait_for_port(), and a second
    // call from the destructor.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Its pid (now reaped) or -1 (an error) ends
    // the loop. After SIGKILL the wait is a blocking one, so no zombie stays behind.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

std::optional<std::filesystem::path> find_program(std::string const& name)
{
    char const* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // The last entry has no colon; substr(0, npos) has already taken all of it.
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// ---- Radicale ----

bool Radicale::available() { return find_program("radicale").has_value(); }

Radicale::Radicale(std::vector<SeedCalendar> const& calendars)
{
    if (!available()) {
        m_why_not = "radicale no está instalado (scripts/setup.sh lo instala)";
        return;
    }
    auto const& root = m_folder.path();
    // All the files must exist before the process starts, because the configuration names them by
    // absolute path.
    write_file(root / "users", std::string(user) + ":" + password + "\n");
    // First matching section wins: the principal and every calendar but "readonly" are writable.
    write_file(root / "rights",
        "[root]\nuser: .+\ncollection:\npermissions: R\n\n"
        "[principal]\nuser: .+\ncollection: {user}\npermissions: RW\n\n"
        "[readonly]\nuser: .+\ncollection: {user}/readonly\npermissions: r\n\n"
        "[calendars]\nuser: .+\ncollection: {user}/[^/]+\npermissions: rw\n\n"
        "[elsewhere]\nuser: .+\ncollection: .*\npermissions: R\n");
    m_port = free_port();
    write_file(root / "config",
        "[server]\nhosts = 127.0.0.1:" + std::to_string(m_port)
            + "\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + (root / "users").string()
            + "\nhtpasswd_encryption = plain\ndelay = 0\n[rights]\ntype = from_file\nfile = " + (root / "rights").string()
            + "\n[storage]\nfilesystem_folder = " + (root / "collections").string()
            + "\n[web]\ntype = none\n[logging]\nlevel = warning\n");
    // An empty name or colour leaves its property out. A display name "Trabajo" without colour
    // gives {"tag": "VCALENDAR", "D:displayname": "Trabajo"}.
    for (auto const& calendar : calendars) {
        std::string props = "{\"tag\": \"VCALENDAR\"";
        if (!calendar.display_name.empty())
            props += ", \"D:displayname\": " + quoted(calendar.display_name);
        if (!calendar.color.empty())
            props += ", \"ICAL:calendar-color\": " + quoted(calendar.color);
        props += "}";
        write_file(calendar_folder(calendar.name) / ".Radicale.props", props);
    }
    if (!m_process.start({ "radicale", "--config", (root / "config").string() }, root / "server.log")) {
        m_why_not = "radicale no arrancó";
        return;
    }
    m_running = m_process.wait_for_port(m_port);
    if (!m_running)
        m_why_not = "radicale no respondió en el puerto " + std::to_string(m_port);
}

std::string Radicale::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::string Radicale::calendar_path(std::string const& name) const { return "/" + std::string(user) + "/" + name + "/"; }

std::filesystem::path Radicale::calendar_folder(std::string const& name) const
{
    // Follows the storage layout under filesystem_folder: collection-root, then the same user and
    // name segments as in calendar_path().
    return m_folder.path() / "collections" / "collection-root" / user / name;
}

// ---- Xandikos ----

bool Xandikos::available() { return find_program("xandikos").has_value(); }

Xandikos::Xandikos()
{
    if (!available()) {
        m_why_not = "xandikos no está instalado (scripts/setup.sh lo instala)";
        return;
    }
    m_port = free_port();
    auto const& root = m_folder.path();
    // The log lies beside the data folder, not in it, so it stays out of what the server stores.
    if (!m_process.start({ "xandikos", "--defaults", "-d", (root / "data").string(), "-l", "127.0.0.1", "-p",
                             std::to_string(m_port) },
            root / "server.log")) {
        m_why_not = "xandikos no arrancó";
        return;
    }
    m_running = m_process.wait_for_port(m_port);
    if (!m_running)
        m_why_not = "xandikos no respondió en el puerto " + std::to_string(m_port);
}

std::string Xandikos::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

bool Xandikos::seed(std::vector<std::pair<std::string, std::string>> const& items) const
{
    auto const folder = m_folder.path() / "data" / "user" / "calendars" / "calendar";
    // Each temporary stream is closed at the end of its statement, so the contents are on disk
    // before git add reads them.
    for (auto const& [name, text] : items)
        std::ofstream(folder / name, std::ios::binary) << text;
    // The server reads the collection from the repository's index and commits, not from the files.
    std::string const git = "git -C '" + folder.string() + "' -c user.name=zc -c user.email=zc@localhost ";
    // The commit runs only if the add succeeded. Git also fails when there is nothing to commit,
    // so seeding the same contents again gives false.
    return std::system((git + "add -A >/dev/null 2>&1").c_str()) == 0
        && std::system((git + "commit -q -m seed >/dev/null 2>&1").c_str()) == 0;
}

std::string sample_event(std::string const& uid, std::string const& summary)
{
    // iCalendar lines end in CRLF. The UID and summary go in as they stand, without escaping or
    // folding, so they must already be valid property values.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Zelto tests//ES\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\nSUMMARY:" + summary
        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

} // namespace zeltocal_test
