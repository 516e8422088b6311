#include <zeltocal/time_text.h>

namespace zeltocal {

namespace {

using Fault = TimeTextFault;

class TextCursor {
public:
    explicit TextCursor(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    void skip() { ++m_pos; }
    TimeTextResult<void> expect_end() const
    {
        if (!at_end())
            return Fault::TooLong;
        return {};
    }

    TimeTextResult<unsigned> digits(int count, unsigned max)
    {
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end())
                return Fault::TooShort;
            char const c = m_text[m_pos];
            if (c < '0' || c > '9')
                return Fault::Invalid;
            value = value * 10 + unsigned(c - '0');
            ++m_pos;
        }
        if (value > max)
            return Fault::OutOfRange;
        return value;
    }

    TimeTextResult<void> expect(std::string_view allowed)
    {
        if (at_end())
            return Fault::TooShort;
        if (allowed.find(m_text[m_pos]) == std::string_view::npos)
            return Fault::Invalid;
        ++m_pos;
        return {};
    }

    // ".digits": the first nine digits as nanoseconds, later ones dropped.
    TimeTextResult<uint32_t> fraction()
    {
        if (at_end() || peek() != '.')
            return uint32_t(0);
        ++m_pos;
        if (at_end())
            return Fault::TooShort;
        uint32_t nanos = 0;
        int taken = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            if (taken < 9) {
                nanos = nanos * 10 + uint32_t(peek() - '0');
                ++taken;
            }
            ++m_pos;
        }
        if (taken == 0)
            return Fault::Invalid;
        for (; taken < 9; ++taken)
            nanos *= 10;
        return nanos;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

struct DateFields {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
};

TimeTextResult<DateFields> date_fields(TextCursor& cursor)
{
    DateFields f;
    f.year = ZC_TRY(cursor.digits(4, 9999));
    ZC_TRY(cursor.expect("-"));
    f.month = ZC_TRY(cursor.digits(2, 12));
    ZC_TRY(cursor.expect("-"));
    f.day = ZC_TRY(cursor.digits(2, 31));
    if (f.month == 0 || f.day == 0)
        return Fault::OutOfRange;
    return f;
}

TimeTextResult<Date> checked_date(DateFields const& f)
{
    if (!is_valid_date(int(f.year), f.month, f.day))
        return Fault::OutOfRange;
    return make_date(int(f.year), f.month, f.day);
}

struct WallClock {
    DateFields date;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    uint32_t nanos = 0;
};

TimeTextResult<WallClock> wall_clock_fields(TextCursor& cursor, TimeTextForm const& form)
{
    WallClock w;
    w.date = ZC_TRY(date_fields(cursor));
    ZC_TRY(cursor.expect(form.separators));
    w.hour = ZC_TRY(cursor.digits(2, 23));
    ZC_TRY(cursor.expect(":"));
    w.minute = ZC_TRY(cursor.digits(2, 59));
    ZC_TRY(cursor.expect(":"));
    w.second = ZC_TRY(cursor.digits(2, 60));
    w.nanos = ZC_TRY(cursor.fraction());
    return w;
}

// Checks that the fields name a real wall-clock time. The day is checked only once the whole text
// has been read, so a fault in the text is named before a day the month lacks.
TimeTextResult<LocalDateTime> checked_local(WallClock const& w, TimeTextForm const& form)
{
    auto const date = ZC_TRY(checked_date(w.date));
    unsigned second = w.second;
    if (second == 60) {
        if (!form.leap_second)
            return Fault::Impossible;
        second = 59;
    }
    return LocalDateTime { date, int32_t(w.hour * 3600 + w.minute * 60 + second) };
}

} // namespace

TimeTextResult<Date> read_dash_date(std::string_view text)
{
    TextCursor cursor(text);
    auto const fields = ZC_TRY(date_fields(cursor));
    ZC_TRY(cursor.expect_end());
    return checked_date(fields);
}

TimeTextResult<LocalDateTime> read_dash_local(std::string_view text, TimeTextForm const& form)
{
    TextCursor cursor(text);
    auto const wall = ZC_TRY(wall_clock_fields(cursor, form));
    ZC_TRY(cursor.expect_end());
    return checked_local(wall, form);
}

TimeTextResult<Instant> read_rfc3339(std::string_view text, TimeTextForm const& form)
{
    TextCursor cursor(text);
    auto const wall = ZC_TRY(wall_clock_fields(cursor, form));
    if (cursor.at_end())
        return Fault::NotEnough;
    int64_t offset = 0;
    char const sign = cursor.peek();
    if (sign == 'Z' || sign == 'z') {
        cursor.skip();
    } else if (sign == '+' || sign == '-') {
        cursor.skip();
        auto const hours = ZC_TRY(cursor.digits(2, 23));
        ZC_TRY(cursor.expect(":"));
        auto const minutes = ZC_TRY(cursor.digits(2, 59));
        offset = (sign == '-' ? -1 : 1) * int64_t(hours * 3600 + minutes * 60);
    } else {
        return Fault::Invalid;
    }
    ZC_TRY(cursor.expect_end());
    auto const local = ZC_TRY(checked_local(wall, form));
    // Years 0 to 9999 and offsets under a day: far from the ends of 64 bits.
    return Instant { local.as_utc_seconds() - offset, wall.nanos };
}

} // namespace zeltocal
