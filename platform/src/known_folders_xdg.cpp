#include <zeltocal_platform/known_folders.h>

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace zeltocal_platform {

std::optional<std::filesystem::path> local_app_data()
{
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share";
    // The reentrant form: link code asks from several threads at once.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
        return std::nullopt;
    return std::filesystem::path(pw.pw_dir) / ".local" / "share";
}

} // namespace zeltocal_platform
