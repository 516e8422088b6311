#pragma once

// Room loops/: the background threads (sync, external change, reminders, updates, the dock file), the
// change notifier, the dock agenda file and the vault listener. It may include link/, wire/, state/ and
// the rooms below them (shell/, pickers/, assets/, update/); never commands/, which sits beside it, nor
// app/.
//
// The background work that the setup step starts and the vault listener; the change notifier's signal
// and the dock agenda file (state/change_tail.h) are defined here too. Their bodies are the files of
// this folder.

#include "state/app_state.h"
#include "state/change_tail.h"

#include <memory>

namespace zeltocal_desktop_lib::lib {

// The vault's locked state changed (false once a retry opened it): emits `vault` {locked} once the
// application handle is set, and on an unlock signals the change notifier. Any thread.
void on_vault_lock(bool locked);

// Starts, in this order, the background sync loop, the external-change thread "zeltocal-ajenos", the
// reminder thread "zeltocal-avisos", the update loop and the dock file's thread "zeltocal-agenda",
// each on a thread of its own that runs for the life of the process; none is waited for.
void start_background_work(std::shared_ptr<AppState> const& app);

} // namespace zeltocal_desktop_lib::lib
