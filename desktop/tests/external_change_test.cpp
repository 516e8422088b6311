/*
 * Checks the watcher that notices commits made to the calendar database by another connection.
 * Each test launches it on a FakeSleeper, so a check runs when the test advances the sleeper by
 * two seconds. one_check makes a change, lets one check run and says whether the page was told.
 * The first wait has to be awaited before the first change, or the count of requests would not
 * start from a waiting loop.
 */
#include "loops_fixture.h"

#include "state/app_handle.h"
#include "loops/external_change.h"

#include <zeltocal_core/share/lock_files.h>
#include <zeltocal_core/store.h>

#include <filesystem>
#include <thread>

namespace loops_test {
namespace {

class ExternalChangeTest : public LoopsTest {
protected:
    // A second connection to the same database, as another process of the program would hold.
    std::shared_ptr<core::store::Store> other_connection()
    {
        auto other = core::store::open(folder.path() / "calendar.db", core::model::utc_zone());
        EXPECT_TRUE(other) << other.error().to_string();
        return other ? other.release_value() : nullptr;
    }

    // Runs one check of the watcher after `change`; true when it emitted `changed` {why: "external"}.
    bool one_check(std::function<void()> const& change)
    {
        capture.clear();
        // Counted before the advance: once the loop asks for wait number before + 1, the check in
        // between is over and its events are in the capture.
        size_t const before = sleeper.request_count();
        change();
        sleeper.advance(2s);
        sleeper.await_request(before + 1);
        auto events = capture.events();
        for (auto const& e : events) {
            EXPECT_EQ(e.name, "changed");
            EXPECT_EQ(e.payload, R"({"why":"external"})");
        }
        return !events.empty();
    }

    // The watcher gets the addresses of these members. As a local of each test it is destroyed
    // before they are.
    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    lib::EventCapture capture;
};

TEST_F(ExternalChangeTest, CommitOfAnotherConnectionIsNoticedOwnCommitsAreNot)
{
    auto other = other_connection();
    ASSERT_TRUE(other);
    auto watcher = lib::launch_external_change_watcher(app, { &sleeper, &notifier });
    EXPECT_EQ(sleeper.await_request(1), sleep_of(2s));

    EXPECT_FALSE(one_check([] { }));
    EXPECT_FALSE(one_check([&] { ASSERT_TRUE(store().set_setting("identities", "yo@example.com")); }));
    EXPECT_TRUE(one_check([&] { ASSERT_TRUE(other->set_setting("identities", "otro@example.com")); }));
    // The check also wrote the dock's file, which this test does not refresh itself.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "agenda.ics"));
    EXPECT_FALSE(one_check([] { })) << "the new version is remembered";
    EXPECT_FALSE(notifier.try_take()) << "no pushes wait";
}

TEST_F(ExternalChangeTest, WakesTheSyncOnlyWhenPushesWaitAndNobodyElseSyncs)
{
    add_account("caldav-a");
    ASSERT_TRUE(store().enqueue("caldav-a:0", "evento.ics", "put", std::nullopt)); // a push that waits
    ASSERT_EQ(store().outbox_count().value_or(0), 1);

    auto other = other_connection();
    ASSERT_TRUE(other);
    auto watcher = lib::launch_external_change_watcher(app, { &sleeper, &notifier });
    sleeper.await_request(1);

    {
        // While the lock is held the page is still told, but the sync is not woken. The later
        // check expects a wake for this same push, so the lock has to be gone when the block ends.
        auto held = core::share::try_sync_lock(folder.path());
        ASSERT_EQ(held.kind, core::share::SyncLockAttempt::Kind::Held);
        EXPECT_TRUE(one_check([&] { ASSERT_TRUE(other->set_setting("a", "1")); }));
        EXPECT_FALSE(notifier.try_take()) << "another process is syncing";
    }
    // With a gap of G checks, G - 1 quiet ones put the next write on the first check that may
    // reload again.
    for (int i = 0; i < int(lib::external_reload_gap_checks) - 1; ++i)
        EXPECT_FALSE(one_check([] { }));
    EXPECT_TRUE(one_check([&] { ASSERT_TRUE(other->set_setting("a", "2")); }));
    EXPECT_TRUE(notifier.try_take());

    // Further writes that leave the queue as it was wake nothing; a new queued push does.
    for (int i = 0; i < int(lib::external_reload_gap_checks) - 1; ++i)
        EXPECT_FALSE(one_check([] { }));
    EXPECT_TRUE(one_check([&] { ASSERT_TRUE(other->set_setting("a", "3")); }));
    EXPECT_FALSE(notifier.try_take()) << "the same push still waits: the sync loop retries it on its own";
    for (int i = 0; i < int(lib::external_reload_gap_checks) - 1; ++i)
        EXPECT_FALSE(one_check([] { }));
    EXPECT_TRUE(one_check([&] { ASSERT_TRUE(other->enqueue("caldav-a:0", "otro.ics", "put", std::nullopt)); }));
    EXPECT_TRUE(notifier.try_take());
}

TEST_F(ExternalChangeTest, AWriterThatNeverStopsReloadsThePageOnceInAGap)
{
    auto other = other_connection();
    ASSERT_TRUE(other);
    auto watcher = lib::launch_external_change_watcher(app, { &sleeper, &notifier });
    sleeper.await_request(1);
    size_t reloads = 0;
    int const checks = 4 * int(lib::external_reload_gap_checks);
    for (int i = 0; i < checks; ++i)
        reloads += one_check([&] { ASSERT_TRUE(other->set_setting("a", std::to_string(i))); });
    // A write before each of 4G checks reloads at checks 0, G, 2G and 3G.
    EXPECT_EQ(reloads, 4u);
    // The writes of the last gap are not lost: they are told once it has passed.
    EXPECT_TRUE(one_check([] { }));
    EXPECT_FALSE(one_check([] { }));
}

} // namespace
} // namespace loops_test
