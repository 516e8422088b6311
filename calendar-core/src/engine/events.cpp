#include <zeltocal_core/engine/events.h>

#include "engine/engine_util.h"
#include "engine/itip.h"

#include <zeltocal_core/engine/import.h>

#include <zeltocal/text.h>
#include <zeltocal_core/model/zone.h>

#include <algorithm>
#include <map>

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

namespace {

// The steps of apply_draft, one per group of fields of the form; an imported event takes only the
// groups the person changed.

void set_texts(model::Event& event, EventDraft const& draft)
{
    event.summary = std::string(zeltocal::text::trim(draft.summary));
    event.location = std::string(zeltocal::text::trim(draft.location));
    event.description = draft.description;
}

void set_times(Engine& engine, model::Event& event, EventDraft const& draft)
{
    auto const& end_local = draft.start < draft.end ? draft.end : draft.start;
    event.dtstart = draft_times(engine, draft, draft.start, false);
    event.dtend = draft_times(engine, draft, end_local, true);
    event.duration.reset();
}

void set_alarms(model::Event& event, EventDraft const& draft)
{
    // Reminders the form cannot show (mail, fixed times, relative to the end) are kept; the form's own
    // reminders replace the rest.
    std::erase_if(event.alarms, [](model::Alarm const& alarm) {
        bool keep = alarm.action == "EMAIL" || alarm.trigger.kind == model::Trigger::Kind::Absolute
            || alarm.trigger.related_end;
        return !keep;
    });
    for (int64_t minutes : draft.alarms)
        event.alarms.push_back(model::Alarm::display(minutes));

    std::erase_if(event.properties, [](ical::Property const& p) { return p.name == kDefaultRemindersMark; });
}

void set_attendees(model::Event& event, EventDraft const& draft)
{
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
}

void set_free(model::Event& event, EventDraft const& draft)
{
    if (draft.free)
        event.transp = "TRANSPARENT";
    else
        event.transp.reset();
}

// The draft's rule as the event takes it: a blank rule is none.
std::optional<std::string> rule_of(EventDraft const& draft)
{
    if (draft.rrule && !is_blank(*draft.rrule))
        return draft.rrule;
    return std::nullopt;
}

void set_rule(model::Event& event, EventDraft const& draft) { event.rrule = rule_of(draft); }

// The organizer of a new event with guests: the account's address, else its configured user when
// that is an address; nothing when neither is.
std::optional<model::Person> account_organizer(store::Account const& account)
{
    std::optional<std::string> email;
    if (account.email.find('@') != std::string::npos)
        email = account.email;
    else if (auto user = config_string(account.config, "user"); user && user->find('@') != std::string::npos)
        email = *user;
    if (!email)
        return std::nullopt;
    return model::Person { *email, config_string(account.config, "name").value_or("") };
}

} // namespace

void apply_draft(Engine& engine, model::Event& event, EventDraft const& given, WithTimes with_times)
{
    EventDraft const draft = valid_draft(given);
    // Read before the draft's attendees replace the event's.
    bool const invitation_copy = itip::is_invitation_copy(engine, event);
    set_texts(event, draft);
    if (with_times == WithTimes::Yes)
        set_times(engine, event, draft);
    set_alarms(event, draft);
    set_attendees(event, draft);
    set_free(event, draft);
    if (invitation_copy) {
        // The version stays the organizer's; a copy that had no DTSTAMP keeps the stamp it was read with,
        // not the LAST-MODIFIED set below.
        event.dtstamp = itip::stamp_of(event);
    } else {
        event.dtstamp = engine.clock().now();
        event.sequence += 1;
    }
    event.last_modified = engine.clock().now();
}

