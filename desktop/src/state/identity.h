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

// The log target of start-up, arguments and background work (the foreground code has its own,
// shell/bring_to_front.h).
inline constexpr char const* LOG_TARGET = "zeltocal_desktop_lib";

} // namespace zeltocal_desktop_lib::lib
