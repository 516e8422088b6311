#pragma once

#include <zeltocal/clock.h>
#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Recurrence: the occurrences of a stored object (a master and its overrides) inside a window, the
// extent of an object, and the RFC 5545 rule expander they rest on. Rules are expanded over the wall
// time of the DTSTART's zone, each generated local time converted with model::local_to_utc, so a
// series at 09:00 stays at 09:00 across daylight-saving changes. Nothing here takes a lock; log
// lines go to the target zeltocal_core::recur. Every function may be called from any thread.
namespace zeltocal_core::recur {

// The most instances one listing returns.
inline constexpr size_t kMaxInstances = 5000;
// The horizon over which the span of a bounded series is computed: 50 years of 365 days.
inline constexpr int64_t kSpanHorizonSeconds = 1'576'800'000;

// One instance inside a window.
struct Occurrence {
    std::optional<model::When> recurrence_id; // nothing for a master that does not repeat
    size_t index = 0;                         // position of the event in the object's list
    zeltocal::Instant start {};
    zeltocal::Instant end {};
    std::optional<zeltocal::Date> start_date; // all-day occurrences only
    std::optional<zeltocal::Date> end_date;
    bool all_day = false;

    // Starts before `to` and either ends after `from`, or has no duration and starts at or after
    // `from`.
    bool overlaps(zeltocal::Instant from, zeltocal::Instant to) const;
    bool operator==(Occurrence const&) const = default;
};

// The extent of an object: its first start and last end, or no end for a series without one.
struct ObjectSpan {
    zeltocal::Instant first_start {};
    std::optional<zeltocal::Instant> last_end;
    bool operator==(ObjectSpan const&) const = default;
};

// ---- The rule expander -------------------------------------------------------------------------

enum class Freq { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

// A BYDAY entry: a weekday (0 = Sunday ... 6 = Saturday) with an ordinal (0 for none, else
// -53..-1 or 1..53).
struct WeekdayNum {
    int ordinal = 0;
    unsigned weekday = 0;
    bool operator==(WeekdayNum const&) const = default;
};

// One RRULE value as read, each part checked on its own.
struct Rule {
    Freq freq = Freq::Daily;
    int64_t interval = 1;
    std::optional<int64_t> count;
    std::optional<zeltocal::Instant> until; // read as UTC
    unsigned wkst = 1;                      // Monday
    std::vector<int> by_second, by_minute, by_hour, by_month_day, by_year_day, by_week_no, by_month, by_set_pos;
    std::vector<WeekdayNum> by_day;

    // Reads "NAME=VALUE;..." (no "RRULE:" prefix). Fails with a message naming the part for a
    // missing FREQ, an unknown or repeated part, a value out of range, or COUNT with UNTIL.
    static zeltocal::Result<Rule> parse(std::string_view text);
};

// A date-time as the expander sees it: the wall-clock time in the series' zone and its instant.
struct RuleTime {
    zeltocal::LocalDateTime local;
    zeltocal::Instant at;
    bool operator==(RuleTime const&) const = default;
};

enum class StartKind { DateTime, Date };

// A rule bound to its DTSTART and zone, with extra dates and excluded dates. The DTSTART is always
// the first instance and counts toward COUNT, whether or not it matches the rule.
class RuleSet {
public:
    // Fails with a message when the rule's parts contradict each other (BYWEEKNO outside YEARLY,
    // BYYEARDAY with DAILY/WEEKLY/MONTHLY, BYMONTHDAY with WEEKLY, ordinal BYDAY outside MONTHLY and
    // YEARLY or beside BYWEEKNO, BYSETPOS alone) or the DTSTART (an all-day series of HOURLY,
    // MINUTELY or SECONDLY periods). BYHOUR, BYMINUTE and BYSECOND of an all-day series are dropped
    // (ignores_time_parts() says so). What the rule leaves unsaid comes from DTSTART, as RFC 5545
    // has it: its weekday within the weeks of BYWEEKNO, its day within the months of YEARLY or
    // MONTHLY, and so on.
    static zeltocal::Result<RuleSet> build(Rule rule, RuleTime dtstart, model::Zone zone, StartKind kind);

    void add_rdate(RuleTime time);
    void add_exdate(RuleTime time);

    struct Listing {
        // Strictly ascending by instant, also where the rule runs through a daylight-saving gap.
        std::vector<RuleTime> instants;
        // The series goes on after the last listed instance: cut by `limit`, by an instance after
        // `to`, or by the search bound.
        bool more = false;
        // The listing holds `limit` instances and at least one more lies inside the window.
        bool limited = false;
        // The search bound was reached: too many candidates examined, or too many periods in a row
        // without an instance. The listing is what was found until then.
        bool bounded = false;
    };

