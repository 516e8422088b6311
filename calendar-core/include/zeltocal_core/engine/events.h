#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/store.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Events from the editor's drafts: the flat record the form fills in, and the operations that turn it
// into stored iCalendar events (create, move) or read a stored series back as one document.
namespace zeltocal_core::engine {

// The editable fields of one event, in the user's terms.
struct EventDraft {
    std::string calendar_id;
    std::string summary;     // stored trimmed
    std::string location;    // stored trimmed
    std::string description; // stored as given
    bool all_day = false;
    zeltocal::LocalDateTime start {};
    zeltocal::LocalDateTime end {}; // for an all-day event the last day, inclusive
    std::optional<std::string> tzid; // "UTC" (exactly) for UTC times; otherwise a zone name
    std::optional<std::string> rrule; // blank means none
    std::vector<int64_t> alarms;      // minutes before the start
    std::vector<model::Attendee> attendees;
    bool free = false;
    // The text of the whole object a preview draft was made from (an imported file's document for
    // one UID). It travels with the draft to the interface and back; no engine operation reads it:
    // adding a preview hands it to create_events beside the draft (DraftAndSource::source).
    std::optional<std::string> source;

    bool operator==(EventDraft const&) const = default;
};

// The draft with every text made valid UTF-8 (invalid bytes become U+FFFD). Every operation below
// applies it to the draft it receives.
EventDraft valid_draft(EventDraft draft);

// The stored value of one of the draft's times: a date for an all-day draft (the day after for the
// end), a UTC value for the tzid "UTC", else a zoned value in the resolved zone or the store's zone.
model::When draft_times(Engine& engine, EventDraft const& draft, zeltocal::LocalDateTime const& local, bool is_end);

enum class WithTimes : bool { No = false, Yes = true };

// Writes the draft's fields into the event: texts, times (when asked), reminders, attendees, TRANSP,
// and stamps LAST-MODIFIED with now. DTSTAMP becomes now and SEQUENCE goes up by one, except in the
// person's copy of someone else's meeting (is_invitation_copy): there both stay the organizer's, so the
// organizer's later versions still compare as later and the person's edits never hide one.
void apply_draft(Engine& engine, model::Event& event, EventDraft const& draft, WithTimes with_times);

struct CreatedEvent {
    int64_t journal_id = 0;
    int64_t object_id = 0;
};

// Creates a new series in the draft's calendar from the draft's fields (its `source` is ignored).
// "readonly" for a read-only calendar; errors of the calendar look-up and of the commit are passed on.
zeltocal::Result<CreatedEvent> create_event(Engine& engine, EventDraft const& draft);

// One event of a batch: the draft as the person left it and, for an imported event, the text of the
// whole object the draft was previewed from.
struct DraftAndSource {
    EventDraft draft;
    std::optional<std::string> source;
};

// The events a batch created, in the order of its drafts, and the failure that stopped it.
struct CreatedBatch {
    std::vector<CreatedEvent> created;
    std::optional<zeltocal::Error> error;
};

// Creates the events in order, each through the same road as create_event (one commit and one journal
// row per event). Without a source an event is made from its draft's fields. With one, it is the source
// object whole (overrides, RDATE, EXDATE, alarms, attendees and unknown properties) in the draft's
// calendar; only the groups of draft fields the person changed from what the preview derived (texts,
// times, rule, reminders, guests, free) are written onto its master, which keeps everything else. The
// source keeps its UID unless it has none, the calendar already holds it, or another calendar holds a
// meeting of that UID from another organizer; then every event of the
// source gets a fresh one. A source that does not parse, holds no event or holds events of more than
// one UID is refused. The first failing event stops the batch: its writes are rolled back, the events
// before it stay, and the error is returned beside them. The whole batch is one store transaction with
// a savepoint per event, so the disk is flushed once.
CreatedBatch create_events(Engine& engine, std::vector<DraftAndSource> const& items);

// The stored series of the object as one document; for Google accounts the events of every object of
// the UID in the object's calendar.
zeltocal::Result<model::VCalendar> load_event(Engine& engine, store::StoredObject const& object);

// The stored objects that make up the object's series.
zeltocal::Result<std::vector<store::StoredObject>> series_objects(Engine& engine, store::StoredObject const& object,
    store::Account const& account);

// Moves the series to the draft's calendar with the draft applied to its master: created in the target
// and deleted from the source as one change. Returns its journal id. "readonly" for a read-only target.
zeltocal::Result<int64_t> move_event(Engine& engine, store::StoredObject const& object,
    std::vector<store::StoredObject> const& series, EventDraft const& draft);

// Commits the move of a series as one change: `document` created in the target, the source's objects
// of the series (`series`) deleted.
zeltocal::Result<int64_t> commit_move(Engine& engine, ResolvedCalendar const& target, ResolvedCalendar const& source,
    std::vector<store::StoredObject> const& series, model::VCalendar document);

} // namespace zeltocal_core::engine
