// The RFC 5545 rule expander. It walks the rule's periods (years, months, weeks, days, hours,
// minutes or seconds, INTERVAL apart) over wall-clock time in the series' zone. Each period's
// candidates are the days of the period that pass every day filter (BYMONTH, BYWEEKNO, BYYEARDAY,
// BYMONTHDAY, BYDAY) crossed with the times of day (BYHOUR x BYMINUTE x BYSECOND, or the fixed time
// of a sub-daily period); filtering the whole period gives RFC 5545's expand and limit semantics at
// once. Days that do not exist (30 February) are never candidates, so nothing is rolled over.
//
// The walk makes wall-clock times in ascending order; their instants keep that order except where a
// time inside a daylight-saving gap, read with the offset before the gap, lands at or after the
// instants of times made after it. Those few are held back (InstantOrder below), so the listing is
// strictly ascending with nothing listed twice.
//
// Bounds: a rule may be hostile (a huge INTERVAL, UNTIL in year 9999, BYxxx parts that never match,
// millions of SECONDLY instances before the window, every second of a year in one period).
// Arithmetic on period positions is checked and stops at the year 9999; a rule without COUNT starts
// at the period of the window instead of its DTSTART; instances of a COUNT rule well before the
// window are counted without being converted; sub-daily periods skip whole days, hours and minutes
// that a filter rejects; and one listing examines at most kWorkBudget candidates (counted one by
// one, inside a period too) and kMaxEmptyPeriods periods in a row without an instance before it
// stops and reports that it was bounded.

#include <zeltocal_core/recur.h>

#include <zeltocal/text.h>

#include <algorithm>
#include <charconv>

