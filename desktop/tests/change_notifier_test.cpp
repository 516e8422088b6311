/*
 * Checks the wake-up signal and the real-clock sleeper that the background loops wait on, and the
 * names of two loop threads. A wait ends by signal, timeout or stop, and a signal sent while
 * nobody waits stays pending for the next wait. Where a wake-up is expected the limit is a
 * generous 10 s, so a slow machine does not turn it into a timeout.
 */
#include "loops_fixture.h"

#include "loops/external_change.h"
#include "loops/reminder_loop.h"

#include <pthread.h>

#include <thread>

namespace loops_test {
namespace {

using lib::Woken;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d)
{
    return std::chrono::steady_clock::now() + d;
}

TEST(ChangeNotifier, SignalsWhileNobodyWaitsCountAsOne)
{
    lib::ChangeNotifier notifier;
    std::stop_source never;
    EXPECT_EQ(notifier.wait_until(in(1ms), never.get_token()), Woken::Timeout);
    // Ten calls leave one pending signal: the next wait takes it, and the one after that times
    // out.
    for (int i = 0; i < 10; ++i)
        notifier.notify();
    EXPECT_EQ(notifier.wait_until(in(10s), never.get_token()), Woken::Signal);
    EXPECT_EQ(notifier.wait_until(in(1ms), never.get_token()), Woken::Timeout);
    EXPECT_FALSE(notifier.try_take());
}

TEST(ChangeNotifier, WakesAWaiterAndEndsOnStop)
{
    lib::ChangeNotifier notifier;
    std::stop_source never;
    std::jthread signaller([&] {
        std::this_thread::sleep_for(20ms);
        notifier.notify();
    });
    EXPECT_EQ(notifier.wait_until(in(10s), never.get_token()), Woken::Signal);

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(notifier.wait_until(in(10s), stop.get_token()), Woken::Stop);
    // The stop was already requested, so this sleep returns false at once. The 5 s bound below
    // lies well under either 10 s limit.
    EXPECT_FALSE(lib::system_sleeper().sleep(10s, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SystemSleeper, SleepsAndWaitsOnTheRealClock)
{
    lib::ChangeNotifier notifier;
    std::stop_source never;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lib::system_sleeper().sleep(20ms, never.get_token()));
    EXPECT_EQ(lib::system_sleeper().wait(notifier, 20ms, never.get_token()), Woken::Timeout);
    // The sleep and the wait last at least 20 ms each, one after the other, which makes 40.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    notifier.notify();
    EXPECT_EQ(lib::system_sleeper().wait(notifier, 10s, never.get_token()), Woken::Signal);
}

class ThreadNamesTest : public LoopsTest { };

TEST_F(ThreadNamesTest, TheTwoWatchersCarryTheirNames)
{
    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    auto watcher = lib::launch_external_change_watcher(app, { &sleeper, &notifier });
    auto reminders = lib::launch_reminder_loop(app, { &sleeper, &notifier }, [](auto const&, auto const&) { });
    sleeper.await_request(2); // both threads run their bodies, so both have named themselves
    // Linux allows a thread name 15 characters and a NUL. Both names use all 15, so a longer one
    // would not fit.
    char name[16] = {};
    ASSERT_EQ(pthread_getname_np(watcher.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "zeltocal-ajenos");
    ASSERT_EQ(pthread_getname_np(reminders.native_handle(), name, sizeof name), 0);
    EXPECT_STREQ(name, "zeltocal-avisos");
}

} // namespace
} // namespace loops_test
