#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace zeltocal {

// Checked 64-bit arithmetic: nothing on overflow, never undefined behaviour.
std::optional<int64_t> checked_add(int64_t a, int64_t b);
std::optional<int64_t> checked_sub(int64_t a, int64_t b);
std::optional<int64_t> checked_mul(int64_t a, int64_t b);

// A point in time: whole seconds since 1970-01-01T00:00:00Z in 64 bits, and a fraction of a second.
struct Instant {
    int64_t seconds = 0;
    uint32_t nanos = 0; // 0 to 999,999,999

    static constexpr Instant from_unix(int64_t s) { return Instant { s, 0 }; }
    auto operator<=>(Instant const&) const = default;
};

// A civil calendar date (proleptic Gregorian).
using Date = std::chrono::year_month_day;

// Days since 1970-01-01 of a valid date, and back.
int64_t days_from_date(Date date);
Date date_from_days(int64_t days);
// The date `days` days after `date`, or nothing when the result leaves the years 1 to 9999.
std::optional<Date> add_days(Date date, int64_t days);
// 0 = Sunday ... 6 = Saturday.
unsigned weekday_index(Date date);
unsigned days_in_month(int year, unsigned month);
bool is_valid_date(int year, unsigned month, unsigned day);
Date make_date(int year, unsigned month, unsigned day);

// A wall-clock date and time of day without a zone, whole seconds.
struct LocalDateTime {
    Date date {};
    int32_t seconds_of_day = 0; // 0 to 86,399

    static LocalDateTime make(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);

    int hour() const { return seconds_of_day / 3600; }
    int minute() const { return seconds_of_day / 60 % 60; }
    int second() const { return seconds_of_day % 60; }

    // The value read as if it were UTC, in seconds since the epoch; and back.
    int64_t as_utc_seconds() const;
    static LocalDateTime from_utc_seconds(int64_t seconds);

    auto operator<=>(LocalDateTime const& other) const
    {
        if (auto c = date <=> other.date; c != 0)
            return c;
        return seconds_of_day <=> other.seconds_of_day;
    }
    bool operator==(LocalDateTime const&) const = default;
};

// Compact iCalendar forms: "YYYYMMDD" and "YYYYMMDDTHHMMSS". Years outside 0 to 9999 are written with
// as many digits as they need and a leading '-' when negative.
std::string format_compact_date(Date date);
std::string format_compact_datetime(LocalDateTime const& local);
// "YYYY-MM-DDTHH:MM:SSZ" of an instant (seconds only).
std::string format_rfc3339_utc(Instant instant);
// "YYYY-MM-DDTHH:MM:SS+00:00" of an instant, with a fraction of a second only when it has one, in the
// shortest of 3, 6 or 9 digits that holds it exactly.
std::string format_rfc3339_utc_offset(Instant instant);

} // namespace zeltocal
