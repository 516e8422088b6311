/*
 * Checks when the background sync loop makes a pass and which events it emits. The loop runs on
 * its own thread with a fake sleeper that records each wait and ends it when the test advances the
 * time or, for some waits, when the notifier signals. Awaiting the nth request therefore means
 * that the work before that wait is done. Passes are counted from the captured events.
 */
#include "loops_fixture.h"

#include "fake_provider.h"

#include "state/app_handle.h"
#include "loops/sync_loop.h"

#include <zeltocal_testing/env_var.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

namespace loops_test {
namespace {

using lib::EmittedEvent;

class SyncLoopTest : public LoopsTest {
protected:
    // The jthread asks the loop to stop and joins it when destroyed. As a local of the test it
    // goes before the fixture members that the loop refers to.
    std::jthread launch() { return lib::launch_sync_loop(app, { &sleeper, &notifier }); }

    // Counts passes that have begun, since "running" is emitted at the start of one. The name is
    // checked first, so other payloads are not parsed.
    size_t passes()
    {
        auto events = capture.events();
        return size_t(std::count_if(events.begin(), events.end(), [](EmittedEvent const& e) {
            return e.name == "sync" && nlohmann::json::parse(e.payload)["state"] == "running";
        }));
    }

    // Waits until `n` passes have finished (their `changed` was emitted).
    void await_passes(size_t n)
    {
        for (int i = 0; i < 5000; ++i) {
            auto events = capture.events();
            if (size_t(std::count_if(events.begin(), events.end(), [](EmittedEvent const& e) {
                    return e.name == "changed";
                })) >= n)
                return;
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "pass " << n << " never ended";
    }

    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    lib::EventCapture capture;
};

TEST_F(SyncLoopTest, SwitchedOffPassEmitsRunningIdleAndChangedInOrder)
{
    zeltocal_testing::EnvVar no_sync("ZELTOCAL_NO_SYNC", "1");
    add_account("caldav-a"); // never synced: the pass would sync it if syncing were on
    auto loop = launch();
    // The two kinds of request differ: a signal ends a wait_of early, while a sleep_of lasts until
    // its time has passed.
    EXPECT_EQ(sleeper.await_request(1), sleep_of(800ms));
    sleeper.advance(800ms);
    EXPECT_EQ(sleeper.await_request(2), wait_of(300s));

    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "sync");
    EXPECT_EQ(nlohmann::json::parse(events[0].payload), nlohmann::json::parse(R"({"state":"running"})"));
    EXPECT_EQ(events[1].name, "sync");
    // Compared as text, so the key order counts. The reports are empty although an account exists,
    // because syncing is off.
    EXPECT_EQ(events[1].payload, R"({"state":"idle","reports":[]})");
    EXPECT_EQ(events[2].name, "changed");
    EXPECT_EQ(events[2].payload, R"({"why":"sync"})");
    // The agenda file is written even by a pass that syncs nothing.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "agenda.ics"));
    auto account = store().account("caldav-a");
    ASSERT_TRUE(account && *account);
    EXPECT_FALSE((*account)->last_error) << "nothing was synced";
}

TEST_F(SyncLoopTest, TimerSkipsWhileEveryAccountIsFresh)
{
    // Only the local account: trivially fresh, so only the notifier leads to passes.
    auto loop = launch();
    sleeper.await_request(1);
    sleeper.advance(800ms);
    EXPECT_EQ(sleeper.await_request(2), wait_of(300s));
    // Three full periods each lead straight to the next wait, with no delay request and no pass
    // between them.
    for (size_t n = 3; n <= 5; ++n) {
        sleeper.advance(300s);
        EXPECT_EQ(sleeper.await_request(n), wait_of(300s));
    }
    // The one pass is the one made after launch, which does not depend on freshness.
    EXPECT_EQ(passes(), 1u);

    notifier.notify();
    // The signal ends the 300 s wait without any advance, and a short delay comes before the pass.
    EXPECT_EQ(sleeper.await_request(6), sleep_of(1500ms));
    EXPECT_EQ(passes(), 1u) << "the pass waits for the delay";
    sleeper.advance(1500ms);
    EXPECT_EQ(sleeper.await_request(7), wait_of(300s));
    EXPECT_EQ(passes(), 2u);
}

TEST_F(SyncLoopTest, TimerPassesOnlyWhenAnAccountIsNotFresh)
{
    zeltocal_testing::EnvVar no_sync("ZELTOCAL_NO_SYNC", "1"); // keeps the accounts as each case sets them
    struct Case {
        char const* what;
        std::optional<int64_t> last_sync;
        std::optional<std::string> last_error;
        bool passes;
    };
    // The limit lies at 240 s: an age of 239 still counts as fresh and 240 does not. A failed sync
    // makes an account stale even after 10 s.
    Case const cases[] = {
        { "synced 239 s ago", now - 239, std::nullopt, false },
        { "synced 240 s ago", now - 240, std::nullopt, true },
        { "never synced", std::nullopt, std::nullopt, true },
        { "last sync failed", now - 10, "offline", true },
    };
    for (auto const& c : cases) {
        core::store::Account account;
        account.id = "caldav-a";
        account.kind = "caldav";
        account.last_sync = c.last_sync;
        account.last_error = c.last_error;
        ASSERT_TRUE(store().upsert_account(account));
        capture.clear();
        // A new sleeper for each case makes the request numbers start at 1 again. It is declared
        // before the loop, so the loop's thread has ended when it is destroyed.
        FakeSleeper own;
        auto loop = lib::launch_sync_loop(app, { &own, &notifier });
        own.await_request(1);
        own.advance(800ms);
        own.await_request(2);
        own.advance(300s);
        EXPECT_EQ(own.await_request(3), wait_of(300s)) << c.what;
        // The pass after launch happens in each case, so the timer's own pass is the difference
        // between 1 and 2.
        EXPECT_EQ(passes(), c.passes ? 2u : 1u) << c.what;
    }
}

TEST_F(SyncLoopTest, PassReportsEveryAccountButTheLocalOne)
{
    add_account("caldav-a");
    add_account("caldav-b");
    auto loop = launch();
    sleeper.await_request(1);
    sleeper.advance(800ms);
    sleeper.await_request(2);

    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    // The second of the three events is the idle one, which carries the reports. They are expected
    // in account order, and the local account has none.
    auto reports = nlohmann::json::parse(events[1].payload)["reports"];
    ASSERT_EQ(reports.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reports[i]["accountId"], i == 0 ? "caldav-a" : "caldav-b");
        EXPECT_EQ(reports[i]["errorKind"], "other");
        EXPECT_TRUE(reports[i]["error"].is_string());
        EXPECT_EQ(reports[i]["pushed"], 0);
    }
}

TEST_F(SyncLoopTest, AfterFailedPassesAChangeWaitsLongerEachTime)
{
    add_account("caldav-a"); // no server: every pass fails
    auto loop = launch();
    sleeper.await_request(1);
    sleeper.advance(800ms);
    EXPECT_EQ(sleeper.await_request(2), wait_of(300s));
    size_t request = 2;
    // Each failed pass doubles the next delay. The launch pass failed once, which gives 15 s, then
    // 30 and 60. Each round uses two requests, the delay and the wait after the pass, and adds one
    // pass: 1 + 3 = 4.
    for (auto delay : { 15s, 30s, 60s }) {
        notifier.notify(); // an edit, or another process's write with pushes waiting
        EXPECT_EQ(sleeper.await_request(++request), sleep_of(delay));
        sleeper.advance(delay);
        EXPECT_EQ(sleeper.await_request(++request), wait_of(300s));
    }
    EXPECT_EQ(passes(), 4u);
}

// A calendar that fails at every pass while its account answers is no server that is down: the
// person's next edits still go out after the usual short delay.
TEST_F(SyncLoopTest, ACalendarThatAlwaysFailsHoldsBackNoEdit)
{
    // The listing succeeds and names two calendars, so the account itself answers; the failure
    // comes later from one calendar's sync.
    auto script = std::make_shared<engine_test::ProviderScript>();
    script->listing = std::vector<core::provider::RemoteCalendar> {
        { "/cal/caldav-a/", "Trabajo", std::nullopt, false, true }, { "/cal/caldav-a/roto/", "Roto", std::nullopt, false, false }
    };
    script->on_sync = [](std::string const& calendar, std::string const& state, core::provider::KnownObjects const&)
        -> zeltocal::Result<core::provider::RemoteChanges, core::provider::ProviderError> {
        if (calendar == "/cal/caldav-a/roto/")
            return core::provider::ProviderError::other(zeltocal::fail("PROPFIND 500 Internal Server Error"));
        core::provider::RemoteChanges none;
        // Returning the state it was given with no changes makes the other calendar a plain
        // success.
        none.state = state;
        return none;
    };
    // Each call makes a new fake, but all of them share the one script, which the closure keeps
    // alive.
    provider = [script](core::engine::Engine&, core::store::Account const&)
        -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
        auto fake = std::make_unique<engine_test::FakeProvider>();
        fake->script = script;
        return std::unique_ptr<core::provider::Provider>(std::move(fake));
    };
    add_account("caldav-a");
    auto loop = launch();
    sleeper.await_request(1);
    sleeper.advance(800ms);
    EXPECT_EQ(sleeper.await_request(2), wait_of(300s));
    size_t request = 2;
    // Two rounds are needed: had the first failure been counted, the request would be for 15 s,
    // and after the second for 30 s.
    for (int edit = 0; edit < 2; ++edit) {
        notifier.notify();
        EXPECT_EQ(sleeper.await_request(++request), sleep_of(lib::sync_change_delay));
        sleeper.advance(lib::sync_change_delay);
        EXPECT_EQ(sleeper.await_request(++request), wait_of(300s));
    }
    auto events = capture.events();
    // Finds the first idle event, that of the launch pass. Its error text puts the calendar's name
    // before the provider's message, so the failure is reported even though it causes no longer
    // delay.
    auto idle = std::find_if(events.begin(), events.end(), [](EmittedEvent const& e) {
        return e.name == "sync" && nlohmann::json::parse(e.payload)["state"] == "idle";
    });
    ASSERT_NE(idle, events.end());
    EXPECT_EQ(nlohmann::json::parse(idle->payload)["reports"][0]["error"], "calendario Roto: PROPFIND 500 Internal Server Error");
}

