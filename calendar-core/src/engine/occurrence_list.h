#pragma once

#include <zeltocal/time.h>

#include <cstdint>

// Instant arithmetic shared by the read-outs of the occurrence list.
namespace zeltocal_core::engine::listing {

// The instant moved by the seconds, held within the years 1 to 9999.
zeltocal::Instant shifted(zeltocal::Instant at, int64_t seconds);

} // namespace zeltocal_core::engine::listing
