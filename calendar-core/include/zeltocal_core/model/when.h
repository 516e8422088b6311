#pragma once

#include <zeltocal/time.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/zone.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_core::model {

// A signed span of time: whole seconds and a fraction. The fraction has the sign of the whole
// (or of the span when seconds is 0). Range: +-9,223,372,036,854,775 seconds.
struct Duration {
    int64_t seconds = 0;
    int32_t nanos = 0;

    static constexpr Duration from_seconds(int64_t s) { return Duration { s, 0 }; }
    auto operator<=>(Duration const&) const = default;
};

// An iCalendar date value in the form it was written in.
struct When {
    enum class Kind { Date, Floating, Utc, Zoned };

    Kind kind = Kind::Date;
    zeltocal::Date date {};            // Date
    zeltocal::LocalDateTime local {};  // Floating, Zoned
    zeltocal::Instant at {};           // Utc
    std::string tzid;                  // Zoned: the TZID parameter as read (not trimmed, not resolved)

    static When make_date(zeltocal::Date d);
    static When make_floating(zeltocal::LocalDateTime l);
    static When make_utc(zeltocal::Instant i);
    static When make_zoned(zeltocal::LocalDateTime l, std::string tzid);

    // Reads a value with its VALUE and TZID parameters; nothing when unreadable.
    static std::optional<When> parse(std::string_view value, std::optional<std::string_view> value_param,
        std::optional<std::string_view> tzid_param);
    static std::optional<When> from_property(ical::Property const& property);

    std::string value_text() const;
    ical::Property to_property(std::string_view name) const;

    // Unix seconds identifying an instance: a date counts as 00:00:00 UTC of its day.
    int64_t timestamp(Zone const& fallback) const;
    // The instant: dates at local midnight and floating times in the fallback zone.
    zeltocal::Instant to_utc(Zone const& fallback) const;
    Zone zone(Zone const& fallback) const;
    zeltocal::LocalDateTime naive_local(Zone const& fallback) const;
    // A value of this value's kind for the instant.
    When at_instant(zeltocal::Instant instant, Zone const& fallback) const;
    // The same, with this value's zone(fallback) worked out beforehand: for converting many instants.
    When at_instant_in(zeltocal::Instant instant, Zone const& own_zone) const;

    bool is_date() const { return kind == Kind::Date; }
    bool operator==(When const&) const = default;
};

// One RDATE;VALUE=PERIOD item (RFC 5545 3.3.9): a start with an explicit end or a duration.
struct Period {
    When start;
    std::optional<When> end;          // "start/end"
    std::optional<Duration> duration; // "start/duration"

    // The period's length: end minus start (never negative), or the duration.
    Duration length(Zone const& fallback) const;
    // "start/end" or "start/duration", the start and end written as value_text writes them.
    std::string value_text() const;
    bool operator==(Period const&) const = default;
};

// The dates of an RDATE or EXDATE property (none for VALUE=PERIOD); unreadable items skipped.
std::vector<When> dates_from_property(ical::Property const& property);
// The periods of an RDATE;VALUE=PERIOD property, with its TZID; none for any other property.
// Items whose start is no date-time, or whose end is neither a date-time nor a positive duration,
// are skipped.
std::vector<Period> periods_from_property(ical::Property const& property);
// "YYYYMMDDTHHMMSS" with trailing Z's removed, seconds optional.
std::optional<zeltocal::LocalDateTime> parse_datetime(std::string_view text);
// A local time in a zone as an instant: the earlier of two where it occurs twice, and for a time in
// a gap the instant it names with the offset in force before the gap (02:30 in a skipped 02:00-03:00
// is 03:30 after it), whatever the gap's length.
zeltocal::Instant local_to_utc(zeltocal::LocalDateTime const& local, Zone const& zone);

std::optional<Duration> parse_duration(std::string_view text);
std::string format_duration(Duration duration);

std::optional<When> clone_when(std::optional<When> const& when);

} // namespace zeltocal_core::model
