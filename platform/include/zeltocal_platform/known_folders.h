#pragma once

#include <filesystem>
#include <optional>

namespace zeltocal_platform {

// The user's folder for local application data: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; nothing when no home folder is known. Read anew on every call; creates nothing.
std::optional<std::filesystem::path> local_app_data();

} // namespace zeltocal_platform
