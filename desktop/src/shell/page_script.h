#pragma once

// The texts the shell puts into its pages: the bridge installed at document start and the calls that
// deliver events. Pure functions without GTK, so the rules about what reaches a page's script can be
// tested on their own.

#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::shell {

// Our own origin: the scheme, the host and the prefix every page address of it starts with.
inline constexpr std::string_view k_scheme = "zc-app";
inline constexpr std::string_view k_host = "calendar";
inline constexpr std::string_view k_origin_prefix = "zc-app://calendar/";

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view k_message_handler = "zc";

// The event that tells one page its window changed size (payload {width, height}, physical pixels).
inline constexpr std::string_view k_resized_event = "zc-shell:resized";

// Whether the address is a page of our own origin (any path, query or fragment).
bool is_own_origin(std::string_view uri);

// Whether an event name holds only letters, digits, '-', '/', ':' and '_' (and at least one of them).
bool is_valid_event_name(std::string_view name);

// Whether the address has one of the schemes the system handler may open: http, https, mailto, tel
// (compared without regard to letter case). Nothing about the rest of the address is checked.
bool is_external_link(std::string_view url);

// The script that delivers one event to a page: a call of the bridge's dispatch with the name and the
// payload, the payload travelling as a string literal that the page parses back. Nothing when the name
// is not a valid event name or the payload is not one well-formed JSON text.
std::optional<std::string> dispatch_script(std::string_view event, std::string_view payload_json);

// The document-start script of our pages: installs the frozen window.__zcShell bound to the call key
// (hexadecimal digits only) and the click rule that hands outside links to the system handler.
std::string bridge_script(std::string_view key);

} // namespace zeltocal_desktop_lib::shell