namespace {

// The id of the first stored object of the UID in the calendar; 0 when there is none.
Result<int64_t> object_id_of(Engine& engine, std::string const& calendar_id, std::string const& uid)
{
    return engine.store().first_object_of_uid(calendar_id, uid);
}

// The document of a new series made from the draft's fields alone.
model::VCalendar document_from_draft(Engine& engine, EventDraft const& draft, store::Account const& account)
{
    model::Event event;
    event.uid = model::new_uid();
    event.created = engine.clock().now();

    apply_draft(engine, event, draft, WithTimes::Yes);
    event.sequence = 0;
    set_rule(event, draft);
    if (!event.attendees.empty())
        event.organizer = account_organizer(account);
    return model::VCalendar::from_event(std::move(event));
}

zeltocal::Error source_error(std::string message, std::string code)
{
    return fail(std::move(message)).set_code(std::move(code));
}

// The source object of an imported draft, read as outside text: made valid UTF-8, parsed, and refused
// unless it holds the events of exactly one UID. The METHOD of the message it came in goes: a stored
// object has none.
Result<model::VCalendar> read_source(std::string_view source)
{
    auto parsed = model::parse(valid_text(source));
    if (!parsed) {
        return source_error(parsed.error().to_string(), "engine/source-unreadable")
            .context("el origen del evento no se puede leer");
    }
    model::VCalendar document = parsed.release_value();
    if (document.events.empty())
        return source_error("el origen del evento no tiene eventos", "engine/source-empty");
    std::string const& uid = document.events.front().uid;
    for (auto const& event : document.events) {
        if (event.uid != uid)
            return source_error("el origen del evento mezcla varios UID", "engine/source-uids");
    }
    document.method.reset();
    return document;
}

// The draft's times on the master. When the series keeps its kind (dates or times of day), the values
// that name its occurrences (EXDATE, RDATE, the overrides' RECURRENCE-ID) move with its start, so an
// excluded week stays excluded and a moved occurrence stays moved; the overrides keep their own times.
// An UNTIL moves along, so the series keeps its last occurrence.
void move_series(Engine& engine, model::VCalendar& document, model::Event& master, EventDraft const& draft)
{
    auto const& zone = engine.store().tz();
    model::When const before = master.dtstart;
    model::Zone const series_zone = before.zone(zone);
    set_times(engine, master, draft);
    if (before.is_date() != master.dtstart.is_date())
        return;
    // By local days and clock time in the series' zone, as the series itself repeats.
    shift_series(document.events, master, local_difference(before, master.dtstart, series_zone, zone), series_zone,
        zone);
}

// Writes onto the source's master the groups of fields in which the person's draft differs from the
// draft the preview derived from the source; the rest of the object stays as it came. Overrides,
// RDATEs and EXDATEs are kept when the times or the rule change. The SEQUENCE stays the organizer's.
void apply_changes(Engine& engine, model::VCalendar& document, EventDraft const& draft, store::Account const& account)
{
    auto const* first = master_of(document);
    auto derived = draft_from_event(engine.store().tz(), draft.calendar_id, document);
    model::Event& master = document.events[size_t(first - document.events.data())];
    if (!derived) {
        // The preview could not show this event (its end lies beyond the calendar's dates): the
        // person saw no fields of it, so none of them can have been changed.
        return;
    }

    bool changed = false;
    auto apply_if = [&](bool differs, auto&& apply) {
        if (differs) {
            apply();
            changed = true;
        }
    };
    apply_if(draft.summary != derived->summary || draft.location != derived->location
            || draft.description != derived->description,
        [&] { set_texts(master, draft); });
    apply_if(draft.all_day != derived->all_day || draft.start != derived->start || draft.end != derived->end
            || draft.tzid != derived->tzid,
        [&] { move_series(engine, document, master, draft); });
    // The page writes a blank rule as null: a blank rule that comes back so is no change.
    apply_if(rule_of(draft) != rule_of(*derived), [&] { set_rule(master, draft); });
    apply_if(draft.alarms != derived->alarms, [&] { set_alarms(master, draft); });
    apply_if(draft.attendees != derived->attendees, [&] {
        set_attendees(master, draft);
        if (!master.attendees.empty() && !master.organizer)
            master.organizer = account_organizer(account);
    });
    apply_if(draft.free != derived->free, [&] { set_free(master, draft); });
    if (changed) {
        master.dtstamp = engine.clock().now();
        master.last_modified = engine.clock().now();
    }
}

// The document of an imported event: its whole source with the person's changes, under its own UID
// unless that is empty or already taken in the calendar.
Result<model::VCalendar> document_from_source(Engine& engine, EventDraft const& draft, std::string_view source,
    store::Account const& account)
{
    model::VCalendar document = ZC_TRY(read_source(source));
    apply_changes(engine, document, draft, account);

    std::string const& uid = document.events.front().uid;
    bool fresh = uid.empty();
    if (!fresh) {
        model::Event const* added = master_of(document);
        for (auto const& holder : ZC_TRY(engine.store().objects_by_uid(uid))) {
            auto const parsed = engine.store().parsed_object(holder);
            model::Event const* held = parsed ? master_of(*parsed) : nullptr;
            bool const meeting = held && held->organizer && !held->organizer->email.empty();
            if (holder.calendar_id == draft.calendar_id || (meeting && !same_organizer(*held, *added))) {
                fresh = true;
                break;
            }
        }
    }
    if (fresh) {
        // Two objects of one UID in a calendar would be read as one series, and a server refuses the
        // second. In another calendar, a copy from anyone but the organizer of a stored meeting of that
        // UID would pass for that meeting, to which the organizer's messages are applied. Either copy
        // becomes an event of its own, as an import of the draft alone would.
        std::string const made = model::new_uid();
        for (auto& event : document.events)
            event.uid = made;
    }
    return document;
}

// The calendars a batch writes to, each looked up once: nothing the batch writes changes them.
class BatchCalendars {
public:
    explicit BatchCalendars(Engine& engine)
        : m_engine(engine)
    {
    }