    // The instances from `from` to `to`, both included, at most `limit` of them. Instances before
    // `from` are passed over and do not count toward the limit; instances equal to an excluded
    // date are not produced. The work is bounded whatever the rule says.
    Listing list(zeltocal::Instant from, zeltocal::Instant to, size_t limit = kMaxInstances) const;

    Rule const& rule() const { return m_rule; }
    // Whether build() dropped time parts from an all-day series.
    bool ignores_time_parts() const { return m_ignored_times; }

private:
    RuleSet(Rule rule, RuleTime dtstart, model::Zone zone, StartKind kind);

    Rule m_rule;
    RuleTime m_dtstart;
    model::Zone m_zone;
    StartKind m_kind;
    std::vector<RuleTime> m_rdates;
    std::unordered_set<int64_t> m_exdates; // unix seconds
    bool m_ignored_times = false;
};

// ---- Occurrences of stored objects -------------------------------------------------------------

// The RRULE text as handed to the expander: trimmed, leading "RRULE:" removed, parts upper-cased,
// X- parts and parts without '=' dropped, UNTIL rewritten as a UTC date-time for the DTSTART (or
// dropped when unreadable).
std::string normalise_rrule(std::string_view rrule, model::When const& dtstart, model::Zone const& fallback);
// A date-time for the expander of a series with this DTSTART, or nothing when the value cannot be
// one (a date in a timed series).
std::optional<RuleTime> rrule_datetime(model::When const& value, model::When const& dtstart, model::Zone const& fallback);
// The key that matches a value naming an instance (a RECURRENCE-ID, an EXDATE, an occurrence the user
// chose) with the instances of a series whose master starts at `dtstart`, converted as RDATEs are for
// the expander. With a date DTSTART: 00:00:00 UTC of the value's date, or of the date of a timed
// value's local time. With a timed DTSTART: the value's instant, and for a date the instance of that
// day at the DTSTART's time of day. Without a master (null): model::When::timestamp.
int64_t instance_key(model::When const& value, model::When const* dtstart, model::Zone const& fallback);
// The value in the form of the DTSTART, naming the instance that instance_key names: a date for a date
// DTSTART, otherwise a value of the DTSTART's kind and TZID.
model::When in_series_form(model::When const& value, model::When const& dtstart, model::Zone const& fallback);
// The override that replaces the instance the value names: of the events whose RECURRENCE-ID names
// it, the one with the highest SEQUENCE (RFC 5545 3.8.7.4), the first of them on a tie.
std::optional<size_t> override_for(std::span<model::Event const> events, model::When const& value,
    model::Zone const& fallback);

// The instants of the master's series from `from` to `to`, in the form of its DTSTART, at most
// kMaxInstances of them. An unreadable or invalid rule is logged and gives the DTSTART and RDATEs
// only.
std::vector<model::When> instants(model::Event const& master, zeltocal::Instant from, zeltocal::Instant to,
    model::Zone const& fallback);
// The occurrences of one object's events that overlap the window, sorted by start (stable). The
// master is model::master_index's; of several overrides of one instance only override_for's is
// listed. An instance from an RDATE period lasts as long as the period. When the master's series has
// more than kMaxInstances instances before `to`, only the first of them are listed, and `cut_after`
// (when given) receives the last one listed, in the form of the DTSTART; otherwise it is emptied.
std::vector<Occurrence> expand(std::span<model::Event const> events, zeltocal::Instant from, zeltocal::Instant to,
    model::Zone const& fallback, std::optional<model::When>* cut_after = nullptr);
// The span of one object. The end is open for a series without COUNT or UNTIL, and for a bounded
// series whose listing over the horizon was cut (by the instance limit or the horizon itself). An
// object without events spans from the clock's current time, with no end.
ObjectSpan span(std::span<model::Event const> events, model::Zone const& fallback,
    zeltocal::Clock const& clock = zeltocal::system_clock());
// One occurrence from its start value and length. All-day starts run whole days between local
// midnights of the fallback zone.
Occurrence occurrence(size_t index, std::optional<model::When> recurrence_id, model::When const& start,
    model::Duration length, model::Zone const& fallback);
// Removes, in place, the values whose model::When::timestamp is in the set.
void drop_listed_instants(std::vector<model::When>& values, std::unordered_set<int64_t> const& timestamps,
    model::Zone const& fallback);

} // namespace zeltocal_core::recur
