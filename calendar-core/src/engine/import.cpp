#include <zeltocal_core/engine/import.h>

#include "engine/engine_util.h"
#include "engine/itip.h"

#include <zeltocal/text.h>
#include <zeltocal/time.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_core/store.h>
#include <zeltocal_platform/files.h>

#include <algorithm>
#include <cstdio>

namespace zeltocal_core::engine {

namespace {

// Instants are turned into wall-clock dates only between 0001-01-01 and 9999-12-31.
constexpr int64_t earliest_seconds = -62135596800;
constexpr int64_t latest_seconds = 253402300799;

std::string first_uid(model::VCalendar const& calendar)
{
    return calendar.events.empty() ? std::string() : calendar.events.front().uid;
}

bool is_identity(std::string_view email, std::span<std::string const> identities)
{
    for (auto const& id : identities) {
        if (zeltocal::text::iequals_ascii(email, id))
            return true;
    }
    return false;
}

// Whether every event of the document has the first one's UID.
bool one_uid(model::VCalendar const& calendar)
{
    return std::all_of(calendar.events.begin(), calendar.events.end(),
        [&](model::Event const& e) { return e.uid == calendar.events.front().uid; });
}

// The events of the document's first UID, with the document's other properties and components: an
// iTIP message concerns one event.
model::VCalendar first_series(model::VCalendar const& calendar)
{
    model::VCalendar out;
    out.method = calendar.method;
    out.properties = calendar.properties;
    out.components = calendar.components;
    std::string const uid = first_uid(calendar);
    for (auto const& e : calendar.events) {
        if (e.uid == uid)
            out.events.push_back(e);
    }
    return out;
}

// The calendar event an organizer's message concerns, when this program keeps it in step: the stored
// object of the UID from the same organizer, in a calendar that is neither read-only (its server has
// the last word) nor Microsoft's (whose server applies the organizer's messages itself).
struct HeldEvent {
    store::StoredObject object;
    ResolvedCalendar resolved;
    model::VCalendar document;
};

zeltocal::Result<std::optional<HeldEvent>> writable_held(Engine& engine, std::string_view uid, model::Event const* from)
{
    auto object = ZC_TRY(itip::held_by_organizer(engine.store(), uid, from));
    if (!object)
        return std::optional<HeldEvent> {};
    auto resolved = ZC_TRY(resolve_calendar(engine, object->calendar_id));
    if (resolved.calendar.readonly || resolved.account.kind == "microsoft")
        return std::optional<HeldEvent> {};
    auto document = ZC_TRY(load_event(engine, *object));
    return std::optional<HeldEvent>(HeldEvent { std::move(*object), std::move(resolved), std::move(document) });
}

// Commits the held event's changed document; the caller holds the transaction.
zeltocal::Result<void> commit_held(Engine& engine, HeldEvent& held)
{
    auto const series = ZC_TRY(series_objects(engine, held.object, held.resolved.account));
    ZC_TRY(commit(engine, held.resolved.calendar, held.resolved.account, series, std::move(held.document), "import"));
    return {};
}

// The person's answer in the document's master; nothing when the person is no attendee.
std::optional<model::PartStat> answer_in(model::VCalendar const& document, std::span<std::string const> identities)
{
    auto const* master = master_of(document);
    auto const* me = master ? itip::attendee_of(*master, identities) : nullptr;
    return me ? std::optional<model::PartStat>(me->partstat) : std::nullopt;
}

// Refuses a CANCEL that names more occurrences than one is applied with.
zeltocal::Result<void> check_cancel_size(std::span<model::Event const> cancels)
{
    auto const named = std::count_if(cancels.begin(), cancels.end(), [](model::Event const& e) { return e.recurrence_id.has_value(); });
    if (uint64_t(named) > MAX_CANCEL_OCCURRENCES)
        return zeltocal::fail("la cancelación nombra demasiadas ocurrencias (más de "
            + std::to_string(MAX_CANCEL_OCCURRENCES) + ")")
            .set_code(std::string(invite_too_large_code));
    return {};
}

// The row that keeps a CANCEL of a whole meeting of which nothing is stored yet, so that its REQUEST,
// when it comes after it and is no later, stays cancelled (store_invite). Nothing for a CANCEL of
// occurrences only, one without organizer, or one larger than an invitation may be.
std::optional<store::Invite> remembered_cancel(Engine& engine, std::span<model::Event const> cancels,
    std::string_view source)
{
    auto const whole = std::find_if(cancels.begin(), cancels.end(), [](model::Event const& e) {
        return !e.recurrence_id && e.organizer && !e.organizer->email.empty() && !e.uid.empty();
    });
    if (whole == cancels.end())
        return std::nullopt;
    model::VCalendar document = model::VCalendar::from_event(*whole);
    document.events.front().status = "CANCELLED";
    std::string text = model::write(document);
    if (text.size() > MAX_INVITE_BYTES || whole->attendees.size() > MAX_INVITE_ATTENDEES)
        return std::nullopt;
    store::Invite invite;
    invite.id = invitation_id(whole->uid, whole->dtstart.value_text());
    invite.uid = whole->uid;
    invite.ics = std::move(text);
    invite.source = std::string(source);
    invite.received = engine.clock().now().seconds;
    invite.state = "cancelled";
    return invite;
}

// Applies a CANCEL to the stored invitations of its first UID and to the calendar event of its UID from
// the same organizer (itip::apply_cancel), all in one transaction. Rows that no longer parse stay as
// they are. A CANCEL that finds neither, nor any stored event of its UID, is kept (remembered_cancel).
zeltocal::Result<void> cancel_invites(Engine& engine, model::VCalendar const& calendar, std::string_view source)
{
    auto& store = engine.store();
    std::string const uid = first_uid(calendar);
    std::vector<model::Event> cancels;
    for (auto const& e : calendar.events) {
        if (e.uid == uid)
            cancels.push_back(e);
    }
    ZC_TRY(check_cancel_size(cancels));
    auto invites = ZC_TRY(store.invites_of_uid(uid));
    auto held = ZC_TRY(writable_held(engine, uid, cancels.empty() ? nullptr : &cancels.front()));
    auto const any_held = ZC_TRY(store.objects_by_uid(uid));
    std::optional<store::Invite> const remembered
        = invites.empty() && any_held.empty() ? remembered_cancel(engine, cancels, source) : std::nullopt;
    // Each cancelled occurrence of a series is kept as an EXDATE: many CANCELs could otherwise grow a
    // row, and the calendar's copy pushed to its server, past what an invitation may take.
    auto const within_bound = [](model::VCalendar const& document) -> zeltocal::Result<std::string> {
        std::string text = model::write(document);
        if (text.size() > MAX_INVITE_BYTES)
            return zeltocal::fail("la cancelación haría la invitación demasiado grande (más de "
                + std::to_string(MAX_INVITE_BYTES / 1024) + " KiB)")
                .set_code(std::string(invite_too_large_code));
        return text;
    };
    auto write = [&]() -> zeltocal::Result<void> {
        for (auto& invite : invites) {
            auto parsed = model::parse(valid_text(invite.ics));
            if (!parsed || parsed->events.empty())
                continue;
            model::VCalendar stored = parsed.release_value();
            auto const done = itip::apply_cancel(stored, cancels, store.tz(), "la invitación " + invite.id);
            if (done == itip::Cancelled::Nothing)
                continue;
            if (done == itip::Cancelled::Whole)
                invite.state = "cancelled";
            invite.ics = ZC_TRY(within_bound(stored));
            ZC_TRY(store.upsert_invite(invite));
        }
        if (held && itip::apply_cancel(held->document, cancels, store.tz(), "el evento " + uid) != itip::Cancelled::Nothing) {
            ZC_TRY(within_bound(held->document));
            ZC_TRY(commit_held(engine, *held));
        }
        if (remembered)
            ZC_TRY(store.upsert_invite(*remembered));
        return {};
    };
    return store::in_transaction(store, write);
}

// The state a row takes from a version of its invitation, and the answer it remembers. A version that
// asks for a new answer (a higher SEQUENCE than the row's, or than the calendar's copy) makes an answered
// or cancelled row pending again; a dismissed one stays dismissed. A new row is pending, unless the
// calendar already holds this version or a later one with the person's answer.
struct RowState {
    std::string state = "pending";
    std::optional<std::string> responded;
};

// The calendar's copy of the event, compared with the version received, and the person's answer in it.
struct CalendarCopy {
    itip::Version version = itip::Version::Changed;
    std::optional<model::PartStat> answer;
};

// `later` tells whether the version asks the row for a new answer: some event of it has a higher
// SEQUENCE than the row's event of the same occurrence, or names an occurrence the row does not hold
// (itip::compare_version), each weighed by its own version, not only the master's.
RowState row_state(std::optional<store::Invite> const& row, bool later, CalendarCopy const* copy)
{
    if (!row) {
        if (copy && copy->version != itip::Version::Changed && copy->answer
            && *copy->answer != model::PartStat::NeedsAction)
            return { "responded", std::string(copy->answer->text()) };
        return {};
    }
    RowState out { row->state, row->responded };
    bool const calendar_is_later = copy && copy->version == itip::Version::Older;
    if (later && !calendar_is_later && (row->state == "responded" || row->state == "cancelled"))
        return {};
    return out;
}

// Whether a row of the UID keeps a CANCEL of the whole meeting from its organizer that is no older
// than this version of it: a CANCEL that arrived before its REQUEST.
zeltocal::Result<bool> cancelled_before(store::Store& store, std::string const& uid, model::Event const& master)
{
    if (uid.empty())
        return false;
    for (auto const& row : ZC_TRY(store.invites_of_uid(uid))) {
        if (row.state != "cancelled")
            continue;
        auto const parsed = store.parsed_invite(row);
        auto const* cancel = parsed ? master_of(*parsed) : nullptr;
        if (cancel && !cancel->recurrence_id && cancel->is_cancelled() && same_organizer(*cancel, master)
            && itip::not_older(*cancel, master))
            return true;
    }
    return false;
}

// Stores the invitation, a document of one UID. A row already stored under its id is replaced only by
// a version from its organizer that is no older (RFC 5546 2.1.5); anything else is left out with a log
// line and the row stays as it was. The row's state follows row_state. When the calendar holds the
// event from the same organizer (writable_held) and this version changes it without asking for a new
// answer (the same SEQUENCE, a later DTSTAMP), the change is written into the calendar, keeping the
// person's answers, in the same transaction as the row.
zeltocal::Result<std::string> store_invite(Engine& engine, model::VCalendar& calendar, std::string source)
{
    auto& store = engine.store();
    auto const* master = master_of(calendar);
    std::string uid = first_uid(calendar);
    std::string start_text = master ? master->dtstart.value_text() : std::string();
    std::string id = invitation_id(uid, start_text);
    auto const ids = identities(engine);

    auto const existing = ZC_TRY(store.invite(id));
    std::shared_ptr<model::VCalendar const> stored;
    model::Event const* stored_master = nullptr;
    if (existing) {
        stored = store.parsed_invite(*existing);
        stored_master = stored ? master_of(*stored) : nullptr;
        if (stored_master && master) {
            if (!same_organizer(*master, *stored_master)) {
                warn_left_out("invitación " + id + " no actualizada: no la envía su organizador");
                return id;
            }
            if (!itip::not_older(*master, *stored_master)) {
                warn_left_out("invitación " + id + " no actualizada: es anterior a la versión guardada");
                return id;
            }
        }
    }
    auto held = ZC_TRY(writable_held(engine, uid, master));
    CalendarCopy copy;
    if (held)
        copy = { itip::compare_version(held->document, calendar, store.tz()), answer_in(held->document, ids) };
    bool const later = stored && stored_master && master
        && itip::compare_version(*stored, calendar, store.tz()) == itip::Version::Changed;
    RowState state = row_state(existing, later, held ? &copy : nullptr);
    if (!existing && master && ZC_TRY(cancelled_before(store, uid, *master)))
        state = { "cancelled", std::nullopt };

    store::Invite invite;
    invite.id = id;
    invite.state = std::move(state.state);
    invite.responded = std::move(state.responded);
    // An invitation without UID keeps the one it was given when it first arrived.
    if (existing && uid.empty() && !calendar.events.empty())
        calendar.events.front().uid = existing->uid;
    model::give_missing_uids(calendar, engine.random());
    if (!calendar.events.empty())
        uid = calendar.events.front().uid;
    invite.uid = std::move(uid);
    invite.ics = model::write(calendar);
    invite.source = std::move(source);
    invite.received = engine.clock().now().seconds;
    auto write = [&]() -> zeltocal::Result<void> {
        ZC_TRY(store.upsert_invite(invite));
        if (held && copy.version == itip::Version::Same) {
            itip::merge_version(held->document, calendar, ids, store.tz());
            ZC_TRY(commit_held(engine, *held));
        }
        return {};
    };
    ZC_TRY(store::in_transaction(store, write));
    return id;
}

// An event names its organizer when ORGANIZER holds an address.
bool has_organizer(model::Event const& event) { return event.organizer && !event.organizer->email.empty(); }

// Refuses an invitation that carries more attendees or overrides than one is kept with.
zeltocal::Result<void> check_invitation_size(model::VCalendar const& invitation)
{
    if (invitation.events.size() > MAX_INVITE_OVERRIDES + 1)
        return zeltocal::fail("la invitación tiene demasiadas excepciones (más de " + std::to_string(MAX_INVITE_OVERRIDES)
            + ")")
            .set_code(std::string(invite_too_large_code));
    uint64_t attendees = 0;
    for (auto const& e : invitation.events)
        attendees += e.attendees.size();
    if (attendees > MAX_INVITE_ATTENDEES)
        return zeltocal::fail("la invitación tiene demasiados asistentes (más de " + std::to_string(MAX_INVITE_ATTENDEES)
            + ")")
            .set_code(std::string(invite_too_large_code));
    // Every listing reads the pending invitations' texts.
    if (model::write(invitation).size() > MAX_INVITE_BYTES)
        return zeltocal::fail("la invitación es demasiado grande (más de " + std::to_string(MAX_INVITE_BYTES / 1024)
            + " KiB)")
            .set_code(std::string(invite_too_large_code));
    return {};
}

// The wall-clock time of an instant in a zone; nothing outside the years 1 to 9999.
std::optional<zeltocal::LocalDateTime> wall_clock(zeltocal::Instant at, model::Zone const& zone)
{
    if (at.seconds < earliest_seconds || at.seconds > latest_seconds)
        return std::nullopt;
    return model::When::make_utc(at).naive_local(zone);
}

// The refusal of a document too large to preview, saying which limit it passed.
zeltocal::Error too_big(std::string const& what)
{
    return zeltocal::fail("el fichero es demasiado grande para importarlo de una vez (más de " + what
               + "): divídelo en ficheros más pequeños")
        .set_code(std::string(import_too_big_code));
}

zeltocal::Error too_many_bytes() { return too_big(std::to_string(MAX_IMPORT_BYTES / (1024 * 1024)) + " MiB"); }

} // namespace

ItipMethod itip_method(model::VCalendar const& calendar)
{
    if (!calendar.method || *calendar.method == "PUBLISH")
        return ItipMethod::Publish;
    if (*calendar.method == "REQUEST")
        return ItipMethod::Request;
    if (*calendar.method == "REPLY")
        return ItipMethod::Reply;
    if (*calendar.method == "CANCEL")
        return ItipMethod::Cancel;
    return ItipMethod::Other;
}

bool classify_itip(model::VCalendar const& calendar, std::span<std::string const> identities)
{
    auto const* master = master_of(calendar);
    if (!master)
        return false;
    if (master->organizer && is_identity(master->organizer->email, identities))
        return false;
    switch (itip_method(calendar)) {
    case ItipMethod::Request:
        return has_organizer(*master);
    case ItipMethod::Reply:
    case ItipMethod::Cancel:
    case ItipMethod::Other:
        return false;
    case ItipMethod::Publish:
        break;
    }
    auto me = master->attendee_for(identities);
    return me && me->partstat == model::PartStat::NeedsAction;
}

std::string invitation_id(std::string_view uid, std::string_view start_text)
{
    std::string key;
    key.reserve(uid.size() + 1 + start_text.size());
    key.append(uid);
    key.push_back('|');
    key.append(start_text);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(store::text_hash(key)));
    return hex;
}

