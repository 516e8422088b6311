#pragma once

// The change notifier: one process-wide signal that wakes the sync loop after a local edit, an
// external change with queued pushes, or a vault unlock. It holds at most one permit: signals while
// nobody waits are remembered as one, and the next wait takes it at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zeltocal_desktop_lib::lib {

// How a wait on the notifier ended.
enum class Woken {
    Signal,  // a signal came (its permit is taken)
    Timeout, // the time ran out first
    Stop,    // the waiting thread was asked to stop
};

class ChangeNotifier {
public:
    // Stores the permit and wakes a waiter. Any thread; never blocks for long.
    void notify();
    // Takes the permit when one is stored; true then. Any thread.
    bool try_take();
    // Waits until a signal (taking its permit), the deadline, or a stop request, whichever comes first.
    Woken wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token const& stop);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    bool m_permit = false; // guarded by m_mutex
};

// The process-wide notifier, created on first use; lib::notify_changed (state/change_tail.h) signals it.
ChangeNotifier& change_notifier();

} // namespace zeltocal_desktop_lib::lib
