#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/store.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The read side of the engine: the occurrences of the enabled calendars in a range, one event as the
// editor shows it, and the search. Nothing here writes to the store. Each store call takes the store's
// lock for itself only, so one call may see writes made between its store calls. Any thread.
namespace zeltocal_core::engine {

// One occurrence, ready for display. Times are UTC instants; all-day occurrences run between local
// midnights of the store's zone.
struct Instance {
    int64_t object_id = 0;  // the object that holds the event (for an override, the object holding it)
    std::string calendar_id;
    std::string uid;
    std::optional<model::When> recurrence_id;
    bool recurring = false;
    bool from_override = false; // the occurrence is an override's (an event with its own RECURRENCE-ID)
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    bool all_day = false;
    std::optional<zeltocal::Date> start_date; // all-day only: the first day
    std::optional<zeltocal::Date> end_date;   // all-day only: the day after the last day
    std::string summary;
    std::string location;
    std::optional<std::string> status;
    bool free = false;
    bool has_alarm = false;
    std::optional<std::string> join_link;
    std::optional<model::PartStat> my_partstat;
    bool organizer_is_me = false;
    uint32_t attendees = 0;
    uint32_t accepted = 0;
    bool readonly = false;

    bool operator==(Instance const&) const = default;
};

// One event, or one occurrence of a series, for the editor.
struct EventDetail {
    int64_t object_id = 0;
    std::string calendar_id;
    std::string uid;
    std::optional<model::When> recurrence_id;
    bool recurring = false;
    EventDraft draft;
    std::optional<model::Person> organizer;
    std::vector<model::Attendee> attendees;
    std::optional<model::PartStat> my_partstat;
    bool organizer_is_me = false;
    std::optional<std::string> join_link;
    std::optional<std::string> web_link;
    bool readonly = false;
    std::string provider; // the kind of the calendar's account
    bool series_limited = false;
    zeltocal::Instant start {};
    zeltocal::Instant end {};

    bool operator==(EventDetail const&) const = default;
};

using CalendarMap = std::unordered_map<std::string, store::Calendar>;

// The calendars keyed by id: only the enabled ones, or all of them.
CalendarMap enabled_calendars_by_id(std::vector<store::Calendar> const& calendars);
CalendarMap calendars_by_id(std::vector<store::Calendar> const& calendars);

// Every occurrence of the enabled calendars' events between the two instants: a master and its
// separately stored overrides are expanded as one series (objects with an empty UID never group), a
// Microsoft series master stored under "series:" is fetched for overrides inside the window, and the
// list is sorted with all-day occurrences first, then by start, then by summary (stable). Objects that
// no longer parse are left out. Store errors end the call.
zeltocal::Result<std::vector<Instance>> instances(Engine& engine, zeltocal::Instant from, zeltocal::Instant to);

// The event of the object for the editor: the override named by the recurrence id, else the master
// (shown at the recurrence id when one is given). "evento no encontrado" when there is no such
// object, "evento vacío" when it holds no event to show; calendar look-up and load errors pass on.
zeltocal::Result<EventDetail> detail(Engine& engine, int64_t object_id, std::optional<model::When> const& recurrence_id);

// The stored objects whose summary or text holds the trimmed query (at most 60, in the store's order,
// disabled calendars included), each with its next occurrence from a day before now, else its last one
// in the ten years before now; objects with neither are left out.
zeltocal::Result<std::vector<Instance>> search(Engine& engine, std::string_view query);

} // namespace zeltocal_core::engine
