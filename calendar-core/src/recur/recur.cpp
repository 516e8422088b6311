/*
 * Expands calendar events into dated occurrences and works out the time span an object covers.
 * expand lists the master's instances through a rule set, leaves out those an override replaces,
 * then adds the overrides at their own times and sorts the result. Instances, EXDATEs, RDATE
 * periods and overrides are matched by an integer key, so both sides of a comparison must be keyed
 * with the same DTSTART and fallback zone. A rule that cannot be used leaves the DTSTART and the
 * RDATEs, with a warning in the log.
 */
#include <zeltocal_core/recur.h>

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <unordered_map>

namespace zeltocal_core::recur {

namespace {

using model::Duration;
using model::Event;
using model::When;
using model::Zone;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

constexpr int64_t kDay = 86400;

zeltocal::log::Logger const& logger()
{
    static zeltocal::log::Logger const instance("zeltocal_core::recur");
    return instance;
}

std::string format_utc(int64_t seconds) { return zeltocal::format_compact_datetime(LocalDateTime::from_utc_seconds(seconds)) + "Z"; }

// The instant's wall-clock time in the zone.
LocalDateTime shown_in(Instant at, Zone const& zone)
{
    // The result holds wall-clock fields computed as if they were UTC. If adding the offset
    // overflows, the time is left in UTC.
    int64_t const local = zeltocal::checked_add(at.seconds, zone.offset_at(at.seconds)).value_or(at.seconds);
    return LocalDateTime::from_utc_seconds(local);
}

int64_t saturating_add(int64_t a, int64_t b)
{
    // A sum can only overflow when both terms have the same sign, so the sign of b tells which
    // limit was passed.
    if (auto r = zeltocal::checked_add(a, b))
        return *r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// The instant plus (sign = 1) or minus (sign = -1) a duration; saturates instead of overflowing.
Instant shift(Instant at, Duration d, int sign)
{
    int64_t nanos = int64_t(at.nanos) + int64_t(sign) * int64_t(d.nanos);
    // The carry rounds down so that nanos ends between 0 and 999,999,999. Taking 1 ns from a whole
    // second gives nanos = -1 and carry = -1, hence 999,999,999 ns of the second before.
    int64_t carry = nanos >= 0 ? nanos / 1'000'000'000 : -((-nanos + 999'999'999) / 1'000'000'000);
    nanos -= carry * 1'000'000'000;
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    int64_t seconds = d.seconds == INT64_MIN && sign < 0 ? INT64_MAX : sign * d.seconds;
    Instant out;
    out.seconds = saturating_add(saturating_add(at.seconds, seconds), carry);
    out.nanos = uint32_t(nanos);
    return out;
}

// The day number (days since 1970-01-01) of a count of seconds, rounding down.
int64_t day_of(int64_t seconds)
{
    // Division truncates toward zero, so a negative remainder needs one day less: -1 second gives
    // q = 0 and then day -1, 1969-12-31.
    int64_t q = seconds / kDay;
    if (seconds % kDay < 0)
        --q;
    return q;
}

int64_t date_utc_midnight(zeltocal::Date date) { return zeltocal::days_from_date(date) * kDay; }

// What a listing hands back. starts runs parallel to values and stays empty unless WithStarts::Yes
// was asked for.
struct InstantList {
    std::vector<When> values;
    // values[i].to_utc(fallback) for each value, when asked for.
    std::vector<Instant> starts;
    bool more = false; // the series goes on after the last value (cut by the limit or by `to`)
    bool cut = false;  // the limit cut the listing short of `to`
};

// Whether list_instants also gives each value's instant.
enum class WithStarts { No, Yes };

// A rule ready to list, or the reason it is not. unreadable tells text that did not parse from a
// rule that parsed but was refused with this DTSTART; text is kept for the log messages.
struct BuiltRule {
    std::string text;
    zeltocal::Result<RuleSet> set;
    bool unreadable = false;
    Instant start {}; // the DTSTART's instant in the set
};

BuiltRule build_rule(Event const& master, Zone const& fallback)
{
    auto const text = normalise_rrule(*master.rrule, master.dtstart, fallback);
    auto rule = Rule::parse(text);
    if (rule.is_error())
        return BuiltRule { text, rule.release_error(), true };
    // This always has a value: rrule_datetime gives nothing only for a date in a timed series, and
    // here the value is the DTSTART itself.
    auto const start = rrule_datetime(master.dtstart, master.dtstart, fallback);
    // All-day series run on UTC midnights, where each day has 86400 seconds and no clock change
    // can move or remove a midnight.
    Zone const zone = master.dtstart.is_date() ? model::utc_zone() : master.dtstart.zone(fallback);
    auto const kind = master.dtstart.is_date() ? StartKind::Date : StartKind::DateTime;
    return BuiltRule { text, RuleSet::build(rule.release_value(), *start, zone, kind), false, start->at };
}

// The listing without a rule: the DTSTART and the RDATEs less the EXDATEs, with both ends of the
// window included. Values keep the order of the event, not that of time, and more and cut stay
// false.
InstantList fallback_instants(Event const& master, Instant from, Instant to, Zone const& fallback, WithStarts with_starts)
{
    std::vector<When> values;
    values.push_back(master.dtstart);
    values.insert(values.end(), master.rdate.begin(), master.rdate.end());
    std::unordered_set<int64_t> excluded;
    for (auto const& w : master.exdate)
        excluded.insert(w.timestamp(fallback));
    // The set holds plain timestamps, the same form drop_listed_instants compares with.
    drop_listed_instants(values, excluded, fallback);
    // The instances are the union of the DTSTART and the RDATEs (RFC 5545 3.8.5.2): an RDATE that
    // repeats the DTSTART or an earlier RDATE is listed once, as the rule's listing does.
    std::unordered_set<int64_t> seen;
    std::erase_if(values, [&](When const& w) { return !seen.insert(w.timestamp(fallback)).second; });
    InstantList out;
    for (auto& w : values) {
        auto const at = w.to_utc(fallback);
        if (at >= from && at <= to) {
            out.values.push_back(std::move(w));
            if (with_starts == WithStarts::Yes)
                out.starts.push_back(at);
        }
    }
    return out;
}

// Lists the master's instances between from and to in the DTSTART's form. At most kMaxInstances
// come from the rule set, and cut tells whether that limit ended the listing.
InstantList list_instants(Event const& master, Instant from, Instant to, Zone const& fallback,
    WithStarts with_starts = WithStarts::No)
{
    if (!master.rrule)
        return fallback_instants(master, from, to, fallback, with_starts);

    auto built = build_rule(master, fallback);
    if (built.set.is_error()) {
        auto const& message = built.set.error().to_string();
        if (built.unreadable)
            logger().warn("RRULE ilegible (" + built.text + "): " + message + "; solo la primera");
        else
            logger().warn("RRULE no válida (" + built.text + "): " + message + "; solo la primera");
        return fallback_instants(master, from, to, fallback, with_starts);
    }
    auto& set = built.set.value();
    if (set.ignores_time_parts())
        logger().warn("RRULE (" + built.text + "): una serie de días completos no usa BYHOUR, BYMINUTE ni BYSECOND; se ignoran");
    std::vector<Instant> rdate_instants;
    for (auto const& w : master.rdate) {
        // A date-only RDATE or EXDATE in a timed series gives nothing here and is passed over.
        if (auto t = rrule_datetime(w, master.dtstart, fallback)) {
            set.add_rdate(*t);
            // Remembered so that the loop below can tell an RDATE from an instance the rule made.
            rdate_instants.push_back(t->at);
        }
    }
    for (auto const& w : master.exdate) {
        if (auto t = rrule_datetime(w, master.dtstart, fallback))
            set.add_exdate(*t);
    }

    Instant const set_start = built.start;
    bool const all_day = master.dtstart.is_date();
    Instant window_from = from;
    Instant window_to = to;
    // The set holds UTC midnights while from and to are real instants, so the window is turned
    // into days of the fallback zone with one day to spare on each side. Two hours ahead of UTC, a
    // from of 22:30 UTC on the 10th is local day 11, and window_from is midnight UTC on the 10th.
    // The listing may therefore hold a date just outside the range.
    if (all_day) {
        int64_t const first_day = day_of(shown_in(from, fallback).as_utc_seconds());
        int64_t const last_day = day_of(shown_in(to, fallback).as_utc_seconds());
        window_from = Instant::from_unix((first_day - 1) * kDay);
        window_to = Instant::from_unix((last_day + 1) * kDay);
    }

    auto listing = set.list(window_from, window_to, kMaxInstances);
    if (listing.bounded)
        logger().warn("RRULE (" + built.text + "): límite de búsqueda alcanzado; la serie se corta aquí");

    InstantList out;
    out.more = listing.more;
    out.cut = listing.limited;
    out.values.reserve(listing.instants.size());
    if (with_starts == WithStarts::Yes)
        out.starts.reserve(listing.instants.size());
    // Every value has the DTSTART's form, so they all share its zone.
    Zone const value_zone = master.dtstart.zone(fallback);
    bool const wall_clock = master.dtstart.kind == When::Kind::Zoned || master.dtstart.kind == When::Kind::Floating;
    for (auto const& t : listing.instants) {
        if (all_day)
            out.values.push_back(When::make_date(zeltocal::date_from_days(day_of(t.at.seconds))));
        else
            out.values.push_back(master.dtstart.at_instant_in(t.at, value_zone));
        if (with_starts == WithStarts::No)
            continue;
        auto const& w = out.values.back();
        // An instance the rule made is local_to_utc of its wall-clock time, in the value's zone:
        // when the value shows that same time, its to_utc is the listed instant. The DTSTART and
        // the RDATEs were not made that way (one may be the later of two equal wall-clock times),
        // so theirs is worked out.
        bool const made_by_rule = wall_clock && w.local == t.local && t.at != set_start
            && std::find(rdate_instants.begin(), rdate_instants.end(), t.at) == rdate_instants.end();
        out.starts.push_back(made_by_rule ? t.at : w.to_utc(fallback));
    }
    return out;
}

// An occurrence whose start is already known as an instant (start.to_utc(fallback)).
Occurrence occurrence_at(size_t index, std::optional<When> recurrence_id, When const& start, Instant start_at,
    Duration length, Zone const& fallback)
{
    Occurrence o;
    o.index = index;
    o.recurrence_id = std::move(recurrence_id);
    o.start = start_at;
    if (start.is_date()) {
        // An all-day occurrence lasts one day at least, and part days are dropped: 172800 seconds
        // from 3 March give an end date of 5 March, the first day no longer covered.
        int64_t const days = std::max<int64_t>(length.seconds / kDay, 1);
        o.start_date = start.date;
        o.end_date = zeltocal::add_days(start.date, days).value_or(zeltocal::make_date(9999, 12, 31));
        // The end is a local midnight and not start plus seconds, so a day of 23 or 25 hours still
        // ends where the next begins. end_date must be set before this line.
        o.end = model::local_to_utc(LocalDateTime { *o.end_date, 0 }, fallback);
        o.all_day = true;
    } else {
        o.end = shift(o.start, length, 1);
        o.all_day = false;
    }
    return o;
}

// The key of an instance in a listing: its date, or the instant worked out for it.
int64_t listed_key(When const& value, Instant start, Zone const& fallback)
{
    return value.is_date() ? value.timestamp(fallback) : start.seconds;
}

// The lengths of the master's RDATE periods, by the instance each one names.
std::unordered_map<int64_t, Duration> period_lengths(Event const& master, Zone const& fallback)
{
    std::unordered_map<int64_t, Duration> out;
    for (auto const& p : master.rdate_periods) {
        // A period counts only while its start is also among the RDATEs. When two periods name one
        // instance, try_emplace keeps the first length.
        if (std::find(master.rdate.begin(), master.rdate.end(), p.start) != master.rdate.end())
            out.try_emplace(instance_key(p.start, &master.dtstart, fallback), p.length(fallback));
    }
    return out;
}

} // namespace

bool Occurrence::overlaps(Instant from, Instant to) const
{
    // The window includes from and excludes to, and an occurrence ending exactly at from is
    // outside. One of no length counts when it starts at from: 10:00 to 10:00 is in a window from
    // 10:00 to 11:00, but not in one from 09:00 to 10:00.
    if (!(start < to))
        return false;
    return end > from || (start == end && !(start < from));
}

// Rewrites a rule in the form Rule::parse is given: upper case, without spaces around names and
// values, and with UNTIL in UTC. Parts without "=", without a name or with an X- name are dropped.
std::string normalise_rrule(std::string_view rrule, When const& dtstart, Zone const& fallback)
{
    std::string_view text = zeltocal::text::trim(rrule);
    while (text.starts_with("RRULE:"))
        text.remove_prefix(6);

    std::string out;
    for (auto part : zeltocal::text::split(text, ';')) {
        auto const eq = part.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string const name = zeltocal::text::to_ascii_upper(zeltocal::text::trim(part.substr(0, eq)));
        std::string value = zeltocal::text::to_ascii_upper(zeltocal::text::trim(part.substr(eq + 1)));
        if (name.empty() || name.starts_with("X-"))
            continue;
        if (name == "UNTIL") {
            auto until = When::parse(value, std::nullopt, std::nullopt);
            // An UNTIL that cannot be read is left out, so the rule goes on without that end.
            if (!until)
                continue;
            int64_t seconds = 0;
            // Instances of an all-day series are UTC midnights, so UNTIL is expressed on that
            // scale. A UTC value is cut to its day; a local one keeps its time, which still lets
            // in its own day and not the next.
            if (dtstart.is_date()) {
                switch (until->kind) {
                case When::Kind::Date:
                    seconds = date_utc_midnight(until->date);
                    break;
                case When::Kind::Utc:
                    seconds = day_of(until->at.seconds) * kDay;
                    break;
                default:
                    seconds = until->local.as_utc_seconds();
                    break;
                }
            } else {
                auto const zone = dtstart.zone(fallback);
                switch (until->kind) {
                case When::Kind::Date:
                    // A date as UNTIL covers its whole day in the series' zone. One hour ahead of
                    // UTC, UNTIL=20240310 becomes 23:59:59 local, which is 22:59:59 UTC.
                    seconds = model::local_to_utc(LocalDateTime { until->date, 86399 }, zone).seconds;
                    break;
                case When::Kind::Utc:
                    seconds = until->at.seconds;
                    break;
                default:
                    seconds = model::local_to_utc(until->local, zone).seconds;
                    break;
                }
            }
            value = format_utc(seconds);
        }
        if (!out.empty())
            out += ';';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

// Puts a date or time on the scale the rule set works with: UTC midnight of its date for an
// all-day series, otherwise the instant with its wall-clock time in the DTSTART's zone. A date
// gives nothing in a timed series.
std::optional<RuleTime> rrule_datetime(When const& value, When const& dtstart, Zone const& fallback)
{
    if (dtstart.is_date()) {
        zeltocal::Date const date = value.is_date() ? value.date : value.naive_local(fallback).date;
        RuleTime t;
        t.local = LocalDateTime { date, 0 };
        t.at = Instant::from_unix(date_utc_midnight(date));
        return t;
    }
    if (value.is_date())
        return std::nullopt;
    RuleTime t;
    t.at = value.to_utc(fallback);
    // With the fraction cut, two values within the same second give the same instant.
    t.at.nanos = 0;
    t.local = shown_in(t.at, dtstart.zone(fallback));
    return t;
}

// The number by which an instance is recognised, however its value is written. Without a DTSTART
// it is the value's own timestamp; in an all-day series it is UTC midnight of the date, and in a
// timed one the second of the instant.
int64_t instance_key(When const& value, When const* dtstart, Zone const& fallback)
{
    if (!dtstart)
        return value.timestamp(fallback);
    if (dtstart->is_date())
        return date_utc_midnight(value.is_date() ? value.date : value.naive_local(fallback).date);
    if (!value.is_date())
        return value.to_utc(fallback).seconds;
    Zone const zone = dtstart->zone(fallback);
    // A date in a timed series borrows the DTSTART's time of day. With a DTSTART at 09:00 one hour
    // ahead of UTC, 10 March means 08:00 UTC that day.
    LocalDateTime const at { value.date, dtstart->naive_local(zone).seconds_of_day };
    return model::local_to_utc(at, zone).seconds;
}

// Goes through instance_key where value and series differ in kind, so the result names the same
// instance as the original value.
When in_series_form(When const& value, When const& dtstart, Zone const& fallback)
{
    if (dtstart.is_date())
        return When::make_date(zeltocal::date_from_days(day_of(instance_key(value, &dtstart, fallback))));
    if (value.is_date())
        return dtstart.at_instant(Instant::from_unix(instance_key(value, &dtstart, fallback)), fallback);
    return dtstart.at_instant(value.to_utc(fallback), fallback);
}

std::optional<size_t> override_for(std::span<Event const> events, When const& value, Zone const& fallback)
{
    auto const master = model::master_index(events);
    When const* dtstart = master ? &events[*master].dtstart : nullptr;
    int64_t const key = instance_key(value, dtstart, fallback);
    std::optional<size_t> out;
    for (size_t i = 0; i < events.size(); ++i) {
        auto const& e = events[i];
        if (e.recurrence_id && instance_key(*e.recurrence_id, dtstart, fallback) == key
            && (!out || e.sequence > events[*out].sequence))
            out = i;
    }
    return out;
}

// Only the values are passed on, so a caller cannot see here whether the instance limit cut the
// list.
std::vector<When> instants(Event const& master, Instant from, Instant to, Zone const& fallback)
{
    return list_instants(master, from, to, fallback).values;
}

Occurrence occurrence(size_t index, std::optional<When> recurrence_id, When const& start, Duration length, Zone const& fallback)
{
    return occurrence_at(index, std::move(recurrence_id), start, start.to_utc(fallback), length, fallback);
}

// timestamps must hold values of When::timestamp with this same fallback; keys from instance_key
// are a different measure.
void drop_listed_instants(std::vector<When>& values, std::unordered_set<int64_t> const& timestamps, Zone const& fallback)
{
    if (timestamps.empty())
        return;
    std::erase_if(values, [&](When const& w) { return timestamps.contains(w.timestamp(fallback)); });
}

std::vector<Occurrence> expand(std::span<Event const> events, Instant from, Instant to, Zone const& fallback,
    std::optional<When>* cut_after)
{
    // Cleared first, so a variable used for an earlier call does not keep its old value.
    if (cut_after)
        cut_after->reset();
    auto const master = model::master_index(events);
    When const* dtstart = master ? &events[*master].dtstart : nullptr;
    // One override per instance: files that hold an override twice still show the instance once.
    std::unordered_map<int64_t, size_t> overrides;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i].recurrence_id)
            continue;
        // Cancelled overrides enter the map as well: they must hide the instance they cancel.
        auto [it, inserted] = overrides.try_emplace(instance_key(*events[i].recurrence_id, dtstart, fallback), i);
        if (!inserted && events[i].sequence > events[it->second].sequence)
            it->second = i;
    }

