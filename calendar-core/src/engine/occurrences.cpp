/*
 * Turns stored calendar objects into the rows of a time range, the details of one event and the
 * hits of a search. The range listings share listed(), which gathers the objects of one calendar
 * and UID into groups, fetches a master a group lacks, expands each group and sorts the rows built
 * from it. An occurrence names its event by its index in the group's list, so a group must be
 * complete before it is expanded. The details and the search read single objects without grouping
 * them. The user's identities decide whose meeting an event is.
 */
#include <zeltocal_core/engine/occurrences.h>

#include "engine/engine_util.h"
#include "occurrence_list.h"

#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <memory>
#include <span>

namespace zeltocal_core::engine {

using model::When;
using zeltocal::fail;
using zeltocal::Instant;
using zeltocal::LocalDateTime;
using zeltocal::Result;

namespace {

constexpr int64_t kDay = 86'400;

bool has_property(model::Event const& event, std::string_view name)
{
    return std::any_of(event.properties.begin(), event.properties.end(),
        [&](ical::Property const& p) { return p.name == name; });
}

// Null when the list has no master. The pointer goes into the list itself, so it holds only until
// that storage changes, as Group::append may do.
model::Event const* find_master(std::span<model::Event const> events)
{
    auto const at = model::master_index(events);
    return at ? &events[*at] : nullptr;
}

bool has_master(std::span<model::Event const> events) { return find_master(events) != nullptr; }

bool organizer_is_me(model::Event const& event, std::vector<std::string> const& identities)
{
    // An event without an organizer counts as the user's own, so it shows no answer and is not
    // taken for an invitation.
    if (!event.organizer)
        return true;
    auto const& email = event.organizer->email;
    return std::any_of(identities.begin(), identities.end(), [&](std::string const& id) {
        return id.size() == email.size() && zeltocal::text::iequals_ascii(id, email);
    });
}

std::optional<model::PartStat> attendee_answer(model::Event const& event, std::vector<std::string> const& identities)
{
    auto me = event.attendee_for(identities);
    if (!me)
        return std::nullopt;
    return me->partstat;
}

// The user's answer as a list shows it: none for the organizer; the Microsoft answer when the provider
// kept one that says something; else the user's own attendee line.
std::optional<model::PartStat> instance_answer(model::Event const& event, std::vector<std::string> const& identities,
    bool is_organizer)
{
    if (is_organizer)
        return std::nullopt;
    // Values not named here fall through to the attendee line. So do "none" and "notResponded" on
    // an event without attendees, which would otherwise show as waiting for an answer nobody asked
    // for.
    if (auto response = property_value(event, "X-ZELTO-GRAPH-RESPONSE")) {
        if (*response == "accepted")
            return model::PartStat::Accepted;
        if (*response == "declined")
            return model::PartStat::Declined;
        if (*response == "tentativelyAccepted")
            return model::PartStat::Tentative;
        if ((*response == "none" || *response == "notResponded") && !event.attendees.empty())
            return model::PartStat::NeedsAction;
    }
    return attendee_answer(event, identities);
}

// The identity of the stored object an Instance names.
struct ObjectKey {
    int64_t id = 0;
    // References, so a key must not outlive the stored object it points into; the callers build it
    // as a temporary for one build_instance call.
    std::string const& calendar_id;
    std::string const& uid;
};

// The occurrence's index points into `events`, so this must be the same list that was expanded.
// The master serves only to tell whether the series repeats; summary, status and attendees come
// from the occurrence's own event.
Instance build_instance(ObjectKey object, std::span<model::Event const> events, recur::Occurrence const& occurrence,
    store::Calendar const& calendar, std::vector<std::string> const& identities)
{
    model::Event const& event = events[occurrence.index];
    model::Event const* master = find_master(events);

    Instance out;
    out.object_id = object.id;
    out.calendar_id = object.calendar_id;
    out.uid = object.uid;
    out.recurrence_id = occurrence.recurrence_id;
    out.start = occurrence.start;
    out.end = occurrence.end;
    out.all_day = occurrence.all_day;
    out.start_date = occurrence.start_date;
    out.end_date = occurrence.end_date;
    out.summary = event.summary;
    out.location = event.location;
    out.status = event.status;
    // Only an explicit TRANSPARENT frees the time; an event without TRANSP shows as busy.
    out.free = event.transp && *event.transp == "TRANSPARENT";
    out.has_alarm = !event.alarms.empty() || (uses_default_reminders(event) && !calendar.default_reminders.empty());
    out.join_link = event.join_link();
    out.attendees = uint32_t(event.attendees.size());
    out.accepted = uint32_t(std::count_if(event.attendees.begin(), event.attendees.end(),
        [](model::Attendee const& a) { return a.partstat == model::PartStat::Accepted; }));
    out.readonly = calendar.readonly;
    // Any one of three signs is enough. The RECURRENCE-ID covers an override whose master is not
    // in the list, and the property an event that carries no rule.
    out.recurring = has_property(event, "X-ZELTO-GRAPH-SERIES") || (master && (master->rrule || !master->rdate.empty()))
        || event.recurrence_id.has_value();
    out.from_override = event.recurrence_id.has_value();
    out.organizer_is_me = organizer_is_me(event, identities);
    out.my_partstat = instance_answer(event, identities, out.organizer_is_me);
    return out;
}

// The objects of one series in one calendar, expanded together. Most groups are one object, whose
// parsed document the parse cache shares; only a group that gathers events from several objects
// holds copies, with the id of the object each event came from.
struct Group {
    // Gives the group its calendar and UID, and the id of its events while nothing is merged. It
    // is replaced when another object brings the master.
    store::StoredObject object;
    std::shared_ptr<model::VCalendar const> parsed;
    bool merged = false;
    // Empty until `merged` is set. From then on events[i] came from the object sources[i], so the
    // two must grow together, as append does.
    std::vector<model::Event> events;
    std::vector<int64_t> sources;

