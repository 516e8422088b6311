#pragma once

// The bodies of `app_info` and `open_url`. Both run on the main thread inside the dispatcher.

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "lib/app_state.h"

namespace zeltocal_desktop_lib::commands {

// The facts the page needs at boot: {version, platform, customTitlebar, systemLangs, tz, oauth,
// dataDir, vaultLocked, fakeNow}. Never fails.
CommandResult app_info(lib::AppState const& state, AppInfoArgs const& args);
// Opens an https, zeltotalk: or mailto: address with the system's handler (no shell); any other
// address is refused with "url no permitida". Answers null, or the opener's error.
CommandResult open_url(OpenUrlArgs const& args);

} // namespace zeltocal_desktop_lib::commands
