#include "update/updater.h"

#include "state/app_handle.h"

namespace zeltocal_desktop_lib::update {

std::shared_ptr<Updater> Updater::create(std::filesystem::path data_folder, std::string version,
    std::optional<std::string> install_kind)
{
    auto notifier = [](nlohmann::json const& state) {
        // Before the setup step there is no page to tell.
        if (lib::app_handle())
            lib::emit("update", state.dump());
    };
    return std::make_shared<Updater>(std::move(data_folder), std::move(version), std::move(install_kind), notifier);
}

Updater::Updater(std::filesystem::path data_folder, std::string version, std::optional<std::string> install_kind,
    Notifier notifier)
    : m_data_folder(std::move(data_folder))
    , m_version(std::move(version))
    , m_install_kind(std::move(install_kind))
    , m_notifier(std::move(notifier))
    , m_state({ { "state", "idle" } })
{
}

nlohmann::json Updater::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void Updater::set_state(nlohmann::json state)
{
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
    }
    if (m_notifier)
        m_notifier(state);
}

} // namespace zeltocal_desktop_lib::update
