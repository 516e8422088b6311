#pragma once

#include <zeltocal/time.h>
#include <zeltocal_core/ical.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Time zones of the IANA database, read from the system's TZif files (including the POSIX rule at
// the end of each file, which governs every instant after the last listed transition).
namespace zeltocal_core::model {

struct ZoneData;

// The offsets a zone gives a local wall-clock time: none in a gap, two in an overlap (earlier
// instant first, that is the larger offset first), one otherwise.
struct LocalOffsets {
    int count = 0;
    int32_t offsets[2] = { 0, 0 };
};

// One zone of the database, known by its exact name (a link name stays as written). Cheap to copy;
// the zone's data is loaded once per process and shared. Safe to use from any thread.
class Zone {
public:
    std::string const& name() const { return m_name; }
    // Total offset from UTC (standard plus daylight saving) in seconds at the instant.
    int32_t offset_at(int64_t unix_seconds) const;
    // The offsets valid at a local wall-clock time.
    LocalOffsets offsets_at_local(zeltocal::LocalDateTime const& local) const;

    bool operator==(Zone const& other) const { return m_name == other.m_name; }

    Zone(std::string name, std::shared_ptr<ZoneData const> data);

private:
    std::string m_name;
    std::shared_ptr<ZoneData const> m_data;
};

// Every zone and link name the system's database knows (its tzdata.zi, under TZDIR when set, else
// /usr/share/zoneinfo), sorted; read once per process. "UTC" and "Etc/UTC" are always among them.
std::vector<std::string> const& zone_names();
// Exact, case-sensitive look-up of a zone or link name; only names of zone_names() are ever read from
// disk. A zone's file is read once per process on first use; nothing when it cannot be read.
std::optional<Zone> find_zone(std::string_view name);
// The zone named "UTC" (distinct from "Etc/UTC").
Zone utc_zone();

// The zone behind a TZID text: an IANA name, a Windows zone name (any ASCII case), or a path ending
// in an IANA name. Nothing when it cannot be placed; never fails.
std::optional<Zone> resolve_tzid(std::string_view tzid);
// The user's zone: TZ (leading ':' removed), else the target of /etc/localtime, else /etc/timezone,
// else UTC. Reads the environment and the files on each call; never fails.
Zone system_zone();

// Where system_zone looks: the value of TZ (nothing when unset), the link that names the system's
// zone and the one-line file that does.
struct SystemZoneSources {
    std::optional<std::string> tz;
    std::string localtime_link = "/etc/localtime";
    std::string timezone_file = "/etc/timezone";
};
// system_zone over the given sources instead of the process's own.
Zone system_zone_from(SystemZoneSources const& sources);

// A zone read from the bytes of a TZif file instead of the system database; nothing when the bytes
// are not a valid TZif file. The name is only a label.
std::optional<Zone> zone_from_tzif(std::string name, std::string_view bytes);
// "+HHMM" / "-HHMM"; seconds are dropped.
std::string format_offset(int32_t offset_seconds);
// A VTIMEZONE for the zone, built by scanning its offsets over the given year (clamped to 1-9999).
// Always yields a component.
ical::Component vtimezone(std::string_view tzid, Zone const& zone, int year);

} // namespace zeltocal_core::model
