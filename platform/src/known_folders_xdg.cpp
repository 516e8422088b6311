/*
 * Finds the user's home, data and well-known folders from environment variables, the password
 * database and the user-dirs.dirs file. user_folder reads that file and hands its text to
 * parse_user_dirs, which goes through it line by line, undoes the quoting with quoted_value and
 * builds the path with folder_of. A folder that cannot be determined comes back as an empty
 * optional, without a reason. The XDG variables count only when they hold an absolute path;
 * otherwise the usual place under the home folder is used.
 */
#include <zeltocal_platform/known_folders.h>

#include <zeltocal_platform/files.h>

#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace zeltocal_platform {

namespace {

std::string_view key_of(UserFolder folder)
{
    switch (folder) {
    case UserFolder::Downloads:
        return "XDG_DOWNLOAD_DIR";
    case UserFolder::Documents:
        return "XDG_DOCUMENTS_DIR";
    case UserFolder::Pictures:
        return "XDG_PICTURES_DIR";
    }
    return {};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void skip_blanks(std::string_view& s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
}

// The value between the double quotes at the start of `s`, with the shell's escapes inside double
// quotes undone; nothing when the closing quote is missing or anything but blanks or a comment follows.
std::optional<std::string> quoted_value(std::string_view s)
{
    if (s.empty() || s.front() != '"')
        return std::nullopt;
    std::string out;
    size_t i = 1;
    // A backslash goes only before one of the four characters tested below: a\"b gives a"b, while
    // a\nb keeps its backslash. Stepping over the escaped character keeps an escaped quote from
    // ending the loop.
    for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char const next = s[i + 1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    if (i == s.size())
        return std::nullopt;
    std::string_view rest = s.substr(i + 1);
    skip_blanks(rest);
    if (!rest.empty() && rest.front() != '#')
        return std::nullopt;
    return out;
}

// "$HOME", "$HOME/relative" or "/absolute" made into a path; nothing for any other form (the file's
// readers accept only these).
std::optional<std::filesystem::path> folder_of(std::string_view value, std::filesystem::path const& home)
{
    std::filesystem::path out;
    constexpr std::string_view home_var = "$HOME";
    // The name must end the value or be followed by a slash, so "$HOMEX/a" is refused.
    if (value.starts_with(home_var) && (value.size() == home_var.size() || value[home_var.size()] == '/')) {
        std::string_view relative = value.substr(home_var.size());
        // Joining an absolute path would replace home altogether, so "$HOME//Music" is cut down to
        // "Music" first.
        while (!relative.empty() && relative.front() == '/')
            relative.remove_prefix(1);
        out = relative.empty() ? home : home / relative;
    } else if (value.starts_with('/')) {
        out = std::filesystem::path(value);
    } else {
        return std::nullopt;
    }
    std::string text = out.string();
    // "/data//" becomes "/data", while the root folder keeps its only slash.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return std::filesystem::path(text);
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
    // A user without an entry gives 0 with a null result, so both are tested. The strings of pw
    // lie in buffer, hence the copy into a path before returning.
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
        return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

std::optional<std::filesystem::path> local_app_data()
{
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    return *home / ".local" / "share";
}

std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, UserFolder folder,
    std::filesystem::path const& home)
{
    std::string_view const key = key_of(folder);
    std::optional<std::filesystem::path> found;
    // The last line needs no line feed: its end is the text size, start becomes one more than that
    // and the loop stops.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;

        skip_blanks(line);
        if (!line.starts_with(key))
            continue;
        line.remove_prefix(key.size());
        skip_blanks(line);
        if (line.empty() || line.front() != '=')
            continue;
        line.remove_prefix(1);
        skip_blanks(line);
        // A malformed line is skipped and leaves the match of an earlier line in place.
        auto value = quoted_value(line);
        if (!value)
            continue;
        // As in the shell, a later line for the same key wins.
        if (auto path = folder_of(*value, home))
            found = std::move(path);
    }
    return found;
}

std::optional<std::filesystem::path> user_folder(UserFolder folder)
{
    auto home = home_folder();
    if (!home)
        return std::nullopt;
    std::filesystem::path config = *home / ".config";
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    auto text = read_file(config / "user-dirs.dirs");
    // A read error and a missing file end alike here: the first makes the result false, the second
    // its inner optional.
    if (!text || !*text)
        return std::nullopt;
    return parse_user_dirs(**text, folder, *home);
}

} // namespace zeltocal_platform
