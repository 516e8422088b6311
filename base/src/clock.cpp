/*
 * Reads the system time as whole seconds and a non-negative nanosecond part.
 */
#include <zeltocal/clock.h>

#include <chrono>

namespace zeltocal {

Instant SystemClock::now() const
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    int64_t seconds = ns / 1'000'000'000;
    int64_t nanos = ns % 1'000'000'000;
    // Division truncates toward zero: -1 ns gives 0 and -1, corrected to second -1 and 999,999,999
    // nanos.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        seconds -= 1;
    }
    return Instant { seconds, uint32_t(nanos) };
}

Clock const& system_clock()
{
    static SystemClock const clock;
    return clock;
}

} // namespace zeltocal
