/*
 * Turns locale names into language tags in one pass, keeping the caller's order so that the first
 * usable name stays the most preferred.
 */
#include "shell/languages.h"

#include <algorithm>

namespace zeltocal_desktop_lib::shell {

namespace {

bool is_tag_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

std::vector<std::string> preferred_languages(std::span<std::string const> locale_names)
{
    std::vector<std::string> tags;
    for (auto const& name : locale_names) {
        // With neither mark present, find_first_of returns npos and the whole name is kept;
        // "es_ES.UTF-8" becomes "es_ES", then "es-ES", and "C.UTF-8" is dropped below as "C".
        std::string tag = name.substr(0, name.find_first_of(".@"));
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (tag.empty() || tag == "C" || tag == "POSIX" || !std::all_of(tag.begin(), tag.end(), is_tag_char))
            continue;
        if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(std::move(tag));
    }
    if (tags.empty())
        tags.emplace_back("en-US");
    return tags;
}

} // namespace zeltocal_desktop_lib::shell
