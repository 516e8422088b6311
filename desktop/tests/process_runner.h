#pragma once

// Runs the real program as a child process with a chosen environment and folder, and collects its
// exit status and output.

#include <zeltocal_testing/process.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

inline std::filesystem::path program_path() { return std::filesystem::path(ZC_BINARY_DIR) / "desktop" / "zeltocalendar"; }

using ProcessResult = zeltocal_testing::ProcessResult;

// `env` sets a variable (a value) or removes it (nothing); everything else is inherited.
inline ProcessResult run_program(std::vector<std::string> const& args,
    std::map<std::string, std::optional<std::string>> const& env, std::filesystem::path const& output_folder,
    std::optional<std::filesystem::path> const& cwd = std::nullopt)
{
    return zeltocal_testing::run_process(program_path(), args, { env, cwd, std::nullopt }, output_folder);
}

} // namespace desktop_test