    Result<ResolvedCalendar> operator()(std::string const& calendar_id)
    {
        auto found = m_found.find(calendar_id);
        if (found == m_found.end())
            found = m_found.emplace(calendar_id, resolve_calendar(m_engine, calendar_id)).first;
        return found->second;
    }

private:
    Engine& m_engine;
    std::map<std::string, Result<ResolvedCalendar>> m_found;
};

// Creates one event: from its source when it has one, else from the draft's fields. `calendars`
// resolves the draft's calendar (a batch's look-ups, or resolve_calendar itself).
template<typename Calendars>
Result<CreatedEvent> create_one(Engine& engine, EventDraft const& given, std::optional<std::string> const& source,
    Calendars&& calendars)
{
    EventDraft const draft = valid_draft(given);
    auto resolved = ZC_TRY(calendars(draft.calendar_id));
    if (resolved.calendar.readonly)
        return readonly_refusal();

    model::VCalendar document = source ? ZC_TRY(document_from_source(engine, draft, *source, resolved.account))
                                       : document_from_draft(engine, draft, resolved.account);
    std::string const uid = document.events.front().uid;
    int64_t journal_id
        = ZC_TRY(commit(engine, resolved.calendar, resolved.account, {}, std::move(document), "create"));
    int64_t object_id = ZC_TRY(object_id_of(engine, resolved.calendar.id, uid));
    return CreatedEvent { journal_id, object_id };
}

// One event of a batch in a savepoint of its own: a failing event leaves no half of itself behind,
// and the events before it stay for the batch's transaction to commit.
Result<CreatedEvent> create_in_savepoint(Engine& engine, DraftAndSource const& item, BatchCalendars& calendars)
{
    auto savepoint = ZC_TRY(store::Savepoint::begin(engine.store()));
    auto made = ZC_TRY(create_one(engine, item.draft, item.source, calendars));
    ZC_TRY(savepoint.release());
    return made;
}

} // namespace

Result<CreatedEvent> create_event(Engine& engine, EventDraft const& draft)
{
    return create_one(engine, draft, std::nullopt,
        [&](std::string const& calendar_id) { return resolve_calendar(engine, calendar_id); });
}

CreatedBatch create_events(Engine& engine, std::vector<DraftAndSource> const& items)
{
    CreatedBatch batch;
    // The providers of the batch's calendars are built before its transaction begins.
    CommitProviders providers;
    for (auto const& item : items) {
        if (auto resolved = resolve_calendar(engine, valid_draft(item.draft).calendar_id))
            providers.add(engine, resolved->account);
    }
    auto txn = store::Transaction::begin(engine.store(),
        items.size() > 1 ? store::TransactionSize::Large : store::TransactionSize::Small);
    if (!txn) {
        batch.error = txn.error();
        return batch;
    }
    BatchCalendars calendars(engine);
    batch.created.reserve(items.size());
    for (auto const& item : items) {
        auto made = create_in_savepoint(engine, item, calendars);
        if (!made) {
            batch.error = made.error();
            break;
        }
        batch.created.push_back(*made);
    }
    if (auto done = txn->commit(); !done) {
        batch.created.clear();
        batch.error = done.error();
    }
    return batch;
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
        return readonly_refusal();

    auto document = ZC_TRY(load_event(engine, object));
    if (auto const at = model::master_index(document.events)) {
        model::Event& master = document.events[*at];
        apply_draft(engine, master, draft, WithTimes::Yes);
        set_rule(master, draft);
    }

    return commit_move(engine, target, source, series, std::move(document));
}

Result<int64_t> commit_move(Engine& engine, ResolvedCalendar const& target, ResolvedCalendar const& source,
    std::vector<store::StoredObject> const& series, model::VCalendar document)
{
    // Created in the target and deleted from the source as one change, so the event is never in both
    // or in neither: one undo takes it back, and the push sends the deletion only after the target
    // took the event.
    std::vector<store::StoredObject> const none;
    std::vector<CommitPart> parts;
    parts.push_back({ target.calendar, target.account, none, std::move(document) });
    parts.push_back({ source.calendar, source.account, series, model::VCalendar {} });
    return commit_change(engine, std::move(parts), "move");
}

} // namespace zeltocal_core::engine
