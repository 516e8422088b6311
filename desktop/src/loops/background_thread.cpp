/*
 * Starts threads that log whatever their body throws, and lets the caller keep the joining handle
 * or give it up through keep_running.
 */
#include "loops/background_thread.h"

#include "state/identity.h"

#include <zeltocal_platform/thread_name.h>

#include <exception>
#include <string>
#include <system_error>

namespace zeltocal_desktop_lib::lib {

zeltocal::log::Logger const& background_logger()
{
    static zeltocal::log::Logger const instance(LOG_TARGET);
    return instance;
}

std::jthread launch_named(std::string_view name, std::function<void(std::stop_token)> body)
{
    auto const& logger = background_logger();
    try {
        // The name is copied into the thread, since the caller's view may be gone before the
        // thread reads it.
        return std::jthread([name = std::string(name), body = std::move(body), &logger](std::stop_token stop) {
            zeltocal_platform::set_current_thread_name(name);
            try {
                body(std::move(stop));
            } catch (std::exception const& e) {
                logger.error(name + ": error inesperado: " + e.what());
            } catch (...) {
                logger.error(name + ": error inesperado");
            }
        });
    } catch (std::system_error const& e) {
        logger.error("no se pudo arrancar " + std::string(name) + ": " + e.what());
        return {};
    }
}

void keep_running(std::jthread thread)
{
    // Detaching an empty handle would throw; a joinable one left attached would request stop and
    // join here, holding the caller until the body returns.
    if (thread.joinable())
        thread.detach();
}

} // namespace zeltocal_desktop_lib::lib
