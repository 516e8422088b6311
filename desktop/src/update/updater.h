#pragma once

// Room update/: the updater, the install kind and the early update switches, and the suggestion
// sender. It may include assets/; of state/ only the application handle, a seam: the updater's own
// notifier sends `update` to the page itself.
//
// The update machinery's shared object. This build does not look for updates yet: the updater stays
// idle, and only its state, its install kind and its notifier exist.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zeltocal_desktop_lib::update {

// Called with the new state's JSON whenever the state changes.
using Notifier = std::function<void(nlohmann::json const& state)>;

class Updater {
public:
    // The updater of the data folder, in state idle. Its notifier emits `update` through the
    // application handle once that is set, and nothing before.
    static std::shared_ptr<Updater> create(std::filesystem::path data_folder, std::string version,
        std::optional<std::string> install_kind);
    // The same with a notifier of the caller's.
    Updater(std::filesystem::path data_folder, std::string version, std::optional<std::string> install_kind,
        Notifier notifier);

    // A copy of the current state, {"state": "idle"} and the like. Takes the state lock.
    nlohmann::json state() const;
    // Replaces the state and tells the notifier (outside the lock). Any thread.
    void set_state(nlohmann::json state);

    std::optional<std::string> const& install_kind() const { return m_install_kind; }
    std::string const& version() const { return m_version; }
    std::filesystem::path const& data_folder() const { return m_data_folder; }

private:
    std::filesystem::path m_data_folder;
    std::string m_version;
    std::optional<std::string> m_install_kind;
    Notifier m_notifier;

    mutable std::mutex m_mutex;
    nlohmann::json m_state; // guarded by m_mutex
};

} // namespace zeltocal_desktop_lib::update
