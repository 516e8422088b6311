#pragma once

// Runs the real program as a child process with a chosen environment and folder, and collects its
// exit status and output.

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

namespace desktop_test {

inline std::filesystem::path program_path() { return std::filesystem::path(ZC_BINARY_DIR) / "desktop" / "zeltocalendar"; }

struct ProcessResult {
    int status = -1; // the exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// `env` sets a variable (a value) or removes it (nothing); everything else is inherited.
inline ProcessResult run_program(std::vector<std::string> const& args,
    std::map<std::string, std::optional<std::string>> const& env, std::filesystem::path const& output_folder,
    std::optional<std::filesystem::path> const& cwd = std::nullopt)
{
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string const entry = *e;
        if (!env.contains(entry.substr(0, entry.find('='))))
            env_text.push_back(entry);
    }
    for (auto const& [name, value] : env)
        if (value)
            env_text.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    auto const program = program_path().string();
    std::vector<std::string> argv_text { program };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    auto const out_path = output_folder / "stdout.txt";
    auto const err_path = output_folder / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (cwd)
        posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    ProcessResult result;
    pid_t pid = 0;
    int const rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    auto slurp = [](std::filesystem::path const& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

} // namespace desktop_test
