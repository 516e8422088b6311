#pragma once

// How the small command-line programs read their arguments and speak: --help prints the usage on
// standard output, --version the version, and every message on standard error starts with the
// program's name, so that in a script's output it is clear which program said what.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_tools {

inline constexpr std::string_view VERSION = "0.1.11";

struct Tool {
    std::string_view name;  // "zc-expand"
    std::string_view usage; // what follows "uso: " and the name

    // "<name>: <text>" on standard error.
    void say(std::string_view text) const { std::cerr << name << ": " << text << '\n'; }

    // What is wrong with the arguments, then the usage line; exit status 2.
    int refuse(std::string_view text) const
    {
        say(text);
        std::cerr << "uso: " << name << ' ' << usage << '\n';
        return 2;
    }

    // An argument the tool does not take: an unknown option, or one more than it takes.
    int unexpected(std::string_view arg) const
    {
        if (arg.size() > 1 && arg.front() == '-')
            return refuse("opción desconocida: " + std::string(arg));
        return refuse("sobra el argumento «" + std::string(arg) + "»");
    }

    // The answer to --help (the usage on standard output) or --version among args[first, argc): the
    // exit status 0; nothing when neither is there. --help wins.
    std::optional<int> help_or_version(int argc, char** argv, int first = 1) const
    {
        auto const given = [&](std::string_view flag) {
            return std::any_of(argv + std::min(first, argc), argv + argc, [&](char const* a) { return a == flag; });
        };
        if (given("--help")) {
            std::cout << "uso: " << name << ' ' << usage << '\n';
            return 0;
        }
        if (given("--version")) {
            std::cout << name << ' ' << VERSION << '\n';
            return 0;
        }
        return std::nullopt;
    }
};

// A whole decimal number without sign that fits in T; nothing for anything else.
template<typename T>
std::optional<T> parse_unsigned(std::string_view text)
{
    T value {};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace zeltocal_tools
