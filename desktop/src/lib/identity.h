#pragma once

// Who this program is: the texts that name it in its output, its log and its per-user resources.

#include "assets/app_config.h"

#include <string_view>

namespace zeltocal_desktop_lib::lib {

inline constexpr std::string_view PRODUCT_NAME = assets::identity.product_name;
inline constexpr std::string_view VERSION = assets::identity.version;
// The operating-system family this build runs on, as the start-up line and the application facts say it.
inline constexpr char const* OS_FAMILY = "linux";
inline constexpr std::string_view APP_IDENTIFIER = assets::identity.identifier;

// Log targets: start-up, arguments and background work; the foreground code.
inline constexpr char const* LOG_TARGET = "zeltocal_desktop_lib";
inline constexpr char const* FRONT_LOG_TARGET = "zeltocal_desktop_lib::front::win";

} // namespace zeltocal_desktop_lib::lib
