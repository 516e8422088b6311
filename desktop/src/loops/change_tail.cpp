#include "loops/change_tail.h"

#include "lib/app_handle.h"
#include "loops/change_notifier.h"
#include "loops/dock_share.h"
#include "loops/payloads.h"

namespace zeltocal_desktop_lib::commands {

void after_local_change(zeltocal_core::engine::Engine& engine)
{
    lib::emit("changed", lib::payload_text({ { "why", "local" } }));
    lib::refresh_dock_share(engine);
    lib::notify_changed();
}

} // namespace zeltocal_desktop_lib::commands
