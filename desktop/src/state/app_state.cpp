/*
 * Carries a cancel flag between threads through one shared block: send stores the flag under the
 * mutex and wakes the waiters, and wait_for sleeps until it is true or the time is up.
 */
#include "state/app_state.h"

namespace zeltocal_desktop_lib::lib {

CancelSender::CancelSender()
    : m_shared(std::make_shared<Shared>())
{
}

void CancelSender::send(bool value) const
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->value = value;
    }
    m_shared->changed.notify_all();
}

bool CancelSender::value() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->value;
}

bool CancelSender::wait_for(std::chrono::milliseconds how_long) const
{
    std::unique_lock lock(m_shared->mutex);
    // The predicate catches a true value sent before the wait began and ignores spurious wake-ups.
    m_shared->changed.wait_for(lock, how_long, [&] { return m_shared->value; });
    return m_shared->value;
}

} // namespace zeltocal_desktop_lib::lib
