#pragma once

// Runs a program as a child process with a chosen environment, folder and standard input, and
// collects its exit status and output.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zeltocal_testing {

struct ProcessResult {
    int status = -1; // the exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

struct ProcessSetup {
    // Sets a variable (a value) or removes it (nothing); everything else is inherited.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Standard input; nothing leaves the test's own.
    std::optional<std::string> input;
};

inline std::string slurp(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `program` with `args` and waits for it. Its standard output and error go through files in
// `io_folder` (which the caller owns), so that a chatty child never blocks on a full pipe.
inline ProcessResult run_process(std::filesystem::path const& program, std::vector<std::string> const& args,
    ProcessSetup const& setup, std::filesystem::path const& io_folder)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string const entry = *e;
        if (!setup.env.contains(entry.substr(0, entry.find('='))))
            env_text.push_back(entry);
    }
    for (auto const& [name, value] : setup.env)
        if (value)
            env_text.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    auto const in_path = io_folder / "stdin.txt";
    auto const out_path = io_folder / "stdout.txt";
    auto const err_path = io_folder / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.input) {
        std::ofstream(in_path, std::ios::binary) << *setup.input;
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (setup.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, setup.cwd->c_str());
    ProcessResult result;
    pid_t pid = 0;
    int const rc = ::posix_spawn(&pid, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

} // namespace zeltocal_testing
