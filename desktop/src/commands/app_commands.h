#pragma once

// The bodies of `app_info` and `open_url`. Both run on the main thread inside the dispatcher.

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "state/app_state.h"

#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::commands {

// The facts the page needs at boot: {version, platform, customTitlebar, systemLangs, tz, oauth,
// dataDir, vaultLocked, fakeNow}. Never fails.
CommandResult app_info(lib::AppState const& state, AppInfoArgs const& args);
// Opens an https, zeltotalk: or mailto: address with the system's handler (no shell); any other
// address is refused with "url no permitida". Answers null, or the opener's error.
CommandResult open_url(OpenUrlArgs const& args);

// The languages of LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order: each value split at ':',
// each piece cut at its first '.', '_' written '-', the empty ones, "C", "POSIX" and repeats left out.
// A variable that is missing or not UTF-8 is skipped. Read anew on every call.
std::vector<std::string> system_languages();

// Whether open_url hands the address on: it starts with "https://", "zeltotalk:" or "mailto:"
// (case-sensitive).
bool url_allowed(std::string_view url);

} // namespace zeltocal_desktop_lib::commands
