#include "loops/reminder_loop.h"

#include "state/app_handle.h"
#include "loops/background_thread.h"
#include "loops/os_notification.h"
#include "wire/payloads.h"
#include "state/settings.h"

#include <zeltocal_core/store.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zeltocal_desktop_lib::lib {

namespace {

using zeltocal_core::engine::DueReminder;

// Remembers the keys of announced alarms with the instant each fired, and forgets those that no
// later pass can find again.
class AnnouncedAlarms {
public:
    bool insert(DueReminder const& reminder) { return m_at.emplace(reminder.key, reminder.at.seconds).second; }

    // Forgets every alarm that fired before `before`; then, past reminder_keys_limit, the oldest.
    void prune(int64_t before)
    {
        std::erase_if(m_at, [&](auto const& entry) { return entry.second < before; });
        if (m_at.size() <= reminder_keys_limit)
            return;
        std::vector<int64_t> times;
        times.reserve(m_at.size());
        for (auto const& entry : m_at)
            times.push_back(entry.second);
        auto const cut = times.begin() + std::ptrdiff_t(m_at.size() - reminder_keys_limit);
        std::nth_element(times.begin(), cut, times.end());
        int64_t const keep_from = *cut;
        std::erase_if(m_at, [&](auto const& entry) { return entry.second < keep_from; });
        // Many alarms of one instant: any of them go.
        while (m_at.size() > reminder_keys_limit)
            m_at.erase(m_at.begin());
    }

private:
    std::unordered_map<std::string, int64_t> m_at;
};

// The alarms the engine gives for a stretch ahead, kept while the store does not change, so that a
// pass at rest reads nothing: a calendar of many events costs one reading a horizon.
class ReminderSchedule {
public:
    zeltocal::Result<std::vector<DueReminder>> due(zeltocal_core::engine::Engine& engine, zeltocal::Instant from,
        zeltocal::Instant to)
    {
        auto const stamp = engine.store().change_stamp();
        bool const fresh = stamp && m_stamp == *stamp && m_from <= from && to <= m_to;
        if (!fresh) {
            auto const until = zeltocal::Instant {
                zeltocal::checked_add(to.seconds, reminder_horizon_seconds).value_or(to.seconds), to.nanos
            };
            auto computed = zeltocal_core::engine::due_reminders(engine, from, until);
            if (!computed) {
                m_stamp.reset();
                return computed.error();
            }
            m_due = std::move(*computed);
            m_from = from;
            m_to = until;
            m_stamp = stamp ? std::optional(*stamp) : std::nullopt;
        }
        std::vector<DueReminder> out;
        for (auto const& reminder : m_due) {
            if (from < reminder.at && reminder.at <= to)
                out.push_back(reminder);
        }
        return out;
    }

private:
    std::optional<zeltocal_core::store::ChangeStamp> m_stamp; // the store as m_due was read
    zeltocal::Instant m_from {};
    zeltocal::Instant m_to {};
    std::vector<DueReminder> m_due; // the alarms of (m_from, m_to]
};

// Announces the alarms that fired in (from, to] and were not announced before. Of those that fired by
// `missed_until` (the start of the program, for the alarms that fell due while it was not running) only
// the ones whose occurrence is not over are looked at. True when the pass found any alarm to announce
// or sum up; false also when they could not be read.
bool announce_due(zeltocal_core::engine::Engine& engine, ReminderSchedule& schedule, zeltocal::Instant from,
    zeltocal::Instant to, std::optional<zeltocal::Instant> missed_until, AnnouncedAlarms& announced,
    ShowNotification const& show)
{
    auto due = schedule.due(engine, from, to);
    if (!due) {
        background_logger().warn("avisos: " + due.error().to_string());
        return false;
    }
    std::vector<DueReminder> fresh;
    for (auto& reminder : *due) {
        if (missed_until && reminder.at <= *missed_until && reminder_is_over(reminder, to))
            continue;
        if (announced.insert(reminder))
            fresh.push_back(std::move(reminder));
    }
    if (fresh.empty())
        return false;
    auto const pass = plan_reminder_pass(std::move(fresh), to);
    for (auto const& reminder : pass.shown) {
        emit("reminder", payload_text(due_reminder_json(reminder)));
        show(reminder.summary, reminder_body(reminder, engine.store().tz()));
    }
    if (pass.more > 0)
        show("Zelto Calendar", more_reminders_text(pass.more, !pass.shown.empty()));
    return true;
}

std::optional<int64_t> read_announced_until(zeltocal_core::store::Store& store)
{
    auto row = store.setting(reminders_announced_until_row);
    if (!row) {
        background_logger().warn("avisos: " + row.error().to_string());
        return std::nullopt;
    }
    if (!*row)
        return std::nullopt;
    int64_t seconds = 0;
    auto const& text = **row;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return seconds;
}

void write_announced_until(zeltocal_core::store::Store& store, int64_t seconds)
{
    auto written = store.set_setting(reminders_announced_until_row, std::to_string(seconds));
    if (!written)
        background_logger().warn("avisos: " + written.error().to_string());
}

} // namespace

