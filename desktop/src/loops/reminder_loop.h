#pragma once

// The reminder thread ("zeltocal-avisos"): every 15 seconds it asks the engine for the alarms that
// fired since its previous pass and announces each alarm once: a `reminder` event to the page and a
// desktop notification. While the setting `notifications` is off nothing is announced, and alarms of
// that time are not announced later either.
//
// A pass announces at most reminder_notifications_per_pass alarms and sums up the rest in one more
// notification, so that a feed with thousands of alarms in one minute, or a machine waking from a
// long sleep, shows a handful of notifications. After a sleep (or a clock moved forward) the alarms
// whose occurrence is already over only count in that summary, and the pass looks back at most
// reminder_lookback_seconds. The keys of announced alarms are forgotten once their alarm lies further
// back than any pass looks.
//
// At start the first pass also looks back over the time the program was not running, from the end of
// the last pass that announced alarms (kept in the store) but at most reminder_lookback_seconds: the
// alarms that fell due meanwhile for occurrences not yet over are announced then, under the same cap,
// and not again at the next start.

#include "state/app_state.h"
#include "loops/sleeper.h"

#include <zeltocal/time.h>
#include <zeltocal_core/engine/reminders.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zeltocal_desktop_lib::lib {

inline constexpr std::chrono::milliseconds reminder_interval { 15'000 };
inline constexpr size_t reminder_notifications_per_pass = 3;
// How far ahead one reading of the alarms reaches; passes within it read nothing while the store is
// unchanged.
inline constexpr int64_t reminder_horizon_seconds = 900;
inline constexpr int64_t reminder_lookback_seconds = 86'400;
// An alarm of an occurrence that ended this long before the pass still counts as just due (an alarm
// at the end of an event is looked at a few seconds after it).
inline constexpr int64_t reminder_late_seconds = 60;
// The most alarm keys remembered; past it the oldest alarms are forgotten first.
inline constexpr size_t reminder_keys_limit = 50'000;

// The store's settings row that keeps the end of the last pass that announced alarms (Unix seconds,
// decimal), so that the next start looks back from there and nothing is announced at two starts.
inline constexpr std::string_view reminders_announced_until_row = "reminders_announced_until";

// Shows a desktop notification with a title and a plain-text body; show_os_notification in the program.
using ShowNotification = std::function<void(std::string const& title, std::string const& body)>;

// The plain-text body of a reminder's notification: the location for an all-day occurrence (possibly
// empty); otherwise the start as "HH:MM" in `zone` (24-hour clock), then " · " and the location when
// there is one.
std::string reminder_body(zeltocal_core::engine::DueReminder const& reminder, zeltocal_core::model::Zone const& zone);

// The occurrence of the alarm ended more than reminder_late_seconds before `now`. Pure.
bool reminder_is_over(zeltocal_core::engine::DueReminder const& reminder, zeltocal::Instant now);

// Where the first window of a loop started at `start` begins: the end of the last pass that announced
// alarms (`announced_until`, Unix seconds), held within reminder_lookback_seconds before the start and
// never after it; without a record the whole look-back. Pure.
zeltocal::Instant missed_reminders_since(std::optional<int64_t> announced_until, zeltocal::Instant start);

// What one pass shows of the alarms it found due and not announced before (sorted by `at`): at most
// reminder_notifications_per_pass of those whose occurrence is ahead, under way or just over (when
// there are more, the most urgent: under way or just over first, then the soonest to start; in the
// order given), and the number of the others.
struct ReminderPass {
    std::vector<zeltocal_core::engine::DueReminder> shown;
    size_t more = 0;
};
ReminderPass plan_reminder_pass(std::vector<zeltocal_core::engine::DueReminder> due, zeltocal::Instant now);

// The body of the notification that sums up `more` alarms not shown one by one: "… y N avisos más"
// after others, "N avisos pasados" alone.
std::string more_reminders_text(size_t more, bool after_shown);

// The thread body. The window of each pass runs from the previous pass's end (at first
// missed_reminders_since the start of the thread) to the engine clock's now. Returns only when `stop` is requested.
void reminder_loop(std::shared_ptr<AppState> app, LoopEnv env, ShowNotification show,
    std::stop_token stop);

// Runs the body on its named thread, joined when the handle goes; for tests.
std::jthread launch_reminder_loop(std::shared_ptr<AppState> app, LoopEnv env,
    ShowNotification show);
// Runs it for the life of the process on the real clock, with desktop notifications.
void start_reminder_loop(std::shared_ptr<AppState> app);

} // namespace zeltocal_desktop_lib::lib
