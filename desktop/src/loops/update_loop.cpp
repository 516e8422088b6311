/*
 * Waits a first delay, then once per update_period runs the given check and stores the time of the
 * attempt in the settings. The first delay comes from an environment text that falls back to a
 * default when it is not a plain number. Each wait goes through the Sleeper of the LoopEnv, whose
 * false answer ends the loop, so a stop request is noticed between checks and not during one.
 */
#include "loops/update_loop.h"

#include "loops/background_thread.h"
#include "state/settings.h"
#include "update/updater.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zeltocal_desktop_lib::lib {

namespace {

// Sleeps any number of seconds in steps of a day: a single wait of up to 2^64 seconds would overflow
// the clock arithmetic of the wait and return at once.
bool sleep_seconds(Sleeper& sleeper, uint64_t seconds, std::stop_token const& stop)
{
    constexpr uint64_t step = 86'400;
    while (seconds > 0) {
        uint64_t const now = std::min(seconds, step);
        if (!sleeper.sleep(std::chrono::milliseconds(int64_t(now) * 1000), stop))
            return false;
        // 200,000 seconds pass as waits of 86,400, 86,400 and 27,200; the subtraction cannot wrap
        // because now is at most seconds.
        seconds -= now;
    }
    // With zero seconds the loop above never runs, so a stop requested before the call is seen
    // only here.
    return !stop.stop_requested();
}

void record_check_time(AppState const& app)
{
    auto const now = app.engine->clock().now();
    // 5 seconds and 250,000,000 nanoseconds give 5,250; the nanoseconds are cut to whole
    // milliseconds, not rounded.
    int64_t const millis = now.seconds * 1000 + int64_t(now.nanos / 1'000'000);
    auto written = state::patch_settings(app, nlohmann::json { { "lastUpdateCheck", millis } });
    if (!written)
        background_logger().warn("guardar la hora de la última búsqueda de actualizaciones: " + written.error().to_string());
}

} // namespace

uint64_t update_first_seconds(std::optional<std::string_view> value)
{
    if (!value)
        return update_default_first_seconds;
    std::string_view digits = *value;
    // from_chars accepts no plus sign, so one is taken off here; "+45" gives 45, while "++45"
    // keeps a sign and fails the digit test.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return update_default_first_seconds;
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The text is all digits by now, so what can still fail is the range: 18446744073709551616
    // (2^64) gives the default.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return update_default_first_seconds;
    return seconds;
}

void check_for_updates(AppState const& app, std::string const& language)
{
    (void)update::check(*app.updater, language);
}

void update_loop(std::shared_ptr<AppState> app, LoopEnv env, UpdateCheck check,
    std::stop_token stop)
{
    char const* first = std::getenv("ZELTOCAL_UPDATE_FIRST_SECS");
    auto const first_seconds
        = update_first_seconds(first ? std::optional<std::string_view>(first) : std::nullopt);
    if (!sleep_seconds(*env.sleeper, first_seconds, stop))
        return;
    do {
        // Read again on every round, so a changed setting counts from the next round without a
        // restart; a round with it off leaves lastUpdateCheck as it was.
        if (state::get_bool(*app, "autoUpdate", true)) {
            check(*app, state::get_string(*app, "uiLang").value_or("en"));
            record_check_time(*app);
        }
    } while (env.sleeper->sleep(update_period, stop));
}

std::jthread launch_update_loop(std::shared_ptr<AppState> app, LoopEnv env, UpdateCheck check)
{
    return launch_named("zeltocal-update",
        [app = std::move(app), env, check = std::move(check)](std::stop_token stop) {
            update_loop(app, env, check, std::move(stop));
        });
}

void start_update_loop(std::shared_ptr<AppState> app, UpdateCheck check)
{
    keep_running(launch_update_loop(std::move(app), {}, std::move(check)));
}

} // namespace zeltocal_desktop_lib::lib