    // A view of the shared document or of the copies. An append can switch or reallocate what it
    // points to, so take a new view afterwards.
    std::span<model::Event const> list() const
    {
        if (merged)
            return events;
        return parsed->events;
    }

    void start_merging()
    {
        if (merged)
            return;
        merged = true;
        events = parsed->events;
        // Uses the id `object` has now, so the first append must come before `object` is replaced,
        // or the earlier events would be credited to the new one. When object 7 holds two events
        // and object 9 adds one, sources ends as 7, 7, 9.
        sources.assign(events.size(), object.id);
    }

    void append(model::Event const& event, int64_t source)
    {
        start_merging();
        events.push_back(event);
        sources.push_back(source);
    }

    // The object holding the event that produced the occurrence: the override's own object when the
    // series is spread over several.
    int64_t source_of(size_t index) const { return merged && index < sources.size() ? sources[index] : object.id; }
};

// An object the Microsoft provider stored from one Graph item (a single event, an occurrence or an
// exception). Graph may give several occurrences one iCalUId, yet each is whole in itself: grouped by
// UID they would hide each other. Only the "series:" object holding an edit of a whole series goes
// with the occurrence it was made from.
bool graph_item(store::StoredObject const& object, model::VCalendar const& parsed)
{
    return !object.remote_id.starts_with("series:") && !parsed.events.empty()
        && has_property(parsed.events.front(), "X-ZELTO-GRAPH-TYPE");
}

// Sorts an order of indices rather than the records themselves: an Instance is large, and a stable
// sort moves each element many times.
void sort_for_display(std::vector<Instance>& list)
{
    std::vector<uint32_t> order(list.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // All-day rows go first, then earlier starts, then summaries in order. Rows equal in all three
    // stay as they were listed.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        Instance const& a = list[x];
        Instance const& b = list[y];
        if (a.all_day != b.all_day)
            return a.all_day;
        if (a.start != b.start)
            return a.start < b.start;
        return a.summary < b.summary;
    });
    std::vector<Instance> sorted;
    sorted.reserve(list.size());
    // Each index appears once, so no record is moved twice, and the comparisons that read the
    // records are over by now.
    for (uint32_t i : order)
        sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
}

LocalDateTime wall_clock(Instant instant, model::Zone const& zone)
{
    // A floating time has no zone of its own, so placing one at the instant gives the clock
    // reading in the zone passed.
    return When::make_floating({}).at_instant(instant, zone).local;
}

} // namespace

