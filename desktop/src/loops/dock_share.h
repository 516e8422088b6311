#pragma once

// The agenda file for the dock application: "agenda.ics" in the data folder, the next 14 days as one
// iCalendar document, rewritten after every change the program notices and removed while the setting
// dockShare is off.

#include <zeltocal_core/engine/engine.h>

#include <functional>

namespace zeltocal_desktop_lib::lib {

// Rewrites "agenda.ics" (through "agenda.ics.tmp", flushed and renamed over it) when dockShare is on,
// deletes it otherwise, then starts the agenda notice on a short-lived thread of its own. Failures are
// logged as warnings and go no further. Refreshes from several threads are applied one at a time, so
// two writers never share the temporary file. Any thread; blocks for the export and the write.
void refresh_dock_share(zeltocal_core::engine::Engine& engine);

// What the agenda notice runs: the link server registers its "agenda changed" broadcast here when it
// starts. Until then (or without a link server) the notice does nothing. Any thread.
void set_agenda_notice(std::function<void()> notice);

} // namespace zeltocal_desktop_lib::lib
