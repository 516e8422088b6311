#include "occurrence_list.h"

#include <zeltocal_core/engine/occurrences.h>

#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_core/store.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

namespace zeltocal_core::engine::listing {

namespace {

constexpr int64_t earliest_seconds = -62135596800; // 0001-01-01T00:00:00Z
constexpr int64_t latest_seconds = 253402300799;   // 9999-12-31T23:59:59Z

} // namespace

zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds)
{
    auto moved = zeltocal::checked_add(at.seconds, seconds);
    int64_t s = moved ? *moved : (seconds < 0 ? earliest_seconds : latest_seconds);
    return zeltocal::Instant { std::clamp(s, earliest_seconds, latest_seconds), at.nanos };
}

zeltocal::Result<uint64_t> pending_invitation_count(Engine& engine)
{
    auto& store = engine.store();
    zeltocal::Instant const now = engine.clock().now();
    std::set<std::string> keys;
    uint64_t count = 0;
    auto const listed = ZC_TRY(instances(engine, shifted(now, -43'200), shifted(now, 31'536'000)));
    for (auto const& o : listed) {
        if (!o.my_partstat || o.organizer_is_me || *o.my_partstat != model::PartStat::NeedsAction)
            continue;
        if (keys.insert(o.uid + ":" + std::to_string(o.start.seconds)).second)
            ++count;
    }

    auto const rows = ZC_TRY(store.invites());
    for (auto const& row : rows) {
        if (row.state != "pending")
            continue;
        auto parsed = model::parse(row.ics);
        if (!parsed || parsed->events.empty())
            continue;
        auto const& events = parsed->events;
        auto master = std::find_if(events.begin(), events.end(), [](auto const& e) { return !e.recurrence_id; });
        model::Event const& event = master != events.end() ? *master : events.front();
        zeltocal::Instant const start = event.dtstart.to_utc(store.tz());
        auto end = zeltocal::checked_add(start.seconds, event.length(store.tz()).seconds);
        if (end && *end < now.seconds - 86'400)
            continue;
        if (keys.count(event.uid + ":" + std::to_string(start.seconds)))
            continue;
        ++count;
    }
    return count;
}

} // namespace zeltocal_core::engine::listing
