#pragma once

// Room pickers/: the file dialogs' starting folders and remembered folder. It may include shell/ only.
//
// The file dialogs the page asks for, where they start, the remembered attachment folder in
// "pickers.json", and the user's known folders. No GTK here: the dialog is the shell's.

#include "shell/shell.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::pickers {

// The request of the file dialog command.
struct PickReq {
    std::string kind;    // "save", "folder"; anything else opens files
    std::string purpose; // "attach", "documents", "picture"; anything else means Downloads
    std::string title;
    std::optional<std::string> filter_name;
    std::optional<std::vector<std::string>> extensions;
    bool multiple = false;
    std::optional<std::string> name;

    bool operator==(PickReq const&) const = default;
};

// The user's home folder; "." when none is known.
std::filesystem::path fallback_dir();
// The user's Downloads folder (user-dirs.dirs), else fallback_dir()/"Downloads".
std::filesystem::path downloads_dir();
// The user's Documents folder (user-dirs.dirs), else fallback_dir() itself.
std::filesystem::path documents_dir();
// The user's Pictures folder (user-dirs.dirs), else fallback_dir()/"Pictures".
std::filesystem::path pictures_dir();

// "pickers.json" in the data folder.
std::filesystem::path store_path(std::filesystem::path const& data_folder);

// The folder a dialog for this purpose starts in: the remembered folder of the last attachment
// ("attach", when pickers.json names a folder that still exists, else Documents), Documents
// ("documents"), Pictures ("picture") or Downloads (anything else); fallback_dir() when that folder does
// not exist. Purposes are compared exactly. Never fails; any thread.
std::filesystem::path default_dir(std::filesystem::path const& data_folder, std::string_view purpose);

// Rewrites pickers.json whole (a temporary file, flushed, renamed over it) as {"last_attach_dir": the
// folder that holds `picked`}. A path without a parent stores nothing; a failure to write is ignored.
void remember_attach_dir(std::filesystem::path const& data_folder, std::filesystem::path const& picked);

// The dialog for a request: the kind ("save", "folder", else open; several files only for an open
// dialog with `multiple`), the title, the start folder, a filter only when a name and at least one
// extension are given (each extension matched in any letter case), and the proposed name.
shell::FileDialogRequest dialog_request(PickReq const& req, std::filesystem::path start_folder);

// Shows a dialog and answers the chosen paths (empty when cancelled or when it could not be shown).
using DialogRunner = std::function<std::vector<std::filesystem::path>(shell::FileDialogRequest const&)>;

// The whole pick: the dialog for the request starting in default_dir(), run by `run`; then, for the
// purpose "attach" with a choice, the first path's folder remembered. Answers the paths as UTF-8 texts
// (bytes that are not UTF-8 replaced with U+FFFD). Blocks while the dialog is open.
std::vector<std::string> pick(std::filesystem::path const& data_folder, PickReq const& req,
    DialogRunner const& run);

} // namespace zeltocal_desktop_lib::pickers
