#pragma once

// The background work that the setup step starts, and the vault listener.

#include "lib/app_state.h"

#include <memory>

namespace zeltocal_desktop_lib::lib {

// The vault's locked state changed (false once a retry opened it): emits `vault` {locked} once the
// application handle is set, and on an unlock signals the change notifier. Any thread.
void on_vault_lock(bool locked);

// Signals the change notifier.
void notify_changed();
// Rewrites or removes the dock agenda file.
void refresh_dock_share(AppState const& app);
// Starts the background sync loop, the external-change thread, the reminder thread and the update
// loop; none waits for them.
void start_background_work(std::shared_ptr<AppState> const& app);

} // namespace zeltocal_desktop_lib::lib
