#pragma once

// Who this program is: the texts that name it in its output, its log and its per-user resources.
namespace zeltocal_desktop_lib::lib {

inline constexpr char const* PRODUCT_NAME = "Zelto Calendar";
inline constexpr char const* VERSION = "0.1.11";
// The operating-system family this build runs on, as the start-up line and the application facts say it.
inline constexpr char const* OS_FAMILY = "linux";
inline constexpr char const* APP_IDENTIFIER = "com.karvonix.calendar";

// Log targets: start-up, arguments and background work; the foreground code.
inline constexpr char const* LOG_TARGET = "zeltocal_desktop_lib";
inline constexpr char const* FRONT_LOG_TARGET = "zeltocal_desktop_lib::front::win";

} // namespace zeltocal_desktop_lib::lib
