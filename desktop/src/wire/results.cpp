/*
 * Writes dates, times and the records of the store and the engine as JSON objects with fixed
 * camelCase keys. The larger writers are put together from the smaller ones: an event detail
 * contains a draft, a draft its attendees, and times at each level go through the same text
 * functions. An absent optional is written as null, so its key is still there; a draft's `source`
 * is the exception and is left out. The functions keep no state and only read their arguments.
 */
#include "wire/results.h"

#include "wire/json_value.h"

#include <zeltocal/text.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace zeltocal_desktop_lib::commands {

namespace model = zeltocal_core::model;
namespace engine = zeltocal_core::engine;
namespace store = zeltocal_core::store;

namespace {

// -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t earliest_seconds = -377705116800;
constexpr int64_t latest_seconds = 253402300799;

// Years from 0 to 9999 take four digits, so 33 gives "0033". Others carry a sign and at least four
// digits: -44 gives "-0044" and 12000 gives "+12000".
void append_year(std::string& out, int year)
{
    char buf[16];
    if (year >= 0 && year <= 9999)
        std::snprintf(buf, sizeof buf, "%04d", year);
    else
        std::snprintf(buf, sizeof buf, "%+05d", year);
    out += buf;
}

void append_date(std::string& out, zeltocal::Date date)
{
    append_year(out, int(date.year()));
    char buf[8];
    // The remainders hold each number to two digits, so the six characters and the terminator fit
    // in the buffer even for an odd month or day value.
    std::snprintf(buf, sizeof buf, "-%02u-%02u", unsigned(date.month()) % 100, unsigned(date.day()) % 100);
    out += buf;
}

void append_local(std::string& out, zeltocal::LocalDateTime const& local)
{
    append_date(out, local.date);
    // Keeps the clock text within one day: a negative count gives 00:00:00, and 86400 or more
    // gives 23:59:59. As an example, 45296 gives 12:34:56.
    int const sod = std::clamp(local.seconds_of_day, 0, 86399);
    char buf[16];
    std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d", sod / 3600, sod / 60 % 60, sod % 60);
    out += buf;
}

// ".250", ".250001", ".250000001": the shortest of 3, 6 or 9 digits that holds the fraction.
void append_fraction(std::string& out, uint32_t nanos)
{
    // Keeps the number to nine digits. Whole seconds in `nanos` are dropped, not carried into the
    // time already written.
    nanos %= 1'000'000'000;
    // A zero fraction writes nothing, so a whole second ends directly in "Z" once `instant_text`
    // adds it.
    if (nanos == 0)
        return;
    char buf[16];
    if (nanos % 1'000'000 == 0)
        std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    else
        std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out += buf;
}

OrderedJson text_or_null(std::optional<std::string> const& text)
{
    if (!text)
        return nullptr;
    return *text;
}

OrderedJson date_or_null(std::optional<zeltocal::Date> const& date)
{
    if (!date)
        return nullptr;
    return date_text(*date);
}

OrderedJson when_or_null(std::optional<model::When> const& when)
{
    if (!when)
        return nullptr;
    return when_json(*when);
}

OrderedJson partstat_or_null(std::optional<model::PartStat> const& partstat)
{
    if (!partstat)
        return nullptr;
    return partstat_json(*partstat);
}

OrderedJson person_or_null(std::optional<model::Person> const& person)
{
    if (!person)
        return nullptr;
    return person_json(*person);
}

} // namespace

// ---- Texts of dates and times ----

std::string instant_text(zeltocal::Instant instant)
{
    // Instants beyond the two limits are written as the nearest limit, which keeps the year within
    // four digits and a sign.
    auto const seconds = std::clamp(instant.seconds, earliest_seconds, latest_seconds);
    std::string out;
    // The longest text, with a signed year and nine fraction digits, has 31 characters.
    out.reserve(32);
    append_local(out, zeltocal::LocalDateTime::from_utc_seconds(seconds));
    // A clamped instant loses its fraction, which belonged to another second and would pass the
    // limit. 253402300800 with 500000000 nanoseconds gives "9999-12-31T23:59:59Z".
    append_fraction(out, seconds == instant.seconds ? instant.nanos : 0);
    out += 'Z';
    return out;
}