// The range listings use this map, so a disabled calendar gives no rows; search uses
// calendars_by_id and finds its events as well.
CalendarMap enabled_calendars_by_id(std::vector<store::Calendar> const& calendars)
{
    CalendarMap out;
    for (auto const& c : calendars) {
        if (c.enabled)
            out.emplace(c.id, c);
    }
    return out;
}

CalendarMap calendars_by_id(std::vector<store::Calendar> const& calendars)
{
    CalendarMap out;
    for (auto const& c : calendars)
        out.emplace(c.id, c);
    return out;
}

namespace {

// Whether some event of the list can give an occurrence that invites the user: someone else
// organizes it and it holds the user's answer (as build_instance reads them).
bool may_invite(std::span<model::Event const> events, std::vector<std::string> const& identities)
{
    return std::any_of(events.begin(), events.end(), [&](model::Event const& event) {
        bool const mine = organizer_is_me(event, identities);
        return !mine && instance_answer(event, identities, mine).has_value();
    });
}

// Whether some event of the list still waits for the user's answer to someone else's meeting.
bool waits(std::span<model::Event const> events, std::vector<std::string> const& identities)
{
    // Each event is tested by itself: a series whose master is accepted still waits when one of
    // its overrides is unanswered.
    return std::any_of(events.begin(), events.end(), [&](model::Event const& event) {
        bool const mine = organizer_is_me(event, identities);
        auto const answer = instance_answer(event, identities, mine);
        return !mine && answer && *answer == model::PartStat::NeedsAction;
    });
}

enum class Only { All, Invitations };

// What a list of invitations takes of each series.
struct InvitationScope {
    listing::Answered answered = listing::Answered::Keep;
    // Read only for Only::Invitations. Left at 0 there, it would drop each occurrence of a master,
    // so the caller has to set it.
    size_t per_series = 0;
};

Result<std::vector<Instance>> listed(Engine& engine, Instant from, Instant to, Only only, InvitationScope scope = {})
{
    auto& store = engine.store();
    auto const& zone = store.tz();
    auto const calendars = enabled_calendars_by_id(ZC_TRY(store.calendars()));
    auto const me = identities(engine);

    std::vector<std::string> ids;
    ids.reserve(calendars.size());
    for (auto const& [id, calendar] : calendars)
        ids.push_back(id);
    auto objects = ZC_TRY(store.objects_in_range(ids, from, to));

    std::vector<Group> groups;
    groups.reserve(objects.size());
    std::unordered_map<std::string, size_t> by_key;
    by_key.reserve(objects.size());
    for (auto& object : objects) {
        auto parsed = store.parsed_object(object);
        // An object that does not parse is left out by itself, while a store error ends the whole
        // listing.
        if (!parsed)
            continue;
        if (!object.uid.empty()) {
            std::string key = object.calendar_id;
            // The separator keeps calendar "ab" with UID "c" apart from calendar "a" with UID
            // "bc".
            key += '\0';
            key += object.uid;
            // Stores the position the group will get if the key is new. That holds because a new
            // key always reaches the push_back below.
            auto [it, inserted] = by_key.try_emplace(std::move(key), groups.size());
            // Two Graph items with one UID stay in separate groups. The key keeps pointing to the
            // first, so a later object that is not such an item joins that first group.
            bool const apart = !inserted && graph_item(object, *parsed)
                && graph_item(groups[it->second].object, *groups[it->second].parsed);
            if (!inserted && !apart) {
                Group& group = groups[it->second];
                int64_t const source = object.id;
                // Must be worked out before the events are appended: afterwards the group would
                // already have the new master and the object would never take over.
                bool const takes_over = has_master(parsed->events) && !has_master(group.list());
                for (auto const& event : parsed->events)
                    group.append(event, source);
                // Comes after the appends, which may still need the old object's id for the
                // sources and read the UID and calendar from neither.
                if (takes_over)
                    group.object = std::move(object);
                continue;
            }
        }
        Group group;
        group.object = std::move(object);
        group.parsed = std::move(parsed);
        groups.push_back(std::move(group));
    }

    // Overrides whose master lies outside the window (a Microsoft series master is never in it).
    for (auto& group : groups) {
        auto list = group.list();
        // Objects without UID share no series.
        if (list.empty() || has_master(list) || group.object.uid.empty())
            continue;
        // The UID is looked up in all calendars, so the loop drops rows of other calendars, and
        // the group's own object, already known to lack a master.
        auto rows = ZC_TRY(store.objects_by_uid(group.object.uid));
        for (auto& row : rows) {
            if (row.calendar_id != group.object.calendar_id || row.id == group.object.id)
                continue;
            auto parsed = store.parsed_object(row);
            if (!parsed)
                continue;
            if (auto const* master = find_master(parsed->events)) {
                // Only the master is taken, not the other events of its object. The append
                // precedes the replacement of `object`, so the overrides keep the id of the object
                // they came from.
                group.append(*master, row.id);
                group.object = std::move(row);
                break;
            }
        }
    }

    std::vector<Instance> out;
    for (auto const& group : groups) {
        // An object that took over a group has the same calendar_id, by the key or by the check
        // above, so the lookup is still for the calendar first listed.
        auto const& calendar = calendars.at(group.object.calendar_id);
        auto list = group.list();
        // The person's own series are not expanded for a list of invitations.
        if (only == Only::Invitations
            && (!may_invite(list, me) || (scope.answered == listing::Answered::Skip && !waits(list, me))))
            continue;
        auto const master_at = model::master_index(list);
        size_t of_master = 0;
        // Only the master's occurrences are counted, since the index is compared before the
        // counter moves. With per_series 2 the counter reads 0 and 1 for the two that pass, and
        // the third is skipped; overrides pass without counting.
        for (auto const& occurrence : recur::expand(list, from, to, zone)) {
            if (only == Only::Invitations && master_at && occurrence.index == *master_at
                && of_master++ >= scope.per_series)
                continue;
            // Of two objects that both hold a master, the one whose master stands names its occurrences.
            out.push_back(build_instance(ObjectKey { group.source_of(occurrence.index), group.object.calendar_id,
                                             group.object.uid },
                list, occurrence, calendar, me));
        }
    }
    sort_for_display(out);
    return out;
}

} // namespace

