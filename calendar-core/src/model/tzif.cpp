/*
 * Decodes the bytes of a TZif file into sorted transition instants with one offset each, and
 * answers which UTC offset holds at an instant or over a range. parse_tzif reads through a
 * ByteReader, checks the total size once before it takes values without further tests, and hands
 * the footer text to parse_posix_rule. Queries use the transition table first and turn to
 * posix_offset_at for instants after the last transition, or when the table is empty. Stored
 * offsets are seconds to add to UTC to get local time; the opposite sign of the rule text is
 * flipped while parsing.
 */
#include "model/tzif.h"

#include <zeltocal/time.h>

#include <algorithm>
#include <array>

namespace zeltocal_core::model {

namespace {

using zeltocal::fail;

// The instants whose year the rule arithmetic handles safely: chrono::year holds +-32,767.
constexpr int64_t rule_limit_seconds = int64_t(32000) * 366 * 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A forward-only cursor over text it doesn't own. A failed read may already have consumed
// characters, so callers must give up at the first failure instead of trying another form.
class RuleReader {
public:
    explicit RuleReader(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    bool take(char c)
    {
        // peek gives '\0' at the end, so the at_end test is what stops take('\0') from matching
        // there and moving past the text.
        if (peek() != c || at_end())
            return false;
        ++m_pos;
        return true;
    }

    // "<...>" with letters, digits, '+' and '-' inside, or a run of letters.
    bool name()
    {
        if (take('<')) {
            size_t const start = m_pos;
            while (!at_end() && peek() != '>') {
                char const c = peek();
                if (!(is_digit(c) || c == '+' || c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                    return false;
                ++m_pos;
            }
            // Rejects an empty "<>" as well as a name whose closing '>' is absent.
            return m_pos > start && take('>');
        }
        size_t const start = m_pos;
        while (!at_end() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')))
            ++m_pos;
        return m_pos > start;
    }

    // Stops after max_digits and leaves further digits for the next read: number(2) on "123" gives
    // 12 with "3" still unread. The callers' limit of at most three digits also keeps the value
    // far from overflow.
    std::optional<int> number(int max_digits)
    {
        int value = 0;
        int digits = 0;
        while (!at_end() && is_digit(peek()) && digits < max_digits) {
            value = value * 10 + (peek() - '0');
            ++m_pos;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        return value;
    }

    // [+-]hh[:mm[:ss]] with hours up to max_hours; the POSIX sign (positive west of Greenwich).
    std::optional<int32_t> clock_time(int max_hours)
    {
        int sign = 1;
        if (take('-'))
            sign = -1;
        else
            take('+');
        auto const h = number(3);
        if (!h || *h > max_hours)
            return std::nullopt;
        int m = 0;
        int s = 0;
        if (take(':')) {
            auto const mm = number(2);
            if (!mm || *mm > 59)
                return std::nullopt;
            m = *mm;
            if (take(':')) {
                auto const ss = number(2);
                if (!ss || *ss > 59)
                    return std::nullopt;
                s = *ss;
            }
        }
        // The sign covers the whole time, not just the hours: "-3:30" gives -(10800 + 1800) =
        // -12600.
        return sign * (*h * 3600 + m * 60 + s);
    }

    // Accepts Jn (1 to 365), Mm.w.d or a plain n (0 to 365), each with an optional "/time".
    // Without the time part, d.time keeps the default PosixDay gives it.
    std::optional<PosixDay> day()
    {
        PosixDay d;
        if (take('J')) {
            auto const n = number(3);
            if (!n || *n < 1 || *n > 365)
                return std::nullopt;
            d.kind = PosixDay::Kind::JulianNoLeap;
            d.day = *n;
        } else if (take('M')) {
            auto const m = number(2);
            if (!m || *m < 1 || *m > 12 || !take('.'))
                return std::nullopt;
            auto const w = number(1);
            if (!w || *w < 1 || *w > 5 || !take('.'))
                return std::nullopt;
            auto const wd = number(1);
            if (!wd || *wd > 6)
                return std::nullopt;
            d.kind = PosixDay::Kind::MonthWeekDay;
            d.month = *m;
            d.week = *w;
            d.weekday = *wd;
        } else {
            auto const n = number(3);
            if (!n || *n > 365)
                return std::nullopt;
            d.kind = PosixDay::Kind::JulianZero;
            d.day = *n;
        }
        if (take('/')) {
            // Version 3 files allow -167 to 167 hours here.
            auto const t = clock_time(167);
            if (!t)
                return std::nullopt;
            d.time = *t;
        }
        return d;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

// Days since 1970-01-01 of the rule's day in the year, plus its time, in local seconds.
int64_t local_seconds_of(PosixDay const& d, int year)
{
    int64_t const jan1 = zeltocal::days_from_date(zeltocal::make_date(year, 1, 1));
    bool const leap = zeltocal::days_in_month(year, 2) == 29;
    int64_t day = jan1;
    switch (d.kind) {
    case PosixDay::Kind::JulianNoLeap:
        // This form never counts 29 February, so day 60 is 1 March in every year. In a leap year
        // that lies 60 days after 1 January instead of 59, hence the extra day from 60 onwards.
        day = jan1 + d.day - 1 + ((leap && d.day >= 60) ? 1 : 0);
        break;
    case PosixDay::Kind::JulianZero:
        // Here 29 February counts: 59 is that day in a leap year and 1 March otherwise. In a
        // common year, 365 lands on 1 January of the next year.
        day = jan1 + d.day;
        break;
    case PosixDay::Kind::MonthWeekDay: {
        auto const first = zeltocal::make_date(year, unsigned(d.month), 1);
        int const first_wd = int(zeltocal::weekday_index(first));
        // Finds the first such weekday of the month, then moves on whole weeks. For M3.2.0 in
        // 2024, 1 March is a Friday (5), so (0 - 5 + 7) % 7 + 1 + 7 gives 10 March.
        int mday = (d.weekday - first_wd + 7) % 7 + 1 + (d.week - 1) * 7;
        // Week 5 means the last such weekday. The sum is at most 35 and a month has at least 28
        // days, so one step back is enough: M10.5.0 in 2024 gives 34, then 27.
        if (mday > int(zeltocal::days_in_month(year, unsigned(d.month))))
            mday -= 7;
        day = zeltocal::days_from_date(first) + mday - 1;
        break;
    }
    }
    return day * 86400 + d.time;
}

int year_of(int64_t unix_seconds)
{
    int64_t days = unix_seconds / 86400;
    // Division truncates toward zero, so instants before 1970 need rounding down: -1 would
    // otherwise fall on day 0 and yield 1970 instead of 1969.
    if (unix_seconds % 86400 < 0)
        --days;
    return int(zeltocal::date_from_days(days).year());
}

// Reads big-endian values from bytes it doesn't own. A read or skip that lacks enough bytes fails
// without moving the position.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    size_t remaining() const { return m_bytes.size() - m_pos; }
    size_t position() const { return m_pos; }
    bool skip(size_t n)
    {
        if (remaining() < n)
            return false;
        m_pos += n;
        return true;
    }
    std::optional<uint32_t> u32()
    {
        if (remaining() < 4)
            return std::nullopt;
        uint32_t v = 0;
        // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended, where char is
        // signed, and overwriting the higher bits.
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | uint8_t(m_bytes[m_pos++]);
        return v;
    }
    std::optional<int64_t> i64()
    {
        if (remaining() < 8)
            return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | uint8_t(m_bytes[m_pos++]);
        return int64_t(v);
    }
    std::optional<uint8_t> u8()
    {
        if (remaining() < 1)
            return std::nullopt;
        return uint8_t(m_bytes[m_pos++]);
    }
    std::string_view rest() const { return m_bytes.substr(m_pos); }

private:
    std::string_view m_bytes;
    size_t m_pos = 0;
};

struct Header {
    char version = 0;
    uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

zeltocal::Result<Header> read_header(ByteReader& in)
{
    // 44 bytes are the 20 skipped below plus six 4-byte counts, so the u32 reads in the loop can't
    // come back empty.
    if (in.remaining() < 44 || in.rest().substr(0, 4) != "TZif")
        return fail("no es un archivo TZif");
    Header h;
    h.version = in.rest()[4];
    (void)in.skip(20);
    // The order of these pointers is the order of the counts in the file, so it must not be
    // rearranged.
    std::array<uint32_t*, 6> fields { &h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt, &h.charcnt };
    for (auto* f : fields)
        *f = *in.u32();
    // Limits far above any real file keep the size arithmetic below from overflowing.
    if (h.typecnt == 0 || h.typecnt > 256 || h.timecnt > 1000000 || h.leapcnt > 100000 || h.charcnt > 100000
        || (h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt))
        return fail("cabecera TZif no válida");
    return h;
}

// Size of the data block after a header; time_size is 4 or 8 and affects both transition times and
// leap records. With 2 transitions, 2 types, 8 abbreviation bytes and nothing else, it is 8 + 2 +
// 12 + 8 = 30 bytes for 4-byte times and 38 for 8-byte ones.
size_t data_size(Header const& h, size_t time_size)
{
    return size_t(h.timecnt) * time_size + h.timecnt + size_t(h.typecnt) * 6 + h.charcnt
        + size_t(h.leapcnt) * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

} // namespace

std::optional<PosixRule> parse_posix_rule(std::string_view text)
{
    RuleReader in(text);
    PosixRule rule;
    if (!in.name())
        return std::nullopt;
    auto const std_off = in.clock_time(24);
    if (!std_off)
        return std::nullopt;
    // The text counts positive westwards, the result eastwards: "EST5" reads as 18000 and is
    // stored as -18000.
    rule.std_offset = -*std_off;
    if (in.at_end())
        return rule;
    if (!in.name())
        return std::nullopt;
    rule.has_dst = true;
    // Daylight time is one hour ahead of standard time unless the text gives its own offset.
    rule.dst_offset = rule.std_offset + 3600;
    if (!in.at_end() && in.peek() != ',') {
        auto const dst_off = in.clock_time(24);
        if (!dst_off)
            return std::nullopt;
        rule.dst_offset = -*dst_off;
    }
    if (in.at_end()) {
        // No dates given: the POSIX default of the United States rules.
        rule.start = PosixDay { PosixDay::Kind::MonthWeekDay, 0, 3, 2, 0, 7200 };
        rule.end = PosixDay { PosixDay::Kind::MonthWeekDay, 0, 11, 1, 0, 7200 };
        return rule;
    }
    if (!in.take(','))
        return std::nullopt;
    auto const start = in.day();
    if (!start || !in.take(','))
        return std::nullopt;
    auto const end = in.day();
    // Trailing characters invalidate the whole rule, so a partly understood text never yields a
    // result.
    if (!end || !in.at_end())
        return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
}

int32_t posix_offset_at(PosixRule const& rule, int64_t unix_seconds)
{
    if (!rule.has_dst || unix_seconds > rule_limit_seconds || unix_seconds < -rule_limit_seconds)
        return rule.std_offset;
    // The changes of the neighbouring years as well: rule times reach a week past the year's end,
    // and a daylight period may run across the new year (southern hemisphere, permanent DST).
    // On equal instants the later year wins, and within one year the end wins (an empty period).
    struct Change {
        int64_t at;
        int order;
        bool to_dst;
    };
    int const year = year_of(unix_seconds);
    std::array<Change, 6> changes {};
    size_t n = 0;
    for (int y = year - 1; y <= year + 1; ++y) {
        int const base = (y - year + 1) * 2;
        // The start is written in standard local time and the end in daylight local time, so each
        // subtracts the offset in force just before it. With -5 and -4 hours, a 02:00 start is
        // 07:00 UTC and a 02:00 end is 06:00 UTC.
        changes[n++] = { local_seconds_of(rule.start, y) - rule.std_offset, base, true };
        changes[n++] = { local_seconds_of(rule.end, y) - rule.dst_offset, base + 1, false };
    }
    // The tie order matters for permanent daylight time. In "EST5EDT,0/0,J365/25" each year's end
    // falls at 05:00 UTC on 1 January, exactly the next year's start; the start has the higher
    // order, is applied last, and daylight time continues.
    std::sort(changes.begin(), changes.end(),
        [](Change const& a, Change const& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
    bool dst = false;
    bool seen = false;
    for (auto const& c : changes) {
        if (c.at > unix_seconds)
            break;
        dst = c.to_dst;
        seen = true;
    }
    // When even the earliest change lies ahead, the state is the opposite of the one that change
    // switches to.
    if (!seen)
        dst = changes.front().to_dst ? false : true;
    return dst ? rule.dst_offset : rule.std_offset;
}

int32_t ZoneData::offset_at(int64_t unix_seconds) const
{
    if (times.empty())
        return rule ? posix_offset_at(*rule, unix_seconds) : offset_before;
    if (unix_seconds < times.front())
        return offset_before;
    // The comparison is strict, so the last transition's own instant still takes its offset from
    // the table.
    if (unix_seconds > times.back() && rule)
        return posix_offset_at(*rule, unix_seconds);
    auto const it = std::upper_bound(times.begin(), times.end(), unix_seconds);
    // upper_bound finds the first transition after the instant, and the one before it is in force.
    // With times {100, 200}, 150 uses offsets[0] and 200 uses offsets[1]. The earlier test against
    // times.front() keeps the index from going below zero.
    return offsets[size_t(it - times.begin()) - 1];
}

// Collects the offset at `from` and those of table transitions after it up to and including `to`.
OffsetSet ZoneData::offsets_in(int64_t from, int64_t to) const
{
    OffsetSet out;
    out.add(offset_at(from));
    auto it = std::upper_bound(times.begin(), times.end(), from);
    for (; it != times.end() && *it <= to; ++it)
        out.add(offsets[size_t(it - times.begin())]);
    // Past the table, both rule offsets are added without checking that a change falls inside the
    // range, so the set may hold an offset that doesn't occur there.
    if (rule && (times.empty() || to > times.back())) {
        out.add(rule->std_offset);
        if (rule->has_dst)
            out.add(rule->dst_offset);
    }
    return out;
}

zeltocal::Result<ZoneData> parse_tzif(std::string_view bytes)
{
    ByteReader in(bytes);
    Header h = ZC_TRY(read_header(in));
    size_t time_size = 4;
    if (h.version >= '2') {
        // Skip the 32-bit section; the 64-bit one follows with its own header.
        if (!in.skip(data_size(h, 4)))
            return fail("archivo TZif truncado");
        h = ZC_TRY(read_header(in));
        time_size = 8;
    }
    // This single check covers the fixed-size data, which is why the optionals read below are
    // dereferenced untested.
    if (in.remaining() < data_size(h, time_size))
        return fail("archivo TZif truncado");

    ZoneData data;
    data.times.reserve(h.timecnt);
    for (uint32_t i = 0; i < h.timecnt; ++i) {
        // The 32-bit value passes through int32_t so that its sign survives widening: 0xFFFFFFFF
        // becomes -1, one second before 1970.
        int64_t const t = time_size == 8 ? *in.i64() : int64_t(int32_t(*in.u32()));
        // Strictly increasing times are what the binary searches in offset_at and offsets_in rely
        // on; a duplicate is refused too.
        if (!data.times.empty() && t <= data.times.back())
            return fail("transiciones TZif desordenadas");
        data.times.push_back(t);
    }
    std::vector<uint8_t> indexes;
    for (uint32_t i = 0; i < h.timecnt; ++i) {
        uint8_t const idx = *in.u8();
        // Checked here because the index is later used on type_offsets without another test.
        if (idx >= h.typecnt)
            return fail("tipo TZif fuera de rango");
        indexes.push_back(idx);
    }
    std::vector<int32_t> type_offsets;
    for (uint32_t i = 0; i < h.typecnt; ++i) {
        auto const off = int32_t(*in.u32());
        (void)in.u8(); // isdst: the total offset is all this reader needs
        (void)in.u8(); // abbreviation index
        // Offsets beyond +-26 hours are not valid local time types.
        if (off < -93600 || off > 93600)
            return fail("desplazamiento TZif no válido");
        type_offsets.push_back(off);
    }
    (void)in.skip(h.charcnt + size_t(h.leapcnt) * (time_size + 4) + h.isstdcnt + h.isutcnt);

    // Type 0 serves for instants before the first transition, and for all instants if there are
    // neither transitions nor a rule. read_header has already refused a file with no types.
    data.offset_before = type_offsets[0];
    data.offsets.reserve(indexes.size());
    for (auto idx : indexes)
        data.offsets.push_back(type_offsets[idx]);

    // The footer: "\n" rule "\n". An unreadable rule is ignored (the last offset then stays).
    if (time_size == 8) {
        auto const rest = in.rest();
        if (rest.size() >= 2 && rest.front() == '\n') {
            auto const close = rest.find('\n', 1);
            if (close != std::string_view::npos) {
                // For "\nEST5\n" the closing newline is at 5, so four characters from position 1
                // give "EST5".
                auto const text = rest.substr(1, close - 1);
                if (!text.empty())
                    data.rule = parse_posix_rule(text);
            }
        }
    }
    return data;
}

} // namespace zeltocal_core::model
