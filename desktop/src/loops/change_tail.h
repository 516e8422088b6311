#pragma once

// The tail of every command that changed calendar or account data.

#include "lib/app_state.h"

namespace zeltocal_desktop_lib::commands {

// Emits `changed` {why: "local"}, rewrites (or removes) the dock agenda file, and wakes the sync loop,
// which pushes the change after its short delay. Never fails. Any thread; blocks for the agenda write.
void after_local_change(lib::AppState const& app);

} // namespace zeltocal_desktop_lib::commands