    std::vector<Occurrence> out;
    auto keep = [&](Occurrence o) {
        if (o.overlaps(from, to))
            out.push_back(std::move(o));
    };

    // A cancelled master adds no instances, but its overrides are still considered below.
    if (master && !events[*master].is_cancelled()) {
        auto const& m = events[*master];
        auto const length = m.length(fallback);
        if (!m.rrule && m.rdate.empty()) {
            // A single event has no recurrence id, which sets it apart from an instance of a
            // series.
            keep(occurrence(*master, std::nullopt, m.dtstart, length, fallback));
        } else {
            auto const periods = period_lengths(m, fallback);
            // An instance that started before the window may still reach into it.
            Duration reach = length;
            for (auto const& [key, period] : periods)
                reach = std::max(reach, period);
            // The extra day covers all-day occurrences, which can outlast their length in seconds:
            // no length still fills a day, and a local day can have 25 hours. For a from of 10
            // March 00:00 and a reach of two hours, listing starts on 8 March at 22:00; keep
            // removes what ends too early.
            Instant const lower = shift(shift(from, reach, -1), Duration::from_seconds(kDay), -1);
            auto const listed = list_instants(m, lower, to, fallback, WithStarts::Yes);
            if (cut_after && listed.cut)
                *cut_after = listed.values.back();
            out.reserve(listed.values.size());
            for (size_t i = 0; i < listed.values.size(); ++i) {
                auto const& w = listed.values[i];
                int64_t const key = listed_key(w, listed.starts[i], fallback);
                if (!overrides.empty() && overrides.contains(key))
                    continue;
                auto const period = periods.empty() ? periods.end() : periods.find(key);
                keep(occurrence_at(*master, w, w, listed.starts[i], period != periods.end() ? period->second : length,
                    fallback));
            }
        }
    }

