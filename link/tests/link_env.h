#pragma once

#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <zeltocal_platform/local_socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace link_test {

using zeltocal_testing::EnvVar;

// A private link folder and socket folder for one test; peers started by the test inherit both.
struct LinkEnv {
    zeltocal_testing::TempDir root { "zc-link-" };
    std::filesystem::path link_dir = root / "shared";
    std::filesystem::path runtime_dir = root / "run";
    EnvVar link_env { "KARVONIX_LINK_DIR", link_dir.c_str() };
    EnvVar runtime_env { "XDG_RUNTIME_DIR", runtime_dir.c_str() };
    EnvVar appimage_env { "APPIMAGE", nullptr };
    EnvVar flatpak_env { "FLATPAK_ID", nullptr };

    LinkEnv()
    {
        std::filesystem::create_directories(link_dir);
        std::filesystem::create_directory(runtime_dir);
        std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    }
};

inline std::string peer_program() { return std::string(ZC_BINARY_DIR) + "/tools/zc-link-peer"; }

// A peer program with a pipe on its standard input (closing it ends a serving peer) and one on its
// standard output. The destructor ends it and waits for it.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        std::string program = peer_program();
        argv.push_back(program.data());
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~PeerProcess()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_stdout);
    }
    PeerProcess(PeerProcess const&) = delete;
    PeerProcess& operator=(PeerProcess const&) = delete;

    // The first line the peer prints ("ready", or "error ...").
    std::string first_line()
    {
        std::string line;
        char c;
        while (::read(m_stdout, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // Ends the peer at once, as a crash would.
    void kill_hard()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // Ends the peer the ordinary way and returns its exit status.
    int finish()
    {
        ::close(m_stdin);
        m_stdin = -1;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

inline auto soon(int seconds = 10) { return std::chrono::steady_clock::now() + std::chrono::seconds(seconds); }

// One raw exchange on a socket: the bytes as given and the end of our side, then whatever comes back
// until the peer closes. A peer that closes without reading everything resets the connection, which
// counts as no reply.
inline std::string raw_exchange(std::filesystem::path const& socket, std::string const& bytes)
{
    auto connection = zeltocal_platform::connect_local(socket);
    if (!connection || connection->outcome != zeltocal_platform::ConnectOutcome::Connected) {
        ADD_FAILURE() << "no connection to " << socket;
        return {};
    }
    // A peer may close before taking every byte (past its limit); the reply is what counts.
    (void)connection->socket.write_all(bytes, soon());
    connection->socket.shutdown_write();
    auto reply = connection->socket.read_line(1 << 20, soon());
    return reply ? *reply : std::string();
}

} // namespace link_test
