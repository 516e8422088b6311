#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The in-memory form of one TZif file: its transitions (64-bit section) and the POSIX TZ rule of
// its footer, which governs every instant after the last transition.
namespace zeltocal_core::model {

// One end of the daylight-saving period of a POSIX rule, as local wall-clock time.
struct PosixDay {
    enum class Kind { JulianNoLeap, JulianZero, MonthWeekDay };
    Kind kind = Kind::MonthWeekDay;
    int day = 0;   // JulianNoLeap: 1-365 (29 February never counted); JulianZero: 0-365
    int month = 0; // MonthWeekDay: 1-12
    int week = 0;  // MonthWeekDay: 1-5, 5 meaning the last such weekday of the month
    int weekday = 0; // MonthWeekDay: 0 = Sunday ... 6 = Saturday
    int32_t time = 7200; // seconds after local midnight, -167 to +167 hours
};

struct PosixRule {
    int32_t std_offset = 0; // seconds east of UTC
    int32_t dst_offset = 0; // seconds east of UTC (may be below std_offset: negative saving)
    bool has_dst = false;
    PosixDay start; // the change to dst_offset, in standard local time
    PosixDay end;   // the change back to std_offset, in daylight local time
};

// A change of offset at an instant, for listing the changes in a range.
struct ZoneChange {
    int64_t at = 0;
    int32_t offset = 0; // in force from `at` on
};

// A few distinct offsets without allocating. No real zone changes its offset more than twice in
// the two or three days this is used for; offsets past the capacity are dropped.
struct OffsetSet {
    static constexpr int capacity = 8;
    int32_t values[capacity] = {};
    int count = 0;

    void add(int32_t offset)
    {
        for (int i = 0; i < count; ++i) {
            if (values[i] == offset)
                return;
        }
        if (count < capacity)
            values[count++] = offset;
    }
};

struct ZoneData {
    std::vector<int64_t> times;     // ascending
    std::vector<int32_t> offsets;   // offsets[i] in force from times[i] until times[i + 1]
    int32_t offset_before = 0;      // before the first transition (time type 0)
    std::optional<PosixRule> rule;  // after the last transition; without it the last offset stays

    int32_t offset_at(int64_t unix_seconds) const;
    // Every offset in force at some instant of [from, to] (may contain a few more), distinct.
    OffsetSet offsets_in(int64_t from, int64_t to) const;
};

// Parses the footer of a TZif file, e.g. "CET-1CEST,M3.5.0,M10.5.0/3". Nothing when malformed.
std::optional<PosixRule> parse_posix_rule(std::string_view text);
// The offset a rule gives the instant. Instants beyond about +-32,000 years get the standard offset.
int32_t posix_offset_at(PosixRule const& rule, int64_t unix_seconds);
// Parses a whole TZif file (version 1, 2, 3 or 4; the 64-bit section when present).
zeltocal::Result<ZoneData> parse_tzif(std::string_view bytes);

} // namespace zeltocal_core::model
