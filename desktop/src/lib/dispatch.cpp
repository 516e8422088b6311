/*
 * Runs `ui_ready` before resolving its call with JSON null; for another command the responder
 * stays untouched.
 */
#include "lib/dispatch.h"

#include "lib/args.h"

namespace zeltocal_desktop_lib::lib {

bool invoke_dispatch(AppState const& state, shell::Invocation& invocation)
{
    if (invocation.command == "ui_ready") {
        ui_ready(state);
        invocation.responder.resolve("null");
        return true;
    }
    return false;
}

} // namespace zeltocal_desktop_lib::lib
