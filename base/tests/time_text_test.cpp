#include <zeltocal/time_text.h>

#include <gtest/gtest.h>

#include <variant>

using namespace zeltocal;

namespace {

using Fault = TimeTextFault;

int64_t utc(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    return LocalDateTime::make(y, mo, d, h, mi, s).as_utc_seconds();
}

TimeTextForm const plain {};
TimeTextForm const blank_and_leap { .separators = "Tt ", .leap_second = true };

} // namespace

TEST(TimeText, Rfc3339InstantsAndFaults)
{
    struct Case {
        char const* text;
        TimeTextForm form;
        std::variant<Instant, Fault> expected;
    };
    Case const cases[] = {
        { "2024-05-10T07:30:00Z", plain, Instant { utc(2024, 5, 10, 7, 30, 0), 0 } },
        { "2024-05-10t07:30:00.5+02:00", plain, Instant { utc(2024, 5, 10, 5, 30, 0), 500'000'000 } },
        // Nine digits of fraction are kept, later ones dropped; a negative offset moves the instant later.
        { "2024-05-10T07:30:00.1234567891-00:30", plain, Instant { utc(2024, 5, 10, 8, 0, 0), 123'456'789 } },
        { "0000-01-01T00:00:00z", plain, Instant { utc(0, 1, 1, 0, 0, 0), 0 } },
        { "2024-05-10 07:30:00Z", plain, Fault::Invalid },
        { "2024-05-10 07:30:00Z", blank_and_leap, Instant { utc(2024, 5, 10, 7, 30, 0), 0 } },
        { "2016-12-31T23:59:60Z", plain, Fault::Impossible },
        { "2016-12-31T23:59:60Z", blank_and_leap, Instant { utc(2016, 12, 31, 23, 59, 59), 0 } },
        { "2024-05-10T07:30:00", plain, Fault::NotEnough },
        { "2024-05-10T07:30", plain, Fault::TooShort },
        { "2024-05-10T07:30:00.", plain, Fault::TooShort },
        { "2024-05-10T07:30:00.Z", plain, Fault::Invalid },
        { "2024-05-10T07:30:00Zx", plain, Fault::TooLong },
        { "2024-05-10T07:30:00+0200", plain, Fault::Invalid },
        { "2024-05-10T24:00:00Z", plain, Fault::OutOfRange },
        { "2024-05-10T07:30:00+24:00", plain, Fault::OutOfRange },
        { "2024-02-30T07:30:00Z", plain, Fault::OutOfRange },
        // A fault in the text is named before a day its month lacks.
        { "2024-02-30T07:30:00X", plain, Fault::Invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const got = read_rfc3339(c.text, c.form);
        if (auto const* at = std::get_if<Instant>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << int(got.error());
            EXPECT_EQ(*got, *at);
        } else {
            ASSERT_TRUE(got.is_error());
            EXPECT_EQ(got.error(), std::get<Fault>(c.expected));
        }
    }
}

TEST(TimeText, DatesAndLocalTimes)
{
    EXPECT_EQ(*read_dash_date("2024-02-29"), make_date(2024, 2, 29));
    EXPECT_EQ(read_dash_date("2023-02-29").error(), Fault::OutOfRange);
    EXPECT_EQ(read_dash_date("2024-00-10").error(), Fault::OutOfRange);
    EXPECT_EQ(read_dash_date("2024-5-10").error(), Fault::Invalid);
    EXPECT_EQ(read_dash_date("2024-05-10T").error(), Fault::TooLong);

    EXPECT_EQ(*read_dash_local("2024-05-10T07:30:15.999"), LocalDateTime::make(2024, 5, 10, 7, 30, 15));
    EXPECT_EQ(read_dash_local("2024-05-10t07:30:15", { .separators = "T" }).error(), Fault::Invalid);
    EXPECT_EQ(read_dash_local("2024-05-10T07:30:15Z").error(), Fault::TooLong);
}
