/*
 * Runs the update loop on its own thread with a faked sleeper, so that days pass at once and a
 * test can see which checks ran. A test sets the first delay in the environment, launches the
 * loop, waits for its next sleep request and advances the sleeper by that time. A new request
 * means the work of the last wake is done, so tests wait for one before they look at results. The
 * reading of the first delay is also tried alone on a table of texts.
 */
#include "loops_fixture.h"

#include "loops/update_loop.h"
#include "state/settings.h"
#include "update/updater.h"

#include <zeltocal/log.h>

#include <zeltocal_testing/env_var.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loops_test {
namespace {

TEST(UpdateFirstSeconds, OnlyPlainDigitsWithinSixtyFourBits)
{
    struct Case {
        std::optional<std::string_view> value;
        uint64_t seconds;
    };
    // 30 is the fallback, for an unset or empty value too. One leading plus is accepted; a minus,
    // a space or a unit is not. The largest 64-bit value passes, and one more falls back instead
    // of wrapping to 0.
    Case const cases[] = {
        { std::nullopt, 30 },
        { "", 30 },
        { "5", 5 },
        { "+5", 5 },
        { "0", 0 },
        { "-5", 30 },
        { "5s", 30 },
        { " 5", 30 },
        { "+", 30 },
        { "++5", 30 },
        { "18446744073709551615", 18446744073709551615u },
        { "18446744073709551616", 30 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(zeltocal_desktop_lib::lib::update_first_seconds(c.value), c.seconds) << c.value.value_or("(unset)");
}

class UpdateLoopTest : public LoopsTest {
protected:
    // Tests keep the returned thread in a local: its destructor joins the loop before the members
    // it uses by pointer and reference are destroyed.
    std::jthread launch()
    {
        return lib::launch_update_loop(app, { &sleeper, &notifier },
            [this](lib::AppState const&, std::string const& language) {
                std::lock_guard lock(mutex);
                languages.push_back(language);
            });
    }

    // Returns a copy made under the lock, since the loop's thread appends to the list.
    std::vector<std::string> checks()
    {
        std::lock_guard lock(mutex);
        return languages;
    }

    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    std::mutex mutex;
    std::vector<std::string> languages; // guarded by mutex
};

TEST_F(UpdateLoopTest, ChecksAfterTheFirstDelayThenDailyInTheInterfaceLanguage)
{
    zeltocal_testing::EnvVar first("ZELTOCAL_UPDATE_FIRST_SECS", "+5");
    set_ui(R"({"uiLang":"es"})");
    auto loop = launch();
    EXPECT_EQ(sleeper.await_request(1), sleep_of(5s));
    sleeper.advance(5s);
    EXPECT_EQ(sleeper.await_request(2), sleep_of(86'400s));
    EXPECT_EQ(checks(), std::vector<std::string> { "es" });
    EXPECT_EQ(zeltocal_desktop_lib::state::settings(*app)["lastUpdateCheck"], now * 1000);

    set_ui(R"({"uiLang":null,"autoUpdate":"no"})"); // not a text: "en"; not a boolean: on
    sleeper.advance(86'400s);
    sleeper.await_request(3);
    // Switched off, the loop still wakes and asks for its next daily sleep, but checks nothing:
    // the list stays at two.
    set_ui(R"({"autoUpdate":false})");
    sleeper.advance(86'400s);
    sleeper.await_request(4);
    EXPECT_EQ(checks(), (std::vector<std::string> { "es", "en" }));
}

// The real check against a feed nobody answers: the attempt fails, and its time is stored anyway.
TEST_F(UpdateLoopTest, AFailedCheckStillStoresItsTime)
{
    zeltocal_testing::EnvVar first("ZELTOCAL_UPDATE_FIRST_SECS", "0");
    app->updater = std::make_shared<zeltocal_desktop_lib::update::Updater>(folder.path(),
        "http://127.0.0.1:1/stable.json", "0.1.11", std::nullopt,
        nullptr, zeltocal_desktop_lib::update::UpdaterOptions {});
    auto loop = lib::launch_update_loop(app, { &sleeper, &notifier }, lib::check_for_updates);
    // With a delay of 0 the first sleep asked for is already the daily one, so the check is over
    // when this returns.
    EXPECT_EQ(sleeper.await_request(1), sleep_of(86'400s));
    EXPECT_TRUE(app->updater->state().is<zeltocal_desktop_lib::update::states::Failed>());
    EXPECT_EQ(zeltocal_desktop_lib::state::settings(*app)["lastUpdateCheck"], now * 1000);
}

// A check time that cannot be stored is said in the log, and the loop goes on.
TEST_F(UpdateLoopTest, ACheckTimeThatCannotBeStoredIsLogged)
{
    zeltocal_testing::EnvVar first("ZELTOCAL_UPDATE_FIRST_SECS", "0");
    zeltocal::log::CaptureSink sink;
    refuse_setting_writes();
    auto loop = launch();
    EXPECT_EQ(sleeper.await_request(1), sleep_of(86'400s));
    EXPECT_TRUE(sink.contains(zeltocal::log::Level::Warn, "zeltocal_desktop_lib",
        "guardar la hora de la última búsqueda de actualizaciones: congelada"));
    EXPECT_TRUE(zeltocal_desktop_lib::state::settings(*app)["lastUpdateCheck"].is_null());
}

TEST_F(UpdateLoopTest, AHugeFirstDelayIsSleptInDays)
{
    zeltocal_testing::EnvVar first("ZELTOCAL_UPDATE_FIRST_SECS", "18446744073709551615");
    auto loop = launch();
    // The huge wait is cut into sleeps of 86,400 seconds; after the first the loop asks for
    // another and has checked nothing.
    EXPECT_EQ(sleeper.await_request(1), sleep_of(86'400s));
    sleeper.advance(86'400s);
    EXPECT_EQ(sleeper.await_request(2), sleep_of(86'400s));
    EXPECT_TRUE(checks().empty());
}

} // namespace
} // namespace loops_test