    // The EXDATEs given to the rule set do not touch overrides, so they are applied here again: an
    // excluded instance stays away even if an override exists for it.
    std::unordered_set<int64_t> excluded;
    if (master) {
        for (auto const& w : events[*master].exdate)
            excluded.insert(instance_key(w, dtstart, fallback));
    }
    for (size_t i = 0; i < events.size(); ++i) {
        auto const& e = events[i];
        if (!e.recurrence_id || e.is_cancelled())
            continue;
        int64_t const key = instance_key(*e.recurrence_id, dtstart, fallback);
        // The lookup cannot fail, since the first loop entered the key of every event with a
        // recurrence id. An index other than i means that another override won this instance.
        if (overrides.at(key) != i || excluded.contains(key))
            continue;
        // The override's own DTSTART decides whether it is in the window, so an instance moved
        // into it appears and one moved out does not.
        keep(occurrence(i, e.recurrence_id, e.dtstart, e.length(fallback), fallback));
    }

    auto const by_start = [](Occurrence const& a, Occurrence const& b) { return a.start < b.start; };
    // A series without overrides comes out in order already.
    if (!std::is_sorted(out.begin(), out.end(), by_start))
        std::stable_sort(out.begin(), out.end(), by_start);
    return out;
}

// Gives the earliest start and, where it is known, the latest end over all events, overrides
// included. An object without events starts at the clock's present time and has no end.
ObjectSpan span(std::span<Event const> events, Zone const& fallback, zeltocal::Clock const& clock)
{
    ObjectSpan out;
    if (events.empty()) {
        out.first_start = clock.now();
        return out;
    }

    out.first_start = events.front().dtstart.to_utc(fallback);
    bool open = false;
    std::optional<Instant> last_end;
    for (auto const& e : events) {
        auto const start = e.dtstart.to_utc(fallback);
        out.first_start = std::min(out.first_start, start);
        auto length = e.length(fallback);
        // A negative length would put the end before the start, so it counts as none.
        if (length < Duration {})
            length = Duration {};
        Instant end = shift(start, length, 1);

        if (!e.recurrence_id && (e.rrule || !e.rdate.empty())) {
            if (e.rrule && !e.rrule->empty()) {
                auto const upper = zeltocal::text::to_ascii_upper(*e.rrule);
                // A rule with neither COUNT nor UNTIL has no end, which the text alone shows, so
                // nothing is expanded. first_start already includes this event.
                if (upper.find("COUNT=") == std::string::npos && upper.find("UNTIL=") == std::string::npos) {
                    open = true;
                    continue;
                }
            }
            auto const horizon = shift(start, Duration::from_seconds(kSpanHorizonSeconds), 1);
            auto listing = list_instants(e, start, horizon, fallback);
            // A listing cut by the instance limit or the horizon has later instances that a range
            // query must still find: such a series has no known end.
            if (listing.more) {
                open = true;
                continue;
            }
            auto const periods = period_lengths(e, fallback);
            auto const length_of = [&](When const& w) {
                // The key must be made with this event's DTSTART, as period_lengths makes its own.
                auto const period = periods.find(instance_key(w, &e.dtstart, fallback));
                return period != periods.end() ? period->second : length;
            };
            // When EXDATEs remove every instance, the end of the DTSTART stands.
            if (!listing.values.empty()) {
                auto const& last = listing.values.back();
                end = shift(last.to_utc(fallback), length_of(last), 1);
            }
            // An earlier RDATE with a long period may end after the last instance. Excluded RDATEs
            // count too, which can only widen the span.
            for (auto const& w : e.rdate)
                end = std::max(end, shift(w.to_utc(fallback), length_of(w), 1));
        }
        // An all-day event without a length still fills its day: one on 10 March gets an end of 11
        // March here.
        if (e.dtstart.is_date())
            end = shift(end, Duration::from_seconds(kDay), 1);
        if (!last_end || end > *last_end)
            last_end = end;
    }
    // One series without a known end leaves the whole object without one, whatever the other
    // events gave.
    if (!open)
        out.last_end = last_end;
    return out;
}

} // namespace zeltocal_core::recur
