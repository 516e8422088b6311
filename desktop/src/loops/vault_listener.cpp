#include "loops/vault_listener.h"

#include "lib/app_handle.h"
#include "loops/change_notifier.h"
#include "loops/payloads.h"

namespace zeltocal_desktop_lib::lib {

void on_vault_lock(bool locked)
{
    emit("vault", payload_text({ { "locked", locked } }));
    if (!locked)
        notify_changed();
}

} // namespace zeltocal_desktop_lib::lib
