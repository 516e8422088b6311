#pragma once

// What the program declares about itself when it starts the shell: its identity and the security
// policy of the interface's pages. Fixed when the program is built; nothing here changes at run time.

#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::assets {

struct PackageInfo {
    std::string_view name;
    std::string_view version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

struct Identity {
    std::string_view product_name;
    std::string_view main_executable_name;
    std::string_view version;
    std::string_view identifier;
    PackageInfo package;
};

inline constexpr Identity identity {
    .product_name = "Zelto Calendar",
    .main_executable_name = "zeltocalendar",
    .version = "0.1.11",
    .identifier = "com.karvonix.calendar",
    .package = {
        .name = "Zelto Calendar",
        .version = "0.1.11",
        .authors = "",
        .description = "Zelto Calendar",
        .package_name = "zeltocal-desktop",
    },
};

// The Content-Security-Policy of every page of the interface: its ten directives, "; "-separated.
std::string const& content_security_policy();

} // namespace zeltocal_desktop_lib::assets
