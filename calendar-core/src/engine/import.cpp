#include <zeltocal_core/engine/import.h>

#include "engine/engine_util.h"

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

// The DTSTAMP of the event as the writer gives it: LAST-MODIFIED, else CREATED, stands in for a
// missing one, else the epoch. A stored invitation always carries what this gives.
zeltocal::Instant stamp_of(model::Event const& e)
{
    return e.dtstamp.value_or(e.last_modified.value_or(e.created.value_or(zeltocal::Instant {})));
}

// Whether `incoming` is no older than `stored`, two versions of one event from its organizer: the
// higher SEQUENCE is the later, then the later DTSTAMP.
bool not_older(model::Event const& incoming, model::Event const& stored)
{
    if (incoming.sequence != stored.sequence)
        return incoming.sequence > stored.sequence;
    return stamp_of(incoming) >= stamp_of(stored);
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

// Applies one event of a CANCEL to a stored invitation: only its organizer cancels it, and only with a
// SEQUENCE no lower than that of what it cancels. Without RECURRENCE-ID the whole invitation is
// cancelled: its state, and its master marked CANCELLED at the cancellation's SEQUENCE, so that only
// a later version brings it back. With one, that occurrence alone: an invitation to just that
// occurrence is cancelled whole, a series loses the occurrence (an EXDATE in place of any override).
// Returns whether anything changed.
bool apply_cancel(store::Invite& invite, model::VCalendar& stored, model::Event const& cancel, model::Zone const& zone)
{
    auto const at = model::master_index(stored.events);
    model::Event& master = stored.events[at ? *at : 0];
    if (!same_organizer(cancel, master)) {
        warn_left_out("cancelación de la invitación " + invite.id + " omitida: no la envía su organizador");
        return false;
    }
    auto older = [&](model::Event const& target) {
        if (cancel.sequence >= target.sequence)
            return false;
        warn_left_out("cancelación de la invitación " + invite.id + " omitida: es anterior a la versión guardada");
        return true;
    };
    auto cancel_whole = [&] {
        invite.state = "cancelled";
        master.status = "CANCELLED";
        master.sequence = cancel.sequence;
        return true;
    };
    if (!cancel.recurrence_id)
        return !older(master) && cancel_whole();
    int64_t const instance = recur::instance_key(*cancel.recurrence_id, &master.dtstart, zone);
    auto names_it = [&](model::When const& value) { return recur::instance_key(value, &master.dtstart, zone) == instance; };
    if (master.recurrence_id) {
        // The invitation holds occurrences only: it goes when its first one is the one named.
        return names_it(*master.recurrence_id) && !older(master) && cancel_whole();
    }
    if (!master.rrule && master.rdate.empty())
        return false;
    auto const replaced = recur::override_for(stored.events, *cancel.recurrence_id, zone);
    if (older(replaced ? stored.events[*replaced] : master))
        return false;
    if (std::none_of(master.exdate.begin(), master.exdate.end(), names_it))
        master.exdate.push_back(recur::in_series_form(*cancel.recurrence_id, master.dtstart, zone));
    std::erase_if(stored.events, [&](model::Event const& e) { return e.recurrence_id && names_it(*e.recurrence_id); });
    return true;
}

// Applies a CANCEL to the stored invitations of its first UID, each on its own terms (apply_cancel).
// Calendar objects are never touched; rows that no longer parse stay as they are.
zeltocal::Result<void> cancel_invites(Engine& engine, model::VCalendar const& calendar)
{
    auto& store = engine.store();
    std::string const uid = first_uid(calendar);
    auto invites = ZC_TRY(store.invites());
    for (auto& invite : invites) {
        if (invite.uid != uid)
            continue;
        auto parsed = model::parse(valid_text(invite.ics));
        if (!parsed || parsed->events.empty())
            continue;
        model::VCalendar stored = parsed.release_value();
        bool changed = false;
        for (auto const& cancel : calendar.events) {
            if (cancel.uid == uid)
                changed = apply_cancel(invite, stored, cancel, store.tz()) || changed;
        }
        if (!changed)
            continue;
        invite.ics = model::write(stored);
        ZC_TRY(store.upsert_invite(invite));
    }
    return {};
}

// Stores the invitation, a document of one UID. A row already stored under its id is replaced only by
// a version from its organizer that is no older (RFC 5546 2.1.5); anything else is left out with a log
// line and the row stays as it was. A replaced row keeps its state, except that a cancelled
// invitation sent again with a higher SEQUENCE is pending again.
zeltocal::Result<std::string> store_invite(Engine& engine, model::VCalendar& calendar, std::string source)
{
    auto& store = engine.store();
    auto const* master = master_of(calendar);
    std::string uid = first_uid(calendar);
    std::string start_text = master ? master->dtstart.value_text() : std::string();
    std::string id = invitation_id(uid, start_text);

    store::Invite invite;
    invite.id = id;
    invite.state = "pending";
    auto existing = ZC_TRY(store.invites());
    for (auto const& row : existing) {
        if (row.id == id) {
            auto const stored = model::parse(valid_text(row.ics));
            model::Event const* stored_master = stored ? master_of(*stored) : nullptr;
            if (stored_master && master) {
                if (!same_organizer(*master, *stored_master)) {
                    warn_left_out("invitación " + id + " no actualizada: no la envía su organizador");
                    return id;
                }
                if (!not_older(*master, *stored_master)) {
                    warn_left_out("invitación " + id + " no actualizada: es anterior a la versión guardada");
                    return id;
                }
            }
            invite.state = row.state;
            if (row.state == "cancelled" && stored_master && master && master->sequence > stored_master->sequence)
                invite.state = "pending";
            // An invitation without UID keeps the one it was given when it first arrived.
            if (uid.empty() && !calendar.events.empty())
                calendar.events.front().uid = row.uid;
            break;
        }
    }
    model::give_missing_uids(calendar, engine.random());
    if (!calendar.events.empty())
        uid = calendar.events.front().uid;
    invite.uid = std::move(uid);
    invite.ics = model::write(calendar);
    invite.source = std::move(source);
    invite.received = engine.clock().now().seconds;
    ZC_TRY(store.upsert_invite(invite));
    return id;
}

// An event names its organizer when ORGANIZER holds an address.
bool has_organizer(model::Event const& event) { return event.organizer && !event.organizer->email.empty(); }

// Whether the one-UID document is stored as an invitation: a REQUEST that names its organizer (also
// one organized by the user), or what classify_itip takes for one.
bool is_invitation(model::VCalendar const& one_uid, std::span<std::string const> identities)
{
    if (itip_method(one_uid) == ItipMethod::Request) {
        auto const* master = master_of(one_uid);
        return master && has_organizer(*master);
    }
    return classify_itip(one_uid, identities);
}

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

zeltocal::Result<ImportOutcome> import_calendar(Engine& engine, model::VCalendar calendar, std::string_view source)
{
    auto const ids = identities(engine);
    ImportOutcome outcome;
    switch (itip_method(calendar)) {
    case ItipMethod::Reply:
        outcome.kind = "reply";
        outcome.count = calendar.events.size();
        return outcome;
    case ItipMethod::Cancel:
        ZC_TRY(cancel_invites(engine, calendar));
        outcome.kind = "cancel";
        outcome.count = calendar.events.size();
        return outcome;
    case ItipMethod::Request:
    case ItipMethod::Publish:
    case ItipMethod::Other:
        break;
    }

    // An invitation concerns the events of one UID; the rest of the document is left out.
    bool const one_uid = std::all_of(calendar.events.begin(), calendar.events.end(),
        [&](model::Event const& e) { return e.uid == calendar.events.front().uid; });
    model::VCalendar first = one_uid ? model::VCalendar {} : first_series(calendar);
    model::VCalendar& invitation = one_uid ? calendar : first;
    if (is_invitation(invitation, ids)) {
        if (size_t const others = calendar.events.size() - invitation.events.size())
            warn_left_out("invitación: se omiten " + std::to_string(others) + " eventos de otros UID");
        ZC_TRY(check_invitation_size(invitation));
        outcome.invite_id = ZC_TRY(store_invite(engine, invitation, valid_text(source)));
        outcome.kind = "invite";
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
    outcome.kind = "events";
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
