/*
 * Compares paths by their lists of names, without touching the disk; only resolved follows links,
 * so callers that need them followed have to pass its results.
 */
#include "paths.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zeltocal_link::paths {

namespace {

std::vector<std::string> components(std::filesystem::path const& path)
{
    std::vector<std::string> out;
    bool first = true;
    for (auto const& part : path) {
        auto name = part.string();
        // A trailing slash gives an empty last name, so "/a/b/" equals "/a/b". A leading "." is
        // kept: "./a" differs from "a".
        bool const skip = name.empty() || (name == "." && !first);
        first = false;
        if (!skip)
            out.push_back(std::move(name));
    }
    return out;
}

} // namespace

std::optional<std::filesystem::path> resolved(std::filesystem::path const& path)
{
    std::error_code ec;
    auto out = std::filesystem::canonical(path, ec);
    if (ec)
        return std::nullopt;
    return out;
}

bool same_components(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return components(a) == components(b);
}

bool strictly_inside(std::filesystem::path const& path, std::filesystem::path const& folder)
{
    auto const p = components(path);
    auto const f = components(folder);
    // The size test also guards std::equal, which reads as many names from p as f has.
    return p.size() > f.size() && std::equal(f.begin(), f.end(), p.begin());
}

} // namespace zeltocal_link::paths
