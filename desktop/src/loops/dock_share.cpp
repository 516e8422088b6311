#include "loops/background.h"

#include "link/link.h"
#include "loops/background_thread.h"
#include "state/settings.h"

#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_platform/files.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace zeltocal_desktop_lib::lib {

namespace {

constexpr uint64_t agenda_days = 14;

// Keeps two refreshes from writing "agenda.ics.tmp" at the same time (the sync loop, the
// external-change thread and a command may all refresh at once).
std::mutex g_write_mutex;

void write_agenda(AppState const& app)
{
    auto const target = app.data_folder / "agenda.ics";
    auto text = zeltocal_core::engine::export_agenda_ics(*app.engine, agenda_days);
    if (!text) {
        background_logger().warn("agenda.ics: " + text.error().to_string());
        return;
    }
    std::lock_guard lock(g_write_mutex);
    // The dock reads it as this same user; the appointments are no one else's business.
    auto written = zeltocal_platform::write_file_atomic(target, app.data_folder / "agenda.ics.tmp", *text,
        zeltocal_platform::FileMode::Private);
    if (!written)
        background_logger().warn("no se pudo escribir " + target.string());
}

} // namespace

void refresh_dock_share(AppState const& app)
{
    if (state::get_bool(app, "dockShare", true)) {
        write_agenda(app);
    } else {
        std::lock_guard lock(g_write_mutex);
        std::error_code ignored;
        std::filesystem::remove(app.data_folder / "agenda.ics", ignored);
    }
    // The socket transport has no listeners to tell, so the notice returns at once: no thread.
    link::notify_agenda_changed();
}

} // namespace zeltocal_desktop_lib::lib
