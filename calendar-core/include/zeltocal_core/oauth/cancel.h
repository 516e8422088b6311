#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// The signal that ends a sign-in waiting for the browser: one sender, kept by whoever may cancel, and
// one receiver, kept by the sign-in. Sending and dropping the sender both count as cancelling, so a
// newer sign-in that replaces the sender ends the older one. Any thread.
namespace zeltocal_core::oauth {

namespace detail {
struct CancelShared {
    std::mutex mutex;
    bool cancelled = false;              // guarded by mutex
    std::function<void()> on_cancel;     // guarded by mutex; called once, under the mutex
    void fire()
    {
        std::lock_guard lock(mutex);
        if (cancelled)
            return;
        cancelled = true;
        if (on_cancel)
            on_cancel();
    }
};
} // namespace detail

class CancelSender {
public:
    explicit CancelSender(std::shared_ptr<detail::CancelShared> shared)
        : m_shared(std::move(shared))
    {
    }
    CancelSender(CancelSender&& other) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept
    {
        if (this != &other) {
            send();
            m_shared = std::move(other.m_shared);
        }
        return *this;
    }
    CancelSender(CancelSender const&) = delete;
    CancelSender& operator=(CancelSender const&) = delete;
    // Dropping the sender cancels too.
    ~CancelSender() { send(); }

    // Cancels the receiver's sign-in; nothing when it is already cancelled or nobody listens.
    void send()
    {
        if (m_shared)
            m_shared->fire();
    }

private:
    std::shared_ptr<detail::CancelShared> m_shared;
};

class CancelReceiver {
public:
    // A receiver whose sender is gone already: any wait on it ends at once. Tests of everything but
    // cancelling use never_cancelled() instead.
    CancelReceiver() = default;
    explicit CancelReceiver(std::shared_ptr<detail::CancelShared> shared)
        : m_shared(std::move(shared))
    {
    }

    // A receiver no one can cancel.
    static CancelReceiver never_cancelled() { return CancelReceiver(std::make_shared<detail::CancelShared>()); }

    bool cancelled() const
    {
        if (!m_shared)
            return true;
        std::lock_guard lock(m_shared->mutex);
        return m_shared->cancelled;
    }

    // While the returned guard lives, `wake` is called (once, on the cancelling thread) when the sender
    // cancels; at once, on this thread, when it has already. `wake` must not block or cancel.
    class Watch {
    public:
        Watch(Watch&&) = delete;
        ~Watch()
        {
            if (m_shared) {
                std::lock_guard lock(m_shared->mutex);
                m_shared->on_cancel = nullptr;
            }
        }

    private:
        friend class CancelReceiver;
        explicit Watch(std::shared_ptr<detail::CancelShared> shared)
            : m_shared(std::move(shared))
        {
        }
        std::shared_ptr<detail::CancelShared> m_shared;
    };
    [[nodiscard]] Watch watch(std::function<void()> wake) const
    {
        if (!m_shared) {
            wake();
            return Watch(nullptr);
        }
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->cancelled)
            wake();
        else
            m_shared->on_cancel = std::move(wake);
        return Watch(m_shared);
    }

private:
    std::shared_ptr<detail::CancelShared> m_shared;
};

// A new sender and receiver, not cancelled.
inline std::pair<CancelSender, CancelReceiver> cancel_channel()
{
    auto shared = std::make_shared<detail::CancelShared>();
    return { CancelSender(shared), CancelReceiver(shared) };
}

} // namespace zeltocal_core::oauth
