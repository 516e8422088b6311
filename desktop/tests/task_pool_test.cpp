/*
 * Fills a two-thread pool with five tasks that block until released, after one that throws, and
 * counts how many run at once. The counters and the flag are shared between the test and the tasks
 * under one mutex, with one condition variable for both directions.
 */
#include "commands/task_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using zeltocal_desktop_lib::lib::TaskPool;
using namespace std::chrono_literals;

TEST(TaskPool, RunsEveryTaskOnAtMostItsThreadsAndSurvivesAThrow)
{
    // Never destroyed, like the process's pool: its threads outlive the test.
    auto* pool = new TaskPool(2, "prueba");
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int finished = 0;
    bool release = false;

    // Goes first: if the throw ended its thread, one would be left and the wait for two running
    // tasks would time out.
    pool->post([] { throw std::runtime_error("fallo"); });
    for (int i = 0; i < 5; ++i) {
        pool->post([&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            --running;
            ++finished;
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 2; }));
    // Two threads are busy; nothing starts a third.
    EXPECT_FALSE(changed.wait_for(lock, 100ms, [&] { return running > 2; }));
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return finished == 5; }));
    EXPECT_EQ(most, 2);
}

} // namespace