namespace zeltocal_core::recur {

namespace {

using zeltocal::Instant;
using zeltocal::LocalDateTime;

constexpr int64_t kMinDay = -719162; // 0001-01-01
constexpr int64_t kMaxDay = 2932896; // 9999-12-31
constexpr int64_t kDay = 86400;
constexpr int64_t kMaxEmptyPeriods = 20'000;
constexpr int64_t kWorkBudget = 4'000'000;
// Local times are compared with instants with this much slack: no zone is more than a day away
// from UTC.
constexpr int64_t kZoneSlack = 2 * kDay;

constexpr std::string_view kDayNames[] = { "SU", "MO", "TU", "WE", "TH", "FR", "SA" };

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// ---- Reading ---------------------------------------------------------------------------------

zeltocal::Error bad_value(std::string_view name, std::string_view value)
{
    return zeltocal::fail(std::string(name) + " no válido: " + std::string(value));
}

std::optional<int64_t> parse_integer(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    int64_t v = 0;
    auto const [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<unsigned> parse_weekday(std::string_view s)
{
    for (unsigned i = 0; i < 7; ++i) {
        if (s == kDayNames[i])
            return i;
    }
    return std::nullopt;
}

zeltocal::Result<std::vector<int>> parse_int_list(std::string_view name, std::string_view value, int lo, int hi, bool allow_negative)
{
    std::vector<int> out;
    for (auto item : zeltocal::text::split(value, ',')) {
        auto v = parse_integer(zeltocal::text::trim(item));
        bool ok = v.has_value();
        if (ok) {
            int64_t const magnitude = *v < 0 ? -*v : *v;
            ok = (*v >= 0 || allow_negative) && magnitude >= lo && magnitude <= hi;
        }
        if (!ok)
            return bad_value(name, value);
        out.push_back(int(*v));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

zeltocal::Result<std::vector<WeekdayNum>> parse_by_day(std::string_view value)
{
    std::vector<WeekdayNum> out;
    for (auto raw : zeltocal::text::split(value, ',')) {
        auto item = zeltocal::text::trim(raw);
        if (item.size() < 2)
            return bad_value("BYDAY", value);
        auto day = parse_weekday(item.substr(item.size() - 2));
        if (!day)
            return bad_value("BYDAY", value);
        WeekdayNum w;
        w.weekday = *day;
        auto ordinal_text = item.substr(0, item.size() - 2);
        if (!ordinal_text.empty()) {
            auto n = parse_integer(ordinal_text);
            if (!n || *n == 0 || *n < -53 || *n > 53)
                return bad_value("BYDAY", value);
            w.ordinal = int(*n);
        }
        if (std::find(out.begin(), out.end(), w) == out.end())
            out.push_back(w);
    }
    return out;
}

std::optional<Instant> parse_until(std::string_view value)
{
    std::string_view v = value;
    if (v.size() == 8 && v.find('T') == std::string_view::npos) {
        int y = 0;
        unsigned m = 0, d = 0;
        auto digits = [&](std::string_view s, auto& out) {
            auto const [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            return ec == std::errc() && p == s.data() + s.size();
        };
        if (!digits(v.substr(0, 4), y) || !digits(v.substr(4, 2), m) || !digits(v.substr(6, 2), d)
            || !zeltocal::is_valid_date(y, m, d))
            return std::nullopt;
        return Instant::from_unix(zeltocal::days_from_date(zeltocal::make_date(y, m, d)) * kDay);
    }
    auto local = model::parse_datetime(v);
    if (!local)
        return std::nullopt;
    return Instant::from_unix(local->as_utc_seconds());
}

// ---- Calendar arithmetic on day numbers ---------------------------------------------------------

struct DayInfo {
    int year;
    unsigned month;
    unsigned mday;
    unsigned wday; // 0 = Sunday
    int yday;      // 1-based
    int year_length;
    unsigned month_length;
};

int64_t jan1(int year) { return zeltocal::days_from_date(zeltocal::make_date(year, 1, 1)); }

DayInfo day_info(int64_t day)
{
    auto const date = zeltocal::date_from_days(day);
    DayInfo d;
    d.year = int(date.year());
    d.month = unsigned(date.month());
    d.mday = unsigned(date.day());
    d.wday = unsigned(floor_mod(day + 4, 7));
    d.yday = int(day - jan1(d.year)) + 1;
    d.year_length = date.year().is_leap() ? 366 : 365;
    d.month_length = zeltocal::days_in_month(d.year, d.month);
    return d;
}

unsigned weekday_of(int64_t day) { return unsigned(floor_mod(day + 4, 7)); }

// The first day of the week (starting on `wkst`) that holds `day`.
int64_t week_start(int64_t day, unsigned wkst) { return day - floor_mod(int64_t(weekday_of(day)) - int64_t(wkst), 7); }

// The first day of week 1 of a year: the week holding 4 January, so that week 1 is the first week
// with at least four days of the year.
int64_t week1_start(int year, unsigned wkst) { return week_start(jan1(year) + 3, wkst); }

// The year whose weeks hold the day: its calendar year, or the one before or after for the days of
// a week that spans 1 January.
int week_year(int64_t day, int calendar_year, unsigned wkst)
{
    if (day < week1_start(calendar_year, wkst))
        return calendar_year - 1;
    if (day >= week1_start(calendar_year + 1, wkst))
        return calendar_year + 1;
    return calendar_year;
}

template<typename T>
bool contains(std::vector<T> const& v, T x)
{
    return std::binary_search(v.begin(), v.end(), x);
}

} // namespace

// ---- Rule ---------------------------------------------------------------------------------------

zeltocal::Result<Rule> Rule::parse(std::string_view text)
{
    Rule rule;
    bool have_freq = false;
    std::vector<std::string> seen;
    for (auto raw : zeltocal::text::split(text, ';')) {
        auto part = zeltocal::text::trim(raw);
        if (part.empty())
            continue;
        auto const eq = part.find('=');
        if (eq == std::string_view::npos)
            return zeltocal::fail("parte sin «=»: " + std::string(part));
        std::string const name = zeltocal::text::to_ascii_upper(zeltocal::text::trim(part.substr(0, eq)));
        std::string const value = zeltocal::text::to_ascii_upper(zeltocal::text::trim(part.substr(eq + 1)));
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            return zeltocal::fail("parte repetida: " + name);
        seen.push_back(name);

        if (name == "FREQ") {
            static constexpr std::pair<std::string_view, Freq> freqs[] = {
                { "SECONDLY", Freq::Secondly }, { "MINUTELY", Freq::Minutely }, { "HOURLY", Freq::Hourly },
                { "DAILY", Freq::Daily }, { "WEEKLY", Freq::Weekly }, { "MONTHLY", Freq::Monthly }, { "YEARLY", Freq::Yearly },
            };
            auto it = std::find_if(std::begin(freqs), std::end(freqs), [&](auto const& f) { return f.first == value; });
            if (it == std::end(freqs))
                return bad_value("FREQ", value);
            rule.freq = it->second;
            have_freq = true;
        } else if (name == "INTERVAL") {
            auto v = parse_integer(value);
            if (!v || *v < 1)
                return bad_value(name, value);
            rule.interval = *v;
        } else if (name == "COUNT") {
            auto v = parse_integer(value);
            if (!v || *v < 1)
                return bad_value(name, value);
            rule.count = *v;
        } else if (name == "UNTIL") {
            rule.until = parse_until(value);
            if (!rule.until)
                return bad_value(name, value);
        } else if (name == "WKST") {
            auto d = parse_weekday(value);
            if (!d)
                return bad_value(name, value);
            rule.wkst = *d;
        } else if (name == "BYSECOND") {
            rule.by_second = ZC_TRY(parse_int_list(name, value, 0, 60, false));
        } else if (name == "BYMINUTE") {
            rule.by_minute = ZC_TRY(parse_int_list(name, value, 0, 59, false));
        } else if (name == "BYHOUR") {
            rule.by_hour = ZC_TRY(parse_int_list(name, value, 0, 23, false));
        } else if (name == "BYMONTHDAY") {
            rule.by_month_day = ZC_TRY(parse_int_list(name, value, 1, 31, true));
        } else if (name == "BYYEARDAY") {
            rule.by_year_day = ZC_TRY(parse_int_list(name, value, 1, 366, true));
        } else if (name == "BYWEEKNO") {
            rule.by_week_no = ZC_TRY(parse_int_list(name, value, 1, 53, true));
        } else if (name == "BYMONTH") {
            rule.by_month = ZC_TRY(parse_int_list(name, value, 1, 12, false));
        } else if (name == "BYSETPOS") {
            rule.by_set_pos = ZC_TRY(parse_int_list(name, value, 1, 366, true));
        } else if (name == "BYDAY") {
            rule.by_day = ZC_TRY(parse_by_day(value));
        } else {
            return zeltocal::fail("parte desconocida: " + name);
        }
    }
    if (!have_freq)
        return zeltocal::fail("falta FREQ");
    if (rule.count && rule.until)
        return zeltocal::fail("COUNT y UNTIL no pueden ir juntos");
    return rule;
}

// ---- RuleSet ------------------------------------------------------------------------------------

RuleSet::RuleSet(Rule rule, RuleTime dtstart, model::Zone zone, StartKind kind)
    : m_rule(std::move(rule))
    , m_dtstart(dtstart)
    , m_zone(std::move(zone))
    , m_kind(kind)
{
}

zeltocal::Result<RuleSet> RuleSet::build(Rule rule, RuleTime dtstart, model::Zone zone, StartKind kind)
{
    auto const freq = rule.freq;
    if (kind == StartKind::Date && (freq == Freq::Hourly || freq == Freq::Minutely || freq == Freq::Secondly))
        return zeltocal::fail("una serie de días completos no admite horas, minutos ni segundos");
    // The days of an all-day series are what its rule says; times of day have nothing to pick from.
    bool const ignored_times = kind == StartKind::Date
        && (!rule.by_hour.empty() || !rule.by_minute.empty() || !rule.by_second.empty());
    if (ignored_times) {
        rule.by_hour.clear();
        rule.by_minute.clear();
        rule.by_second.clear();
    }
    if (!rule.by_week_no.empty() && freq != Freq::Yearly)
        return zeltocal::fail("BYWEEKNO solo vale con FREQ=YEARLY");
    if (!rule.by_year_day.empty() && (freq == Freq::Daily || freq == Freq::Weekly || freq == Freq::Monthly))
        return zeltocal::fail("BYYEARDAY no vale con FREQ=DAILY, WEEKLY ni MONTHLY");
    if (!rule.by_month_day.empty() && freq == Freq::Weekly)
        return zeltocal::fail("BYMONTHDAY no vale con FREQ=WEEKLY");
    bool const ordinals = std::any_of(rule.by_day.begin(), rule.by_day.end(), [](WeekdayNum w) { return w.ordinal != 0; });
    if (ordinals && freq != Freq::Monthly && freq != Freq::Yearly)
        return zeltocal::fail("BYDAY con ordinal solo vale con FREQ=MONTHLY o YEARLY");
    if (ordinals && !rule.by_week_no.empty())
        return zeltocal::fail("BYDAY con ordinal no vale junto a BYWEEKNO");
    if (ordinals && freq == Freq::Monthly
        && std::any_of(rule.by_day.begin(), rule.by_day.end(), [](WeekdayNum w) { return w.ordinal > 5 || w.ordinal < -5; }))
        return zeltocal::fail("BYDAY con FREQ=MONTHLY admite ordinales de -5 a 5");
    bool const other_by = !rule.by_second.empty() || !rule.by_minute.empty() || !rule.by_hour.empty()
        || !rule.by_month_day.empty() || !rule.by_year_day.empty() || !rule.by_week_no.empty()
        || !rule.by_month.empty() || !rule.by_day.empty();
    if (!rule.by_set_pos.empty() && !other_by)
        return zeltocal::fail("BYSETPOS necesita otra parte BYxxx");
    int64_t const start_day = floor_div(dtstart.local.as_utc_seconds(), kDay);
    if (start_day < kMinDay || start_day > kMaxDay)
        return zeltocal::fail("DTSTART fuera de los años 1 a 9999");

    // The parts that DTSTART stands in for when the rule leaves the day unsaid.
    auto const start = day_info(start_day);
    bool const no_day_parts = rule.by_week_no.empty() && rule.by_year_day.empty() && rule.by_month_day.empty() && rule.by_day.empty();
    if (no_day_parts) {
        if (freq == Freq::Yearly) {
            rule.by_month_day = { int(start.mday) };
            if (rule.by_month.empty())
                rule.by_month = { int(start.month) };
        } else if (freq == Freq::Monthly) {
            rule.by_month_day = { int(start.mday) };
        } else if (freq == Freq::Weekly) {
            rule.by_day = { WeekdayNum { 0, start.wday } };
        }
    } else if (!rule.by_week_no.empty() && rule.by_day.empty() && rule.by_month_day.empty() && rule.by_year_day.empty()) {
        // A week names seven days; the rule means the DTSTART's weekday in it (RFC 5545 3.3.10).
        rule.by_day = { WeekdayNum { 0, start.wday } };
    }
    RuleSet set(std::move(rule), dtstart, std::move(zone), kind);
    set.m_ignored_times = ignored_times;
    return set;
}

void RuleSet::add_rdate(RuleTime time) { m_rdates.push_back(time); }

void RuleSet::add_exdate(RuleTime time) { m_exdates.insert(time.at.seconds); }

namespace {

// The walk over one rule's periods. Local times are seconds since the epoch read as UTC.
class Walker {
public:
    Walker(Rule const& rule, int64_t dtstart_local)
        : m_rule(rule)
        , m_start(dtstart_local)
    {
        int64_t const tod = floor_mod(dtstart_local, kDay);
        m_start_hour = int(tod / 3600);
        m_start_minute = int(tod / 60 % 60);
        m_start_second = int(tod % 60);
        m_start_day = floor_div(dtstart_local, kDay);
        auto const info = day_info(m_start_day);
        m_start_year = info.year;
        // Week numbers name weeks of week-years: INTERVAL counts them from the week-year that holds
        // DTSTART, which differs from its calendar year in the days around 1 January.
        if (rule.freq == Freq::Yearly && !rule.by_week_no.empty())
            m_start_year = week_year(m_start_day, info.year, rule.wkst);
        m_start_month_index = int64_t(info.year) * 12 + int64_t(info.month) - 1;
        m_start_week = week_start(m_start_day, rule.wkst);
        // The length of a sub-daily period. INTERVAL beyond what fits makes every period after the
        // first lie past the year 9999.
        int64_t const unit = rule.freq == Freq::Hourly ? 3600 : rule.freq == Freq::Minutely ? 60 : 1;
        m_step = zeltocal::checked_mul(unit, rule.interval).value_or(INT64_MAX);
        m_ordinal_in_month = rule.freq == Freq::Monthly || (rule.freq == Freq::Yearly && !rule.by_month.empty());
        m_has_day_filter = !rule.by_month.empty() || !rule.by_week_no.empty() || !rule.by_year_day.empty()
            || !rule.by_month_day.empty() || !rule.by_day.empty();
        for (unsigned w = 0; w < 7; ++w) {
            m_day_weekdays[w] = rule.by_day.empty()
                || std::any_of(rule.by_day.begin(), rule.by_day.end(), [&](WeekdayNum const& n) { return n.weekday == w; });
        }

        // Leap seconds cannot be told apart in wall-clock time; a BYSECOND of 60 never matches.
        for (int s : rule.by_second) {
            if (s < 60)
                m_seconds.push_back(s);
        }
        if (rule.by_second.empty())
            m_seconds.push_back(m_start_second);
        m_minutes = rule.by_minute.empty() ? std::vector<int> { m_start_minute } : rule.by_minute;
        m_hours = rule.by_hour.empty() ? std::vector<int> { m_start_hour } : rule.by_hour;
        if (rule.freq >= Freq::Daily) {
            for (int h : m_hours)
                for (int m : m_minutes)
                    for (int s : m_seconds)
                        m_day_times.push_back(h * 3600 + m * 60 + s);
        }
    }

    // The period that holds this local time (possibly negative: before the DTSTART).
    int64_t period_of(int64_t local) const
    {
        int64_t const day = floor_div(local, kDay);
        switch (m_rule.freq) {
        case Freq::Yearly: {
            int year = day_info(day).year;
            if (!m_rule.by_week_no.empty())
                year = week_year(day, year, m_rule.wkst);
            return floor_div(int64_t(year) - m_start_year, m_rule.interval);
        }
        case Freq::Monthly: {
            auto const info = day_info(day);
            return floor_div(int64_t(info.year) * 12 + int64_t(info.month) - 1 - m_start_month_index, m_rule.interval);
        }
        case Freq::Weekly:
            return floor_div(floor_div(week_start(day, m_rule.wkst) - m_start_week, 7), m_rule.interval);
        case Freq::Daily:
            return floor_div(day - m_start_day, m_rule.interval);
        default:
            return floor_div(local - m_start, m_step);
        }
    }

    // Fills `days` and `times` with the candidates of period k. Returns false when the period lies
    // beyond the year 9999 (the series ends there). For sub-daily rules `next` receives the next
    // period worth examining; otherwise it is k + 1.
    bool period(int64_t k, std::vector<int64_t>& days, std::vector<int32_t>& times, int64_t& next, int64_t& work) const
    {
        days.clear();
        times.clear();
        next = k + 1;
        if (m_rule.freq < Freq::Daily)
            return sub_daily_period(k, days, times, next, work);
        auto const offset = zeltocal::checked_mul(k, m_rule.interval);
        if (!offset)
            return false;
        switch (m_rule.freq) {
        case Freq::Yearly: {
            auto const year = zeltocal::checked_add(m_start_year, *offset);
            if (!year || *year > 9999)
                return false;
            if (*year < 1)
                return true;
            int64_t const first = jan1(int(*year));
            if (!m_rule.by_week_no.empty()) {
                // A year of weeks: a week number names a whole week, with its days in December of
                // the year before or in January of the year after.
                int64_t const weeks_end = week1_start(int(*year) + 1, m_rule.wkst);
                for (int64_t day = week1_start(int(*year), m_rule.wkst); day < weeks_end; ++day)
                    consider(day, days, work);
            } else if (!m_rule.by_month.empty()) {
                for (int month : m_rule.by_month) {
                    int64_t const month_first = zeltocal::days_from_date(zeltocal::make_date(int(*year), unsigned(month), 1));
                    unsigned const length = zeltocal::days_in_month(int(*year), unsigned(month));
                    for (unsigned i = 0; i < length; ++i)
                        consider_in_month(month_first + i, i + 1, length, days, work);
                }
            } else {
                int64_t const length = jan1(int(*year) + 1) - first;
                for (int64_t i = 0; i < length; ++i)
                    consider(first + i, days, work);
            }
            break;
        }
        case Freq::Monthly: {
            auto const index = zeltocal::checked_add(m_start_month_index, *offset);
            if (!index || floor_div(*index, 12) > 9999)
                return false;
            int const year = int(floor_div(*index, 12));
            unsigned const month = unsigned(floor_mod(*index, 12)) + 1;
            if (year < 1)
                return true;
            int64_t const first = zeltocal::days_from_date(zeltocal::make_date(year, month, 1));
            unsigned const length = zeltocal::days_in_month(year, month);
            for (unsigned i = 0; i < length; ++i)
                consider_in_month(first + i, i + 1, length, days, work);
            break;
        }
        case Freq::Weekly: {
            auto const shift = zeltocal::checked_mul(*offset, 7);
            auto const first = shift ? zeltocal::checked_add(m_start_week, *shift) : std::nullopt;
            if (!first || *first > kMaxDay)
                return false;
            for (int64_t i = 0; i < 7; ++i)
                consider(*first + i, days, work);
            break;
        }
        case Freq::Daily: {
            auto const day = zeltocal::checked_add(m_start_day, *offset);
            if (!day || *day > kMaxDay)
                return false;
            consider(*day, days, work);
            break;
        }
        default:
            break;
        }
        if (!days.empty())
            times = m_day_times;
        return true;
    }

private:
    void consider(int64_t day, std::vector<int64_t>& days, int64_t& work) const
    {
        ++work;
        if (day < kMinDay || day > kMaxDay)
            return;
        if (day_matches(day))
            days.push_back(day);
    }

    // consider() for a day whose place in its month is known: BYMONTHDAY, which a monthly or
    // yearly rule without day parts takes from its DTSTART, is checked before anything else.
    void consider_in_month(int64_t day, unsigned mday, unsigned month_length, std::vector<int64_t>& days, int64_t& work) const
    {
        auto const& r = m_rule;
        if (!r.by_month_day.empty() && !contains(r.by_month_day, int(mday))
            && !contains(r.by_month_day, int(mday) - int(month_length) - 1)) {
            ++work;
            return;
        }
        consider(day, days, work);
    }

    bool day_matches(int64_t day) const
    {
        if (!m_has_day_filter)
            return true;
        // BYDAY is the most common filter and the weekday the cheapest part of a date: most days
        // are turned away here before their calendar date is worked out.
        if (!m_day_weekdays[weekday_of(day)])
            return false;
        auto const d = day_info(day);
        auto const& r = m_rule;
        if (!r.by_month.empty() && !contains(r.by_month, int(d.month)))
            return false;
        if (!r.by_week_no.empty() && !week_matches(day, d))
            return false;
        if (!r.by_year_day.empty() && !contains(r.by_year_day, d.yday) && !contains(r.by_year_day, d.yday - d.year_length - 1))
            return false;
        if (!r.by_month_day.empty() && !contains(r.by_month_day, int(d.mday))
            && !contains(r.by_month_day, int(d.mday) - int(d.month_length) - 1))
            return false;
        if (!r.by_day.empty()) {
            int const position = m_ordinal_in_month ? int(d.mday) : d.yday;
            int const length = m_ordinal_in_month ? int(d.month_length) : d.year_length;
            int const nth = (position - 1) / 7 + 1;
            int const nth_from_end = -((length - position) / 7 + 1);
            bool ok = false;
            for (auto const& w : r.by_day) {
                if (w.weekday == d.wday && (w.ordinal == 0 || w.ordinal == nth || w.ordinal == nth_from_end)) {
                    ok = true;
                    break;
                }
            }
            if (!ok)
                return false;
        }
        return true;
    }

    // The week number of the day, counted in the week-numbering year that holds it (which may be the
    // year before or after its calendar year), matched from the start or the end of that year.
    bool week_matches(int64_t day, DayInfo const& d) const
    {
        int const year = week_year(day, d.year, m_rule.wkst);
        int64_t const start = week1_start(year, m_rule.wkst);
        int const weeks = int((week1_start(year + 1, m_rule.wkst) - start) / 7);
        int const week = int((day - start) / 7) + 1;
        return contains(m_rule.by_week_no, week) || contains(m_rule.by_week_no, week - weeks - 1);
    }

    // Sub-daily periods: one hour, minute or second. A period whose day, hour or minute is rejected
    // says where the next acceptable one can start, so whole days are skipped in one step.
    bool sub_daily_period(int64_t k, std::vector<int64_t>& days, std::vector<int32_t>& times, int64_t& next, int64_t& work) const
    {
        ++work;
        int64_t const s = m_step;
        auto const offset = zeltocal::checked_mul(k, s);
        auto const t = offset ? zeltocal::checked_add(m_start, *offset) : std::nullopt;
        if (!t || floor_div(*t, kDay) > kMaxDay)
            return false;
        int64_t const day = floor_div(*t, kDay);
        int64_t const tod = *t - day * kDay;
        int const hour = int(tod / 3600);
        int const minute = int(tod / 60 % 60);
        int const second = int(tod % 60);

        // The first period at or after a local time.
        auto first_at = [&](int64_t local) {
            auto const numerator = zeltocal::checked_add(local - m_start, s - 1);
            if (!numerator)
                return k + 1;
            return std::max(floor_div(*numerator, s), k + 1);
        };
        if (day < kMinDay || !day_matches(day)) {
            next = first_at((day + 1) * kDay);
            return true;
        }
        if (!m_rule.by_hour.empty() && !contains(m_rule.by_hour, hour)) {
            next = first_at(day * kDay + (hour + 1) * 3600);
            return true;
        }
        if (m_rule.freq != Freq::Hourly && !m_rule.by_minute.empty() && !contains(m_rule.by_minute, minute)) {
            next = first_at(day * kDay + hour * 3600 + (minute + 1) * 60);
            return true;
        }
        days.push_back(day);
        switch (m_rule.freq) {
        case Freq::Hourly:
            for (int m : m_minutes)
                for (int sec : m_seconds)
                    times.push_back(hour * 3600 + m * 60 + sec);
            break;
        case Freq::Minutely:
            for (int sec : m_seconds)
                times.push_back(hour * 3600 + minute * 60 + sec);
            break;
        default:
            if (m_rule.by_second.empty() || contains(m_seconds, second))
                times.push_back(int32_t(tod));
            break;
        }
        if (times.empty())
            days.clear();
        return true;
    }

    Rule const& m_rule;
    int64_t m_start;
    int64_t m_start_day;
    int m_start_year;
    int64_t m_start_month_index;
    int64_t m_start_week;
    int64_t m_step; // seconds in a period of HOURLY, MINUTELY or SECONDLY
    int m_start_hour, m_start_minute, m_start_second;
    bool m_ordinal_in_month;
    bool m_has_day_filter;
    bool m_day_weekdays[7]; // the weekdays that BYDAY can accept (all of them without BYDAY)
    std::vector<int> m_seconds, m_minutes, m_hours;
    std::vector<int32_t> m_day_times;
};

} // namespace

namespace {

// Gathers the listing: rule instances and RDATEs merged in ascending order, excluded and repeated
// instants left out, instants before the window passed over, cut at the window's end or the limit.
class Collector {
public:
    Collector(Instant from, Instant to, size_t limit, std::unordered_set<int64_t> const& exdates,
        std::vector<RuleTime> rdates, RuleSet::Listing& out)
        : m_from(from)
        , m_to(to)
        , m_limit(limit)
        , m_exdates(exdates)
        , m_rdates(std::move(rdates))
        , m_out(out)
    {
        std::stable_sort(m_rdates.begin(), m_rdates.end(), [](RuleTime const& a, RuleTime const& b) { return a.at < b.at; });
    }

    bool done() const { return m_done; }

    // A rule instance; they come in ascending order. Returns false once the listing is complete.
    bool rule_instance(RuleTime const& t)
    {
        while (m_next_rdate < m_rdates.size() && m_rdates[m_next_rdate].at < t.at) {
            if (!accept(m_rdates[m_next_rdate++]))
                return false;
        }
        if (t.at > m_to) {
            // The rule goes on beyond the window.
            m_out.more = true;
            m_done = true;
            return false;
        }
        return accept(t);
    }

    // The RDATEs after the rule's last instance.
    void finish()
    {
        while (!m_done && m_next_rdate < m_rdates.size()) {
            if (!accept(m_rdates[m_next_rdate++]))
                break;
        }
    }

private:
    bool accept(RuleTime const& t)
    {
        if (m_done)
            return false;
        if (t.at > m_to) {
            m_done = true;
            return false;
        }
        if (t.at < m_from || m_exdates.contains(t.at.seconds))
            return true;
        auto& list = m_out.instants;
        if (!list.empty() && t.at.seconds <= list.back().at.seconds) {
            insert_behind(t);
            return true;
        }
        if (list.size() == m_limit) {
            m_out.more = true;
            m_out.limited = true;
            m_done = true;
            return false;
        }
        list.push_back(t);
        return true;
    }

    // An instant at or before the last one listed: a repeat (a time inside a gap names the same
    // instant as the time a gap's length later) is dropped. The rule's instances are put in order
    // before they get here, so one that lands before instances already listed is only a safeguard
    // for a gap longer than the order's reach (Pacific/Apia skipped 30 December 2011): it takes its
    // place.
    void insert_behind(RuleTime const& t)
    {
        auto& list = m_out.instants;
        auto const it = std::lower_bound(list.begin(), list.end(), t.at.seconds,
            [](RuleTime const& a, int64_t seconds) { return a.at.seconds < seconds; });
        if (it != list.end() && it->at.seconds == t.at.seconds)
            return;
        list.insert(it, t);
        if (list.size() > m_limit) {
            list.pop_back();
            m_out.more = true;
            m_out.limited = true;
        }
    }

    Instant m_from;
    Instant m_to;
    size_t m_limit;
    std::unordered_set<int64_t> const& m_exdates;
    std::vector<RuleTime> m_rdates;
    size_t m_next_rdate = 0;
    RuleSet::Listing& m_out;
    bool m_done = false;
};

// Hands the rule's instances to the collector in ascending order of their instants. The walk makes
// them in wall-clock order, and converting wall-clock times keeps that order except in a gap: a
// time inside it is read with the offset before the gap (model::local_to_utc), the instant of a
// wall-clock time the gap's length later, at or after instances that the walk has yet to make (with
// 20-minute steps through the Berlin gap, 02:50 becomes 03:50 and lands after 03:10, which the walk
// makes next; 02:10 and 03:10 are the same instant).
// Each instance comes with its release: the wall-clock time from which on the walk can make
// nothing earlier than it. For an instance whose time exists that is its own wall-clock time, and
// such instances pass straight through while nothing is held; a moved one is held until the walk
// reaches its release. So only the instances of a few hours around a gap are ever held.
class InstantOrder {
public:
    explicit InstantOrder(Collector& sink)
        : m_sink(sink)
    {
    }

    // One instance, made at wall-clock time `walk` (seconds read as UTC). Returns false once the
    // listing is complete.
    bool add(RuleTime const& t, int64_t walk, int64_t release)
    {
        if (m_held.empty() && release <= walk)
            return m_sink.rule_instance(t);
        push_held(t);
        if (release <= walk)
            m_safe = std::max(m_safe, t.at);
        else
            push_release(release, t.at);
        while (!m_releases.empty() && m_releases.front().first <= walk) {
            m_safe = std::max(m_safe, m_releases.front().second);
            std::pop_heap(m_releases.begin(), m_releases.end(), std::greater<> {});
            m_releases.pop_back();
        }
        while (!m_held.empty() && !(m_safe < m_held.front().t.at)) {
            if (!m_sink.rule_instance(pop_held()))
                return false;
        }
        if (m_held.empty())
            m_releases.clear();
        return true;
    }

    // The walk has ended: what is held follows in order.
    void flush()
    {
        while (!m_held.empty() && !m_sink.done()) {
            if (!m_sink.rule_instance(pop_held()))
                break;
        }
    }

private:
    struct Held {
        RuleTime t;
        uint64_t sequence; // equal instants keep the walk's order
    };
    static bool later(Held const& a, Held const& b)
    {
        return b.t.at < a.t.at || (a.t.at == b.t.at && a.sequence > b.sequence);
    }

    void push_held(RuleTime const& t)
    {
        m_held.push_back(Held { t, m_sequence++ });
        std::push_heap(m_held.begin(), m_held.end(), later);
    }

    RuleTime pop_held()
    {
        std::pop_heap(m_held.begin(), m_held.end(), later);
        RuleTime t = m_held.back().t;
        m_held.pop_back();
        return t;
    }

    void push_release(int64_t release, Instant at)
    {
        m_releases.emplace_back(release, at);
        std::push_heap(m_releases.begin(), m_releases.end(), std::greater<> {});
    }

    Collector& m_sink;
    std::vector<Held> m_held;                          // min-heap by instant
    std::vector<std::pair<int64_t, Instant>> m_releases; // min-heap by release, of held instances
    Instant m_safe { INT64_MIN, 0 };                     // nothing the walk makes from now on is earlier
    uint64_t m_sequence = 0;
};

// The release of an instance whose wall-clock time `local` lies in a gap of the zone.
int64_t release_after_gap(model::Zone const& zone, int64_t local, Instant at)
{
    // model::local_to_utc reads the time with the offset before the gap: the instant shows the
    // time a gap's length later, and once the walk passes that time it makes nothing earlier. A gap
    // longer than the slack (a day skipped at the date line) waits for the slack.
    int64_t const shown = at.seconds + zone.offset_at(at.seconds);
    int64_t const moved = shown - local;
    if (moved > 0 && moved < kZoneSlack)
        return shown;
    return local + kZoneSlack;
}

// The release of an instance given from outside (the DTSTART): its own wall-clock time when its
// instant is the one model::local_to_utc gives for it, else as for a moved time.
int64_t release_of(model::Zone const& zone, RuleTime const& t)
{
    int64_t const local = t.local.as_utc_seconds();
    auto const offsets = zone.offsets_at_local(t.local);
    if (offsets.count > 0 && t.at.seconds == local - offsets.offsets[0])
        return local;
    return release_after_gap(zone, local, t.at);
}

} // namespace

RuleSet::Listing RuleSet::list(Instant from, Instant to, size_t limit) const
{
    Listing out;
    if (limit == 0)
        return out;
    Collector collector(from, to, limit, m_exdates, m_rdates, out);
    InstantOrder order(collector);

    auto const& rule = m_rule;
    int64_t const start_local = m_dtstart.local.as_utc_seconds();
    Walker walker(rule, start_local);
    int64_t produced = 0;

    // A rule without COUNT need not be walked from its start: nothing before the window matters.
    int64_t k = 0;
    int64_t skip_before = INT64_MIN; // local days ending before this hold nothing of interest
    if (!rule.count) {
        int64_t const lower = from.seconds - kZoneSlack;
        if (lower > start_local) {
            k = std::max<int64_t>(0, walker.period_of(lower));
            skip_before = lower;
        }
    }
    // A wall-clock time this early is before the window whatever its zone does.
    int64_t const surely_before = from.seconds - kZoneSlack;

    bool alive = true;
    if (k == 0) {
        ++produced;
        alive = order.add(m_dtstart, start_local, release_of(m_zone, m_dtstart));
    }

    auto emit = [&](int64_t local) {
        if (local <= start_local)
            return true;
        if (rule.count && produced >= *rule.count) {
            alive = false; // the series is complete
            return false;
        }
        if (local < surely_before && !rule.until) {
            ++produced; // counts toward COUNT, listed nowhere
            return true;
        }
        RuleTime t;
        t.local = LocalDateTime::from_utc_seconds(local);
        // What model::local_to_utc gives, with the gap told apart from an existing time.
        auto const offsets = m_zone.offsets_at_local(t.local);
        bool const in_gap = offsets.count == 0;
        t.at = in_gap ? model::local_to_utc(t.local, m_zone) : Instant::from_unix(local - offsets.offsets[0]);
        if (rule.until && t.at > *rule.until) {
            // A time read inside a gap may pass UNTIL while later times of the walk do not.
            if (in_gap)
                return true;
            alive = false;
            return false;
        }
        ++produced;
        return order.add(t, local, in_gap ? release_after_gap(m_zone, local, t.at) : local);
    };

    std::vector<int64_t> days;
    std::vector<int32_t> times;
    std::vector<size_t> positions;
    int64_t work = 0;
    int64_t empty_in_row = 0;
    while (alive && !collector.done()) {
        if (work > kWorkBudget || empty_in_row > kMaxEmptyPeriods) {
            out.bounded = true;
            out.more = true;
            break;
        }
        int64_t next = k + 1;
        if (!walker.period(k, days, times, next, work))
            break;
        k = next;
        if (days.empty() || times.empty()) {
            ++empty_in_row;
            continue;
        }
        empty_in_row = 0;
        size_t const n_times = times.size();
        if (rule.by_set_pos.empty()) {
            // One period may hold millions of candidates (every second of a year): the budget is
            // checked for each of them.
            for (int64_t day : days) {
                if (!alive || collector.done() || work > kWorkBudget)
                    break;
                if ((day + 1) * kDay <= skip_before)
                    continue;
                for (int32_t tod : times) {
                    if (++work > kWorkBudget || !emit(day * kDay + tod))
                        break;
                }
            }
        } else {
            // BYSETPOS picks by position in the whole period, so positions are computed over the
            // product without listing it.
            size_t const total = days.size() * n_times;
            positions.clear();
            for (int p : rule.by_set_pos) {
                int64_t const index = p > 0 ? int64_t(p) - 1 : int64_t(total) + p;
                if (index >= 0 && index < int64_t(total))
                    positions.push_back(size_t(index));
            }
            std::sort(positions.begin(), positions.end());
            positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
            for (size_t index : positions) {
                ++work;
                if (!emit(days[index / n_times] * kDay + times[index % n_times]))
                    break;
            }
        }
    }

    order.flush();
    collector.finish();
    return out;
}

} // namespace zeltocal_core::recur
