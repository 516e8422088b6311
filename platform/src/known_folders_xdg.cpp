#include <zeltocal_platform/known_folders.h>

#include <zeltocal_platform/files.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

namespace zeltocal_platform {

namespace {

std::optional<std::filesystem::path> config_home()
{
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    if (auto home = home_folder())
        return *home / ".config";
    return std::nullopt;
}

// The value of `key` in user-dirs.dirs: lines of the form KEY="$HOME/rest" or KEY="/absolute", as
// xdg-user-dirs writes them (shell quoting, with only \" \\ \$ \` escaped). Other lines are skipped.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view key, std::filesystem::path const& home)
{
    auto folder = config_home();
    if (!folder)
        return std::nullopt;
    auto text = read_file(*folder / "user-dirs.dirs");
    if (!text || !text.value())
        return std::nullopt;
    std::string_view rest = *text.value();
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (!line.starts_with(key) || line.substr(key.size()).substr(0, 2) != "=\"")
            continue;
        line.remove_prefix(key.size() + 2);
        auto const close = line.rfind('"');
        if (close == std::string_view::npos)
            continue;
        line = line.substr(0, close);
        std::string value;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        if (value == "$HOME" || value == "$HOME/")
            return home;
        if (value.starts_with("$HOME/"))
            return home / value.substr(6);
        if (value.starts_with('/'))
            return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> home_folder()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    // The reentrant form: link code asks from several threads at once.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
        return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

std::optional<std::filesystem::path> local_app_data()
{
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    if (auto home = home_folder())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> user_folder(UserFolder which)
{
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    std::string_view key;
    std::string_view fallback;
    switch (which) {
    case UserFolder::Downloads:
        key = "XDG_DOWNLOAD_DIR";
        fallback = "Downloads";
        break;
    case UserFolder::Documents:
        key = "XDG_DOCUMENTS_DIR";
        break;
    case UserFolder::Pictures:
        key = "XDG_PICTURES_DIR";
        fallback = "Pictures";
        break;
    }
    if (auto named = user_dirs_entry(key, *home))
        return named;
    return fallback.empty() ? *home : *home / fallback;
}

} // namespace zeltocal_platform
