/*
 * Emits the event before the agenda refresh, which can block on its write; the sync loop is
 * signalled last.
 */
#include "loops/change_tail.h"

#include "lib/app_handle.h"
#include "lib/background.h"
#include "loops/payloads.h"

namespace zeltocal_desktop_lib::commands {

void after_local_change(lib::AppState const& app)
{
    lib::emit("changed", lib::payload_text({ { "why", "local" } }));
    lib::refresh_dock_share(app);
    lib::notify_changed();
}

} // namespace zeltocal_desktop_lib::commands
