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

// Invitations: events of synchronised calendars that someone else organizes and the user attends,
// and iTIP requests imported into the invites table, listed together with the events they collide
// with; and the user's answers to them. No lock is held across the steps; each store call takes the
// store's lock by itself. Any thread; respond and respond_event block on the provider.
namespace zeltocal_core::engine {

// An occurrence that overlaps an invitation.
struct ConflictingEvent {
    std::string summary;
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    std::string calendar_id;

    bool operator==(ConflictingEvent const&) const = default;
};

// One invitation. `id` is "obj:{object id}:{recurrence id text}" for a calendar event and
// "inv:{row id}" for an imported one.
struct Invitation {
    std::string id;
    std::string summary;
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    bool all_day = false;
    std::string location;
    std::optional<model::Person> organizer;
    uint32_t attendees = 0;
    std::string source; // the calendar's account, or the row's source
    std::optional<std::string> calendar_id;
    std::string state; // "pending", "responded", "dismissed", "cancelled"
    model::PartStat my_partstat;
    std::vector<ConflictingEvent> conflicts;
    bool cancelled = false;

    bool operator==(Invitation const&) const = default;
};

// What an answer did.
struct RespondOutcome {
    bool via_provider = false;            // the answer went into a stored calendar event
    std::optional<std::string> reply_ics; // the iTIP REPLY to mail to the organizer (imported ones)
    std::optional<std::string> organizer; // the organizer's address (imported ones)
    std::string summary;

    bool operator==(RespondOutcome const&) const = default;
};

enum class IncludeAnswered : bool { No = false, Yes = true };

// The invitations from 12 hours back to 365 days ahead (pending imported ones until a day after
// their end), pending ones first, then by start. An event both imported and in a calendar is listed
// once, from the calendar. Without `include_answered` only pending ones. Store and occurrence errors
// are returned; imported texts that no longer parse are skipped.
zeltocal::Result<std::vector<Invitation>> invitations(Engine& engine, IncludeAnswered include_answered);

// The timed, busy, not cancelled and not declined occurrences between the instants whose UID is not
// `uid`. A failing occurrence listing gives none.
std::vector<ConflictingEvent> conflicts(Engine& engine, zeltocal::Instant start, zeltocal::Instant end,
    std::string_view uid);

// Marks the imported invitation "dismissed" (the id with or without "inv:"). An unknown id, or one of a
// calendar event, changes nothing. Store errors are returned.
zeltocal::Result<void> dismiss_invite(Engine& engine, std::string_view id);

// Answers an invitation: an "obj:" id through respond_event; an imported one by answering its event
// where a calendar already holds its UID, else by building the REPLY to mail and, unless declined,
// adding the event with the answer to `add_to` or the default calendar. The row becomes "responded".
// "invitación no encontrada" for an unknown row.
zeltocal::Result<RespondOutcome> respond(Engine& engine, std::string_view id, model::PartStat answer,
    std::string_view comment, std::optional<std::string> const& add_to);

// Answers the stored event (the occurrence with that recurrence id, else every event of the object):
// through the provider for a Microsoft account that supports the answer, else by setting the user's
// PARTSTAT and committing it for the next sync. "evento no encontrado" for an unknown object.
zeltocal::Result<RespondOutcome> respond_event(Engine& engine, int64_t object_id,
    std::optional<model::When> const& recurrence_id, model::PartStat answer, std::string_view comment);

// The iTIP REPLY of the user (`email`, `name`) to the invitation event: METHOD:REPLY around one VEVENT
// with the event's UID, times, summary, organizer and sequence, the user as its only attendee with the
// answer, and the trimmed comment when it is not blank. DTSTAMP is the engine's now. Never fails.
std::string build_itip_reply(Engine& engine, model::Event const& event, std::string_view email,
    std::string_view name, model::PartStat answer, std::string_view comment);

// Removes every property named exactly "X-ZELTO-GRAPH-RESPONSE", keeping the order of the rest.
void strip_graph_response(std::vector<ical::Property>& properties);

} // namespace zeltocal_core::engine
