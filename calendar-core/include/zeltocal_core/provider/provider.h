#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/provider/error.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_core::model {
struct PartStat;
}

// The interface through which the calendar engine drives every remote source of calendars (CalDAV,
// ICS feeds, Google Calendar, Microsoft Graph) and the records that cross it; its error kinds are in
// error.h. The engine sees iCalendar texts, remote ids, etags and an opaque per-calendar sync state,
// never HTTP, XML or JSON.
namespace zeltocal_core::provider {

// Which family's rules the engine applies to repeating events. The numbers are stored.
enum class ProviderFamily : uint8_t { Other = 0, Google = 1, Microsoft = 2 };

// One calendar as a provider lists it.
struct RemoteCalendar {
    std::string remote_id; // CalDAV collection URL, Google or Graph calendar id, ICS feed URL
    std::string name;
    std::optional<std::string> color;
    bool readonly = false;
    bool is_default = false;
    // Minutes before the start of the reminders the calendar gives events that use its defaults
    // (Google's defaultReminders, e-mail ones left out); empty for other providers.
    std::vector<int64_t> default_reminders {};

    bool operator==(RemoteCalendar const&) const = default;
};

// One new or changed object found by a sync.
struct RemoteObject {
    std::string remote_id; // CalDAV href, Google or Graph event id, ICS UID
    std::string ics;       // every VEVENT of one UID with the VTIMEZONEs they use
    std::optional<std::string> etag;

    bool operator==(RemoteObject const&) const = default;
};

// The result of one sync of one calendar.
struct RemoteChanges {
    std::vector<RemoteObject> changed;
    std::vector<std::string> removed;
    // Given when the pass listed the whole calendar: every remote id it holds at the source.
    std::optional<std::vector<std::string>> present;
    // The calendar's new sync state as JSON text; the engine stores it as it comes.
    std::string state = "{}";
    // Remote ids of objects at the source that this pass left out because each alone passes what one
    // answer may bring; they are neither stored nor deleted, and the engine names them.
    std::vector<std::string> left_out {};

    bool operator==(RemoteChanges const&) const = default;
};

// The result of one successful write.
struct PutOutcome {
    std::string remote_id; // after the write; differs from the pushed one when the source assigns ids
    std::optional<std::string> etag;
    std::optional<std::string> ics; // the source's own copy, when the provider reads one back
    // The object does not stay at the source as one object under the pushed id: the engine deletes
    // its local copy and lets the next pull bring the source's form.
    bool drop_local = false;

    bool operator==(PutOutcome const&) const = default;
};

// How an invitation answer went when it did not fail.
enum class RespondStatus { Unsupported, Done };

// Remote id -> the etag the engine stores with it.
using KnownObjects = std::map<std::string, std::optional<std::string>>;

// Where Provider::sync_into hands over what a pass found while the pass runs: the `changed` and
// `removed` of each batch, which the engine gathers and stores a bounded chunk at a time, in short
// transactions of its own (the other fields of a batch are ignored). A failure ends the pass with
// that error.
using ChangeSink = std::function<zeltocal::Result<void>(RemoteChanges batch)>;

// One remote source, built by the engine for one piece of work and dropped afterwards. Every
// operation blocks until it completes; the engine calls them on worker threads, one at a time per
// provider object, which may move between threads. A provider keeps no sync progress between calls:
// what a later pass needs travels in the sync state, the etags and the remote ids.
class Provider {
public:
    virtual ~Provider() = default;

    // "ics", "caldav", "google" or "microsoft".
    virtual std::string kind() const = 0;
    virtual ProviderFamily family() const = 0;

    // The account's calendars.
    virtual zeltocal::Result<std::vector<RemoteCalendar>, ProviderError> list_calendars() = 0;

    // Changes of one calendar since `state` (its stored sync state as JSON text); `known` holds every
    // object the engine stores for the calendar with its etag. A full listing sets `present`.
    virtual zeltocal::Result<RemoteChanges, ProviderError> sync(
        std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known)
        = 0;

    // sync, handing changes to `sink` as they arrive instead of gathering them: the result holds only
    // what was not handed over, with `present`, `left_out` and the new state. A pass that fails after
    // handing batches over has had them stored; its state is not, so the next pass asks again from the
    // old state and finds what was stored by its etag. By default sync() with nothing handed over.
    virtual zeltocal::Result<RemoteChanges, ProviderError> sync_into(std::string const& calendar_remote_id,
        std::string const& state, KnownObjects const& known, ChangeSink const& sink);

    // Writes one object: `ics` is its whole stored text, `etag` the one last stored for it, `is_new`
    // true when it was never written to the source.
    virtual zeltocal::Result<PutOutcome, ProviderError> put(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new)
        = 0;

    // Removes one object.
    virtual zeltocal::Result<void, ProviderError> delete_object(
        std::string const& calendar_remote_id, std::string const& remote_id, std::optional<std::string> const& etag)
        = 0;

    // Moves one object to another calendar of the account as the source's own operation: the object
    // keeps its remote id and its guests are told nothing; gives the target's copy. Nothing at once,
    // without the network, when the source has no such operation (the default): the engine then
    // creates the object in the target and deletes it from the source once the target has it.
    virtual zeltocal::Result<std::optional<PutOutcome>, ProviderError> move_object(
        std::string const& calendar_remote_id, std::string const& remote_id, std::string const& target_calendar_remote_id);

    // The source's current copy of one object, or nothing when the source has none under that id.
    // The engine reads it only to tell whether a write whose answer was lost was applied. By default
    // Other ("leer un objeto suelto no está admitido") at once, without the network.
    virtual zeltocal::Result<std::optional<RemoteObject>, ProviderError> get_object(
        std::string const& calendar_remote_id, std::string const& remote_id);

    // What a create of `ics` under `remote_id` whose answer was lost made at the source, found again so
    // that the object can be removed after all; nothing when the source holds nothing of it. By
    // default the source's copy under `remote_id` (get_object).
    virtual zeltocal::Result<std::optional<RemoteObject>, ProviderError> find_created(
        std::string const& calendar_remote_id, std::string const& remote_id, std::string const& ics);

    // What a write of this text leaves at the source, in a form in which the text written and the
    // source's copy of it (as get_object and put give it) compare equal. The engine compares it to tell
    // whether a write whose answer was lost was applied. By default the text itself.
    virtual std::string written_form(std::string const& ics) const;

    // The remote id under which the engine stores a new object before its first write.
    virtual std::string new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const = 0;

    // The remote id of one occurrence stored as an object of its own; by default the series' id.
    virtual std::string instance_remote_id(std::string const& series_remote_id, model::When const& recurrence_id) const;

    // Answers an invitation through the source. By default Unsupported at once, without the network;
    // the engine then sends an iCalendar REPLY by mail.
    virtual zeltocal::Result<RespondStatus, ProviderError> respond(std::string const& calendar_remote_id,
        std::string const& remote_id, model::PartStat const& partstat, std::string const& comment);
};

// The default of Provider::instance_remote_id: a copy of the series' id.
std::string same_remote_id(std::string const& series_remote_id, model::When const& recurrence_id);
// The default of Provider::respond: Unsupported.
zeltocal::Result<RespondStatus, ProviderError> default_respond(std::string const& calendar_remote_id,
    std::string const& remote_id, model::PartStat const& partstat, std::string const& comment);

} // namespace zeltocal_core::provider