Result<std::vector<Instance>> instances(Engine& engine, Instant from, Instant to)
{
    return listed(engine, from, to, Only::All);
}

Result<std::vector<Instance>> listing::invitation_instances(Engine& engine, Instant from, Instant to,
    Answered answered, size_t per_series)
{
    return listed(engine, from, to, Only::Invitations, InvitationScope { answered, per_series });
}

Result<EventDetail> detail(Engine& engine, int64_t object_id, std::optional<When> const& recurrence_id)
{
    auto& store = engine.store();
    auto const& zone = store.tz();
    auto row = ZC_TRY(store.object(object_id));
    if (!row)
        return fail("evento no encontrado");
    auto const& object = *row;
    auto resolved = ZC_TRY(resolve_calendar(engine, object.calendar_id));
    auto document = ZC_TRY(load_event(engine, object));
    auto const& events = document.events;
    model::Event const* master = find_master(events);

    model::Event const* chosen = nullptr;
    if (recurrence_id) {
        // An occurrence is shown by its override if it has one, else by the master. Without a
        // recurrence_id the master stands for the series, or the first event when the object holds
        // only overrides.
        auto const override_at = recur::override_for(events, *recurrence_id, zone);
        chosen = override_at ? &events[*override_at] : master;
    } else {
        chosen = master ? master : (events.empty() ? nullptr : &events.front());
    }
    if (!chosen)
        return fail("evento vacío");

    // The master's dtstart is the first occurrence, so one without an override starts at its
    // recurrence_id instead. For a weekly master from 1 June at 10:00, asking for 8 June at 10:00
    // gives that start, with the master's length.
    When const start_value = recurrence_id && chosen == master ? *recurrence_id : chosen->dtstart;
    model::Duration const length = chosen->length(zone);

    EventDetail out;
    out.object_id = object.id;
    out.calendar_id = object.calendar_id;
    out.uid = object.uid;
    out.recurrence_id = recurrence_id ? recurrence_id : chosen->recurrence_id;
    out.series_limited = has_property(*chosen, "X-ZELTO-GRAPH-SERIES");
    out.recurring = out.series_limited || (master && (master->rrule || !master->rdate.empty()));
    out.start = start_value.to_utc(zone);
    auto end_seconds = zeltocal::checked_add(out.start.seconds, length.seconds);
    // A length that leaves the range of instants shows as an event without length.
    out.end = end_seconds ? Instant::from_unix(*end_seconds) : out.start;

    EventDraft& draft = out.draft;
    draft.calendar_id = object.calendar_id;
    draft.summary = chosen->summary;
    draft.location = chosen->location;
    draft.description = chosen->description;
    draft.all_day = start_value.is_date();
    if (start_value.is_date()) {
        // The draft's end is the last day included, not the day after. Three days from 10 June are
        // 259200 seconds, so days is 3 and the end is 12 June; a length under a day counts as one
        // and ends on the start date.
        int64_t const days = std::max<int64_t>(length.seconds / kDay, 1);
        draft.start = LocalDateTime { start_value.date, 0 };
        auto last = zeltocal::add_days(start_value.date, days - 1);
        draft.end = LocalDateTime { last ? *last : start_value.date, 0 };
    } else {
        // Both ends are shown in the zone of the start, even if the event's end was written in
        // another.
        model::Zone const shown_in = start_value.zone(zone);
        draft.start = wall_clock(out.start, shown_in);
        draft.end = wall_clock(out.end, shown_in);
    }
    if (start_value.kind == When::Kind::Utc) {
        draft.tzid = "UTC";
    } else if (start_value.kind == When::Kind::Zoned) {
        auto resolved_zone = model::resolve_tzid(start_value.tzid);
        // A TZID that cannot be resolved is kept as written. Dates and floating times leave the
        // draft's tzid unset.
        draft.tzid = resolved_zone ? resolved_zone->name() : start_value.tzid;
    }
    // Taken from the master even when an override was chosen, as the rule belongs to the series.
    if (master && master->rrule)
        draft.rrule = master->rrule;
    for (auto const& alarm : chosen->alarms) {
        // The draft counts minutes before the start, so the sign turns: a trigger of -15 becomes
        // 15. Absolute alarms and those tied to the end do not fit that form and are left out.
        if (alarm.trigger.kind == model::Trigger::Kind::Relative && !alarm.trigger.related_end)
            draft.alarms.push_back(-alarm.trigger.minutes);
    }
    draft.attendees = chosen->attendees;
    draft.free = chosen->transp && *chosen->transp == "TRANSPARENT";

    auto const me = identities(engine);
    out.organizer = chosen->organizer;
    out.attendees = chosen->attendees;
    out.my_partstat = attendee_answer(*chosen, me);
    out.organizer_is_me = organizer_is_me(*chosen, me);
    out.join_link = chosen->join_link();
    out.web_link = property_value(*chosen, "X-ZELTO-WEB");
    out.readonly = resolved.calendar.readonly;
    out.provider = resolved.account.kind;
    return out;
}

