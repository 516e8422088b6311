#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zeltocal_platform {

// The real user id of this process.
uint32_t current_uid();
// The user id as the text that names the user in per-user names (the decimal uid).
std::string current_user_text();

// The path of the running program, or the system's error.
zeltocal::Result<std::filesystem::path> current_executable();
// The path of the program another process of this machine runs; nothing when the process is gone or
// the system does not say.
std::optional<std::filesystem::path> process_executable(int32_t pid);

// Starts the program with the arguments (argv[0] is the program's path), detached: in a session of its
// own, with standard input, output and error on /dev/null, with default signal handling and an empty
// signal mask, and with no descriptor of this process besides those three. Returns once the program
// was started; a background thread reaps it when it ends, so no zombie stays behind. An error when it
// cannot be started (a missing program included).
zeltocal::Result<void> spawn_detached(std::filesystem::path const& program, std::vector<std::string> const& args);

// Where a program run_and_wait starts finds its standard streams.
enum class Streams {
    Quiet,         // input, output and error on /dev/null
    Inherited,     // ours: a password prompt or a question reaches the person's terminal
    OutputToError, // ours, but its standard output goes to our standard error
};

// Runs the program with the arguments (no shell) with the standard streams `streams` says, default
// signal handling, an empty signal mask and no other descriptor of ours, in our session, and waits
// for it. Answers its exit status, or 128 + the signal's number when a signal ended it (as a shell
// reports it); an error when it cannot be started (a missing program included). Blocks: any thread
// but one that must stay responsive.
zeltocal::Result<int> run_and_wait(std::filesystem::path const& program, std::vector<std::string> const& args,
    Streams streams);

} // namespace zeltocal_platform
