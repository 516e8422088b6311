#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/store.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What an organizer's messages do to a document the person keeps (an imported invitation's row or the
// stored event of a calendar), shared by the import and the answers. Every version is compared as
// RFC 5546 orders them: the higher SEQUENCE is the later, then the later DTSTAMP. Nothing here reads or
// writes the store except held_by_organizer and is_invitation_copy with the engine, which only read.
namespace zeltocal_core::engine::itip {

// The DTSTAMP of the event as the writer gives it: LAST-MODIFIED, else CREATED, stands in for a
// missing one, else the epoch.
zeltocal::Instant stamp_of(model::Event const& event);

// Whether the event is the person's copy of someone else's meeting: it names an organizer that is none
// of the identities, and one of its attendees is. Its SEQUENCE and DTSTAMP are the organizer's alone.
bool is_invitation_copy(model::Event const& event, std::span<std::string const> identities);
// The same with the engine's identities, read (from the store) only for an event that names an organizer.
bool is_invitation_copy(Engine& engine, model::Event const& event);

// Whether `incoming` is no older than `stored`, two versions of one event from its organizer.
bool not_older(model::Event const& incoming, model::Event const& stored);

// The first attendee whose address is one of the given ones (ASCII letters without case); null when none.
model::Attendee* attendee_of(model::Event& event, std::span<std::string const> addresses);
model::Attendee const* attendee_of(model::Event const& event, std::span<std::string const> addresses);

// The first of the UID's stored objects whose master has the invited event's organizer; nothing for an
// empty UID, a null event or when no object has. Store errors are returned.
zeltocal::Result<std::optional<store::StoredObject>> held_by_organizer(store::Store& store, std::string_view uid,
    model::Event const* invited);

// How an organizer's version of some events compares with the stored document.
enum class Version {
    Older,   // no event of it is newer than what is stored: nothing to do
    Same,    // newer, but at the stored SEQUENCE of every event it names: a change that needs no answer
    Changed, // a higher SEQUENCE, or an occurrence the document does not hold yet: a new answer is due
};
Version compare_version(model::VCalendar const& stored, model::VCalendar const& incoming, model::Zone const& zone);

// Writes the organizer's events into the stored document: each replaces the stored event of the same
// occurrence (the master the master) unless the stored one is newer, and the rest are added. A master of
// a higher SEQUENCE than a stored override it does not carry replaces that override too (the organizer
// sent the whole series again). Each event keeps the person's answer: that of the event it replaces,
// else the stored master's. Returns the positions in `stored` of the events `incoming` names.
std::vector<size_t> merge_version(model::VCalendar& stored, model::VCalendar const& incoming,
    std::span<std::string const> identities, model::Zone const& zone);

// What a CANCEL did to a document.
enum class Cancelled { Nothing, Occurrences, Whole };

// Applies the CANCEL's events (all of the document's UID) to the stored document. Only its organizer
// cancels, and only with a SEQUENCE no lower than that of what it cancels; the rest is left out with a
// log line naming `what`. Without RECURRENCE-ID every event is marked CANCELLED; with one, that occurrence
// goes (an EXDATE in a series, never for an occurrence the series does not have; the override in a
// document of occurrences), and with RANGE=THISANDFUTURE
// the series ends before it. A document left without an occurrence is cancelled whole. The master takes
// the CANCEL's SEQUENCE and DTSTAMP when they are later, so an older copy of the invitation stays older.
Cancelled apply_cancel(model::VCalendar& stored, std::span<model::Event const> cancels, model::Zone const& zone,
    std::string_view what);

} // namespace zeltocal_core::engine::itip
