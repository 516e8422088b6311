#pragma once

// Starting the background threads: each runs its body under its own name and a catch-all that logs
// what escaped, so that a fault ends that thread alone.

#include <zeltocal/log.h>

#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace zeltocal_desktop_lib::lib {

// The log of the background work, target zeltocal_desktop_lib.
zeltocal::log::Logger const& background_logger();

// A thread named `name` (at most 15 bytes, Linux's limit) that runs `body`; an empty handle when no
// thread could be created (logged). The thread is asked to stop and joined when the handle goes.
std::jthread launch_named(std::string_view name, std::function<void(std::stop_token)> body);
// Leaves the thread running for the life of the process (nothing happens for an empty handle).
void keep_running(std::jthread thread);

} // namespace zeltocal_desktop_lib::lib
