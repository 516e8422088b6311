/*
 * Builds three views from the engine's listing of occurrences: reminders due in a time window, an
 * agenda snapshot, and an iCalendar export. Each asks instances for a range, drops cancelled and
 * declined occurrences through passed_over, and copies what remains into its own output. Only the
 * reminders go back to the stored object, because the alarms have to be read from the parsed
 * event. Nothing here writes to the store.
 */
#include <zeltocal_core/engine/reminders.h>

#include "engine/engine_util.h"
#include "occurrence_list.h"

#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/occurrences.h>

#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_core/store.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace zeltocal_core::engine {

namespace {

using listing::shifted;

// An absent status or answer does not pass the occurrence over; only an explicit cancellation or
// refusal does.
bool passed_over(Instance const& o)
{
    return (o.status && *o.status == "CANCELLED") || (o.my_partstat && *o.my_partstat == model::PartStat::Declined);
}

// The event whose alarms count for the occurrence: its override when the object holds one, else the
// master, else the first event.
model::Event const* alarm_event(model::VCalendar const& document, Instance const& o, model::Zone const& zone)
{
    // The event the listing took the occurrence from: the override that stands for the instance,
    // else the master.
    if (o.recurrence_id) {
        // The returned pointer points into the document, so the document must outlive it.
        if (auto const at = recur::override_for(document.events, *o.recurrence_id, zone))
            return &document.events[*at];
    }
    if (auto const at = model::master_index(document.events))
        return &document.events[*at];
    return document.events.empty() ? nullptr : &document.events.front();
}

// When the alarm fires for the occurrence; nothing when that instant leaves the years 1 to 9999.
std::optional<zeltocal::Instant> firing(model::Trigger const& trigger, Instance const& o)
{
    zeltocal::Instant at = trigger.at;
    if (trigger.kind == model::Trigger::Kind::Relative) {
        // Minutes are signed and added to the anchor: -15 with a start at second 36000 gives 36000
        // - 900 = 35100. Both steps are checked, so an absurd value in a stored alarm yields no
        // reminder instead of overflowing.
        auto const offset = zeltocal::checked_mul(trigger.minutes, 60);
        zeltocal::Instant const anchor = trigger.related_end ? o.end : o.start;
        auto const seconds = offset ? zeltocal::checked_add(anchor.seconds, *offset) : std::nullopt;
        if (!seconds)
            return std::nullopt;
        at = zeltocal::Instant { *seconds, anchor.nanos };
    }
    // Shifting by zero changes only an instant outside the supported years, so a difference means
    // it is out of range.
    if (at != shifted(at, 0))
        return std::nullopt;
    return at;
}

// The seconds of `days` whole days, held to what an instant can be moved by.
int64_t days_seconds(uint64_t days)
{
    // The cap is 106751991167300 days, the largest count whose seconds still fit in int64_t. The
    // minimum is taken while the value is unsigned, so a huge count cannot turn negative in the
    // cast.
    constexpr uint64_t most = uint64_t(std::numeric_limits<int64_t>::max()) / 86'400;
    return int64_t(std::min(days, most)) * 86'400;
}

// Every byte but ASCII letters and digits as "%XX".
std::string encode_uid(std::string_view uid)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(uid.size() * 3);
    // Bytes are read as unsigned so that the shift gives an index from 0 to 15 for non-ASCII text
    // too: "a@b" becomes "a%40b".
    for (unsigned char c : uid) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace

// Returns the reminders that fire after from and no later than to, earliest first.
zeltocal::Result<std::vector<DueReminder>> due_reminders(Engine& engine, zeltocal::Instant from, zeltocal::Instant to)
{
    auto& store = engine.store();
    // Alarms are found through their occurrences, so the listing is wider than the window: an hour
    // back for alarms after the start, seven days ahead for alarms before it. An alarm two days
    // before a meeting at to plus one day fires at to minus one day and is found this way.
    auto const listed = ZC_TRY(instances(engine, shifted(from, -3'600), shifted(to, 604'800)));
    // The alarms of each calendar's events that use its default reminders.
    std::map<std::string, std::vector<model::Alarm>, std::less<>> defaults;
    for (auto const& calendar : ZC_TRY(store.calendars())) {
        // The entry is made even for a calendar without default reminders, so its events that use
        // the defaults get an empty list and not their own alarms.
        auto& alarms = defaults[calendar.id];
        for (int64_t minutes : calendar.default_reminders)
            alarms.push_back(model::Alarm::display(minutes));
    }
    std::vector<DueReminder> out;
    // Absolute triggers already counted, by object and instant: such a trigger fires once for the
    // event, not once for each of its occurrences.
    std::set<std::pair<int64_t, int64_t>> absolute_seen;
    for (auto const& o : listed) {
        // has_alarm covers both the event's own alarms and the calendar's defaults: an occurrence
        // without either is not worth reading its object for.
        if (passed_over(o) || !o.has_alarm)
            continue;
        auto object = ZC_TRY(store.object(o.object_id));
        // An object that is gone or cannot be parsed costs only its own reminders, while a store
        // error ends the whole call.
        if (!object)
            continue;
        auto document = store.parsed_object(*object);
        if (!document)
            continue;
        auto const* event = alarm_event(*document, o, store.tz());
        if (!event)
            continue;
        auto const* alarms = &event->alarms;
        if (uses_default_reminders(*event)) {
            if (auto const calendar = defaults.find(o.calendar_id); calendar != defaults.end())
                alarms = &calendar->second;
        }
        // The cap applies to the list as written, so e-mail alarms skipped below still use up
        // places.
        size_t const considered = std::min(alarms->size(), max_alarms_per_event);
        for (size_t i = 0; i < considered; ++i) {
            auto const& alarm = (*alarms)[i];
            if (alarm.action == "EMAIL")
                continue;
            auto at = firing(alarm.trigger, o);
            // The window excludes from and includes to, so calls that pass the last to as the next
            // from neither miss a reminder nor give it twice.
            if (!at || !(from < *at) || to < *at)
                continue;
            bool const absolute = alarm.trigger.kind == model::Trigger::Kind::Absolute;
            if (absolute && !absolute_seen.emplace(o.object_id, at->seconds).second)
                continue;
            DueReminder r;
            // A relative alarm ten minutes before a start at 1000000 gets "<uid>:1000000:999400".
            // An absolute one leaves the start out, so its key is the same whichever occurrence it
            // was counted for.
            r.key = absolute ? o.uid + ":" + std::to_string(at->seconds)
                             : o.uid + ":" + std::to_string(o.start.seconds) + ":" + std::to_string(at->seconds);
            r.summary = o.summary;
            r.start = o.start;
            r.end = o.end;
            r.all_day = o.all_day;
            r.location = o.location;
            r.join = o.join_link;
            r.at = *at;
            out.push_back(std::move(r));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.at < b.at; });
    return out;
}

zeltocal::Result<AgendaSnapshot> agenda(Engine& engine, uint64_t days, uint64_t limit)
{
    auto& store = engine.store();
    zeltocal::Instant const now = engine.clock().now();
    // The agenda starts at local midnight, not at the current time, so today's all-day events are
    // listed however late it is.
    zeltocal::LocalDateTime const today { model::When::make_utc(now).naive_local(store.tz()).date, 0 };
    zeltocal::Instant const from = model::local_to_utc(today, store.tz());

    auto const calendars = ZC_TRY(store.calendars());
    std::map<std::string, store::Calendar const*> by_id;
    // The map points into calendars, which must stay unchanged while the map is in use.
    for (auto const& c : calendars)
        by_id.emplace(c.id, &c);

    auto const listed = ZC_TRY(instances(engine, from, shifted(from, days_seconds(days))));
    AgendaSnapshot snapshot;
    snapshot.generated = now;
    for (auto const& o : listed) {
        // A timed occurrence ending exactly now is still kept. All-day ones are exempt from the
        // test and stay once listed.
        if (passed_over(o) || (o.end < now && !o.all_day))
            continue;
        AgendaEntry entry;
        entry.link = "zeltocal://event/" + encode_uid(o.uid);
        if (o.recurrence_id)
            entry.link += "?rid=" + o.recurrence_id->value_text();
        entry.title = o.summary;
        if (auto c = by_id.find(o.calendar_id); c != by_id.end()) {
            entry.calendar = c->second->name;
            entry.ink = c->second->ink;
        }
        entry.location = o.location;
        entry.join = o.join_link;
        entry.start = o.start;
        entry.end = o.end;
        entry.all_day = o.all_day;
        entry.needs_response = o.my_partstat && *o.my_partstat == model::PartStat::NeedsAction;
        snapshot.items.push_back(std::move(entry));
    }
    // At the same start an all-day entry comes before a timed one; other ties keep the listing's
    // order.
    std::stable_sort(snapshot.items.begin(), snapshot.items.end(), [](auto const& a, auto const& b) {
        if (a.start != b.start)
            return a.start < b.start;
        return a.all_day && !b.all_day;
    });
    // Cutting after the sort keeps the earliest entries. The cast loses nothing, as limit is below
    // the current size here.
    if (snapshot.items.size() > limit)
        snapshot.items.resize(size_t(limit));
    // Counted apart from the entries, so neither days nor limit lowers it.
    snapshot.pending_invites = ZC_TRY(pending_invitations(engine));
    return snapshot;
}

zeltocal::Result<std::string> export_agenda_ics(Engine& engine, AgendaExport const& what)
{
    zeltocal::Instant const now = engine.clock().now();
    // A caller that fixes the stamp gets the same DTSTAMP on each export; otherwise it is the
    // current time.
    zeltocal::Instant const stamp = what.stamp.value_or(now);
    uint64_t const days = what.days;
    uint64_t written = 0;
    ical::Component root("VCALENDAR");
    root.add(ical::Property("VERSION", "2.0"));
    root.add(ical::Property("PRODID", "-//Karvonix//Zelto Calendar//EN"));
    root.add(ical::Property("X-WR-CALNAME", "Zelto Calendar"));

    auto const listed = ZC_TRY(instances(engine, shifted(now, -86'400), shifted(now, days_seconds(days))));
    for (auto const& o : listed) {
        if (passed_over(o))
            continue;
        // Skipped occurrences do not count towards the limit. With a limit of 2 the tests see 0, 1
        // and 2, so two events are written and the third ends the loop; a limit of 0 writes none.
        if (written++ == what.limit)
            break;
        model::Event e;
        // Each occurrence is written as a separate event without a rule, so the start is added to
        // the UID to keep the occurrences of one series apart.
        e.uid = o.uid + "-" + std::to_string(o.start.seconds);
        e.dtstamp = stamp;
        // All-day occurrences are written as dates, which keeps their day independent of the
        // reader's time zone; the rest are written in UTC and need no zone definition.
        if (o.start_date && o.end_date) {
            e.dtstart = model::When::make_date(*o.start_date);
            e.dtend = model::When::make_date(*o.end_date);
        } else {
            e.dtstart = model::When::make_utc(o.start);
            e.dtend = model::When::make_utc(o.end);
        }
        e.summary = o.summary;
        e.location = o.location;
        e.url = o.join_link;
        root.components.push_back(model::write_event(e));
    }
    return ical::write(root);
}

} // namespace zeltocal_core::engine
