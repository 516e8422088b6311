#include "app/startup.h"

#include <zeltocal/text.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_platform/known_folders.h>

#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zeltocal_desktop_lib::lib {

namespace {

using zeltocal::log::Level;

std::optional<Level> parse_level(std::string_view text)
{
    struct Name {
        std::string_view text;
        Level level;
    };
    static constexpr Name names[] = {
        { "trace", Level::Trace },
        { "debug", Level::Debug },
        { "info", Level::Info },
        { "warn", Level::Warn },
        { "error", Level::Error },
        { "off", Level::Off },
    };
    for (auto const& n : names)
        if (zeltocal::text::iequals_ascii(text, n.text))
            return n.level;
    return std::nullopt;
}

// A target is a module path: words of letters, digits and '_' joined by "::".
bool is_target(std::string_view text)
{
    if (text.empty())
        return false;
    size_t i = 0;
    while (i < text.size()) {
        size_t const start = i;
        while (i < text.size()) {
            char const c = text[i];
            bool const word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!word)
                break;
            ++i;
        }
        if (i == start)
            return false;
        if (i == text.size())
            return true;
        if (text.substr(i, 2) != "::")
            return false;
        i += 2;
        if (i == text.size())
            return false;
    }
    return true;
}

// Closes the opened folder to everyone but this user when it is this user's, not shared by design (the
// sticky bit) and open to the group or others; gives its mode before. Nothing when left as it is.
std::optional<unsigned> close_opened(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0
        || (st.st_mode & 077) == 0)
        return std::nullopt;
    if (::fchmod(fd, 0700) != 0)
        return std::nullopt;
    return unsigned(st.st_mode & 07777);
}

} // namespace

std::filesystem::path data_dir()
{
    if (char const* value = std::getenv("ZELTOCAL_DATA_DIR"); value && zeltocal::text::is_valid_utf8(value))
        return std::filesystem::path(value);
    if (auto base = zeltocal_platform::local_app_data())
        return *base / "Karvonix" / "Zelto Calendar";
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : temp;
}

void rotate_log(std::filesystem::path const& folder)
{
    std::error_code ec;
    auto const log = folder / LOG_FILE;
    auto const size = std::filesystem::file_size(log, ec);
    if (ec || size <= LOG_ROTATE_BYTES)
        return;
    std::filesystem::rename(log, folder / OLD_LOG_FILE, ec);
}

std::vector<ClosedFolder> close_open_folders(std::filesystem::path const& folder)
{
    std::vector<ClosedFolder> closed;
    // Reached through a link, the data folder is the folder the link names: that is the one judged.
    std::error_code ec;
    auto const real = std::filesystem::canonical(folder, ec);
    if (ec)
        return closed;
    // Each folder is opened without following a link and judged and closed as opened, so a link put at
    // a name meanwhile is never followed; the folders inside are opened from the opened data folder.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int const top = ::open(real.c_str(), flags);
    if (top < 0)
        return closed;
    if (auto mode = close_opened(top))
        closed.push_back({ real, *mode });
    for (char const* name : { "updates", "suggestions" }) {
        int const inner = ::openat(top, name, flags);
        if (inner < 0)
            continue;
        if (auto mode = close_opened(inner))
            closed.push_back({ real / name, *mode });
        ::close(inner);
    }
    ::close(top);
    return closed;
}

std::optional<LogFilter> parse_log_filter(std::string_view text)
{
    LogFilter filter;
    for (auto directive : zeltocal::text::split(text, ',')) {
        directive = zeltocal::text::trim(directive);
        if (directive.empty())
            continue;
        auto const eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto const level = parse_level(directive);
            if (!level)
                return std::nullopt;
            filter.default_level = *level;
            continue;
        }
        auto const target = zeltocal::text::trim(directive.substr(0, eq));
        auto const level = parse_level(zeltocal::text::trim(directive.substr(eq + 1)));
        if (!level || !is_target(target))
            return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
    }
    return filter;
}

LogFilter default_log_filter()
{
    return LogFilter { Level::Info,
        { { "zeltocal_desktop_lib::shell::window", Level::Warn }, { "zeltocal_desktop_lib::shell::webview", Level::Warn } } };
}

LogFilter log_filter_from_env(LogFilter fallback)
{
    char const* value = std::getenv("ZELTOCAL_LOG");
    if (!value || !zeltocal::text::is_valid_utf8(value))
        return fallback;
    if (auto filter = parse_log_filter(value))
        return *filter;
    return fallback;
}

void apply_log_filter(LogFilter const& filter)
{
    zeltocal::log::reset_levels();
    zeltocal::log::set_default_level(filter.default_level);
    for (auto const& [target, level] : filter.targets)
        zeltocal::log::set_target_level(target, level);
}

bool open_log_file(std::filesystem::path const& folder)
{
    auto const path = folder / LOG_FILE;
    // Created private before the logger opens it: the log names the user's folders and accounts. An
    // existing file (or one another start just made) is used as it is.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        (void)zeltocal_platform::create_private_file(path, "");
    // The logger would make missing folders itself, with the default modes: a file that could not be
    // made here is not opened there either.
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    return zeltocal::log::set_output_file(path.string(), (folder / OLD_LOG_FILE).string(), LOG_ROTATE_BYTES);
}

bool disk_full(std::filesystem::path const& folder)
{
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return false;
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize) < DISK_FULL_BYTES;
}

bool single_instance_enabled(char const* value) { return !(value && std::string_view(value) == "0"); }

} // namespace zeltocal_desktop_lib::lib
