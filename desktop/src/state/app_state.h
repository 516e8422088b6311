#pragma once

// Room state/: what the program holds while it runs: the app state, the application handle and its
// events, who the program is, the settings, and the change tail with the two signals it gives (their
// bodies are the loops'). It may include the rooms below it (shell/, pickers/, assets/, link/,
// update/); never wire/, which sits beside it, nor a room above.
//
// The one shared object of the program, made once at start-up and kept until the process ends.

#include <zeltocal_core/engine/engine.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace zeltocal_desktop_lib::update {
class Updater;
} // namespace zeltocal_desktop_lib::update

namespace zeltocal_desktop_lib::lib {

// The largest calendar file read from the command line or imported by the command `import_ics_file`.
inline constexpr uint64_t MAX_ICS_FILE_BYTES = 20'971'520;

// A one-way signal of a boolean: the sign-in waits on it and the cancel command sends true. Copies
// share one value. Any thread.
class CancelSender {
public:
    CancelSender();
    void send(bool value) const;
    bool value() const;
    // Waits until the value is true or the time has passed; answers the value.
    bool wait_for(std::chrono::milliseconds how_long) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        bool value = false; // guarded by mutex
    };
    std::shared_ptr<Shared> m_shared;
};

struct AppState {
    std::filesystem::path data_folder;
    std::shared_ptr<zeltocal_core::engine::Engine> engine;
    std::shared_ptr<update::Updater> updater;

    std::mutex signin_cancel_mutex;
    std::optional<CancelSender> signin_cancel; // guarded by signin_cancel_mutex
};

} // namespace zeltocal_desktop_lib::lib
