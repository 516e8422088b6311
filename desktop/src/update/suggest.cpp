#include "update/suggest.h"

#include <zeltocal/log.h>

namespace zeltocal_desktop_lib::suggest {

void spawn_sender()
{
    zeltocal::log::Logger("zeltocal_desktop_lib::suggest")
        .info("sugerencias: esta compilación aún no las envía; el envío llega más adelante");
}

} // namespace zeltocal_desktop_lib::suggest
