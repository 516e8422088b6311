#pragma once

#include <zeltocal_testing/temp_dir.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Real CalDAV servers for the provider tests: each object starts its own server process on 127.0.0.1
// with a free port and a temporary folder, waits until it accepts connections, and on destruction
// stops that process (by its pid) and removes the folder.
namespace zeltocal_test {

// A child process with its output in a file; stopped with SIGTERM (SIGKILL after two seconds).
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(ServerProcess const&) = delete;
    ServerProcess& operator=(ServerProcess const&) = delete;

    // Starts argv[0] (looked up in PATH) with its output in `log`; false when it cannot be started.
    bool start(std::vector<std::string> const& argv, std::filesystem::path const& log);
    // Polls until 127.0.0.1:port accepts a connection; false when the process ended or ten seconds
    // passed.
    bool wait_for_port(uint16_t port);
    void stop();
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
};

// The full path of a program found in PATH, or nothing.
std::optional<std::filesystem::path> find_program(std::string const& name);

// A folder under the system's temporary folder, removed with its contents.
using ScratchFolder = zeltocal_testing::TempDir;

// One calendar collection seeded into a server's storage before it starts.
struct SeedCalendar {
    std::string name;         // the last path segment
    std::string display_name; // empty for none
    std::string color;        // empty for none
};

// Radicale with htpasswd authentication (user "ana", password "secreto") and rights that let the user
// write all of her calendars except the one named "readonly", which she may only read.
class Radicale {
public:
    static constexpr char const* user = "ana";
    static constexpr char const* password = "secreto";

    // Starts the server with the calendars already in its storage. Check `running()`: false with a
    // reason in `why_not()` when the program is missing or did not come up.
    explicit Radicale(std::vector<SeedCalendar> const& calendars);

    bool running() const { return m_running; }
    std::string const& why_not() const { return m_why_not; }
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // "/ana/<name>/": the collection's path.
    std::string calendar_path(std::string const& name) const;
    // The folder of a calendar in Radicale's storage (items are .ics files in it).
    std::filesystem::path calendar_folder(std::string const& name) const;
    // Whether the program is installed.
    static bool available();

private:
    ScratchFolder m_folder { "zc-radicale-" };
    uint16_t m_port = 0;
    bool m_running = false;
    std::string m_why_not;
    ServerProcess m_process;
};

// Xandikos without authentication, with its default calendar /user/calendars/calendar/.
class Xandikos {
public:
    Xandikos();

    bool running() const { return m_running; }
    std::string const& why_not() const { return m_why_not; }
    std::string base_url() const;
    static constexpr char const* calendar_path = "/user/calendars/calendar/";
    static bool available();
    // Puts the items (file name, iCalendar text) into the default calendar at once: written into its
    // Git working tree and committed there, as one change. False when git fails.
    bool seed(std::vector<std::pair<std::string, std::string>> const& items) const;

private:
    ScratchFolder m_folder { "zc-xandikos-" };
    uint16_t m_port = 0;
    bool m_running = false;
    std::string m_why_not;
    ServerProcess m_process;
};

// A minimal VCALENDAR with one VEVENT of that UID and summary.
std::string sample_event(std::string const& uid, std::string const& summary);

} // namespace zeltocal_test
