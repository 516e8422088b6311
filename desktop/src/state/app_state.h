#pragma once

// Room state/: what the program holds while it runs: the app state, the application handle and its
// events, who the program is, the settings, and the change tail with the two signals it gives (their
// bodies are the loops'). It may include the rooms below it (shell/, pickers/, assets/, update/);
// never wire/, which sits beside it, nor a room above (link/ among them).
//
// The one shared object of the program, made once at start-up and kept until the process ends.

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/oauth/cancel.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace zeltocal_desktop_lib::update {
class Updater;
} // namespace zeltocal_desktop_lib::update

namespace zeltocal_desktop_lib::lib {

struct AppState {
    std::filesystem::path data_folder;
    std::shared_ptr<zeltocal_core::engine::Engine> engine;
    std::shared_ptr<update::Updater> updater;

    // The sender that ends the sign-in waiting for the browser; the commands swap it under the mutex
    // (they receive the state as const, the slot is theirs to change).
    mutable std::mutex signin_cancel_mutex;
    mutable std::optional<zeltocal_core::oauth::CancelSender> signin_cancel; // guarded by signin_cancel_mutex
};

} // namespace zeltocal_desktop_lib::lib