bool reminder_is_over(DueReminder const& reminder, zeltocal::Instant now)
{
    auto const late = zeltocal::checked_sub(now.seconds, reminder.end.seconds);
    return late && *late > reminder_late_seconds;
}

zeltocal::Instant missed_reminders_since(std::optional<int64_t> announced_until, zeltocal::Instant start)
{
    int64_t const earliest = zeltocal::checked_sub(start.seconds, reminder_lookback_seconds).value_or(start.seconds);
    // A record ahead of the start (a clock turned back) looks back no further than the start.
    int64_t const since = std::min(std::max(announced_until.value_or(earliest), earliest), start.seconds);
    return since == start.seconds ? start : zeltocal::Instant { since, 0 };
}

ReminderPass plan_reminder_pass(std::vector<DueReminder> due, zeltocal::Instant now)
{
    ReminderPass pass;
    for (auto& reminder : due) {
        if (reminder_is_over(reminder, now))
            ++pass.more; // missed: the occurrence is over
        else
            pass.shown.push_back(std::move(reminder));
    }
    if (pass.shown.size() <= reminder_notifications_per_pass)
        return pass;
    // Over the cap the most urgent are shown: an occurrence under way (or just over) before one yet to
    // start, and of those the one that starts first; among alarms of the same urgency the one that
    // fired first. The chosen ones are shown in the order they fired, as the others would be.
    auto const urgency = [&](DueReminder const& reminder) { return std::max(reminder.start, now); };
    std::vector<size_t> order(pass.shown.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
        [&](size_t a, size_t b) { return urgency(pass.shown[a]) < urgency(pass.shown[b]); });
    order.resize(reminder_notifications_per_pass);
    std::sort(order.begin(), order.end());
    std::vector<DueReminder> kept;
    kept.reserve(order.size());
    for (size_t i : order)
        kept.push_back(std::move(pass.shown[i]));
    pass.more += pass.shown.size() - kept.size();
    pass.shown = std::move(kept);
    return pass;
}

std::string more_reminders_text(size_t more, bool after_shown)
{
    if (after_shown)
        return "… y " + std::to_string(more) + (more == 1 ? " aviso más" : " avisos más");
    return std::to_string(more) + (more == 1 ? " aviso pasado" : " avisos pasados");
}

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
    auto const started = engine.clock().now();
    auto announced_until = read_announced_until(engine.store());
    // The first window reaches back over the time the program was not running, so that an alarm that
    // fell due meanwhile for an occurrence still ahead or under way is shown now.
    auto previous_end = missed_reminders_since(announced_until, started);
    std::optional<zeltocal::Instant> missed_until = started;
    AnnouncedAlarms announced;
    ReminderSchedule schedule;
    while (env.sleeper->sleep(reminder_interval, stop)) {
        auto const now = engine.clock().now();
        // After a long sleep or a clock moved forward the window is held to the last day.
        auto const earliest = zeltocal::Instant { zeltocal::checked_sub(now.seconds, reminder_lookback_seconds)
                                                      .value_or(now.seconds),
            0 };
        auto const from = std::max(previous_end, earliest);
        bool record = false;
        if (state::get_bool(*app, "notifications", true)) {
            record = announce_due(engine, schedule, from, now, missed_until, announced, show);
        } else {
            // Alarms of a silent window stay silent at the next start too; the record moves on now and
            // then rather than at every pass, since every write makes the schedule read again.
            auto const age = zeltocal::checked_sub(now.seconds, announced_until.value_or(0));
            record = !announced_until || !age || *age >= reminder_horizon_seconds || *age < 0;
        }
        if (record) {
            write_announced_until(engine.store(), now.seconds);
            announced_until = now.seconds;
        }
        missed_until.reset();
        // Keys stay a day longer than a pass looks back, so that a clock turned back by less than a
        // day announces nothing twice.
        announced.prune(zeltocal::checked_sub(now.seconds, 2 * reminder_lookback_seconds).value_or(now.seconds));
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
