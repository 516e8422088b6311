#pragma once

#include <zeltocal/time.h>

#include <atomic>
#include <cstdint>

namespace zeltocal {

// The source of the current time. Code that reads the time takes a Clock so tests can fix it.
class Clock {
public:
    virtual ~Clock() = default;
    // The current time in UTC. Safe to call from any thread.
    virtual Instant now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
public:
    Instant now() const override;
};

// A clock that stands still until told otherwise; for tests.
class FixedClock final : public Clock {
public:
    explicit FixedClock(int64_t unix_seconds = 0)
        : m_seconds(unix_seconds)
    {
    }
    Instant now() const override { return Instant::from_unix(m_seconds.load()); }
    void set(int64_t unix_seconds) { m_seconds.store(unix_seconds); }
    void advance(int64_t seconds) { m_seconds.fetch_add(seconds); }

private:
    std::atomic<int64_t> m_seconds;
};

// The process-wide system clock.
Clock const& system_clock();

} // namespace zeltocal