std::optional<EventDraft> draft_from_event(model::Zone const& zone, std::string_view calendar_id,
    model::VCalendar const& calendar)
{
    auto const* master = master_of(calendar);
    if (!master)
        return std::nullopt;
    model::Event const& event = *master;
    model::Duration const length = event.length(zone);
    model::Zone const start_zone = event.dtstart.zone(zone);

    EventDraft draft;
    draft.calendar_id = std::string(calendar_id);
    draft.summary = event.summary;
    draft.location = event.location;
    draft.description = event.description;
    draft.all_day = event.dtstart.is_date();
    if (draft.all_day) {
        int64_t days = std::max<int64_t>(length.seconds / 86400, 1);
        auto last = zeltocal::add_days(event.dtstart.date, days - 1);
        if (!last)
            return std::nullopt; // the last day lies beyond the calendar's dates
        draft.start = zeltocal::LocalDateTime { event.dtstart.date, 0 };
        draft.end = zeltocal::LocalDateTime { *last, 0 };
    } else {
        zeltocal::Instant const start = event.dtstart.to_utc(zone);
        auto const end_seconds = zeltocal::checked_add(start.seconds, length.seconds);
        if (!end_seconds)
            return std::nullopt;
        auto start_local = wall_clock(start, start_zone);
        auto end_local = wall_clock(zeltocal::Instant::from_unix(*end_seconds), start_zone);
        if (!start_local || !end_local)
            return std::nullopt;
        draft.start = *start_local;
        draft.end = *end_local;
    }
    for (auto const& alarm : event.alarms) {
        if (alarm.trigger.kind == model::Trigger::Kind::Relative && !alarm.trigger.related_end)
            draft.alarms.push_back(-alarm.trigger.minutes);
    }
    if (event.dtstart.kind == model::When::Kind::Utc)
        draft.tzid = "UTC";
    else if (event.dtstart.kind == model::When::Kind::Zoned)
        draft.tzid = start_zone.name();
    draft.rrule = event.rrule;
    draft.free = event.transp && *event.transp == "TRANSPARENT";
    return draft;
}

