/*
 * Checks how calendar times and durations are read from iCalendar text, turned into instants and
 * written back. The When tests follow a value from its text and parameters to one of four kinds
 * (date, floating, UTC, zoned), then to UTC and back through a fallback zone, which decides for
 * the kinds that name no usable zone. The Duration tests do the same for the text of a length of
 * time. Most tests run a table of cases and name the failing row in the message, so a new case is
 * usually one more row.
 */
#include <zeltocal_core/model/when.h>

#include <gtest/gtest.h>

#include <climits>

using namespace zeltocal_core;
using model::Duration;
using model::When;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

namespace {

// Reads the fields as a UTC wall clock, so no zone data takes part and the expected instants do
// not depend on the conversions under test. utc(2024, 1, 5) is 1704412800.
Instant utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0)
{
    return Instant::from_unix(LocalDateTime::make(y, m, d, hh, mm, ss).as_utc_seconds());
}

// An unknown name records a failure and gives UTC, so the calling test goes on instead of reading
// an empty optional.
model::Zone zone(std::string_view name)
{
    auto z = model::find_zone(name);
    EXPECT_TRUE(z.has_value()) << name;
    return z ? *z : model::utc_zone();
}

// Builds the property directly, without ical::parse_line, so a test sets the value and parameters
// exactly as dates_from_property will meet them.
ical::Property property(std::string_view name, std::string value, std::vector<ical::Param> params = {})
{
    ical::Property p(name, std::move(value));
    p.params = std::move(params);
    return p;
}

} // namespace

