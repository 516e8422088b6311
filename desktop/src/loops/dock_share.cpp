#include "loops/dock_share.h"

#include "loops/background_thread.h"
#include "loops/settings_seam.h"

#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_platform/files.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zeltocal_desktop_lib::lib {

namespace {

constexpr uint64_t agenda_days = 14;

// Keeps two refreshes from writing "agenda.ics.tmp" at the same time (the sync loop, the
// external-change thread and a command may all refresh at once).
std::mutex g_write_mutex;

std::mutex g_notice_mutex;
std::shared_ptr<std::function<void()> const> g_notice; // guarded by g_notice_mutex

void start_agenda_notice()
{
    std::shared_ptr<std::function<void()> const> notice;
    {
        std::lock_guard lock(g_notice_mutex);
        notice = g_notice;
    }
    if (!notice || !*notice)
        return;
    try {
        std::thread([notice] {
            try {
                (*notice)();
            } catch (...) {
                background_logger().error("aviso de agenda: error inesperado");
            }
        }).detach();
    } catch (std::system_error const&) {
        // Without a thread the linked applications learn of the change at their next read.
    }
}

void write_agenda(zeltocal_core::engine::Engine& engine)
{
    auto const& folder = engine.data_folder();
    auto const target = folder / "agenda.ics";
    auto text = zeltocal_core::engine::export_agenda_ics(engine, agenda_days);
    if (!text) {
        background_logger().warn("agenda.ics: " + text.error().to_string());
        return;
    }
    std::lock_guard lock(g_write_mutex);
    auto written = zeltocal_platform::write_file_atomic(target, folder / "agenda.ics.tmp", *text,
        zeltocal_platform::FileMode::Normal);
    if (!written)
        background_logger().warn("no se pudo escribir " + target.string());
}

} // namespace

void refresh_dock_share(zeltocal_core::engine::Engine& engine)
{
    if (settings_seam::get_bool(engine, "dockShare", true)) {
        write_agenda(engine);
    } else {
        std::lock_guard lock(g_write_mutex);
        std::error_code ignored;
        std::filesystem::remove(engine.data_folder() / "agenda.ics", ignored);
    }
    start_agenda_notice();
}

void set_agenda_notice(std::function<void()> notice)
{
    auto shared = std::make_shared<std::function<void()> const>(std::move(notice));
    std::lock_guard lock(g_notice_mutex);
    g_notice = std::move(shared);
}

} // namespace zeltocal_desktop_lib::lib
