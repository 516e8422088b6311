#include "loops/background.h"

#include "link/link.h"
#include "loops/background_thread.h"
#include "loops/dock_loop.h"
#include "state/settings.h"

#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_core/store.h>
#include <zeltocal_platform/files.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace zeltocal_desktop_lib::lib {

namespace {

constexpr uint64_t agenda_days = 14;
// The dock shows the next day or two; a calendar of thousands of events a day still gives it a small
// file.
constexpr uint64_t agenda_limit = 1'000;

// Keeps two refreshes from writing "agenda.ics.tmp" at the same time (the sync loop, the
// external-change thread and a command may all refresh at once), and guards what was last written.
std::mutex g_write_mutex;

// The file last written: its place, the DTSTAMP its events carry, its text's digest, and the store as
// it was read. A refresh whose store is unchanged reads nothing while the reading is fresh (its days
// move on: see dock_agenda_stale_at); one whose text is the same leaves the file alone.
struct Written {
    std::filesystem::path target;
    zeltocal::Instant stamp {};
    size_t digest = 0;
    std::optional<zeltocal_core::store::ChangeStamp> store;
    zeltocal::Instant read_at {};
};
std::optional<Written> g_written; // guarded by g_write_mutex

void write_agenda(AppState const& app)
{
    auto const target = app.data_folder / "agenda.ics";
    auto const now = app.engine->clock().now();
    auto const store_stamp = app.engine->store().change_stamp();
    std::optional<zeltocal::Instant> stamp;
    {
        std::lock_guard lock(g_write_mutex);
        if (g_written && g_written->target == target) {
            std::error_code ignored;
            // A clock turned back reads again as well.
            bool const fresh = g_written->read_at <= now
                && now < dock_agenda_stale_at(g_written->read_at, app.engine->store().tz());
            if (store_stamp && g_written->store == *store_stamp && fresh
                && std::filesystem::is_regular_file(target, ignored))
                return;
            stamp = g_written->stamp;
        }
    }
    // With the stamp of the last write, the same occurrences give the same text.
    zeltocal_core::engine::AgendaExport what { .days = agenda_days, .limit = agenda_limit, .stamp = stamp.value_or(now) };
    auto text = zeltocal_core::engine::export_agenda_ics(*app.engine, what);
    if (!text) {
        background_logger().warn("agenda.ics: " + text.error().to_string());
        return;
    }
    size_t digest = std::hash<std::string> {}(*text);
    std::lock_guard lock(g_write_mutex);
    std::error_code ignored;
    if (g_written && g_written->target == target && g_written->digest == digest
        && std::filesystem::is_regular_file(target, ignored)) {
        g_written->store = store_stamp ? std::optional(*store_stamp) : std::nullopt;
        g_written->read_at = now;
        return;
    }
    if (stamp) {
        // Something changed: the events now carry the time of this change.
        what.stamp = now;
        text = zeltocal_core::engine::export_agenda_ics(*app.engine, what);
        if (!text) {
            background_logger().warn("agenda.ics: " + text.error().to_string());
            return;
        }
        digest = std::hash<std::string> {}(*text);
    }
    // The dock reads it as this same user; the appointments are no one else's business.
    auto written = zeltocal_platform::write_file_atomic(target, app.data_folder / "agenda.ics.tmp", *text,
        zeltocal_platform::FileMode::Private);
    if (!written) {
        g_written.reset();
        background_logger().warn("no se pudo escribir " + target.string());
        return;
    }
    g_written = Written { target, *what.stamp, digest, store_stamp ? std::optional(*store_stamp) : std::nullopt, now };
}

} // namespace

zeltocal::Instant dock_share_stale_at(AppState const& app)
{
    auto read_at = app.engine->clock().now();
    {
        std::lock_guard lock(g_write_mutex);
        if (g_written && g_written->target == app.data_folder / "agenda.ics")
            read_at = g_written->read_at;
    }
    return dock_agenda_stale_at(read_at, app.engine->store().tz());
}

void refresh_dock_share(AppState const& app)
{
    if (state::get_bool(app, "dockShare", true)) {
        write_agenda(app);
    } else {
        std::lock_guard lock(g_write_mutex);
        std::error_code ignored;
        std::filesystem::remove(app.data_folder / "agenda.ics", ignored);
        g_written.reset();
    }
    // The socket transport has no listeners to tell, so the notice returns at once: no thread.
    link::notify_agenda_changed();
}

} // namespace zeltocal_desktop_lib::lib
