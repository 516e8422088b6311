#pragma once

// The background work that the setup step starts, the dock agenda file, the change notifier's signal
// and the vault listener. The loops themselves live in loops/.

#include "lib/app_state.h"

#include <memory>

namespace zeltocal_desktop_lib::lib {

// The vault's locked state changed (false once a retry opened it): emits `vault` {locked} once the
// application handle is set, and on an unlock signals the change notifier. Any thread.
void on_vault_lock(bool locked);

// Signals the process-wide change notifier, which wakes the sync loop (loops/change_notifier.h). Any
// thread; never blocks for long.
void notify_changed();

// Rewrites "agenda.ics" in the data folder (the next 14 days as iCalendar text, through
// "agenda.ics.tmp", flushed and renamed over it) when the setting dockShare is on, deletes it
// otherwise, then tells the linked applications on a short-lived thread of its own. Failures are
// logged as warnings and go no further. Refreshes from several threads are applied one at a time, so
// two writers never share the temporary file. Any thread; blocks for the export and the write.
void refresh_dock_share(AppState const& app);

// Starts, in this order, the background sync loop, the external-change thread "zeltocal-ajenos", the
// reminder thread "zeltocal-avisos" and the update loop, each on a thread of its own that runs for the
// life of the process; none is waited for.
void start_background_work(std::shared_ptr<AppState> const& app);

} // namespace zeltocal_desktop_lib::lib
