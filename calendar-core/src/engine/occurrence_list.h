#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/occurrences.h>

#include <cstdint>
#include <vector>

// Instant arithmetic shared by the read-outs of the occurrence list, and the list of invitations'
// own read of it.
namespace zeltocal_core::engine::listing {

// The instant moved by the seconds, held within the years 1 to 9999.
zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds);

// Whether a list of invitations takes the series the person has answered whole.
enum class Answered : bool { Skip = false, Keep = true };

// The occurrences engine::instances lists that may be invitations to the user: those of series in
// which some event is organized by someone else and holds the user's answer (with Answered::Skip, an
// answer still to give). The rest are left out before they are expanded. Of each series at most
// `per_series` occurrences of its master are listed, the earliest: an answered series that repeats
// every minute costs a listing no more than one that repeats every week. Overrides are all listed.
zeltocal::Result<std::vector<Instance>> invitation_instances(Engine& engine, zeltocal::Instant from, zeltocal::Instant to,
    Answered answered, size_t per_series);

} // namespace zeltocal_core::engine::listing
