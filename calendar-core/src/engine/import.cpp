#include <zeltocal_core/engine/import.h>

#include "engine/engine_util.h"

#include <zeltocal/text.h>
#include <zeltocal/time.h>
#include <zeltocal_core/model/calendar.h>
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

zeltocal::Result<void> cancel_invites(store::Store& store, std::string const& uid)
{
    auto invites = ZC_TRY(store.invites());
    for (auto& invite : invites) {
        if (invite.uid != uid)
            continue;
        invite.state = "cancelled";
        ZC_TRY(store.upsert_invite(invite));
    }
    return {};
}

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
            invite.state = row.state;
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
        return true;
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
        ZC_TRY(cancel_invites(engine.store(), first_uid(calendar)));
        outcome.kind = "cancel";
        outcome.count = calendar.events.size();
        return outcome;
    case ItipMethod::Request:
    case ItipMethod::Publish:
    case ItipMethod::Other:
        break;
    }

    if (itip_method(calendar) == ItipMethod::Request || classify_itip(calendar, ids)) {
        outcome.invite_id = ZC_TRY(store_invite(engine, calendar, valid_text(source)));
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