TEST(SyncDelay, GrowsWithFailedPassesUpToThePeriod)
{
    using std::chrono::milliseconds;
    struct Case {
        unsigned failed;
        milliseconds delay;
    };
    // The delay is 15 s doubled for each further failure: five give 240 s, and six would give 480
    // s but are held at 300 s. The counts of 32 and the largest unsigned value check that the
    // doubling does not overflow before the limit applies.
    Case const cases[] = {
        { 0, 1500ms }, { 1, 15s }, { 2, 30s }, { 3, 60s }, { 5, 240s }, { 6, 300s }, { 32, 300s }, { ~0u, 300s },
    };
    for (auto const& c : cases)
        EXPECT_EQ(lib::sync_delay_after(c.failed), c.delay) << c.failed;
}

TEST_F(SyncLoopTest, SignalsDuringAPassGiveExactlyOneMorePass)
{
    add_account("caldav-a", now); // fresh: the timer alone would never sync
    // The lock must be taken before the launch, so that the first pass is sure to stop at it.
    auto lock = engine->account_sync_lock("caldav-a");
    std::unique_lock held(*lock); // the first pass blocks inside the account's sync
    auto loop = launch();
    sleeper.await_request(1);
    sleeper.advance(800ms);
    // The blocked pass asks the sleeper for nothing, so the test polls for its "running" event, up
    // to about five seconds.
    for (int i = 0; i < 5000 && passes() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(passes(), 1u);
    // The loop is busy and not waiting now, so the ten signals have to be remembered, and they
    // count as one.
    for (int i = 0; i < 10; ++i)
        notifier.notify();
    held.unlock();

    // The account has no server, so each pass fails and the delay after it grows.
    EXPECT_EQ(sleeper.await_request(2), wait_of(300s));
    EXPECT_EQ(sleeper.await_request(3), sleep_of(15s)) << "the remembered signal";
    for (int i = 0; i < 10; ++i)
        notifier.notify(); // during the delay: joins the coming pass's permit
    sleeper.advance(15s);
    // The signals given during the delay left one permit too, so this wait also ends without an
    // advance and a third pass follows after 30 s.
    EXPECT_EQ(sleeper.await_request(4), wait_of(300s));
    EXPECT_EQ(sleeper.await_request(5), sleep_of(30s));
    sleeper.advance(30s);
    EXPECT_EQ(sleeper.await_request(6), wait_of(300s));
    // A short real pause gives a leftover permit time to show up as a seventh request. The three
    // passes are the launch pass, the one for the signals during it, and the one for the signals
    // during the delay.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sleeper.request_count(), 6u) << "no permit is left";
    EXPECT_EQ(passes(), 3u);
}

} // namespace
} // namespace loops_test
