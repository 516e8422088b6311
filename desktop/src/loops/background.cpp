/*
 * Passes the same shared AppState to each loop's starter; the dock and external-change threads
 * hold their own reference, so it outlives the caller's.
 */
#include "loops/background.h"

#include "loops/dock_loop.h"
#include "loops/external_change.h"
#include "loops/reminder_loop.h"
#include "loops/sync_loop.h"
#include "loops/update_loop.h"

namespace zeltocal_desktop_lib::lib {

void start_background_work(std::shared_ptr<AppState> const& app)
{
    start_sync_loop(app);
    start_external_change_watcher(app);
    start_reminder_loop(app);
    start_update_loop(app);
    start_dock_loop(app);
}

} // namespace zeltocal_desktop_lib::lib
