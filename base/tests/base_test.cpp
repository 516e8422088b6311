#include <zeltocal/clock.h>
#include <zeltocal/error.h>
#include <zeltocal/log.h>
#include <zeltocal/random.h>
#include <zeltocal/text.h>
#include <zeltocal/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace zeltocal;

namespace {

Result<int> parse_positive(int v)
{
    if (v <= 0)
        return fail("no positivo");
    return v;
}

Result<int> doubled(int v)
{
    int const x = ZC_TRY_CONTEXT(parse_positive(v), "doblar " + std::to_string(v));
    return x * 2;
}

Result<void> check(int v)
{
    ZC_TRY(doubled(v));
    return {};
}

} // namespace

TEST(Error, ContextJoinsOutermostFirst)
{
    auto ok = doubled(4);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 8);

    auto bad = doubled(-1);
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().message(), "doblar -1");
    EXPECT_EQ(bad.error().to_string(), "doblar -1: no positivo");
    auto err = fail("a");
    err.caused_by("b").caused_by("c");
    EXPECT_EQ(err.to_string(), "a: b: c");

    EXPECT_TRUE(check(2).has_value());
    EXPECT_EQ(check(0).error().to_string(), "doblar 0: no positivo");
}

TEST(Time, CivilRoundTripsAcrossTheWholeRange)
{
    struct Case {
        int y;
        unsigned m, d;
        int64_t days;
    };
    static constexpr Case cases[] = {
        { 1970, 1, 1, 0 },
        { 1969, 12, 31, -1 },
        { 2000, 2, 29, 11016 },
        { 1, 1, 1, -719162 },
        { 9999, 12, 31, 2932896 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(days_from_date(make_date(c.y, c.m, c.d)), c.days) << c.y;
        EXPECT_EQ(date_from_days(c.days), make_date(c.y, c.m, c.d)) << c.y;
    }
    for (int64_t d = -719162; d <= 2932896; d += 997)
        EXPECT_EQ(days_from_date(date_from_days(d)), d);
    EXPECT_FALSE(add_days(make_date(9999, 12, 31), 1));
    EXPECT_FALSE(add_days(make_date(1, 1, 1), -1));
    EXPECT_FALSE(add_days(make_date(2000, 1, 1), INT64_MAX));
    EXPECT_EQ(add_days(make_date(2024, 2, 28), 1), make_date(2024, 2, 29));
    EXPECT_EQ(weekday_index(make_date(2026, 12, 17)), 4u); // a Thursday
    EXPECT_FALSE(checked_add(INT64_MAX, 1));
    EXPECT_FALSE(checked_mul(INT64_MIN, -1));
}

TEST(Time, LocalDateTimeAndFormats)
{
    auto const l = LocalDateTime::make(2025, 3, 30, 2, 30, 5);
    EXPECT_EQ(format_compact_datetime(l), "20250330T023005");
    EXPECT_EQ(LocalDateTime::from_utc_seconds(l.as_utc_seconds()), l);
    EXPECT_EQ(LocalDateTime::from_utc_seconds(-1), LocalDateTime::make(1969, 12, 31, 23, 59, 59));
    EXPECT_EQ(format_compact_date(make_date(1, 2, 3)), "00010203");
    // Years beyond four digits keep every digit and their sign.
    EXPECT_EQ(format_compact_date(make_date(12345, 6, 7)), "123450607");
    EXPECT_EQ(format_compact_datetime(LocalDateTime { make_date(-1, 12, 31), 86399 }), "-0011231T235959");
    EXPECT_EQ(format_rfc3339_utc(Instant::from_unix(0)), "1970-01-01T00:00:00Z");
}

TEST(Time, Rfc3339WithUtcOffsetWritesTheShortestExactFraction)
{
    struct Case {
        Instant at;
        char const* text;
    };
    Case const cases[] = {
        { Instant::from_unix(1'715'326'200), "2024-05-10T07:30:00+00:00" },
        { Instant { 1'715'326'200, 500'000'000 }, "2024-05-10T07:30:00.500+00:00" },
        { Instant { 1'715'326'200, 120'000 }, "2024-05-10T07:30:00.000120+00:00" },
        { Instant { 1'715'326'200, 7 }, "2024-05-10T07:30:00.000000007+00:00" },
        { Instant { -1, 999'999'999 }, "1969-12-31T23:59:59.999999999+00:00" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_rfc3339_utc_offset(c.at), c.text) << c.text;
}

TEST(Text, CaseTrimAndUtf8)
{
    EXPECT_EQ(text::to_ascii_upper("vEvent-ñ"), "VEVENT-ñ");
    EXPECT_TRUE(text::iequals_ascii("TzId", "TZID"));
    EXPECT_FALSE(text::iequals_ascii("Ñ", "ñ"));

    struct Case {
        std::string_view in, out;
    };
    static constexpr Case trims[] = {
        { "  a b \t", "a b" },
        { "\u00A0\u3000x\u2003", "x" },
        { "\r\n", "" },
        { "\u200Bx", "\u200Bx" }, // zero-width space is not white space
    };
    for (auto const& c : trims)
        EXPECT_EQ(text::trim(c.in), c.out) << c.in;

    EXPECT_TRUE(text::is_valid_utf8("añ€😀"));
    static constexpr std::string_view invalid[] = { "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80" };
    for (auto s : invalid)
        EXPECT_FALSE(text::is_valid_utf8(s));
    EXPECT_EQ(text::decode_utf8_lossy("a\xE2\x82z"), "a\uFFFDz");
    EXPECT_EQ(text::decode_utf8_lossy("\xF0\x9F\x98\x80\xFF"), "😀\uFFFD");
    EXPECT_EQ(text::decode_utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
}

TEST(Random, UuidShapeAndSeededRepeatability)
{
    auto const u = uuid_v4(system_random());
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(uuid_v4(system_random()), u);
    SeededRandom a(7), b(7);
    EXPECT_EQ(uuid_v4_simple(a), uuid_v4_simple(b));
}

TEST(Log, CaptureSeesRecordsByTarget)
{
    log::CaptureSink capture;
    log::set_default_level(log::Level::Error);
    log::Logger("zeltocal_core::model").warn("zona desconocida");
    log::reset_levels();
    EXPECT_TRUE(capture.contains(log::Level::Warn, "zeltocal_core::model", "zona desconocida"));
    EXPECT_FALSE(capture.contains(log::Level::Info, "zeltocal_core::model", "zona desconocida"));
}

// Outside text quoted in a log line (a server's href) cannot end the line and forge another: every
// record is one line of the file, its controls written as escapes.
TEST(Log, ARecordIsOneLineWhateverItQuotes)
{
    auto const path = std::filesystem::temp_directory_path() / ("zc-log-" + uuid_v4_simple(system_random()) + ".log");
    ASSERT_TRUE(log::set_output_file(path.string()));
    log::CaptureSink capture;
    std::string const href = "/cal/a.ics\r\n[2026-01-01 00:00:00.000] [zeltocal_core::engine] [warning] falso\x1b[2J\u2028b";
    log::Logger("zeltocal_core::engine").warn("objeto " + href + " ilegible");
    (void)log::set_output_file("");
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::filesystem::remove(path);
    ASSERT_EQ(lines.size(), 1u);
    std::string const shown
        = "objeto /cal/a.ics\\r\\n[2026-01-01 00:00:00.000] [zeltocal_core::engine] [warning] falso\\x1b[2J\\u2028b ilegible";
    EXPECT_TRUE(lines[0].ends_with(shown)) << lines[0];
    EXPECT_TRUE(capture.contains(log::Level::Warn, "zeltocal_core::engine", shown));
}

TEST(Clock, FixedClockMovesOnlyWhenTold)
{
    FixedClock clock(100);
    EXPECT_EQ(clock.now().seconds, 100);
    clock.advance(5);
    EXPECT_EQ(clock.now(), Instant::from_unix(105));
    EXPECT_GT(system_clock().now().seconds, 1'700'000'000);
}
