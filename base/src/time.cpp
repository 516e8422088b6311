#include <zeltocal/time.h>

#include <cstdio>

namespace zeltocal {

std::optional<int64_t> checked_add(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

std::optional<int64_t> checked_sub(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

std::optional<int64_t> checked_mul(int64_t a, int64_t b)
{
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

// Civil-from-days and days-from-civil over 64-bit day counts (the classic era-based algorithms), so
// that no intermediate step can overflow for any year a 16-bit chrono::year can hold.
int64_t days_from_date(Date date)
{
    int64_t y = int(date.year());
    unsigned m = unsigned(date.month());
    unsigned d = unsigned(date.day());
    y -= m <= 2;
    int64_t const era = (y >= 0 ? y : y - 399) / 400;
    unsigned const yoe = unsigned(y - era * 400);
    unsigned const doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

Date date_from_days(int64_t z)
{
    z += 719468;
    int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned const doe = unsigned(z - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = int64_t(yoe) + era * 400;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    unsigned const d = doy - (153 * mp + 2) / 5 + 1;
    unsigned const m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    return Date { std::chrono::year(int(y)), std::chrono::month(m), std::chrono::day(d) };
}

std::optional<Date> add_days(Date date, int64_t days)
{
    auto const base = days_from_date(date);
    auto const sum = checked_add(base, days);
    // 0001-01-01 is day -719162, 9999-12-31 is day 2932896.
    if (!sum || *sum < -719162 || *sum > 2932896)
        return std::nullopt;
    return date_from_days(*sum);
}

unsigned weekday_index(Date date)
{
    int64_t const days = days_from_date(date);
    // 1970-01-01 was a Thursday (4).
    return unsigned(((days % 7) + 7 + 4) % 7);
}

unsigned days_in_month(int year, unsigned month)
{
    static constexpr unsigned lengths[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 1 || month > 12)
        return 0;
    if (month == 2) {
        bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return leap ? 29 : 28;
    }
    return lengths[month - 1];
}

bool is_valid_date(int year, unsigned month, unsigned day)
{
    return year >= -32767 && year <= 32767 && month >= 1 && month <= 12 && day >= 1
        && day <= days_in_month(year, month);
}

Date make_date(int year, unsigned month, unsigned day)
{
    return Date { std::chrono::year(year), std::chrono::month(month), std::chrono::day(day) };
}

LocalDateTime LocalDateTime::make(int year, unsigned month, unsigned day, int hour, int minute, int second)
{
    return LocalDateTime { make_date(year, month, day), hour * 3600 + minute * 60 + second };
}

int64_t LocalDateTime::as_utc_seconds() const { return days_from_date(date) * 86400 + seconds_of_day; }

LocalDateTime LocalDateTime::from_utc_seconds(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    return LocalDateTime { date_from_days(days), int32_t(rem) };
}

namespace {

// Writes `value` (0 to 10^width - 1) as exactly `width` decimal digits.
char* put_digits(char* out, unsigned value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// The fields print in their fixed widths (every real date and time of day does), so the digits
// can be written directly instead of through snprintf, which dominates writing many values.
bool fixed_width(int year, unsigned month, unsigned day) { return year >= 0 && year <= 9999 && month <= 99 && day <= 99; }

} // namespace

std::string format_compact_date(Date date)
{
    int const year = int(date.year());
    unsigned const month = unsigned(date.month());
    unsigned const day = unsigned(date.day());
    if (fixed_width(year, month, day)) {
        char buf[8];
        char* p = put_digits(buf, unsigned(year), 4);
        p = put_digits(p, month, 2);
        put_digits(p, day, 2);
        return std::string(buf, sizeof buf);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
    return buf;
}

std::string format_compact_datetime(LocalDateTime const& local)
{
    int const year = int(local.date.year());
    unsigned const month = unsigned(local.date.month());
    unsigned const day = unsigned(local.date.day());
    if (fixed_width(year, month, day) && local.seconds_of_day >= 0 && local.seconds_of_day < 86400) {
        char buf[15];
        char* p = put_digits(buf, unsigned(year), 4);
        p = put_digits(p, month, 2);
        p = put_digits(p, day, 2);
        *p++ = 'T';
        p = put_digits(p, unsigned(local.hour()), 2);
        p = put_digits(p, unsigned(local.minute()), 2);
        put_digits(p, unsigned(local.second()), 2);
        return std::string(buf, sizeof buf);
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d", int(local.date.year()), unsigned(local.date.month()),
        unsigned(local.date.day()), local.hour(), local.minute(), local.second());
    return buf;
}

std::string format_rfc3339_utc(Instant instant)
{
    auto const l = LocalDateTime::from_utc_seconds(instant.seconds);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(l.date.year()), unsigned(l.date.month()),
        unsigned(l.date.day()), l.hour(), l.minute(), l.second());
    return buf;
}

std::string format_rfc3339_utc_offset(Instant instant)
{
    auto text = format_rfc3339_utc(instant);
    text.pop_back(); // the "Z"
    if (instant.nanos != 0) {
        char fraction[16];
        if (instant.nanos % 1'000'000 == 0)
            std::snprintf(fraction, sizeof fraction, ".%03u", instant.nanos / 1'000'000);
        else if (instant.nanos % 1'000 == 0)
            std::snprintf(fraction, sizeof fraction, ".%06u", instant.nanos / 1'000);
        else
            std::snprintf(fraction, sizeof fraction, ".%09u", instant.nanos);
        text += fraction;
    }
    return text + "+00:00";
}

} // namespace zeltocal
