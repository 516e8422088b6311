#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/event.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The number of invitations waiting for an answer, as the agenda read-out shows it.
// FIXME: derive from engine::invitations once it is in the tree.
namespace zeltocal_core::engine::listing {

// The number of invitations in state "pending": calendar occurrences from 12 hours back to 365 days
// ahead in which the user is an attendee still to answer and does not organize, plus pending imported
// invitations that ended at most a day ago and are not already counted from a calendar.
zeltocal::Result<uint64_t> pending_invitation_count(Engine& engine);

// The instant moved by the seconds, held within the years 1 to 9999.
zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds);

} // namespace zeltocal_core::engine::listing
