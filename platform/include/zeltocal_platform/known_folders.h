#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zeltocal_platform {

// The user's home folder: $HOME when set and not empty, else the password database's entry; nothing
// when neither knows one. Read anew on every call. Any thread.
std::optional<std::filesystem::path> home_folder();

// The user's folder for local application data: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; nothing when no home folder is known. Read anew on every call; creates nothing.
std::optional<std::filesystem::path> local_app_data();

// The user's named folders of the XDG user directories.
enum class UserFolder { Downloads, Documents, Pictures };

// The folder as the user's "user-dirs.dirs" names it ($XDG_CONFIG_HOME when absolute, else ~/.config);
// nothing when the file is missing or unreadable, or does not name that folder validly. Read anew on
// every call; creates nothing. Whether the folder exists is not checked. Any thread.
std::optional<std::filesystem::path> user_folder(UserFolder folder);

// Reads one folder out of the text of a "user-dirs.dirs" file: the last line of the form
// XDG_DOWNLOAD_DIR="$HOME/Downloads" (white space allowed around the key and the '=', '#' starting a
// comment line) whose quoted value is "$HOME" alone, "$HOME/" followed by a relative path, or an
// absolute path. Inside the quotes a backslash keeps the next '"', '\', '$' or '`' literally, as the
// shell that also reads the file does. Trailing slashes are dropped. Nothing when no valid line names
// the folder.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, UserFolder folder,
    std::filesystem::path const& home);

} // namespace zeltocal_platform
