#pragma once

#include <span>
#include <string>
#include <vector>

namespace zeltocal_desktop_lib::shell {

// The page's preferred languages (navigator.languages) as language tags, from the locale names of the
// environment in order of preference ("es_ES.UTF-8", "es_ES", "es", "C"): encoding and modifier
// dropped, "_" written "-", repeats and the C and POSIX locales left out; "en-US" when nothing is left.
std::vector<std::string> preferred_languages(std::span<std::string const> locale_names);

} // namespace zeltocal_desktop_lib::shell
