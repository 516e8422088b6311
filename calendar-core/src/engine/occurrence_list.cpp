/*
 * Moves an instant by a saturating addition of seconds between the two limits below, leaving its
 * nanoseconds alone.
 */
#include "occurrence_list.h"

#include <algorithm>

namespace zeltocal_core::engine::listing {

namespace {

constexpr int64_t earliest_seconds = -62135596800; // 0001-01-01T00:00:00Z
constexpr int64_t latest_seconds = 253402300799;   // 9999-12-31T23:59:59Z

} // namespace

zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds)
{
    auto moved = zeltocal::checked_add(at.seconds, seconds);
    // An overflowing sum has no value, so the sign of the shift picks the limit.
    int64_t s = moved ? *moved : (seconds < 0 ? earliest_seconds : latest_seconds);
    return zeltocal::Instant { std::clamp(s, earliest_seconds, latest_seconds), at.nanos };
}

} // namespace zeltocal_core::engine::listing
