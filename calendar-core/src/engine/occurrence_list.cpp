#include "occurrence_list.h"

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

struct Group {
    store::StoredObject object;
    std::vector<model::Event> events;
};

bool has_master(std::vector<model::Event> const& events)
{
    return std::any_of(events.begin(), events.end(), [](auto const& e) { return !e.recurrence_id; });
}

bool organizer_is_me(model::Event const& event, std::vector<std::string> const& identities)
{
    if (!event.organizer)
        return true;
    return std::any_of(identities.begin(), identities.end(),
        [&](auto const& id) { return zeltocal::text::iequals_ascii(event.organizer->email, id); });
}

// The user's answer: the Microsoft answer kept in the event when it says something, else the PARTSTAT
// of the user's attendee.
std::optional<model::PartStat> my_partstat(model::Event const& event, std::vector<std::string> const& identities)
{
    for (auto const& p : event.properties) {
        if (p.name != "X-ZELTO-GRAPH-RESPONSE")
            continue;
        if (p.value == "accepted")
            return model::PartStat::Accepted;
        if (p.value == "declined")
            return model::PartStat::Declined;
        if (p.value == "tentativelyAccepted")
            return model::PartStat::Tentative;
        if ((p.value == "none" || p.value == "notResponded") && !event.attendees.empty())
            return model::PartStat::NeedsAction;
        break;
    }
    if (auto me = event.attendee_for(identities))
        return me->partstat;
    return std::nullopt;
}

// The id of the object of the group's calendar that holds the override with this recurrence id.
std::optional<int64_t> override_object(Engine& engine, Group const& group, model::When const& recurrence_id)
{
    auto& store = engine.store();
    auto objects = store.objects_by_uid(group.object.uid);
    if (!objects)
        return std::nullopt;
    int64_t const wanted = recurrence_id.timestamp(store.tz());
    for (auto const& object : *objects) {
        if (object.calendar_id != group.object.calendar_id)
            continue;
        auto parsed = store.parsed_object(object);
        if (!parsed)
            continue;
        for (auto const& e : parsed->events) {
            if (e.recurrence_id && e.recurrence_id->timestamp(store.tz()) == wanted)
                return object.id;
        }
    }
    return std::nullopt;
}

} // namespace

zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds)
{
    auto moved = zeltocal::checked_add(at.seconds, seconds);
    int64_t s = moved ? *moved : (seconds < 0 ? earliest_seconds : latest_seconds);
    return zeltocal::Instant { std::clamp(s, earliest_seconds, latest_seconds), at.nanos };
}

zeltocal::Result<std::vector<ListedOccurrence>> occurrences(Engine& engine, zeltocal::Instant from,
    zeltocal::Instant to)
{
    auto& store = engine.store();
    auto const calendars = ZC_TRY(store.calendars());
    std::map<std::string, store::Calendar const*> enabled;
    std::vector<std::string> ids;
    for (auto const& c : calendars) {
        if (c.enabled && enabled.emplace(c.id, &c).second)
            ids.push_back(c.id);
    }
    auto const me = identities(engine);
    auto const objects = ZC_TRY(store.objects_in_range(ids, from, to));

    // One group per (calendar, UID): a master and the overrides stored beside it expand together.
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> by_key;
    for (auto const& object : objects) {
        auto parsed = store.parsed_object(object);
        if (!parsed)
            continue;
        std::string key = object.calendar_id + '\n' + object.uid;
        auto found = object.uid.empty() ? by_key.end() : by_key.find(key);
        if (found != by_key.end()) {
            Group& group = groups[found->second];
            if (has_master(parsed->events) && !has_master(group.events))
                group.object = object;
            group.events.insert(group.events.end(), parsed->events.begin(), parsed->events.end());
            continue;
        }
        if (!object.uid.empty())
            by_key.emplace(std::move(key), groups.size());
        groups.push_back(Group { object, parsed->events });
    }

    // A group of overrides alone takes its master from another object of the calendar (a series master
    // kept out of the range query).
    for (auto& group : groups) {
        if (group.events.empty() || has_master(group.events))
            continue;
        auto same_uid = ZC_TRY(store.objects_by_uid(group.object.uid));
        for (auto const& object : same_uid) {
            if (object.calendar_id != group.object.calendar_id || object.id == group.object.id)
                continue;
            auto parsed = store.parsed_object(object);
            if (!parsed)
                continue;
            auto master = std::find_if(
                parsed->events.begin(), parsed->events.end(), [](auto const& e) { return !e.recurrence_id; });
            if (master == parsed->events.end())
                continue;
            group.events.push_back(*master);
            group.object = object;
            break;
        }
    }

    std::vector<ListedOccurrence> out;
    for (auto const& group : groups) {
        for (auto const& occurrence : recur::expand(group.events, from, to, store.tz())) {
            model::Event const& event = group.events.at(occurrence.index);
            ListedOccurrence o;
            o.object_id = group.object.id;
            if (event.recurrence_id) {
                if (auto holder = override_object(engine, group, *event.recurrence_id))
                    o.object_id = *holder;
            }
            o.calendar_id = group.object.calendar_id;
            o.uid = group.object.uid;
            o.recurrence_id = occurrence.recurrence_id;
            o.start = occurrence.start;
            o.end = occurrence.end;
            o.all_day = occurrence.all_day;
            o.start_date = occurrence.start_date;
            o.end_date = occurrence.end_date;
            o.summary = event.summary;
            o.location = event.location;
            o.status = event.status;
            o.free = event.transp && *event.transp == "TRANSPARENT";
            o.join_link = event.join_link();
            o.organizer_is_me = organizer_is_me(event, me);
            if (!o.organizer_is_me)
                o.my_partstat = my_partstat(event, me);
            out.push_back(std::move(o));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) {
        if (a.all_day != b.all_day)
            return a.all_day;
        if (a.start != b.start)
            return a.start < b.start;
        return a.summary < b.summary;
    });
    return out;
}

zeltocal::Result<uint64_t> pending_invitation_count(Engine& engine)
{
    auto& store = engine.store();
    zeltocal::Instant const now = engine.clock().now();
    std::set<std::string> keys;
    uint64_t count = 0;
    auto const listed = ZC_TRY(occurrences(engine, shifted(now, -43'200), shifted(now, 31'536'000)));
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
