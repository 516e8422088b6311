#pragma once

#include <zeltocal/error.h>
#include <zeltocal/time.h>

#include <optional>
#include <string_view>

namespace zeltocal {

// Readers of dashed date and time texts: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" with an optional
// fraction of a second, and that followed by "Z" or a signed "HH:MM" offset (RFC 3339). Fields are
// read left to right at fixed widths; the first thing wrong names the fault.

// Why a text was refused.
enum class TimeTextFault {
    Invalid,    // a character that does not belong where it stands
    TooShort,   // the text ends inside a field
    TooLong,    // something follows a complete value
    OutOfRange, // a field beyond its limits, or a day its month does not have
    Impossible, // a leap second where it cannot be kept
    NotEnough,  // a date-time without "Z" or offset where one is required
};

// What a caller accepts besides the plain form.
struct TimeTextForm {
    // The characters that may stand between date and time.
    std::string_view separators = "Tt";
    // Whether second 60 reads as the last second of its minute (as in iCalendar values) rather than
    // being refused as Impossible.
    bool leap_second = false;
};

template<typename T>
using TimeTextResult = Result<T, TimeTextFault>;

// The value read, or nothing, for a caller that needs no reason.
template<typename T>
std::optional<T> value_or_nothing(TimeTextResult<T> result)
{
    if (result.is_error())
        return std::nullopt;
    return result.release_value();
}

// "YYYY-MM-DD", years 0 to 9999.
TimeTextResult<Date> read_dash_date(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction, which is dropped.
TimeTextResult<LocalDateTime> read_dash_local(std::string_view text, TimeTextForm const& form = {});
// The local form followed by "Z" or a signed "HH:MM" offset, as an instant; the fraction is kept to the
// nanosecond, later digits dropped.
TimeTextResult<Instant> read_rfc3339(std::string_view text, TimeTextForm const& form = {});

} // namespace zeltocal