// The text has no "Z", offset or fraction, which sets a wall-clock time apart from the output of
// `instant_text`.
std::string local_text(zeltocal::LocalDateTime const& local)
{
    std::string out;
    append_local(out, local);
    return out;
}

std::string date_text(zeltocal::Date date)
{
    std::string out;
    append_date(out, date);
    return out;
}

// ---- Values ----

OrderedJson when_json(model::When const& when)
{
    OrderedJson out = OrderedJson::object();
    // `kind` decides which fields of the record are read and which keys are written, so a reader
    // must look at "kind" first. A zoned time is given as wall-clock text plus zone name, without
    // being converted to UTC. A kind outside these four would leave the object empty.
    switch (when.kind) {
    case model::When::Kind::Date:
        out["kind"] = "date";
        out["date"] = date_text(when.date);
        break;
    case model::When::Kind::Floating:
        out["kind"] = "floating";
        out["local"] = local_text(when.local);
        break;
    case model::When::Kind::Utc:
        out["kind"] = "utc";
        out["at"] = instant_text(when.at);
        break;
    case model::When::Kind::Zoned:
        out["kind"] = "zoned";
        out["local"] = local_text(when.local);
        out["tzid"] = when.tzid;
        break;
    }
    return out;
}

OrderedJson partstat_json(model::PartStat partstat)
{
    // The order is tied to the numeric values of `partstat.value`: 0 gives "needs-action" and 3
    // gives "tentative". A value added or moved there needs the same change here.
    static constexpr char const* names[] = { "needs-action", "accepted", "declined", "tentative", "delegated" };
    auto const index = size_t(partstat.value);
    // A value past the end of the table is written as "needs-action" instead of reading outside
    // it.
    return index < std::size(names) ? names[index] : names[0];
}

OrderedJson person_json(model::Person const& person)
{
    OrderedJson out = OrderedJson::object();
    out["email"] = person.email;
    out["name"] = person.name;
    return out;
}

OrderedJson attendee_json(model::Attendee const& attendee)
{
    OrderedJson out = OrderedJson::object();
    out["email"] = attendee.email;
    out["name"] = attendee.name;
    out["partstat"] = partstat_json(attendee.partstat);
    out["role"] = attendee.role;
    out["rsvp"] = attendee.rsvp;
    return out;
}

OrderedJson stored_json(std::string_view text)
{
    // Stored text that cannot be parsed, empty text included, becomes null, so one bad column does
    // not keep the rest of the record from being written. A reader cannot tell this from a stored
    // null.
    auto parsed = parse_json(text);
    if (parsed.is_error())
        return nullptr;
    return to_nlohmann(parsed.value());
}

// ---- Records ----

OrderedJson account_json(store::Account const& account)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = account.id;
    out["kind"] = account.kind;
    out["name"] = account.name;
    out["email"] = account.email;
    // The stored text is parsed and embedded as a JSON value, so the reader gets an object or
    // array and not a quoted string to parse again.
    out["config"] = stored_json(account.config);
    // Both arms are wrapped because the conditional operator needs one common type for the value
    // and the null.
    out["lastSync"] = account.last_sync ? OrderedJson(*account.last_sync) : OrderedJson(nullptr);
    out["lastError"] = text_or_null(account.last_error);
    out["position"] = account.position;
    return out;
}

OrderedJson calendar_json(store::Calendar const& calendar)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = calendar.id;
    out["accountId"] = calendar.account_id;
    out["remoteId"] = calendar.remote_id;
    out["name"] = calendar.name;
    out["color"] = text_or_null(calendar.color);
    out["ink"] = calendar.ink;
    out["readonly"] = calendar.readonly;
    out["enabled"] = calendar.enabled;
    out["isDefault"] = calendar.is_default;
    out["syncState"] = stored_json(calendar.sync_state);
    out["position"] = calendar.position;
    return out;
}

OrderedJson calendar_listing_json(store::Calendar const& calendar, int64_t pending)
{
    // Starts from the full record, so a field added to `calendar_json` shows up in listings too
    // unless it is erased here as `syncState` is.
    OrderedJson out = calendar_json(calendar);
    out.erase("syncState");
    out["pending"] = pending;
    return out;
}

