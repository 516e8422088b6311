/*
 * Runs three effects in turn: the page hears first, because the agenda rewrite blocks.
 */
#include "state/change_tail.h"

#include "state/app_handle.h"

namespace zeltocal_desktop_lib::commands {

void after_local_change(lib::AppState const& app)
{
    lib::emit("changed", R"({"why":"local"})");
    lib::refresh_dock_share(app);
    lib::notify_changed();
}

} // namespace zeltocal_desktop_lib::commands
