#pragma once

#include <zeltocal_link/error.h>
#include <zeltocal_link/manifest.h>
#include <zeltocal_link/message.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Who sent a link request, as far as the serving side can tell: the program of the connected process
// matched against the published manifests.
namespace zeltocal_link::caller {

enum class CallerChannel : uint8_t {
    Pipe = 1,     // read from a socket connection
    LinkFile = 2, // read from a hand-off file named by --link
};

struct CallerInfo {
    std::optional<std::filesystem::path> exe;
    std::optional<std::string> app;
    std::optional<uint32_t> pid;
    CallerChannel channel = CallerChannel::Pipe;
    bool operator==(CallerInfo const&) const = default;
};

// Reads the published manifests and matches the process against them. Never fails.
CallerInfo identify(CallerChannel channel, std::optional<uint32_t> pid);
// The program of the process (/proc/<pid>/exe) against each manifest in order: manifests with
// arguments never match; paths are compared in their canonical form when both resolve, else as given,
// component by component. The first match gives `app`.
CallerInfo match_manifests(CallerChannel channel, std::optional<uint32_t> pid,
    std::vector<manifest::Manifest> const& manifests);
// The same for a program path already known.
std::optional<std::string> match_exe(std::filesystem::path const& exe, std::vector<manifest::Manifest> const& manifests);
// An identified caller must be the app the request names; an unidentified one passes. denied
// "dice venir de {from} pero es {app}" otherwise.
LinkResult<void> check_from(CallerInfo const& caller, message::Message const& message);

} // namespace zeltocal_link::caller
