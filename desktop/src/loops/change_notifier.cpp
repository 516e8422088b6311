#include "loops/change_notifier.h"

#include "loops/background.h"

#include <utility>

namespace zeltocal_desktop_lib::lib {

void ChangeNotifier::notify()
{
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
    }
    m_cv.notify_all();
}

bool ChangeNotifier::try_take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_permit, false);
}

Woken ChangeNotifier::wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token const& stop)
{
    std::unique_lock lock(m_mutex);
    if (m_cv.wait_until(lock, stop, deadline, [this] { return m_permit; })) {
        m_permit = false;
        return Woken::Signal;
    }
    return stop.stop_requested() ? Woken::Stop : Woken::Timeout;
}

ChangeNotifier& change_notifier()
{
    // Never destroyed: the background threads still wait on it while the process exits, and destroying a
    // condition variable that a thread waits on blocks the exit for good.
    static ChangeNotifier* const instance = new ChangeNotifier;
    return *instance;
}

void notify_changed()
{
    change_notifier().notify();
}

} // namespace zeltocal_desktop_lib::lib