zeltocal::Result<model::VCalendar> read_import(std::string_view text)
{
    if (text.size() > MAX_IMPORT_BYTES)
        return too_many_bytes();
    // Outside text may carry any bytes; what is stored or shown is valid UTF-8.
    auto parsed = model::parse(valid_text(text), MAX_IMPORT_EVENTS);
    if (!parsed) {
        if (parsed.error().kind == ical::ParseError::Kind::TooMany)
            return too_big(std::to_string(MAX_IMPORT_EVENTS) + " eventos");
        return zeltocal::fail(parsed.error().to_string()).context("el fichero no es un calendario");
    }
    return parsed.release_value();
}

zeltocal::Result<ImportOutcome> import_ics(Engine& engine, std::string_view text, std::string_view source)
{
    auto calendar = ZC_TRY(read_import(text));
    return import_calendar(engine, std::move(calendar), source);
}

std::string_view import_kind(Engine& engine, model::VCalendar const& calendar)
{
    auto const ids = identities(engine);
    switch (itip_method(calendar)) {
    case ItipMethod::Reply:
        return "reply";
    case ItipMethod::Cancel: {
        // Only the person cancels the person's own meetings, and not through a message: anyone who
        // knows a meeting's UID can write one that names the person as its organizer. Such a message
        // is read as events to preview, as a REQUEST of the person's own is.
        std::string const uid = first_uid(calendar);
        bool const own = std::any_of(calendar.events.begin(), calendar.events.end(), [&](model::Event const& e) {
            return e.uid == uid && e.organizer && is_identity(e.organizer->email, ids);
        });
        return own ? "events" : "cancel";
    }
    case ItipMethod::Request:
    case ItipMethod::Publish:
    case ItipMethod::Other:
        break;
    }
    bool const invitation = one_uid(calendar) ? classify_itip(calendar, ids) : classify_itip(first_series(calendar), ids);
    return invitation ? "invite" : "events";
}

