#include "loops/reminder_loop.h"

#include "state/app_handle.h"
#include "loops/background_thread.h"
#include "loops/os_notification.h"
#include "wire/payloads.h"
#include "state/settings.h"

#include <set>
#include <vector>

namespace zeltocal_desktop_lib::lib {

namespace {

// Announces the alarms that fired in (from, to] and were not announced before.
void announce_due(zeltocal_core::engine::Engine& engine, zeltocal::Instant from, zeltocal::Instant to,
    std::set<std::string>& announced, ShowNotification const& show)
{
    auto due = zeltocal_core::engine::due_reminders(engine, from, to);
    if (!due) {
        background_logger().warn("avisos: " + due.error().to_string());
        return;
    }
    for (auto const& reminder : *due) {
        if (!announced.insert(reminder.key).second)
            continue;
        emit("reminder", payload_text(due_reminder_json(reminder)));
        show(reminder.summary, reminder_body(reminder, engine.store().tz()));
    }
}

} // namespace

std::string reminder_body(zeltocal_core::engine::DueReminder const& reminder, zeltocal_core::model::Zone const& zone)
{
    if (reminder.all_day)
        return reminder.location;
    int64_t const seconds = reminder.start.seconds;
    auto const wall = zeltocal::checked_add(seconds, zone.offset_at(seconds)).value_or(seconds);
    auto const local = zeltocal::LocalDateTime::from_utc_seconds(wall);
    auto two_digits = [](int value) { return std::string { char('0' + value / 10), char('0' + value % 10) }; };
    std::string body = two_digits(local.hour()) + ":" + two_digits(local.minute());
    if (!reminder.location.empty())
        body += " · " + reminder.location;
    return body;
}

void reminder_loop(std::shared_ptr<AppState> app, LoopEnv env, ShowNotification show,
    std::stop_token stop)
{
    auto& engine = *app->engine;
    auto previous_end = engine.clock().now();
    std::set<std::string> announced;
    while (env.sleeper->sleep(reminder_interval, stop)) {
        auto const now = engine.clock().now();
        if (state::get_bool(*app, "notifications", true))
            announce_due(engine, previous_end, now, announced, show);
        previous_end = now;
    }
}

std::jthread launch_reminder_loop(std::shared_ptr<AppState> app, LoopEnv env,
    ShowNotification show)
{
    return launch_named("zeltocal-avisos",
        [app = std::move(app), env, show = std::move(show)](std::stop_token stop) {
            reminder_loop(app, env, show, std::move(stop));
        });
}

void start_reminder_loop(std::shared_ptr<AppState> app)
{
    keep_running(launch_reminder_loop(std::move(app), {}, show_os_notification));
}

} // namespace zeltocal_desktop_lib::lib
