/*
 * Works out which application sent a request by comparing the executable of its process with the
 * programs named in the manifests, then holds the sender the request claims against that result.
 */
#include <zeltocal_link/caller.h>

#include <zeltocal_platform/process.h>

#include "paths.h"

namespace zeltocal_link::caller {

namespace {

// Compares resolved paths, so two spellings of one file match. If either cannot be resolved, both
// are compared as written.
bool same_program(std::filesystem::path const& a, std::filesystem::path const& b)
{
    auto ca = paths::resolved(a);
    auto cb = paths::resolved(b);
    if (ca && cb)
        return paths::same_components(*ca, *cb);
    return paths::same_components(a, b);
}

} // namespace

std::optional<std::string> match_exe(std::filesystem::path const& exe, std::vector<manifest::Manifest> const& manifests)
{
    for (auto const& m : manifests) {
        // Only the program path is compared, so a manifest that also needs arguments cannot be
        // told apart by it and is skipped.
        if (!m.args.empty())
            continue;
        if (same_program(exe, m.exe))
            return m.app;
    }
    return std::nullopt;
}

CallerInfo match_manifests(CallerChannel channel, std::optional<uint32_t> pid,
    std::vector<manifest::Manifest> const& manifests)
{
    CallerInfo info;
    info.channel = channel;
    info.pid = pid;
    // Each step needs the one before: without a pid there is no executable, and without an
    // executable no app.
    if (!pid)
        return info;
    info.exe = zeltocal_platform::process_executable(int32_t(*pid));
    if (info.exe)
        info.app = match_exe(*info.exe, manifests);
    return info;
}

CallerInfo identify(CallerChannel channel, std::optional<uint32_t> pid)
{
    if (!pid)
        return CallerInfo { std::nullopt, std::nullopt, std::nullopt, channel };
    return match_manifests(channel, pid, manifest::read_all());
}

LinkResult<void> check_from(CallerInfo const& caller, message::Message const& message)
{
    // Only a contradiction is refused: a caller with no identified app passes, while one
    // identified as "note" claiming "mail" is denied.
    if (!caller.app || *caller.app == message.from)
        return {};
    return LinkError::denied("dice venir de " + message.from + " pero es " + *caller.app);
}

} // namespace zeltocal_link::caller
