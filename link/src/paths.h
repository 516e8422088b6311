#pragma once

#include <filesystem>
#include <optional>

// Path comparisons of the link: by whole components, never by text prefix.
namespace zeltocal_link::paths {

// The absolute form with every link, "." and ".." resolved; nothing when the path does not exist or
// cannot be resolved.
std::optional<std::filesystem::path> resolved(std::filesystem::path const& path);
// Equal component by component, empty and inner "." names not counting; ".." is a name like others.
bool same_components(std::filesystem::path const& a, std::filesystem::path const& b);
// Every component of the folder begins the path, and the path has at least one more.
bool strictly_inside(std::filesystem::path const& path, std::filesystem::path const& folder);

} // namespace zeltocal_link::paths
