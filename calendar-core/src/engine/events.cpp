#include <zeltocal_core/engine/events.h>

#include "engine/engine_util.h"

#include <zeltocal/text.h>
#include <zeltocal_core/model/zone.h>

#include <algorithm>

namespace zeltocal_core::engine {

using provider::ProviderFamily;
using zeltocal::fail;
using zeltocal::Result;

namespace {

bool is_blank(std::string_view text) { return zeltocal::text::trim(text).empty(); }

// The parse error of a stored text as an engine error.
zeltocal::Error parse_error(ical::ParseError const& error) { return zeltocal::fail(error.to_string()); }

std::optional<std::string> valid_optional(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return valid_text(*text);
}

} // namespace

EventDraft valid_draft(EventDraft draft)
{
    draft.calendar_id = valid_text(draft.calendar_id);
    draft.summary = valid_text(draft.summary);
    draft.location = valid_text(draft.location);
    draft.description = valid_text(draft.description);
    draft.tzid = valid_optional(draft.tzid);
    draft.rrule = valid_optional(draft.rrule);
    for (auto& attendee : draft.attendees) {
        attendee.email = valid_text(attendee.email);
        attendee.name = valid_text(attendee.name);
        attendee.role = valid_text(attendee.role);
        for (auto& param : attendee.params) {
            param.name = valid_text(param.name);
            for (auto& value : param.values)
                value = valid_text(value);
        }
    }
    return draft;
}

model::When draft_times(Engine& engine, EventDraft const& draft, zeltocal::LocalDateTime const& local, bool is_end)
{
    if (draft.all_day) {
        if (!is_end)
            return model::When::make_date(local.date);
        // The last valid date has no day after it; it is kept as it stands.
        auto next = zeltocal::add_days(local.date, 1);
        return model::When::make_date(next ? *next : local.date);
    }
    if (draft.tzid && *draft.tzid == "UTC")
        return model::When::make_utc(zeltocal::Instant::from_unix(local.as_utc_seconds()));
    if (draft.tzid) {
        if (auto zone = model::resolve_tzid(*draft.tzid))
            return model::When::make_zoned(local, zone->name());
    }
    return model::When::make_zoned(local, engine.store().tz().name());
}

void apply_draft(Engine& engine, model::Event& event, EventDraft const& given, WithTimes with_times)
{
    EventDraft const draft = valid_draft(given);

    event.summary = std::string(zeltocal::text::trim(draft.summary));
    event.location = std::string(zeltocal::text::trim(draft.location));
    event.description = draft.description;

    if (with_times == WithTimes::Yes) {
        auto const& end_local = draft.start < draft.end ? draft.end : draft.start;
        event.dtstart = draft_times(engine, draft, draft.start, false);
        event.dtend = draft_times(engine, draft, end_local, true);
        event.duration.reset();
    }

    // Reminders the form cannot show (mail, fixed times, relative to the end) are kept; the form's own
    // reminders replace the rest.
    std::erase_if(event.alarms, [](model::Alarm const& alarm) {
        bool keep = alarm.action == "EMAIL" || alarm.trigger.kind == model::Trigger::Kind::Absolute
            || alarm.trigger.related_end;
        return !keep;
    });
    for (int64_t minutes : draft.alarms)
        event.alarms.push_back(model::Alarm::display(minutes));

    std::erase_if(event.properties,
        [](ical::Property const& p) { return p.name == "X-ZELTO-GOOGLE-DEFAULT-REMINDERS"; });

    std::vector<model::Attendee> attendees;
    attendees.reserve(draft.attendees.size());
    for (auto const& wanted : draft.attendees) {
        auto current = std::find_if(event.attendees.begin(), event.attendees.end(),
            [&](model::Attendee const& a) { return zeltocal::text::iequals_ascii(a.email, wanted.email); });
        if (current != event.attendees.end()) {
            attendees.push_back(*current);
            continue;
        }
        model::Attendee made;
        made.email = wanted.email;
        made.name = wanted.name;
        made.partstat = wanted.partstat;
        made.params = wanted.params;
        made.role = "REQ-PARTICIPANT";
        made.rsvp = true;
        attendees.push_back(std::move(made));
    }
    event.attendees = std::move(attendees);

    if (draft.free)
        event.transp = "TRANSPARENT";
    else
        event.transp.reset();

    event.dtstamp = engine.clock().now();
    event.last_modified = engine.clock().now();
    event.sequence += 1;
}

Result<CreatedEvent> create_event(Engine& engine, EventDraft const& given)
{
    EventDraft const draft = valid_draft(given);
    auto resolved = ZC_TRY(resolve_calendar(engine, draft.calendar_id));
    if (resolved.calendar.readonly)
        return fail("readonly");

    model::Event event;
    event.uid = model::new_uid();
    auto const& end_local = draft.start < draft.end ? draft.end : draft.start;
    event.dtstart = draft_times(engine, draft, draft.start, false);
    event.dtend = draft_times(engine, draft, end_local, true);
    event.created = engine.clock().now();

    apply_draft(engine, event, draft, WithTimes::Yes);
    event.sequence = 0;

    if (draft.rrule && !is_blank(*draft.rrule))
        event.rrule = *draft.rrule;

    if (!event.attendees.empty()) {
        auto const& account = resolved.account;
        std::optional<std::string> email;
        if (account.email.find('@') != std::string::npos)
            email = account.email;
        else if (auto user = config_string(account.config, "user"); user && user->find('@') != std::string::npos)
            email = *user;
        if (email)
            event.organizer = model::Person { *email, config_string(account.config, "name").value_or("") };
    }

    std::string const uid = event.uid;
    int64_t journal_id = ZC_TRY(commit(engine, resolved.calendar, resolved.account, {},
        model::VCalendar::from_event(std::move(event)), "create"));

    auto rows = ZC_TRY(engine.store().objects_by_uid(uid));
    int64_t object_id = rows.empty() ? 0 : rows.front().id;
    return CreatedEvent { journal_id, object_id };
}

Result<model::VCalendar> load_event(Engine& engine, store::StoredObject const& object)
{
    auto parsed = model::parse(object.ics);
    if (!parsed)
        return parse_error(parsed.error());
    auto resolved = ZC_TRY(resolve_calendar(engine, object.calendar_id));
    // An object without UID shares its series with no other object.
    if (family_of_kind(resolved.account.kind) != ProviderFamily::Google || object.uid.empty())
        return parsed.release_value();

    model::VCalendar series = parsed.release_value();
    series.events.clear();
    auto rows = ZC_TRY(engine.store().objects_by_uid(object.uid));
    for (auto const& row : rows) {
        if (row.calendar_id != object.calendar_id)
            continue;
        auto part = model::parse(row.ics);
        if (!part)
            return parse_error(part.error());
        for (auto& event : part.value().events)
            series.events.push_back(std::move(event));
    }
    return series;
}

Result<std::vector<store::StoredObject>> series_objects(Engine& engine, store::StoredObject const& object,
    store::Account const& account)
{
    if (family_of_kind(account.kind) != ProviderFamily::Google || object.uid.empty())
        return std::vector<store::StoredObject> { object };
    auto rows = ZC_TRY(engine.store().objects_by_uid(object.uid));
    std::erase_if(rows, [&](store::StoredObject const& row) { return row.calendar_id != object.calendar_id; });
    return rows;
}

Result<int64_t> move_event(Engine& engine, store::StoredObject const& object,
    std::vector<store::StoredObject> const& series, EventDraft const& given)
{
    EventDraft const draft = valid_draft(given);
    auto source = ZC_TRY(resolve_calendar(engine, object.calendar_id));
    auto target = ZC_TRY(resolve_calendar(engine, draft.calendar_id));
    if (target.calendar.readonly)
        return fail("readonly");

    auto document = ZC_TRY(load_event(engine, object));
    if (auto const at = model::master_index(document.events)) {
        model::Event& master = document.events[*at];
        apply_draft(engine, master, draft, WithTimes::Yes);
        if (draft.rrule && !is_blank(*draft.rrule))
            master.rrule = *draft.rrule;
        else
            master.rrule.reset();
    }

    ZC_TRY(commit(engine, target.calendar, target.account, {}, std::move(document), "move"));
    return commit(engine, source.calendar, source.account, series, model::VCalendar {}, "move");
}

} // namespace zeltocal_core::engine
