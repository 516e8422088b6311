#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Invitations and answers. The user is invited in two ways: by an event of a synchronised calendar
// that someone else organizes and in which the user is an attendee, and by an iTIP document imported
// into the invitations table. Both are listed together here, an imported one can be hidden, and
// either can be answered: into the stored event (committed for the next sync, or for Microsoft
// accounts through the provider's own answer call), or, for an invitation no calendar holds, with an
// iTIP REPLY for the interface to mail to the organizer (added to a calendar unless declined).
// Nothing here holds a lock across its steps; every store call takes the store's lock by itself.
namespace zeltocal_core::engine {

// An occurrence that overlaps an invitation.
struct ConflictingEvent {
    std::string summary;
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    std::string calendar_id;

    bool operator==(ConflictingEvent const&) const = default;
};

// One entry of the invitation list.
struct Invitation {
    // "obj:{object id}:{rid}" for a calendar occurrence (rid empty for a single event, "YYYYMMDD" for a
    // date, "YYYYMMDDTHHMMSSZ" in UTC otherwise); "inv:{row id}" for an imported invitation.
    std::string id;
    std::string summary;
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    bool all_day = false;
    std::string location;
    std::optional<model::Person> organizer;
    uint32_t attendees = 0;
    std::string source; // the calendar's account id (empty when the calendar is gone), or the row's source
    std::optional<std::string> calendar_id; // calendar occurrences only
    std::string state;                      // "pending", "responded", "dismissed" or "cancelled"
    model::PartStat my_partstat;
    std::vector<ConflictingEvent> conflicts; // empty for all-day invitations
    bool cancelled = false;
    // A series from a calendar: the starts of its listed occurrences, the first one included (at most
    // MAX_SERIES_OCCURRENCES); empty otherwise.
    std::vector<zeltocal::Instant> occurrences;
    // A pending imported row that updates an event a calendar holds from the same organizer: what it
    // changes there ("start", "end", "summary", "location"); empty otherwise.
    std::vector<std::string> changes;

    bool operator==(Invitation const&) const = default;
};

// The result of an answer.
struct RespondOutcome {
    // The answer went into a stored calendar event whose server passes it on to the organizer.
    bool via_provider = false;
    // The iTIP REPLY to mail, and the organizer's address: for imported invitations, and for answers
    // kept in a calendar whose server passes none on (a local or a plain CalDAV calendar).
    std::optional<std::string> reply_ics;
    std::optional<std::string> organizer;
    std::string summary;

    bool operator==(RespondOutcome const&) const = default;
};

enum class IncludeAnswered : bool { No = false, Yes = true };

// The code (Error::code()) of the refusal to add an invitation whose UID a calendar already holds for
// another organizer's event.
inline constexpr std::string_view uid_taken_code = "engine/invite-uid-taken";
// The code of the refusal to answer an invitation the person organizes.
inline constexpr std::string_view own_event_code = "engine/invite-own-event";

// The most entries one listing holds (pending ones first), and the most starts one series entry names.
inline constexpr size_t MAX_INVITATIONS = 200;
inline constexpr size_t MAX_SERIES_OCCURRENCES = 10;

// The invitations: calendar events from 12 hours back to 365 days ahead, one entry per series (and one
// per override that waits on its own), then imported rows not already listed from a calendar (the same
// UID and start), pending ones first, then by start, at most MAX_INVITATIONS. Without `include`, only
// those still to answer; a pending imported row whose event ended more than a day ago is left out either
// way. Events of read-only calendars and rows the person organizes are no invitations the program can
// answer and are left out. Rows that no longer parse are skipped silently; store and listing errors are
// returned.
zeltocal::Result<std::vector<Invitation>> invitations(Engine& engine, IncludeAnswered include);

// The number of pending entries engine::invitations would list without its bound, found without
// looking for conflicts. Errors as for engine::invitations.
zeltocal::Result<uint64_t> pending_invitations(Engine& engine);

// How far from its start an invitation is looked at for conflicts, and the most conflicts one
// invitation lists: an invitation that runs for years costs a listing no more than one of a week.
inline constexpr int64_t CONFLICT_WINDOW_SECONDS = 7 * 86'400;
inline constexpr size_t MAX_CONFLICTS = 20;

// The first MAX_CONFLICTS occurrences, in listing order, overlapping [start, end) cut to at most
// CONFLICT_WINDOW_SECONDS after start that keep the user busy: not all-day, not free, not cancelled,
// not declined and not of the given UID. A failing listing gives no conflicts.
std::vector<ConflictingEvent> conflicts(Engine& engine, zeltocal::Instant start, zeltocal::Instant end,
    std::string_view uid);

// Marks the imported invitation (with or without its "inv:" prefix) "dismissed". An id that names no
// row changes nothing; store errors are returned.
zeltocal::Result<void> dismiss_invite(Engine& engine, std::string_view id);

// Answers the invitation of the given id. "obj:..." answers the stored event (engine::respond_event);
// any other id names an imported row ("invitación no encontrada" when none), of which only the events
// of the row's UID are read. A row the person organizes is refused (code own_event_code). When a
// writable calendar holds an event of that UID and the same organizer, the row's events are written
// into it as the organizer's version (each replacing the stored event of its occurrence unless that one
// is newer), and those events alone take the answer. When a read-only calendar holds it, or no calendar
// does, a REPLY is built; in the last case, unless the answer is Declined, the event is added to
// `add_to` or the default calendar, which is refused (code uid_taken_code) while any calendar holds an
// event of that UID from another organizer. The row becomes "responded" after the rest succeeded.
// Blocks on the provider on the Microsoft road. The comment is made valid UTF-8 first.
zeltocal::Result<RespondOutcome> respond(Engine& engine, std::string_view id, model::PartStat answer,
    std::string_view comment, std::optional<std::string> const& add_to);

// Sets the user's answer in the stored event (the override named by `recurrence_id`, else every event
// of the object) and commits it; for a Microsoft account the provider is asked first, and when it
// takes the answer the stored text is only marked, with no outbox entry or journal row. "evento no
// encontrado" for an unknown object; the read-only refusal (readonly_code) for an event of a read-only
// calendar, whose server would take the answer back; store, commit and provider errors are returned.
// In a local or a plain CalDAV calendar the outcome of an answer to someone else's meeting carries the
// REPLY for mail (via_provider clear).
zeltocal::Result<RespondOutcome> respond_event(Engine& engine, int64_t object_id,
    std::optional<model::When> const& recurrence_id, model::PartStat answer, std::string_view comment);

// The iTIP REPLY to the event: a VCALENDAR with METHOD:REPLY around one VEVENT holding only the UID,
// DTSTAMP `now`, RECURRENCE-ID, DTSTART, DTEND or DURATION, SUMMARY, ORGANIZER, SEQUENCE, the user as
// the one attendee with the answer and no RSVP, and a COMMENT when the trimmed comment is not empty.
std::string build_itip_reply(model::Event const& event, std::string_view email, std::string_view name,
    model::PartStat answer, std::string_view comment, zeltocal::Instant now);

// Removes every property named exactly "X-ZELTO-GRAPH-RESPONSE", keeping the order of the rest.
void strip_graph_response(std::vector<ical::Property>& properties);

} // namespace zeltocal_core::engine