Result<std::vector<Instance>> search(Engine& engine, std::string_view query)
{
    auto& store = engine.store();
    auto const& zone = store.tz();
    auto const calendars = calendars_by_id(ZC_TRY(store.calendars()));
    auto const me = identities(engine);
    int64_t const now = engine.clock().now().seconds;

    auto found = ZC_TRY(store.search(zeltocal::text::trim(query), 60));
    std::vector<Instance> out;
    for (auto const& object : found) {
        auto calendar = calendars.find(object.calendar_id);
        if (calendar == calendars.end())
            continue;
        auto parsed = store.parsed_object(object);
        if (!parsed)
            continue;
        std::span<model::Event const> events = parsed->events;
        // Reaches from one day back to 366 days ahead, so an event that began earlier today still
        // counts as coming. Taking the front as the nearest one relies on expand listing
        // occurrences by time.
        auto ahead = recur::expand(events, Instant::from_unix(now - kDay), Instant::from_unix(now + 31'622'400), zone);
        std::optional<recur::Occurrence> pick;
        if (!ahead.empty()) {
            pick = ahead.front();
        } else {
            // With nothing ahead, the latest occurrence of the past 3650 days stands for the
            // object; without one there either, the hit is dropped.
            auto past = recur::expand(events, Instant::from_unix(now - 315'360'000), Instant::from_unix(now), zone);
            if (!past.empty())
                pick = past.back();
        }
        if (!pick)
            continue;
        // One row per object found, in the order the store returned them; they are not sorted for
        // display.
        out.push_back(build_instance(
            ObjectKey { object.id, object.calendar_id, object.uid }, events, *pick, calendar->second, me));
    }
    return out;
}

} // namespace zeltocal_core::engine
