#pragma once

#include <filesystem>
#include <optional>

namespace zeltocal_platform {

// The user's folder for local application data: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; nothing when no home folder is known. Read anew on every call; creates nothing.
std::optional<std::filesystem::path> local_app_data();

// The user's home folder: $HOME when it is set and not empty, else the password database's entry;
// nothing when neither is known. Read anew on every call.
std::optional<std::filesystem::path> home_folder();

enum class UserFolder { Downloads, Documents, Pictures };

// The folder the user's XDG user directories name for it (XDG_DOWNLOAD_DIR, XDG_DOCUMENTS_DIR,
// XDG_PICTURES_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), else the home
// folder joined with "Downloads", the home folder itself or "Pictures"; nothing when no home folder is
// known. Read anew on every call; creates and checks nothing.
std::optional<std::filesystem::path> user_folder(UserFolder which);

} // namespace zeltocal_platform