OrderedJson trash_item_json(store::TrashItem const& item)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = item.id;
    out["calendarId"] = item.calendar_id;
    out["uid"] = item.uid;
    out["summary"] = item.summary;
    out["deletedAt"] = item.deleted_at;
    out["reason"] = item.reason;
    return out;
}

OrderedJson sync_report_json(engine::SyncReport const& report)
{
    OrderedJson out = OrderedJson::object();
    out["accountId"] = report.account_id;
    out["pushed"] = report.pushed;
    out["pulled"] = report.pulled;
    out["deleted"] = report.deleted;
    out["conflicts"] = report.conflicts;
    // The error fields stand beside the counts and do not replace them, so a report can carry both
    // the work done and a failure.
    out["error"] = text_or_null(report.error);
    out["errorKind"] = text_or_null(report.error_kind);
    out["refused"] = report.refused;
    out["leftOut"] = report.left_out;
    out["failedCalendars"] = report.failed_calendars;
    return out;
}

namespace {

// The twelve editable fields of a draft.
OrderedJson draft_fields_json(engine::EventDraft const& draft)
{
    OrderedJson out = OrderedJson::object();
    out["calendarId"] = draft.calendar_id;
    out["summary"] = draft.summary;
    out["location"] = draft.location;
    out["description"] = draft.description;
    out["allDay"] = draft.all_day;
    // Both ends are wall-clock texts; the zone they belong to is given only by `tzid`.
    out["start"] = local_text(draft.start);
    out["end"] = local_text(draft.end);
    out["tzid"] = text_or_null(draft.tzid);
    // A blank rule means a single event to the engine, and the page is told so with null.
    if (draft.rrule && !zeltocal::text::trim(*draft.rrule).empty())
        out["rrule"] = *draft.rrule;
    else
        out["rrule"] = nullptr;
    out["alarms"] = draft.alarms;
    out["attendees"] = json_array(draft.attendees, attendee_json);
    out["free"] = draft.free;
    return out;
}

} // namespace

OrderedJson event_draft_json(engine::EventDraft const& draft)
{
    OrderedJson out = draft_fields_json(draft);
    // The key is added only when there is a value, so a reader has to test for its presence and
    // not for null.
    if (draft.source)
        out["source"] = *draft.source;
    return out;
}

OrderedJson instance_json(engine::Instance const& instance)
{
    OrderedJson out = OrderedJson::object();
    out["objectId"] = instance.object_id;
    out["calendarId"] = instance.calendar_id;
    out["uid"] = instance.uid;
    out["recurrenceId"] = when_or_null(instance.recurrence_id);
    out["recurring"] = instance.recurring;
    // Both ends are written as UTC instants for all-day instances as well; `startDate` and
    // `endDate` add calendar dates where the record has them.
    out["start"] = instant_text(instance.start);
    out["end"] = instant_text(instance.end);
    out["allDay"] = instance.all_day;
    out["startDate"] = date_or_null(instance.start_date);
    out["endDate"] = date_or_null(instance.end_date);
    out["summary"] = instance.summary;
    out["location"] = instance.location;
    out["status"] = text_or_null(instance.status);
    out["free"] = instance.free;
    out["hasAlarm"] = instance.has_alarm;
    out["joinLink"] = text_or_null(instance.join_link);
    out["myPartstat"] = partstat_or_null(instance.my_partstat);
    out["organizerIsMe"] = instance.organizer_is_me;
    // Written as the record holds it, without `attendee_json`. The same key in `event_detail_json`
    // is a list of attendee objects.
    out["attendees"] = instance.attendees;
    out["accepted"] = instance.accepted;
    out["readonly"] = instance.readonly;
    return out;
}

