#include "state/app_handle.h"
#include "loops/background.h"

#include <string>

namespace zeltocal_desktop_lib::lib {

void on_vault_lock(bool locked)
{
    // Before the setup step there is no page to tell.
    if (app_handle())
        emit("vault", std::string("{\"locked\":") + (locked ? "true" : "false") + "}");
    if (!locked)
        notify_changed();
}

} // namespace zeltocal_desktop_lib::lib
