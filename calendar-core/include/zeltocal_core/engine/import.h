#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Import of iCalendar data that arrives from outside the accounts (a file, text handed to the
// interface, a sibling application): an iTIP reply is recognised, a cancellation is applied to the
// stored invitations of its UID (and to the event a calendar holds of it), an invitation is stored in
// the invitations table, and anything else becomes a preview of event drafts. Calendar objects are
// written only to keep an event the person answered in step with its organizer.
namespace zeltocal_core::engine {

// What an import did. `kind` is "reply", "cancel", "invite" or "events".
struct ImportOutcome {
    std::string kind;
    std::vector<EventDraft> events;       // the preview; empty unless kind is "events"
    std::optional<std::string> invite_id; // the stored invitation's id (no prefix); only for "invite"
    // "reply" and "cancel": the events read from the document; "invite": 1; "events": the drafts.
    uint64_t count = 0;

    bool operator==(ImportOutcome const&) const = default;
};

// The limits of every road that imports a document (a file given to the program, the page's file and
// text commands, a sibling's request, zc-import): at most MAX_IMPORT_BYTES bytes and MAX_IMPORT_EVENTS
// events (VEVENT components, counted as the reader opens them). A larger document is refused with the
// code import_too_big_code before anything of it is kept: its preview would hold the person's window and
// memory for minutes.
inline constexpr uint64_t MAX_IMPORT_BYTES = 20 * 1024 * 1024;
inline constexpr uint64_t MAX_IMPORT_EVENTS = 75'000;
// The code of that refusal (Error::code()), also the code the page and a sibling receive for it.
inline constexpr std::string_view import_too_big_code = "too_big";

// The iTIP method of a document, from its METHOD text (upper-cased when read).
enum class ItipMethod { Publish, Request, Reply, Cancel, Other };

// Publish for "PUBLISH" or no METHOD, Request, Reply and Cancel for their texts (exact comparison),
// Other for any other text.
ItipMethod itip_method(model::VCalendar const& calendar);

// Whether the document is an invitation addressed to the user: a REQUEST that names an organizer who
// is not one of the identities, or a PUBLISH (or method-less) document in which the user is an
// attendee still to answer.
// `identities` are the lower-cased addresses of engine::identities.
bool classify_itip(model::VCalendar const& calendar, std::span<std::string const> identities);

// What import_calendar does with the document: "reply", "cancel" (unless an event of its first UID
// names one of the identities as organizer: "events"), "invite" (classify_itip of the events of its
// first UID) or "events". Stores nothing; reads the identities. Any thread.
std::string_view import_kind(Engine& engine, model::VCalendar const& calendar);

// The stable id of an invitation: the hash (store::text_hash) of "{uid}|{start text}" in lowercase
// hexadecimal without leading zeros. The TZID takes no part, so a re-sent invitation keeps its id,
// while a new start gives a new one.
std::string invitation_id(std::string_view uid, std::string_view start_text);

// The most an invitation may carry: overrides beside its master, and ATTENDEE lines over all its
// events. A larger invitation is refused, with the code invite_too_large_code, and nothing is stored.
inline constexpr uint64_t MAX_INVITE_OVERRIDES = 1'000;
inline constexpr uint64_t MAX_INVITE_ATTENDEES = 10'000;
// The most occurrences (events with RECURRENCE-ID) one CANCEL may name; a larger one is refused whole
// with invite_too_large_code and changes nothing.
inline constexpr uint64_t MAX_CANCEL_OCCURRENCES = 1'000;
// The most bytes an invitation's text may take as it is stored: every listing reads the pending ones.
inline constexpr uint64_t MAX_INVITE_BYTES = 1024 * 1024;
inline constexpr std::string_view invite_too_large_code = "engine/invite-too-large";

// The preview draft of a one-UID document in the calendar: the master's texts, times in the wall clock
// of its DTSTART's zone (all-day: the last day inclusive), its reminders before the start and its
// RRULE. Nothing for a document without events or whose end leaves the calendar's date range.
std::optional<EventDraft> draft_from_event(model::Zone const& zone, std::string_view calendar_id,
    model::VCalendar const& calendar);

// The document of an import, read without a calendar: the checks every import makes before anything is
// kept. Invalid UTF-8 becomes U+FFFD first. Errors: import_too_big_code over MAX_IMPORT_BYTES bytes or
// MAX_IMPORT_EVENTS events ("el fichero es demasiado grande para importarlo de una vez (más de …)…");
// "el fichero no es un calendario" over the parse error. Any thread.
zeltocal::Result<model::VCalendar> read_import(std::string_view text);

// What an import does with a document read by read_import (import_kind): a reply is recognised, a
// cancellation is applied, an invitation is stored, anything else becomes the preview. Each preview
// draft carries the text of its UID's whole document as its `source`, for create_events. An invitation
// (what classify_itip takes for one; a message the person organizes never is) is stored with the events
// of its first UID only; it replaces a stored one of the same id only when it comes from the same
// organizer and is no older (SEQUENCE, then DTSTAMP), and is otherwise left out with a log line. A
// version that asks for a new answer (a higher SEQUENCE) makes an answered row pending again; one that
// does not (the same SEQUENCE, a later DTSTAMP) is written at once into the calendar event of its UID
// from the same organizer, keeping the person's answers. A CANCEL changes the stored invitations of its
// UID and that calendar event (neither in a read-only nor in a Microsoft calendar, whose servers keep
// them) as RFC 5546 has an attendee apply it: only from their organizer and when no older; without
// RECURRENCE-ID the whole event, with one that occurrence, with RANGE=THISANDFUTURE the series from it
// on. A CANCEL of a whole meeting of which nothing is stored yet is kept as a "cancelled" row, so that
// its REQUEST arriving after it, and no later, is stored cancelled. A calendar event is changed through engine::commit (journal label "import"), in one transaction
// with the rows.
// `source` ("file", "mail", "link", ...) is recorded with a stored invitation (invalid UTF-8 mended).
// Errors: store and commit errors unchanged; the error of engine::default_calendar for a preview; code
// invite_too_large_code past MAX_INVITE_OVERRIDES, MAX_INVITE_ATTENDEES or MAX_INVITE_BYTES ("la
// invitación tiene demasiados ..." / "la invitación es demasiado grande ...") and for a CANCEL naming
// more than MAX_CANCEL_OCCURRENCES occurrences ("la cancelación nombra demasiadas ocurrencias ...") or
// one that would take a stored invitation or the calendar's copy past MAX_INVITE_BYTES ("la cancelación
// haría la invitación demasiado grande ..."), which then changes nothing.
// Any thread; no lock of its own.
zeltocal::Result<ImportOutcome> import_calendar(Engine& engine, model::VCalendar calendar, std::string_view source);

// import_calendar of read_import(text): the one road of an import of text.
zeltocal::Result<ImportOutcome> import_ics(Engine& engine, std::string_view text, std::string_view source);

// engine::import_ics of the file's contents, of which at most MAX_IMPORT_BYTES bytes are read: a larger
// file is refused with import_too_big_code unread. The path is opened exactly as given (a regular file
// only); "leer {path}" over the system's error when it cannot be read.
zeltocal::Result<ImportOutcome> import_ics_file(Engine& engine, std::filesystem::path const& path,
    std::string_view source);

} // namespace zeltocal_core::engine
