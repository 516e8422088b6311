#include "lib/background.h"

#include "lib/identity.h"

#include <zeltocal/log.h>

// The background loops, the change notifier and the dock agenda file are not built yet. These
// stand-ins keep start-up in its order and say in the log that the work is not running.

namespace zeltocal_desktop_lib::lib {

namespace {

zeltocal::log::Logger logger() { return zeltocal::log::Logger(LOG_TARGET); }

} // namespace

void notify_changed() { }

void refresh_dock_share(AppState const&)
{
    logger().info("agenda del dock: aún no se escribe (llega más adelante)");
}

void start_background_work(std::shared_ptr<AppState> const&)
{
    logger().info("sincronización en segundo plano: aún no está en marcha (llega más adelante)");
    logger().info("hilo zeltocal-ajenos: aún no está en marcha (llega más adelante)");
    logger().info("hilo zeltocal-avisos: aún no está en marcha (llega más adelante)");
    logger().info("búsqueda automática de actualizaciones: aún no está en marcha (llega más adelante)");
}

} // namespace zeltocal_desktop_lib::lib