// Goes through what decides the kind: the VALUE parameter, a trailing Z, the TZID, and otherwise
// the shape of the text itself.
TEST(When, ReadsValuesInTheirOwnKind)
{
    struct Case {
        std::string_view value;
        std::optional<std::string_view> value_param, tzid;
        // Empty means the text must be refused.
        std::optional<When> expected;
    };
    auto const D = [](int y, unsigned m, unsigned d) { return When::make_date(zeltocal::make_date(y, m, d)); };
    // A pointer to a function does not carry default arguments, so calls through L spell out all
    // six fields, even zero seconds.
    auto const L = LocalDateTime::make;
    // VALUE=DATE in either case keeps the first eight digits and drops time and TZID. A trailing Z
    // beats the TZID. Without Z, the TZIDs UTC, Etc/UTC and the quoted Windows name for UTC give
    // the UTC kind, while GMT stays zoned. Other TZID texts are kept to the letter, spaces and
    // unknown names included, but a blank one counts as none. Seconds may be left out, minutes may
    // not; 24:00 and minute 60 are refused, as are days the calendar lacks, such as 29 February
    // 2023.
    Case const cases[] = {
        { "20240105", {}, {}, D(2024, 1, 5) },
        { "  20240105\t", {}, {}, D(2024, 1, 5) },
        { "20240105T093000", "date", {}, D(2024, 1, 5) },
        { "20240105", "DATE", "Europe/Madrid", D(2024, 1, 5) },
        { "20240105T0930", {}, {}, When::make_floating(L(2024, 1, 5, 9, 30, 0)) },
        { "20240105T093000Z", {}, "Europe/Madrid", When::make_utc(utc(2024, 1, 5, 9, 30)) },
        { "20240105T093000ZZ", {}, {}, When::make_utc(utc(2024, 1, 5, 9, 30)) },
        { "20240105T0930Z", {}, {}, When::make_utc(utc(2024, 1, 5, 9, 30)) },
        { "20240105T093000", {}, "UTC", When::make_utc(utc(2024, 1, 5, 9, 30)) },
        { "20240105T093000", {}, "Etc/UTC", When::make_utc(utc(2024, 1, 5, 9, 30)) },
        { "20240105T093000", {}, "\"Coordinated Universal Time\"", When::make_utc(utc(2024, 1, 5, 9, 30)) },
        { "20240105T093000", {}, "GMT", When::make_zoned(L(2024, 1, 5, 9, 30, 0), "GMT") },
        { "20240105T093000", {}, "Mars/Olympus", When::make_zoned(L(2024, 1, 5, 9, 30, 0), "Mars/Olympus") },
        { "20240105T093000", {}, " Europe/Madrid ", When::make_zoned(L(2024, 1, 5, 9, 30, 0), " Europe/Madrid ") },
        { "20240105T093000", {}, "  ", When::make_floating(L(2024, 1, 5, 9, 30, 0)) },
        { "00010101T000000Z", {}, {}, When::make_utc(Instant::from_unix(-62135596800)) },
        { "99991231T235959", {}, {}, When::make_floating(L(9999, 12, 31, 23, 59, 59)) },
        { "2024010", {}, {}, std::nullopt },
        { "2024", "DATE", {}, std::nullopt },
        { "20241301", {}, {}, std::nullopt },
        { "20230229", {}, {}, std::nullopt },
        { "2024-01-05", {}, {}, std::nullopt },
        { "20240105T", {}, {}, std::nullopt },
        { "20240105T09", {}, {}, std::nullopt },
        { "20240105T240000", {}, {}, std::nullopt },
        { "20240105T096000", {}, {}, std::nullopt },
        { "+2024010T093000", {}, {}, std::nullopt },
        { "20240105T093000 Z", {}, {}, std::nullopt },
        { "", {}, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        // Both sides are optionals, so one comparison covers accepted values and refusals alike.
        auto const got = When::parse(c.value, c.value_param, c.tzid);
        EXPECT_EQ(got, c.expected) << "'" << c.value << "' tzid " << c.tzid.value_or("-");
    }
}

// Each kind has its own mark in the output: VALUE=DATE for a date, Z for UTC, TZID for a zone, and
// nothing for a floating time. Losing the mark would change the kind on the way back, which the
// round trip at the end of the loop would show.
TEST(When, WritesValuesAndProperties)
{
    struct Case {
        When when;
        char const* text;
        char const* param; // "NAME=value" or empty
    };
    Case const cases[] = {
        { When::make_date(zeltocal::make_date(2024, 1, 5)), "20240105", "VALUE=DATE" },
        { When::make_floating(LocalDateTime::make(2024, 1, 5, 9, 30, 0)), "20240105T093000", "" },
        { When::make_utc(utc(2024, 1, 5, 9, 30)), "20240105T093000Z", "" },
        { When::make_zoned(LocalDateTime::make(2024, 1, 5, 9, 30, 0), " Mars/Olympus"), "20240105T093000",
            "TZID= Mars/Olympus" },
        { When::make_utc(Instant::from_unix(-62135596800)), "00010101T000000Z", "" },
        { When::make_date(zeltocal::make_date(9999, 12, 31)), "99991231", "VALUE=DATE" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.when.value_text(), c.text);
        // The name goes in as lower case and must come out as DTSTART.
        auto const p = c.when.to_property("dtstart");
        EXPECT_EQ(p.name, "DTSTART");
        EXPECT_EQ(p.value, c.text);
        // Parameters are joined with nothing between them, so an extra one makes the text differ
        // from the single "NAME=value" expected. A parameter with no values adds an empty string,
        // since front() needs at least one.
        std::string params;
        for (auto const& param : p.params)
            params += param.name + "=" + (param.values.empty() ? "" : param.values.front());
        EXPECT_EQ(params, c.param) << c.text;
        // What is written reads back as the same value.
        EXPECT_EQ(When::from_property(p), c.when) << c.text;
    }
}

// Unlike the first test, the input passes through ical::parse_line, so quoted values and
// lower-case parameter names arrive the way a calendar file writes them.
TEST(When, ReadsParsedContentLines)
{
    struct Case {
        char const* line;
        When expected;
    };
    // This time does not exist in Madrid. Reading must still keep it as written; only the
    // conversion to UTC moves it.
    auto const local = LocalDateTime::make(2025, 3, 30, 2, 30, 0);
    Case const cases[] = {
        { "DTSTART;TZID=\"Europe/Madrid\":20250330T023000", When::make_zoned(local, "Europe/Madrid") },
        { "DTSTART;tzid=W. Europe Standard Time:20250330T023000",
            When::make_zoned(local, "W. Europe Standard Time") },
        { "DTSTART;VALUE=DATE:20250330", When::make_date(zeltocal::make_date(2025, 3, 30)) },
        { "DTSTART;TZID=Etc/UTC:20250330T023000", When::make_utc(utc(2025, 3, 30, 2, 30)) },
        { "DTSTART:20250330T023000", When::make_floating(local) },
    };
    for (auto const& c : cases) {
        auto const p = ical::parse_line(c.line);
        // Must be an ASSERT: the next line reads through p, which is empty when the line did not
        // parse.
        ASSERT_TRUE(p) << c.line;
        EXPECT_EQ(When::from_property(*p), c.expected) << c.line;
    }
    // Madrid's gap: 02:30 that day does not exist and is read with the offset before the gap, 03:30 local.
    EXPECT_EQ(When::from_property(*ical::parse_line(cases[0].line))->to_utc(model::utc_zone()),
        utc(2025, 3, 30, 1, 30));
}

// One property can hold several dates separated by commas, and its parameters apply to each of
// them.
TEST(When, ReadsDateLists)
{
    auto const madrid = ical::Param { "TZID", { "Europe/Madrid" } };
    // Only the day varies: l(2) is 2 January 2025 at 10:00.
    auto const l = [](int d) { return LocalDateTime::make(2025, 1, unsigned(d), 10, 0, 0); };

    // Periods give no dates at all: the start is not taken out of "start/PT1H".
    EXPECT_TRUE(model::dates_from_property(
        property("RDATE", "20250101T100000Z/PT1H", { ical::Param { "VALUE", { "period" } } }))
                    .empty());
    // An unreadable item is left out and its neighbours stay, so one bad date does not lose the
    // list.
    EXPECT_EQ(model::dates_from_property(property("EXDATE", "20250101T100000Z,garbage,20250103T100000Z")),
        (std::vector<When> { When::make_utc(utc(2025, 1, 1, 10)), When::make_utc(utc(2025, 1, 3, 10)) }));
    EXPECT_EQ(model::dates_from_property(property("EXDATE", "20250101T100000,20250102T100000", { madrid })),
        (std::vector<When> { When::make_zoned(l(1), "Europe/Madrid"), When::make_zoned(l(2), "Europe/Madrid") }));
    // The space after the comma is not part of the value; the second date is read all the same.
    EXPECT_EQ(model::dates_from_property(
                  property("EXDATE", "20250101, 20250102", { ical::Param { "VALUE", { "DATE" } } })),
        (std::vector<When> { When::make_date(zeltocal::make_date(2025, 1, 1)),
            When::make_date(zeltocal::make_date(2025, 1, 2)) }));
    EXPECT_TRUE(model::dates_from_property(property("EXDATE", "")).empty());
}

// Fixes the rule for wall-clock times that occur twice or not at all, across zones in both
// hemispheres, half-hour changes and the ends of the year range.
TEST(When, LocalTimesToUtc)
{
    struct Case {
        char const* zone;
        LocalDateTime local;
        Instant expected;
    };
    auto const L = LocalDateTime::make;
    // Sydney shows both sides of the rule. On 4 October 2026 02:30 is skipped, so the offset
    // before the gap, +10:00, gives 16:30 UTC the day before. On 5 April 2026 02:30 comes twice,
    // and the earlier one still has +11:00, giving 15:30 UTC the day before. The Tokyo row relies
    // on local mean time, 9:18:59 ahead of UTC, which leaves exactly midnight UTC on the first day
    // of year 1.
    Case const cases[] = {
        { "Europe/Madrid", L(2025, 7, 1, 12, 0, 0), utc(2025, 7, 1, 10) },
        // In the gap: read with the offset before it, 03:30 local. Twice over: the earlier instant.
        // The expected instants are Python's zoneinfo's (fold 0).
        { "Europe/Madrid", L(2025, 3, 30, 2, 30, 0), utc(2025, 3, 30, 1, 30) },
        { "Europe/Madrid", L(2025, 10, 26, 2, 30, 0), utc(2025, 10, 26, 0, 30) },
        { "Europe/Berlin", L(2026, 3, 29, 2, 0, 0), utc(2026, 3, 29, 1) },
        { "Europe/Berlin", L(2026, 3, 29, 2, 59, 59), utc(2026, 3, 29, 1, 59, 59) },
        { "Australia/Sydney", L(2026, 10, 4, 2, 30, 0), utc(2026, 10, 3, 16, 30) },
        { "Australia/Sydney", L(2026, 4, 5, 2, 30, 0), utc(2026, 4, 4, 15, 30) },
        { "Asia/Kolkata", L(2026, 3, 29, 2, 30, 0), utc(2026, 3, 28, 21) },
        // The same in a year only the footer rule covers.
        { "Europe/Madrid", L(2040, 3, 25, 2, 30, 0), utc(2040, 3, 25, 1, 30) },
        { "Europe/Madrid", L(2040, 10, 28, 2, 30, 0), utc(2040, 10, 28, 0, 30) },
        // Half-hour changes: Lord Howe skips 02:00-02:30, St John's 02:00-03:00.
        { "Australia/Lord_Howe", L(2045, 10, 1, 2, 10, 0), utc(2045, 9, 30, 15, 40) },
        { "Australia/Lord_Howe", L(2045, 4, 2, 1, 45, 0), utc(2045, 4, 1, 14, 45) },
        { "America/St_Johns", L(2045, 3, 12, 2, 30, 0), utc(2045, 3, 12, 6, 0) },
        { "America/St_Johns", L(2045, 11, 5, 1, 30, 0), utc(2045, 11, 5, 4, 0) },
        // A whole missing day, read with the offset before it (-10:00).
        { "Pacific/Apia", L(2011, 12, 30, 12, 0, 0), utc(2011, 12, 30, 22) },
        { "Asia/Tokyo", L(1, 1, 1, 9, 18, 59), utc(1, 1, 1, 0, 0) },
        { "UTC", L(9999, 12, 31, 23, 59, 59), utc(9999, 12, 31, 23, 59, 59) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(model::local_to_utc(c.local, zone(c.zone)), c.expected)
            << c.zone << " " << zeltocal::format_compact_datetime(c.local);
}

// The fallback zone decides for dates, floating times and zone names that cannot be resolved; UTC
// values and known zones take no notice of it. Madrid and Tokyo are far enough apart for a mix-up
// to show as a different hour or day.
TEST(When, ConversionsWithAFallbackZone)
{
    auto const madrid = zone("Europe/Madrid");
    auto const tokyo = zone("Asia/Tokyo");
    auto const date = When::make_date(zeltocal::make_date(2024, 1, 5));
    auto const floating = When::make_floating(LocalDateTime::make(2024, 7, 1, 9, 0, 0));
    auto const at = When::make_utc(utc(2024, 7, 1, 9));
    auto const zoned = When::make_zoned(LocalDateTime::make(2024, 7, 1, 9, 0, 0), "America/New_York");
    auto const unknown = When::make_zoned(LocalDateTime::make(2024, 7, 1, 9, 0, 0), "Mars/Olympus");

    // A date's identity is midnight UTC in every zone; its instant is local midnight.
    for (auto const& fallback : { madrid, tokyo, model::utc_zone() })
        EXPECT_EQ(date.timestamp(fallback), 1704412800) << fallback.name();
    // Midnight in Madrid in January is at +01:00, so 23:00 UTC the day before; in Tokyo, at
    // +09:00, it is 15:00 UTC the day before.
    EXPECT_EQ(date.to_utc(madrid), utc(2024, 1, 4, 23));
    EXPECT_EQ(date.to_utc(tokyo), utc(2024, 1, 4, 15));

    // In July Madrid is at +02:00, so 09:00 there is 07:00 UTC.
    EXPECT_EQ(floating.to_utc(madrid), utc(2024, 7, 1, 7));
    EXPECT_EQ(floating.timestamp(tokyo), utc(2024, 7, 1, 0).seconds);
    EXPECT_EQ(at.to_utc(tokyo), utc(2024, 7, 1, 9));
    // New York's own summer offset, -04:00, applies and Tokyo does not: 09:00 becomes 13:00 UTC.
    EXPECT_EQ(zoned.to_utc(tokyo), utc(2024, 7, 1, 13));
    // An unknown TZID acts like a floating time, so the answer moves with the fallback.
    EXPECT_EQ(unknown.to_utc(madrid), utc(2024, 7, 1, 7));
    EXPECT_EQ(unknown.to_utc(tokyo), utc(2024, 7, 1, 0));

    EXPECT_EQ(at.zone(madrid).name(), "UTC");
    EXPECT_EQ(zoned.zone(madrid).name(), "America/New_York");
    EXPECT_EQ(unknown.zone(tokyo).name(), "Asia/Tokyo");
    EXPECT_EQ(date.zone(tokyo).name(), "Asia/Tokyo");
    // The zone comes from the TZID text alone, so an empty local time will do. Quotes are dropped
    // and the Windows name is translated.
    EXPECT_EQ(When::make_zoned({}, "\"India Standard Time\"").zone(madrid).name(), "Asia/Calcutta");

    // Only the UTC value is converted to the fallback's clock, 09:00 to 18:00 in Tokyo. A zoned
    // time keeps its own wall clock, and a date gives midnight.
    EXPECT_EQ(date.naive_local(tokyo), LocalDateTime::make(2024, 1, 5));
    EXPECT_EQ(zoned.naive_local(tokyo), LocalDateTime::make(2024, 7, 1, 9, 0, 0));
    EXPECT_EQ(at.naive_local(tokyo), LocalDateTime::make(2024, 7, 1, 18, 0, 0));

    // at_instant keeps the template's kind (and TZID text).
    auto const instant = utc(2024, 12, 31, 20);
    // 20:00 UTC is already 05:00 on 1 January in Tokyo but still 21:00 on 31 December in Madrid,
    // so one instant gives two dates.
    EXPECT_EQ(date.at_instant(instant, tokyo), When::make_date(zeltocal::make_date(2025, 1, 1)));
    EXPECT_EQ(date.at_instant(instant, madrid), When::make_date(zeltocal::make_date(2024, 12, 31)));
    EXPECT_EQ(floating.at_instant(instant, madrid), When::make_floating(LocalDateTime::make(2024, 12, 31, 21, 0, 0)));
    EXPECT_EQ(at.at_instant(instant, madrid), When::make_utc(instant));
    EXPECT_EQ(zoned.at_instant(instant, tokyo),
        When::make_zoned(LocalDateTime::make(2024, 12, 31, 15, 0, 0), "America/New_York"));
    // The wall clock comes from the fallback, 05:00 in Tokyo, while the unknown name is carried
    // along unchanged.
    EXPECT_EQ(unknown.at_instant(instant, tokyo),
        When::make_zoned(LocalDateTime::make(2025, 1, 1, 5, 0, 0), "Mars/Olympus"));

    // Instants beyond the years a date can hold are held at the edge, never overflowing.
    EXPECT_EQ(floating.at_instant(Instant::from_unix(INT64_MAX), model::utc_zone()).local,
        LocalDateTime::make(9999, 12, 31, 23, 59, 59));
    EXPECT_EQ(When::make_utc(Instant::from_unix(INT64_MIN)).value_text(), "00010101T000000Z");

    EXPECT_EQ(model::clone_when(zoned), zoned);
    // An absent value stays absent and is no error.
    EXPECT_EQ(model::clone_when(std::nullopt), std::nullopt);
}

// The sign comes first, then P, then numbers each followed by a unit; hours, minutes and seconds
// need a T before them.
TEST(Duration, Reads)
{
    struct Case {
        std::string_view text;
        std::optional<int64_t> seconds;
    };
    // Units add up in whatever order they come, and may repeat: P1W2D is 9 days or 777600 s,
    // PT1H1H is 7200 s, and PT5M1W is 300 + 604800. A bare P or PT is zero. The largest count
    // accepted is 9223372036854775 s, INT64_MAX / 1000: 15250284452 weeks stay below it and one
    // week more is refused. The sum is held to the limit too, so a last 1S on top of it fails.
    // Lower case, fractions, years, inner signs and numbers without a unit are refused.
    Case const cases[] = {
        { "-PT15M", -900 },
        { "P1W2D", 777600 },
        { "PT1D", 86400 },
        { "P", 0 },
        { "PT", 0 },
        { "-P", 0 },
        { "+PT1H", 3600 },
        { " PT1H30M ", 5400 },
        { "P1DT1S", 86401 },
        { "PT1H1H", 7200 },
        { "PT1HT2M", 3720 },
        { "P2DT3H4M5S", 183845 },
        { "PT5M1W", 605100 },
        { "PT9223372036854775S", 9223372036854775 },
        { "-PT9223372036854775S", -9223372036854775 },
        { "PT9223372036854776S", std::nullopt },
        { "P15250284453W", std::nullopt },
        { "P15250284452W", 9223372036569600 },
        { "PT9223372036854775S1S", std::nullopt },
        { "PT99999999999999999999S", std::nullopt },
        { "P1H", std::nullopt },
        { "PT5", std::nullopt },
        { "P5T", std::nullopt },
        { "pt1h", std::nullopt },
        { "PT1h", std::nullopt },
        { "PT1.5S", std::nullopt },
        { "P1Y", std::nullopt },
        { "PTH", std::nullopt },
        { "1D", std::nullopt },
        { "", std::nullopt },
        { "PT-5M", std::nullopt },
        { "+-PT5M", std::nullopt },
        { "++PT5M", std::nullopt },
        { "PT5M ,", std::nullopt },
    };
    for (auto const& c : cases) {
        auto const got = model::parse_duration(c.text);
        if (c.seconds)
            EXPECT_EQ(got, Duration::from_seconds(*c.seconds)) << c.text;
        else
            EXPECT_EQ(got, std::nullopt) << c.text;
    }
}

// Writing gives one fixed form for each length, whatever form it was read from.
TEST(Duration, Writes)
{
    struct Case {
        Duration duration;
        char const* text;
    };
    // Weeks are used only when they come out even: 1209600 s is P2W, but 8 days stay P8D.
    // Fractions of a second are cut towards zero, and a result of zero loses its minus sign. The
    // last row matters because INT64_MIN has no positive counterpart in 64 bits, so simply
    // negating it would overflow.
    Case const cases[] = {
        { Duration::from_seconds(5400), "PT1H30M" },
        { Duration::from_seconds(86401), "P1DT1S" },
        { Duration::from_seconds(129600), "P1DT12H" },
        { Duration::from_seconds(1209600), "P2W" },
        { Duration::from_seconds(691200), "P8D" },
        { Duration::from_seconds(-900), "-PT15M" },
        { Duration::from_seconds(0), "PT0S" },
        { Duration { 0, 500000000 }, "PT0S" },
        { Duration { 0, -500000000 }, "PT0S" },
        { Duration { -1, -500000000 }, "-PT1S" },
        { Duration::from_seconds(3661), "PT1H1M1S" },
        { Duration::from_seconds(-604800), "-P1W" },
        { Duration::from_seconds(9223372036854775), "P106751991167DT7H12M55S" },
        { Duration::from_seconds(INT64_MIN), "-P106751991167300DT15H30M8S" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(model::format_duration(c.duration), c.text) << c.duration.seconds;

    // These texts are already in the written form, so reading and writing must give them back
    // unchanged.
    for (auto text : { "PT1H30M", "P2W", "-P1DT12H", "P8D", "PT45S" })
        EXPECT_EQ(model::format_duration(*model::parse_duration(text)), text);
}