zeltocal::Result<ImportOutcome> import_calendar(Engine& engine, model::VCalendar calendar, std::string_view source)
{
    ImportOutcome outcome;
    outcome.kind = std::string(import_kind(engine, calendar));
    if (outcome.kind == "reply") {
        outcome.count = calendar.events.size();
        return outcome;
    }
    if (outcome.kind == "cancel") {
        ZC_TRY(cancel_invites(engine, calendar, valid_text(source)));
        outcome.count = calendar.events.size();
        return outcome;
    }
    if (outcome.kind == "invite") {
        // An invitation concerns the events of one UID; the rest of the document is left out.
        bool const whole = one_uid(calendar);
        model::VCalendar first = whole ? model::VCalendar {} : first_series(calendar);
        model::VCalendar& invitation = whole ? calendar : first;
        if (size_t const others = calendar.events.size() - invitation.events.size())
            warn_left_out("invitación: se omiten " + std::to_string(others) + " eventos de otros UID");
        ZC_TRY(check_invitation_size(invitation));
        outcome.invite_id = ZC_TRY(store_invite(engine, invitation, valid_text(source)));
        outcome.count = 1;
        return outcome;
    }

    std::string const calendar_id = ZC_TRY(default_calendar(engine));
    model::Zone const& zone = engine.store().tz();
    model::give_missing_uids(calendar, engine.random());
    for (auto const& part : model::split_by_uid(std::move(calendar))) {
        if (auto draft = draft_from_event(zone, calendar_id, part)) {
            // The draft shows the master; the object the person adds is the whole part.
            draft->source = model::write(part);
            outcome.events.push_back(std::move(*draft));
        }
    }
    outcome.count = outcome.events.size();
    return outcome;
}

zeltocal::Result<ImportOutcome> import_ics_file(Engine& engine, std::filesystem::path const& path,
    std::string_view source)
{
    auto read = ZC_TRY(zeltocal_platform::read_file_limited(path, MAX_IMPORT_BYTES));
    if (read.over_limit)
        return too_many_bytes();
    return import_ics(engine, read.bytes, source);
}

} // namespace zeltocal_core::engine
