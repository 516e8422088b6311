#pragma once

// The reminder thread ("zeltocal-avisos"): every 15 seconds it asks the engine for the alarms that
// fired since its previous pass and announces each alarm once: a `reminder` event to the page and a
// desktop notification. While the setting `notifications` is off nothing is announced, and alarms of
// that time are not announced later either.

#include "state/app_state.h"
#include "loops/sleeper.h"

#include <zeltocal/time.h>
#include <zeltocal_core/engine/reminders.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace zeltocal_desktop_lib::lib {

inline constexpr std::chrono::milliseconds reminder_interval { 15'000 };

// Shows a desktop notification with a title and a plain-text body; show_os_notification in the program.
using ShowNotification = std::function<void(std::string const& title, std::string const& body)>;

// The plain-text body of a reminder's notification: the location for an all-day occurrence (possibly
// empty); otherwise the start as "HH:MM" in `zone` (24-hour clock), then " · " and the location when
// there is one.
std::string reminder_body(zeltocal_core::engine::DueReminder const& reminder, zeltocal_core::model::Zone const& zone);

// The thread body. The window of each pass runs from the previous pass's end (at first the start of
// the thread) to the engine clock's now. Returns only when `stop` is requested.
void reminder_loop(std::shared_ptr<AppState> app, LoopEnv env, ShowNotification show,
    std::stop_token stop);

// Runs the body on its named thread, joined when the handle goes; for tests.
std::jthread launch_reminder_loop(std::shared_ptr<AppState> app, LoopEnv env,
    ShowNotification show);
// Runs it for the life of the process on the real clock, with desktop notifications.
void start_reminder_loop(std::shared_ptr<AppState> app);

} // namespace zeltocal_desktop_lib::lib
