#pragma once

// The tail of every command that changed calendar or account data, and the two signals it gives. The
// signals are declared here so that the command bodies reach them without the loops: the background
// work (loops/change_notifier.cpp, loops/dock_share.cpp) defines them.

#include "state/app_state.h"

namespace zeltocal_desktop_lib::lib {

// Signals the process-wide change notifier, which wakes the sync loop (loops/change_notifier.h). Any
// thread; never blocks for long.
void notify_changed();

// Rewrites "agenda.ics" in the data folder (the next 14 days as iCalendar text, through
// "agenda.ics.tmp", flushed and renamed over it) when the setting dockShare is on, deletes it
// otherwise, then tells the linked applications on a short-lived thread of its own. Failures are
// logged as warnings and go no further. Refreshes from several threads are applied one at a time, so
// two writers never share the temporary file. Any thread; blocks for the export and the write.
void refresh_dock_share(AppState const& app);

} // namespace zeltocal_desktop_lib::lib

namespace zeltocal_desktop_lib::commands {

// Emits `changed` {why: "local"}, rewrites (or removes) the dock agenda file, and wakes the sync loop,
// which pushes the change after its short delay. Never fails. Any thread; blocks for the agenda write.
void after_local_change(lib::AppState const& app);

} // namespace zeltocal_desktop_lib::commands
