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

// The occurrences engine::instances lists that may be invitations to the user: those of series in
// which some event is organized by someone else and holds the user's answer. The rest are left out
// before they are expanded.
zeltocal::Result<std::vector<Instance>> invitation_instances(Engine& engine, zeltocal::Instant from, zeltocal::Instant to);

} // namespace zeltocal_core::engine::listing
