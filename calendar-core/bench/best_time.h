#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

// Timing helpers of the throughput benchmarks that print their own tables.
namespace bench {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result is not otherwise used.
inline void clobber(void const* p) { asm volatile("" : : "g"(p) : "memory"); }

// The best time of at least `runs` calls of `work`, more while they add up to less than a second
// (at most 100), so that a short measurement is not left to a few samples on a busy machine.
// `cleanup` runs after each timed call, untimed: it frees what a reader built, so that a reader is
// timed without the destruction of what it built.
template<typename Work, typename Cleanup>
double best_seconds(int runs, Work&& work, Cleanup&& cleanup)
{
    double best = 1e300;
    double total = 0;
    for (int r = 0; r < runs || (total < 1.0 && r < 100); ++r) {
        auto const t0 = Clock::now();
        work();
        auto const t1 = Clock::now();
        cleanup();
        double const seconds = std::chrono::duration<double>(t1 - t0).count();
        best = std::min(best, seconds);
        total += seconds;
    }
    return best;
}

template<typename Work>
double best_seconds(int runs, Work&& work)
{
    return best_seconds(runs, std::forward<Work>(work), [] {});
}

} // namespace bench
