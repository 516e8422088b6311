/*
 * Turns the date and time values of calendar properties into typed values and back, and places
 * them on the time line. A value is a date, a floating wall-clock time, a UTC instant or a
 * wall-clock time with a TZID, and that kind decides which fields are read, which parameter is
 * written and which zone applies. Parsing picks the kind once; conversion to an instant then goes
 * through the value's own zone or the caller's fallback to local_to_utc, which settles repeated
 * and skipped times. Periods and durations build on the same parsing and conversion.
 */
#include <zeltocal_core/model/when.h>

#include <zeltocal/text.h>

#include <algorithm>

namespace zeltocal_core::model {

namespace {

using zeltocal::Instant;
using zeltocal::LocalDateTime;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: instants are turned into wall-clock times only
// inside this range, so that no date arithmetic leaves the years a calendar date can hold.
constexpr int64_t earliest_seconds = -62135596800;
constexpr int64_t latest_seconds = 253402300799;

// Largest whole number of seconds a duration holds.
constexpr int64_t max_duration_seconds = 9223372036854775;

// The offset is looked up at the clamped instant as well, so an instant beyond either end of the
// range reads as the wall-clock time of that end.
LocalDateTime local_in(Instant instant, Zone const& zone)
{
    int64_t const s = std::clamp(instant.seconds, earliest_seconds, latest_seconds);
    return LocalDateTime::from_utc_seconds(s + zone.offset_at(s));
}

// A fixed-width run of decimal digits.
std::optional<int> digits(std::string_view text, size_t at, size_t count)
{
    // Text that is too short gives nothing here, so callers may ask for any field without checking
    // the length first.
    if (at + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYYMMDD" from the first eight characters.
std::optional<zeltocal::Date> parse_date8(std::string_view text)
{
    // Whatever follows the eighth character is ignored: parse_datetime15 relies on this to read
    // the date in front of the 'T', and a value marked DATE that carries a time still yields its
    // date.
    auto const y = digits(text, 0, 4);
    auto const m = digits(text, 4, 2);
    auto const d = digits(text, 6, 2);
    if (!y || !m || !d || !zeltocal::is_valid_date(*y, unsigned(*m), unsigned(*d)))
        return std::nullopt;
    return zeltocal::make_date(*y, unsigned(*m), unsigned(*d));
}

// Exactly "YYYYMMDDTHHMMSS".
std::optional<LocalDateTime> parse_datetime15(std::string_view text)
{
    if (text.size() != 15 || text[8] != 'T')
        return std::nullopt;
    auto const date = parse_date8(text);
    auto const h = digits(text, 9, 2);
    auto const mi = digits(text, 11, 2);
    auto const s = digits(text, 13, 2);
    if (!date || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    // A leap second reads as the last second of its minute.
    int const sec = std::min(*s, 59);
    return LocalDateTime { *date, *h * 3600 + *mi * 60 + sec };
}

// Compares names, not offsets: a zone that merely stays at offset zero is not UTC here and keeps
// its TZID.
bool is_utc_zone(Zone const& zone) { return zone.name() == "UTC" || zone.name() == "Etc/UTC"; }

// Whether a TZID resolves to UTC. The answer depends only on the zone database, which is read once
// per process, so each thread keeps its latest one: a calendar names the same zone on nearly every
// line.
bool names_utc(std::string_view tzid)
{
    // Optional, so that "nothing asked yet" differs from an empty TZID. The text is compared
    // exactly as written, and a name that resolves to no zone is remembered too, as not UTC.
    thread_local std::optional<std::string> last;
    thread_local bool last_is_utc = false;
    if (last && *last == tzid)
        return last_is_utc;
    auto const zone = resolve_tzid(tzid);
    last_is_utc = zone && is_utc_zone(*zone);
    last = std::string(tzid);
    return last_is_utc;
}

} // namespace

// Each of these four makers sets the kind and only the fields that kind uses; the others keep
// their defaults, so code must look at the kind before reading a field.
When When::make_date(zeltocal::Date d)
{
    When w;
    w.kind = Kind::Date;
    w.date = d;
    return w;
}

When When::make_floating(LocalDateTime l)
{
    When w;
    w.kind = Kind::Floating;
    w.local = l;
    return w;
}

When When::make_utc(Instant i)
{
    When w;
    w.kind = Kind::Utc;
    w.at = i;
    return w;
}

When When::make_zoned(LocalDateTime l, std::string tzid)
{
    When w;
    w.kind = Kind::Zoned;
    w.local = l;
    w.tzid = std::move(tzid);
    return w;
}

// Drops the 'Z' without reporting it, so a caller that cares about UTC has to look at the end of
// its own text, as When::parse does.
std::optional<LocalDateTime> parse_datetime(std::string_view text)
{
    while (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    if (auto l = parse_datetime15(text))
        return l;
    // A time without seconds is completed: "20240131T0930" becomes "20240131T093000". Text that
    // already had seconds and failed is now 17 characters long and fails again.
    return parse_datetime15(std::string(text) + "00");
}

std::optional<When> When::parse(
    std::string_view value, std::optional<std::string_view> value_param, std::optional<std::string_view> tzid_param)
{
    auto const text = zeltocal::text::trim(value);
    // Eight characters without a 'T' are a date even when VALUE is absent or says something else,
    // since no date-time is that short.
    bool const as_date = (value_param && zeltocal::text::iequals_ascii(*value_param, "DATE"))
        || (text.size() == 8 && text.find('T') == std::string_view::npos);
    if (as_date) {
        if (text.size() < 8)
            return std::nullopt;
        auto const d = parse_date8(text);
        if (!d)
            return std::nullopt;
        return make_date(*d);
    }
    auto const local = parse_datetime(text);
    if (!local)
        return std::nullopt;
    // The text cannot be empty here, because parse_datetime has accepted it. The 'Z' is tested
    // before the TZID and wins over it.
    if (text.back() == 'Z')
        return make_utc(Instant::from_unix(local->as_utc_seconds()));
    if (!tzid_param || zeltocal::text::trim(*tzid_param).empty())
        return make_floating(*local);
    // A TZID that means UTC becomes the UTC kind, so the value is written back with a 'Z' and
    // without a TZID.
    if (names_utc(*tzid_param))
        return make_utc(Instant::from_unix(local->as_utc_seconds()));
    // The TZID is kept as given, even if it resolves to no zone: the name survives being written
    // back, and zone() uses the fallback meanwhile.
    return make_zoned(*local, std::string(*tzid_param));
}

std::optional<When> When::from_property(ical::Property const& property)
{
    return parse(property.value, property.param("VALUE"), property.param("TZID"));
}

std::vector<When> dates_from_property(ical::Property const& property)
{
    std::vector<When> out;
    auto const value_param = property.param("VALUE");
    // Periods belong to periods_from_property, which in turn returns nothing for any other VALUE,
    // so a property yields entries from at most one of the two.
    if (value_param && zeltocal::text::iequals_ascii(*value_param, "PERIOD"))
        return out;
    auto const tzid_param = property.param("TZID");
    for (auto const piece : zeltocal::text::split(property.value, ',')) {
        // A piece that cannot be read is left out and the rest of the list still counts.
        if (auto w = When::parse(piece, value_param, tzid_param))
            out.push_back(std::move(*w));
    }
    return out;
}

std::vector<Period> periods_from_property(ical::Property const& property)
{
    std::vector<Period> out;
    auto const value_param = property.param("VALUE");
    if (!value_param || !zeltocal::text::iequals_ascii(*value_param, "PERIOD"))
        return out;
    auto const tzid_param = property.param("TZID");
    for (auto const piece : zeltocal::text::split(property.value, ',')) {
        auto const slash = piece.find('/');
        if (slash == std::string_view::npos)
            continue;
        // The VALUE parameter is withheld because it says PERIOD, which describes the whole pair;
        // the start is judged by its shape alone. A period needs times, so a plain date is
        // refused.
        auto start = When::parse(piece.substr(0, slash), std::nullopt, tzid_param);
        if (!start || start->is_date())
            continue;
        // Both ways of ending start out empty, and exactly one is filled before the period is
        // stored.
        Period period { std::move(*start), std::nullopt, std::nullopt };
        std::string_view const rest = zeltocal::text::trim(piece.substr(slash + 1));
        // A date-time begins with a digit, so a 'P' or a sign is enough to tell a duration from an
        // end.
        if (rest.starts_with('P') || rest.starts_with('+') || rest.starts_with('-')) {
            // RFC 5545 3.3.9: the duration of a period is positive.
            auto duration = parse_duration(rest);
            if (!duration || *duration <= Duration {})
                continue;
            period.duration = *duration;
        } else {
            auto end = When::parse(rest, std::nullopt, tzid_param);
            if (!end || end->is_date())
                continue;
            period.end = std::move(*end);
        }
        out.push_back(std::move(period));
    }
    return out;
}

Duration Period::length(Zone const& fallback) const
{
    if (duration)
        return *duration;
    if (!end)
        return Duration {};
    // Both ends are compared as instants, so a change of offset in between counts: 01:00 to 04:00
    // over a night that skips an hour lasts two hours. An end at or before the start gives zero,
    // not a negative length.
    auto const from = start.to_utc(fallback).seconds;
    auto const to = end->to_utc(fallback).seconds;
    return Duration::from_seconds(to > from ? to - from : 0);
}

std::string Period::value_text() const
{
    std::string out = start.value_text();
    out += '/';
    if (end)
        out += end->value_text();
    else if (duration)
        out += format_duration(*duration);
    return out;
}

std::string When::value_text() const
{
    switch (kind) {
    case Kind::Date:
        return zeltocal::format_compact_date(date);
    case Kind::Floating:
    // A zoned time has the same text as a floating one; its TZID travels only in the parameter
    // that to_property adds.
    case Kind::Zoned:
        return zeltocal::format_compact_datetime(local);
    case Kind::Utc:
        return zeltocal::format_compact_datetime(
                   LocalDateTime::from_utc_seconds(std::clamp(at.seconds, earliest_seconds, latest_seconds)))
            + "Z";
    }
    return {};
}

ical::Property When::to_property(std::string_view name) const
{
    // The parameter is built in place: the same as set_param on a property that has none.
    ical::Property p(name, value_text());
    if (kind == Kind::Date) {
        auto& param = p.params.emplace_back();
        param.name = "VALUE";
        param.values.emplace_back("DATE");
    } else if (kind == Kind::Zoned) {
        auto& param = p.params.emplace_back();
        param.name = "TZID";
        param.values.push_back(tzid);
    }
    return p;
}

Zone When::zone(Zone const& fallback) const
{
    switch (kind) {
    case Kind::Utc:
        return utc_zone();
    case Kind::Zoned:
        // A TZID that resolves to nothing is treated like a floating time and read in the fallback
        // zone.
        if (auto z = resolve_tzid(tzid))
            return *z;
        return fallback;
    case Kind::Date:
    case Kind::Floating:
        break;
    }
    return fallback;
}

Instant When::to_utc(Zone const& fallback) const
{
    switch (kind) {
    case Kind::Date:
        return local_to_utc(LocalDateTime { date, 0 }, fallback);
    case Kind::Floating:
        return local_to_utc(local, fallback);
    case Kind::Utc:
        return at;
    case Kind::Zoned:
        return local_to_utc(local, zone(fallback));
    }
    return at;
}

int64_t When::timestamp(Zone const& fallback) const
{
    // A date counts as midnight UTC whatever the fallback, unlike in to_utc, which takes midnight
    // in the fallback zone: 1970-01-02 is 86400 everywhere.
    if (kind == Kind::Date)
        return zeltocal::days_from_date(date) * 86400;
    return to_utc(fallback).seconds;
}

LocalDateTime When::naive_local(Zone const& fallback) const
{
    switch (kind) {
    case Kind::Date:
        return LocalDateTime { date, 0 };
    case Kind::Floating:
    // A zoned time returns its own wall clock, not converted to the fallback; only a UTC value is
    // shown in the fallback zone.
    case Kind::Zoned:
        return local;
    case Kind::Utc:
        return local_in(at, fallback);
    }
    return local;
}

// Gives the instant in the same kind as this value, and for a zoned one with the same TZID. A date
// keeps only the day, so the time of day is lost.
When When::at_instant(Instant instant, Zone const& fallback) const
{
    switch (kind) {
    case Kind::Date:
        return make_date(local_in(instant, fallback).date);
    case Kind::Floating:
        return make_floating(local_in(instant, fallback));
    case Kind::Utc:
        return make_utc(instant);
    case Kind::Zoned:
        return make_zoned(local_in(instant, zone(fallback)), tzid);
    }
    return *this;
}

// Does the work of at_instant with the zone already resolved, which spares a lookup on each call.
// The caller must pass what zone(fallback) returns: the TZID is copied unchanged, so another zone
// would pair it with a wall-clock time that is not its own.
When When::at_instant_in(Instant instant, Zone const& own_zone) const
{
    // zone(fallback) is the fallback itself for dates and floating times.
    switch (kind) {
    case Kind::Date:
        return make_date(local_in(instant, own_zone).date);
    case Kind::Floating:
        return make_floating(local_in(instant, own_zone));
    case Kind::Utc:
        return make_utc(instant);
    case Kind::Zoned:
        return make_zoned(local_in(instant, own_zone), tzid);
    }
    return *this;
}

Instant local_to_utc(LocalDateTime const& local, Zone const& zone)
{
    int64_t const wall = local.as_utc_seconds();
    auto const offsets = zone.offsets_at_local(local);
    // For a time that occurs twice, the larger offset comes first and gives the earlier instant:
    // 02:30 on a night that falls back from +2 h to +1 h is 00:30 UTC, not 01:30.
    if (offsets.count > 0)
        return Instant::from_unix(wall - offsets.offsets[0]);
    // A time inside a gap is read with the offset in force before it, as RFC 5545 reads it and as
    // other programs show the same file: 02:30 on a night that skips from 02:00 to 03:00 is the
    // instant the clocks show as 03:30. Stored values keep their written time.
    // The gap lies between the offsets `before` < `after` around a change at T, and the wall-clock
    // time L in [T + before, T + after): read with `before` it is an instant from T on, where `after`
    // holds, and read with `after` an instant before T, where `before` holds. Two readings find the
    // pair from any start near L.
    int32_t const first = zone.offset_at(wall);
    int32_t const second = zone.offset_at(wall - first);
    // With +1 h before and +2 h after a change at 01:00 UTC, 02:30 gives first = 2 h (at 02:30
    // UTC) and second = 1 h (at 00:30 UTC). Reading with second lands at 01:30 UTC, where 2 h
    // holds again, so the pair is confirmed. The smaller offset is the one before the gap, and the
    // result is 01:30 UTC.
    if (first != second && zone.offset_at(wall - second) == first)
        return Instant::from_unix(wall - std::min(first, second));
    return Instant::from_unix(wall);
}

std::optional<Duration> parse_duration(std::string_view text)
{
    text = zeltocal::text::trim(text);
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    } else if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() != 'P')
        return std::nullopt;
    text.remove_prefix(1);

    // The parts are simply added up, in whatever order they come: "P1DT2H" is 86400 + 7200 =
    // 93600. A bare "P" or "PT" has no parts and reads as zero.
    int64_t total = 0;
    bool in_time = false;
    size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (c == 'T') {
            in_time = true;
            ++i;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        int64_t number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + (text[i] - '0');
            // Checked after every digit, so the number is at most about 9.2e15 before the next
            // multiplication by ten, which 64 bits hold easily.
            if (number > max_duration_seconds)
                return std::nullopt;
            ++i;
        }
        if (i == text.size())
            return std::nullopt;
        int64_t unit = 0;
        switch (text[i]) {
        case 'W':
            unit = 604800;
            break;
        case 'D':
            unit = 86400;
            break;
        case 'H':
            // Hours, minutes and seconds count only after the 'T'. This matters most for 'M':
            // "P1M" is refused instead of being taken for one minute.
            unit = in_time ? 3600 : 0;
            break;
        case 'M':
            unit = in_time ? 60 : 0;
            break;
        case 'S':
            unit = in_time ? 1 : 0;
            break;
        default:
            break;
        }
        if (unit == 0)
            return std::nullopt;
        ++i;
        // A number within the limit can still overflow once multiplied by its unit, so both steps
        // are checked, and the running total is held to the same limit.
        auto const part = zeltocal::checked_mul(number, unit);
        auto const sum = part ? zeltocal::checked_add(total, *part) : std::nullopt;
        if (!sum || *sum > max_duration_seconds)
            return std::nullopt;
        total = *sum;
    }
    // The total never exceeds the limit, so negating it cannot overflow.
    return Duration::from_seconds(negative ? -total : total);
}

std::string format_duration(Duration duration)
{
    // Truncated toward zero: the fraction carries the sign of the whole, so it is simply dropped.
    int64_t const whole = duration.seconds;
    if (whole == 0)
        return "PT0S";
    // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the
    // signed type.
    uint64_t rest = whole < 0 ? uint64_t(0) - uint64_t(whole) : uint64_t(whole);
    std::string out = whole < 0 ? "-P" : "P";
    // Weeks are used only when nothing is left over, since RFC 5545 does not combine them with
    // other units: 14 days give "P2W", but 8 days give "P8D".
    if (rest % 604800 == 0)
        return out + std::to_string(rest / 604800) + "W";
    uint64_t const days = rest / 86400;
    rest %= 86400;
    if (days > 0)
        out += std::to_string(days) + "D";
    // The 'T' is written only if a time part follows, so whole days end at the 'D'.
    if (rest > 0) {
        out += 'T';
        if (rest / 3600 > 0)
            out += std::to_string(rest / 3600) + "H";
        if (rest / 60 % 60 > 0)
            out += std::to_string(rest / 60 % 60) + "M";
        if (rest % 60 > 0)
            out += std::to_string(rest % 60) + "S";
    }
    return out;
}

std::optional<When> clone_when(std::optional<When> const& when) { return when; }

} // namespace zeltocal_core::model
