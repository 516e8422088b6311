#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/event.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The occurrences of the enabled calendars in a window, as the reminder and agenda read-outs need
// them, and the number of invitations waiting for an answer.
// FIXME: replace with engine::instances and engine::invitations once they are in the tree; the fields
// below carry the same names and meanings as their records.
namespace zeltocal_core::engine::listing {

struct ListedOccurrence {
    int64_t object_id = 0; // for an occurrence made by an override, the object that holds the override
    std::string calendar_id;
    std::string uid;
    std::optional<model::When> recurrence_id;
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    bool all_day = false;
    std::optional<zeltocal::Date> start_date;
    std::optional<zeltocal::Date> end_date; // exclusive
    std::string summary;
    std::string location;
    std::optional<std::string> status;
    bool free = false;
    std::optional<std::string> join_link;
    std::optional<model::PartStat> my_partstat;
    bool organizer_is_me = false;
};

// The occurrences of every event of the enabled calendars between the instants: all-day ones first,
// then by start, then by summary (bytes); stable. Store errors are returned; unparsable objects are
// left out.
zeltocal::Result<std::vector<ListedOccurrence>> occurrences(Engine& engine, zeltocal::Instant from,
    zeltocal::Instant to);

// The number of invitations in state "pending": calendar occurrences from 12 hours back to 365 days
// ahead in which the user is an attendee still to answer and does not organize, plus pending imported
// invitations that ended at most a day ago and are not already counted from a calendar.
zeltocal::Result<uint64_t> pending_invitation_count(Engine& engine);

// The instant moved by the seconds, held within the years 1 to 9999.
zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds);

} // namespace zeltocal_core::engine::listing
