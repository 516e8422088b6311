#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Whole-file reads and durable whole-file replacement, the way every file the program rewrites is
// written: a temporary file, flushed, renamed over the target, and the folder flushed, so that after a
// crash the target holds either its old or its new contents, never a truncated mix.
namespace zeltocal_platform {

enum class FileMode {
    Private, // 0600: only this user may read it (secrets, keys)
    Normal,  // 0666 less the process umask
};

// Writes `bytes` to `temporary` (created or truncated, with `mode`: an existing temporary file of
// looser mode is narrowed first), flushes it to stable storage, renames it over `target` and flushes
// the folder. Returns the first failure with the path it concerns; a temporary file left by a failed
// step is not removed. Any thread; callers keep two writers of one temporary name apart.
zeltocal::Result<void> write_file_atomic(std::filesystem::path const& target, std::filesystem::path const& temporary,
    std::string_view bytes, FileMode mode);

// Creates the folder and every missing ancestor with mode 0700 (less nothing: the umask does not
// widen it). Folders that already exist are left as they are. An error when a component cannot be
// created or exists as something other than a folder.
zeltocal::Result<void> create_private_directories(std::filesystem::path const& folder);

// The whole file. Nothing when it does not exist; an error for every other failure (access refused,
// a folder in its place, a read error), so that callers never take an unreadable file for a missing
// one.
zeltocal::Result<std::optional<std::string>> read_file(std::filesystem::path const& path);

// A file read up to a limit. `size` is the size of the opened file as the system reports it; when it
// is above the limit, or the file grew past the limit while being read, `over_limit` is set and
// `bytes` holds nothing useful.
struct LimitedRead {
    std::string bytes;
    uint64_t size = 0;
    bool over_limit = false;
};

// Opens the file (following links), refuses anything but a regular file (a FIFO or a device would
// block or never end), takes its size from the opened descriptor and reads at most `limit` bytes.
// Missing files are an error like every other failure.
zeltocal::Result<LimitedRead> read_file_limited(std::filesystem::path const& path, uint64_t limit);

// read_file_limited for a file that must lie in a given place, judged on the file opened rather than on
// its name, which may change between a look at it and the open: the name is opened without following
// a link at it, and only a regular file of this user whose real path (as the system gives it for the
// opened descriptor, every link in the folders above resolved) passes `accept` is read. Nothing when
// the file is refused (a link at the name, another owner, `accept` false); an error for every other
// failure, a missing file or one that is not regular included.
zeltocal::Result<std::optional<LimitedRead>> read_own_file_limited(std::filesystem::path const& path, uint64_t limit,
    std::function<bool(std::filesystem::path const&)> const& accept);

// Creates a new file (0600) that must not exist yet, without following a link at its name, and
// writes the bytes. A link or file already there is an error, never written through.
zeltocal::Result<void> create_private_file(std::filesystem::path const& path, std::string_view bytes);

// Renames `from` to `to` in the same file system, never over an existing entry: false (and nothing
// moved) when something already has the name `to`. Where the file system cannot rename without
// replacing, a hard link and the removal of the old name do the same. An error for every other failure.
zeltocal::Result<bool> rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to);

// What identifies one version of a file: its modification time and the file itself. A rewrite through
// a temporary file and a rename always changes the identity even when it lands within the same tick
// of the file system's clock, which the modification time alone cannot show.
struct FileStamp {
    int64_t mtime_ns = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    bool operator==(FileStamp const&) const = default;
};

// The stamp of the file at `path`; nothing when its metadata cannot be read (a missing file, for one).
std::optional<FileStamp> file_stamp(std::filesystem::path const& path);
// The same for the entry itself: a symbolic link's own stamp, not its target's.
std::optional<FileStamp> link_stamp(std::filesystem::path const& path);

} // namespace zeltocal_platform