OrderedJson event_detail_json(engine::EventDetail const& detail)
{
    OrderedJson out = OrderedJson::object();
    out["objectId"] = detail.object_id;
    out["calendarId"] = detail.calendar_id;
    out["uid"] = detail.uid;
    out["recurrenceId"] = when_or_null(detail.recurrence_id);
    out["recurring"] = detail.recurring;
    // The detail gives its times twice: inside the draft as wall-clock texts for editing, and at
    // the end of this object as UTC instants. The attendees likewise appear in the draft and again
    // beside it, each list from its own field.
    out["draft"] = event_draft_json(detail.draft);
    out["organizer"] = person_or_null(detail.organizer);
    out["attendees"] = json_array(detail.attendees, attendee_json);
    out["myPartstat"] = partstat_or_null(detail.my_partstat);
    out["organizerIsMe"] = detail.organizer_is_me;
    out["joinLink"] = text_or_null(detail.join_link);
    out["webLink"] = text_or_null(detail.web_link);
    out["readonly"] = detail.readonly;
    out["provider"] = detail.provider;
    out["seriesLimited"] = detail.series_limited;
    out["start"] = instant_text(detail.start);
    out["end"] = instant_text(detail.end);
    return out;
}

OrderedJson conflicting_event_json(engine::ConflictingEvent const& conflict)
{
    OrderedJson out = OrderedJson::object();
    out["summary"] = conflict.summary;
    out["start"] = instant_text(conflict.start);
    out["end"] = instant_text(conflict.end);
    out["calendarId"] = conflict.calendar_id;
    return out;
}

OrderedJson invitation_json(engine::Invitation const& invitation)
{
    OrderedJson out = OrderedJson::object();
    out["id"] = invitation.id;
    out["summary"] = invitation.summary;
    out["start"] = instant_text(invitation.start);
    out["end"] = instant_text(invitation.end);
    out["allDay"] = invitation.all_day;
    out["location"] = invitation.location;
    out["organizer"] = person_or_null(invitation.organizer);
    out["attendees"] = invitation.attendees;
    out["source"] = invitation.source;
    out["calendarId"] = text_or_null(invitation.calendar_id);
    out["state"] = invitation.state;
    // This field is not optional in an invitation, so the answer is always a text here, while
    // instances and details may give null.
    out["myPartstat"] = partstat_json(invitation.my_partstat);
    out["conflicts"] = json_array(invitation.conflicts, conflicting_event_json);
    out["cancelled"] = invitation.cancelled;
    // `instant_text` serves as the item writer, so each occurrence is a plain UTC text and not an
    // object.
    out["occurrences"] = json_array(invitation.occurrences, instant_text);
    out["changes"] = invitation.changes;
    return out;
}

OrderedJson respond_outcome_json(engine::RespondOutcome const& outcome)
{
    OrderedJson out = OrderedJson::object();
    out["viaProvider"] = outcome.via_provider;
    out["replyIcs"] = text_or_null(outcome.reply_ics);
    // Plain text or null here, unlike the object with email and name that details and invitations
    // give under the same key.
    out["organizer"] = text_or_null(outcome.organizer);
    out["summary"] = outcome.summary;
    return out;
}

OrderedJson due_reminder_json(engine::DueReminder const& reminder)
{
    OrderedJson out = OrderedJson::object();
    out["key"] = reminder.key;
    out["summary"] = reminder.summary;
    out["start"] = instant_text(reminder.start);
    out["allDay"] = reminder.all_day;
    out["location"] = reminder.location;
    out["join"] = text_or_null(reminder.join);
    out["at"] = instant_text(reminder.at);
    return out;
}

// The preview id is the caller's and not part of the outcome; without one, "previewId" is null.
OrderedJson import_outcome_json(engine::ImportOutcome const& outcome, std::optional<uint64_t> preview_id)
{
    OrderedJson out = OrderedJson::object();
    out["kind"] = outcome.kind;
    out["inviteId"] = text_or_null(outcome.invite_id);
    OrderedJson events = OrderedJson::array();
    // The JSON type has no reserve of its own, so the underlying array is reached through
    // `get_ref`. That would throw for another type, so `events` must already be an array.
    events.get_ref<OrderedJson::array_t&>().reserve(outcome.events.size());
    // Uses the bare field writer, so an imported draft is listed without `source` even when it has
    // one.
    for (auto const& draft : outcome.events)
        events.push_back(draft_fields_json(draft));
    out["events"] = std::move(events);
    // Taken from the outcome as it stands, not worked out from the length of `events`.
    out["count"] = outcome.count;
    out["previewId"] = preview_id ? OrderedJson(*preview_id) : OrderedJson(nullptr);
    return out;
}

} // namespace zeltocal_desktop_lib::commands
