#pragma once

// The steps of start-up that settle where the program keeps its data and where its log goes. Each is
// a small function of its inputs so that it can be checked without starting the program.

#include <zeltocal/log.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltocal_desktop_lib::lib {

inline constexpr char const* LOG_FILE = "zeltocalendar.log";
inline constexpr char const* OLD_LOG_FILE = "zeltocalendar.old.log";
// A log larger than this at start becomes the old generation, and so does one that would grow past it
// while the program runs.
inline constexpr uint64_t LOG_ROTATE_BYTES = 5'000'000;

// The data folder: $ZELTOCAL_DATA_DIR exactly as set (even empty or relative) when it is valid UTF-8;
// else "Karvonix/Zelto Calendar" in the local application-data folder; else the system's temporary
// folder. Creates nothing.
std::filesystem::path data_dir();

// Moves "zeltocalendar.log" of the folder to "zeltocalendar.old.log" (replacing it) when the log is
// larger than LOG_ROTATE_BYTES. Failures are ignored.
void rotate_log(std::filesystem::path const& folder);

// A folder that the group or others could enter until close_open_folders closed it, and its mode then.
struct ClosedFolder {
    std::filesystem::path path;
    unsigned mode = 0;
};

// Closes to everyone but this user (mode 0700) the data folder and the program's folders in it
// ("updates", "suggestions") when the group or others may enter them: a folder made by an older
// version or by hand with the umask's mode leaves the calendar readable by others. A data folder
// reached through a link is judged at its real place, and its real path is given. Only folders of this
// user are touched, each as it was opened without following a link (a link in place of "updates" is
// left alone); one shared by design (the sticky bit, as on the system's temporary folder) is left as it
// is. Gives the folders it closed; failures are ignored.
std::vector<ClosedFolder> close_open_folders(std::filesystem::path const& folder);

// A log filter: the level of every target without one of its own, and levels for targets and the
// modules below them.
struct LogFilter {
    zeltocal::log::Level default_level = zeltocal::log::Level::Info;
    std::vector<std::pair<std::string, zeltocal::log::Level>> targets;
    bool operator==(LogFilter const&) const = default;
};

// Reads a comma-separated list of directives: a bare level ("trace", "debug", "info", "warn",
// "error", "off", any letter case) sets the default, "target=level" sets one target. Blank
// directives are skipped. Nothing when any directive does not parse.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// Information level for everything, with the shell's windowing and web-view layers at warnings.
LogFilter default_log_filter();
// $ZELTOCAL_LOG when set, valid UTF-8 and parsable; else `fallback`.
LogFilter log_filter_from_env(LogFilter fallback);
// Replaces the process's log levels with the filter's.
void apply_log_filter(LogFilter const& filter);

// Opens "zeltocalendar.log" of the folder for appending (created 0600 when missing) as the log's
// output, moved to "zeltocalendar.old.log" whenever a record would take it past LOG_ROTATE_BYTES.
// False when it cannot be opened; the log then writes to standard error.
bool open_log_file(std::filesystem::path const& folder);

// Under this much room for this user, the data folder's disk counts as full: the calendar's store cannot
// even open there.
inline constexpr uint64_t DISK_FULL_BYTES = 1024 * 1024;

// Whether the file system of `folder` has less than DISK_FULL_BYTES left for this user; false when it
// cannot be asked.
bool disk_full(std::filesystem::path const& folder);

// Whether a later start hands its arguments to the running instance: on unless the value of
// ZELTOCAL_SINGLE_INSTANCE is exactly "0".
bool single_instance_enabled(char const* value);

} // namespace zeltocal_desktop_lib::lib
