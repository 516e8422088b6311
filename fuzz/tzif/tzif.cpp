// The TZif reader and the POSIX rule of its footer: any file is read or refused, and what is read
// answers every question about offsets without fault.

#include "fuzz_target.h"

#include "model/tzif.h"

#include <zeltocal/time.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>

#include <cstring>

namespace model = zeltocal_core::model;

namespace {

// Instants to ask about: the transitions of the file and the extremes.
void check_zone_data(model::ZoneData const& data)
{
    ZC_FUZZ_CHECK(data.offsets.size() == data.times.size());
    for (size_t i = 1; i < data.times.size(); ++i)
        ZC_FUZZ_CHECK(data.times[i - 1] < data.times[i]);
    int64_t const probes[] = { INT64_MIN, -4'000'000'000'000, -1, 0, 2'000'000'000, 4'000'000'000'000, INT64_MAX };
    for (int64_t t : probes) {
        data.offset_at(t);
        data.offsets_in(t, t);
    }
    for (size_t i = 0; i < data.times.size() && i < 64; ++i) {
        data.offset_at(data.times[i]);
        // A day either side, held to the 64-bit range: a hostile file may put a transition at its edge.
        int64_t const t = data.times[i];
        auto const set = data.offsets_in(zeltocal::checked_sub(t, 86400).value_or(INT64_MIN),
            zeltocal::checked_add(t, 86400).value_or(INT64_MAX));
        ZC_FUZZ_CHECK(set.count >= 0 && set.count <= model::OffsetSet::capacity);
    }
}

} // namespace

ZC_FUZZ_TARGET(tzif)
{
    std::string_view const bytes = zeltocal_fuzz::as_text(data, size);

    if (auto const rule = model::parse_posix_rule(bytes)) {
        for (int64_t t : { INT64_MIN, int64_t(-1'000'000'000'000), int64_t(0), int64_t(1'700'000'000),
                 int64_t(1'000'000'000'000), INT64_MAX })
            model::posix_offset_at(*rule, t);
    }

    auto const parsed = model::parse_tzif(bytes);
    if (parsed.has_value())
        check_zone_data(parsed.value());

    if (auto const zone = model::zone_from_tzif("Fuzz/Zone", bytes)) {
        for (int year : { 1, 1900, 1970, 2025, 2038, 2500, 9999 }) {
            for (unsigned month : { 1u, 3u, 10u }) {
                auto const local = zeltocal::LocalDateTime::make(year, month, 27, 2, 30);
                auto const offsets = zone->offsets_at_local(local);
                ZC_FUZZ_CHECK(offsets.count >= 0 && offsets.count <= 2);
                model::local_to_utc(local, *zone);
            }
        }
    }
    return 0;
}
