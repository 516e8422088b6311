// The event records and the recurrence expander beside libical on the same input.
//
// (a) Calendar documents: the generated 10,000- and 100,000-event calendars read into VCalendar
//     records (content lines and records) and written back, beside libical's parse and serialise of
//     the same bytes.
// (b) One month of 2,000 open-ended series started 2015-2026 in Europe/Berlin (weekly, daily on
//     working days, monthly on an ordinal weekday, yearly, every N days), beside libical's iterator
//     positioned at the window start. Both sides turn each wall-clock time into an instant in the
//     zone, and their counts and instants are checked against each other before anything is timed.
// (c) Hostile rules, one series each, expanded over January 2026: candidates by the million (every
//     second of every day of a year from 2024) or none that ever match. Each is timed on its own.
//
//   model_bench [runs] [documents [events]|month|hostile]
//       at least 5 runs on 10,000 events, 3 on 100,000, 5 on the month and 5 on each hostile rule;
//       every part unless one is named, and one calendar of the given size when it is given (for
//       profiling)
//   model_bench --sample-month file
//       writes the month's series to a file as one document (tools_bench.sh expands it with zc-expand)

#include "best_time.h"
#include "libical_yardstick.h"
#include "generated_calendar.h"

#include <zeltocal/log.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/event.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libical/ical.h>
}

namespace ical = zeltocal_core::ical;
namespace model = zeltocal_core::model;
namespace recur = zeltocal_core::recur;

namespace {

using bench::best_seconds;
using bench::clobber;
using bench::Clock;

// Being noreturn, this lets callers use a result right after testing it. The exit status of 1
// keeps figures from a failed check from passing as a finished run.
[[noreturn]] void fail_check(std::string const& what)
{
    std::fprintf(stderr, "sanity check failed: %s\n", what.c_str());
    std::exit(1);
}

// ---- (a) Calendar documents ---------------------------------------------------------------------

void run_documents(size_t events, int runs)
{
    // All the readers get this same text, and its size in millions of bytes is the base of each
    // MB/s figure, for the writers too.
    std::string const text = zeltocal_bench::generate_calendar(events);
    double const mb = static_cast<double>(text.size()) / 1e6;

    double t_lines = 0, t_read = 0, t_write = 0, t_component = 0;
    size_t written_size = 0;
    {
        // The result lives in an optional outside the timed lambda so that freeing the tree falls
        // to the second lambda, which is not timed. Emptying it after each run also matters for
        // the next one: emplace on a full optional would destroy the old tree inside the timed
        // part. The enclosing block releases our records before libical is timed.
        std::optional<zeltocal::Result<ical::Component, ical::ParseError>> lines;
        t_lines = best_seconds(
            runs, [&] { lines.emplace(ical::parse(text)); clobber(&lines); }, [&] { lines.reset(); });

        std::optional<zeltocal::Result<model::VCalendar, ical::ParseError>> parsed;
        t_read = best_seconds(
            runs, [&] { parsed.emplace(model::parse(text)); clobber(&parsed); }, [&] { parsed.reset(); });

        // Every event becomes a record, and the written document reads back as the same records.
        auto calendar = model::parse(text);
        if (!calendar)
            fail_check(calendar.error().to_string());
        if (calendar->events.size() != events)
            fail_check("the reader lost events");
        // Comparing records rather than text leaves the writer free to lay out or fold lines
        // differently from the input, while a lost or altered property still fails.
        auto const again = model::parse(model::write(*calendar));
        if (!again || *again != *calendar)
            fail_check("the written document does not read back as the same records");

        std::optional<ical::Component> component;
        // This times the first half of writing, from records to a component tree, on its own. Like
        // the readers, it frees its result outside the timing.
        t_component = best_seconds(
            runs, [&] { component.emplace(model::write_component(*calendar)); clobber(&component); },
            [&] { component.reset(); });
        // Here the output string is freed inside the timed lambda, as time_libical() does with the
        // string libical returns, so the two writers are charged alike.
        t_write = best_seconds(runs, [&] {
            std::string out = model::write(*calendar);
            written_size = out.size();
            clobber(out.data());
        });
    }

    // This also counts the VEVENTs libical finds and ends the program if they differ from ours, so
    // the ratios compare the reading of the same events.
    auto const lib = bench::time_libical(text, events, runs);
    double const t_lib_read = lib.read;
    double const t_lib_write = lib.write;
    size_t const lib_written_size = lib.written_size;

    std::printf("\n(a) %zu events, %.2f MB; best of at least %d runs; readers timed without freeing what they "
                "built; MB/s over the input size\n",
        events, mb, runs);
    std::printf("  %-40s %10s %10s %10s\n", "", "seconds", "MB/s", "vs libical");
    // The last column is libical's time divided by ours, so above 1 means ours is faster: 0.30 s
    // against 0.10 s prints 3.0x. The rows without a ratio pass an empty string to keep the
    // columns aligned.
    std::printf("  %-40s %10.4f %10.1f %9.1fx\n", "read model::parse (lines + records)", t_read, mb / t_read,
        t_lib_read / t_read);
    std::printf("  %-40s %10.4f %10.1f %10s\n", "  of which ical::parse (content lines)", t_lines, mb / t_lines, "");
    std::printf("  %-40s %10.4f %10.1f %10s\n", "read libical parse_string", t_lib_read, mb / t_lib_read, "");
    std::printf("  %-40s %10.4f %10.1f %9.1fx\n", "write model::write (records + text)", t_write, mb / t_write,
        t_lib_write / t_write);
    std::printf("  %-40s %10.4f %10.1f %10s\n", "  of which write_component (records)", t_component,
        mb / t_component, "");
    std::printf("  %-40s %10.4f %10.1f %10s\n", "write libical as_ical_string", t_lib_write, mb / t_lib_write, "");
    std::printf("  (written: ours %zu octets, libical %zu octets)\n", written_size, lib_written_size);
}

// ---- (b) One month of open-ended series ---------------------------------------------------------

struct Series {
    model::Event event;
    // The same text as event.rrule, kept apart for libical's parser and for the messages of failed
    // checks.
    std::string rule;
};

constexpr size_t kSeries = 2000;
// The window: October 2026 in Berlin, which holds the end of summer time (25 October).
constexpr int64_t kWindowFrom = 1790805600; // 2026-10-01T00:00:00+02:00
// The window is 2,682,000 seconds long, which is 745 hours: 31 days of 24 and the hour that is
// repeated on the 25th.
constexpr int64_t kWindowTo = 1793487600;   // 2026-11-01T00:00:00+01:00, excluded

// The series depend on the generator's starting state and on the order of the draws: day, hour,
// minute, then whatever the rule needs. Adding or moving a draw changes all the series after it,
// and with them the month's figures and the file written by --sample-month.
std::vector<Series> generate_series()
{
    static constexpr char const* ordinal_days[] = { "1MO", "2TU", "3WE", "4TH", "-1FR", "1SA", "-1MO" };
    static constexpr char const* weekly_days[] = { "", ";BYDAY=MO,TH", ";BYDAY=TU", ";INTERVAL=2", ";BYDAY=MO,WE,FR" };
    zeltocal_bench::Lcg rng;
    std::vector<Series> out;
    int64_t const first_day = zeltocal::days_from_date(zeltocal::make_date(2015, 1, 1));
    // The last possible start is the day before the window opens. A random start often misses the
    // weekdays of its own rule, and whether such a start counts as an occurrence is a matter of
    // interpretation; kept out of the window, it cannot make the two sides disagree.
    int64_t const last_day = zeltocal::days_from_date(zeltocal::make_date(2026, 9, 30));
    char buf[96];
    for (size_t i = 0; i < kSeries; ++i) {
        // The + 1 makes both end dates possible: 4,291 days, drawn as offsets 0 to 4,290.
        auto const day = zeltocal::date_from_days(first_day + rng.next(uint32_t(last_day - first_day + 1)));
        // Starts run from 07:00 to 18:30 and last an hour, so the end falls on the same date.
        // Those hours are also clear of the clock changes in the night, so each wall-clock time
        // exists exactly once.
        int const hour = 7 + int(rng.next(12));
        int const minute = rng.next(2) ? 30 : 0;
        auto const start = zeltocal::LocalDateTime { day, hour * 3600 + minute * 60 };
        auto const end = zeltocal::LocalDateTime { day, (hour + 1) * 3600 + minute * 60 };
        std::string rule;
        // The kind of rule follows the index, not the generator, so each of the five kinds gets
        // exactly 400 of the 2,000 series.
        switch (i % 5) {
        case 0:
            rule = std::string("FREQ=WEEKLY") + weekly_days[rng.next(5)];
            break;
        case 1:
            rule = "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR";
            break;
        case 2:
            rule = std::string("FREQ=MONTHLY;BYDAY=") + ordinal_days[rng.next(7)];
            break;
        case 3:
            rule = "FREQ=YEARLY";
            break;
        default:
            // Intervals run from 2 to 10 days. The phase is fixed by the start date, so an
            // expander that jumps ahead to the window still has to land on a multiple of the
            // interval.
            std::snprintf(buf, sizeof buf, "FREQ=DAILY;INTERVAL=%u", 2 + rng.next(9));
            rule = buf;
            break;
        }
        // The buffer is reused for the UID, which is fine because the default case has already
        // copied its text into rule.
        std::snprintf(buf, sizeof buf, "series-%05zu@bench.zeltocal.example", i);
        auto event = model::Event::make(buf, "Serie", model::When::make_zoned(start, "Europe/Berlin"),
            model::When::make_zoned(end, "Europe/Berlin"));
        // The record takes a copy first; the next line moves the string away.
        event.rrule = rule;
        out.push_back(Series { std::move(event), std::move(rule) });
    }
    return out;
}

// A series in libical's own types. The text stays beside the parsed rule so that one timing can
// read it again and a refusal can name it.
struct LibSeries {
    icalrecurrencetype rule;
    icaltimetype dtstart;
    std::string text;
};

// libical's iterator over one series, positioned at the window start; calls `f` with each instant
// in the window. Each wall-clock time is placed in the zone, as our expander does.
template<typename F>
void lib_month(LibSeries const& s, icaltimetype window_start, icaltimezone* zone, F&& f)
{
    icalrecur_iterator* it = icalrecur_iterator_new(s.rule, s.dtstart);
    if (!it)
        fail_check("libical refused the rule " + s.text);
    // Without this the iterator would walk from DTSTART, up to eleven years of occurrences before
    // the window.
    icalrecur_iterator_set_start(it, window_start);
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
        // The conversion depends on the date: 09:00 in Berlin is 07:00 UTC on 24 October and 08:00
        // UTC on the 26th.
        auto const at = static_cast<int64_t>(icaltime_as_timet_with_zone(t, zone));
        // The rules have no end, so this break is what finishes the loop. It goes to the free
        // below, not past it.
        if (at >= kWindowTo)
            break;
        if (at >= kWindowFrom)
            f(at);
    }
    icalrecur_iterator_free(it);
}

void run_month(int runs)
{
    auto const berlin = model::find_zone("Europe/Berlin");
    if (!berlin)
        fail_check("the zone Europe/Berlin is not on this machine");
    auto const series = generate_series();
    auto const from = zeltocal::Instant::from_unix(kWindowFrom);
    auto const to = zeltocal::Instant::from_unix(kWindowTo);
    // RuleSet::list takes its upper bound as included and expand() as excluded. One second less
    // makes them cover the same window, as the instants are whole seconds.
    auto const to_inclusive = zeltocal::Instant::from_unix(kWindowTo - 1);

    // Our rules built once, for timing the expander on its own.
    std::vector<recur::RuleSet> sets;
    sets.reserve(series.size());
    for (auto const& s : series) {
        // The rule text is normalised against the event's own start and zone before it is parsed,
        // and the set is then built from that same start. These are the steps that timing list()
        // alone leaves out.
        auto rule = recur::Rule::parse(recur::normalise_rrule(s.rule, s.event.dtstart, *berlin));
        if (!rule)
            fail_check(rule.error().to_string());
        auto const start = recur::rrule_datetime(s.event.dtstart, s.event.dtstart, *berlin);
        auto set = recur::RuleSet::build(rule.release_value(), *start, *berlin, recur::StartKind::DateTime);
        if (!set)
            fail_check(set.error().to_string());
        sets.push_back(set.release_value());
    }

    icaltimezone* zone = icaltimezone_get_builtin_timezone("Europe/Berlin");
    if (!zone)
        fail_check("libical has no Europe/Berlin");
    std::vector<LibSeries> lib;
    lib.reserve(series.size());
    for (auto const& s : series) {
        LibSeries l;
        l.text = s.rule;
        l.rule = icalrecurrencetype_from_string(s.rule.c_str());
        if (l.rule.freq == ICAL_NO_RECURRENCE)
            fail_check("libical could not read " + s.rule);
        auto const& local = s.event.dtstart.local;
        // The null time gives zeroed fields, with the date-only flag off, to fill in by hand.
        // Setting the zone afterwards labels the wall-clock time and does not convert it, so 09:30
        // stays 09:30.
        l.dtstart = icaltime_null_time();
        l.dtstart.year = int(local.date.year());
        l.dtstart.month = int(unsigned(local.date.month()));
        l.dtstart.day = int(unsigned(local.date.day()));
        l.dtstart.hour = local.hour();
        l.dtstart.minute = local.minute();
        l.dtstart.second = local.second();
        l.dtstart = icaltime_set_timezone(&l.dtstart, zone);
        lib.push_back(std::move(l));
    }
    icaltimetype window_start = icaltime_null_time();
    // Midnight in Berlin on this date is the instant kWindowFrom. The two are written separately
    // and have to change together, or libical would be positioned somewhere other than the
    // window's edge.
    window_start.year = 2026;
    window_start.month = 10;
    window_start.day = 1;
    window_start = icaltime_set_timezone(&window_start, zone);

    // Both sides find the same instants for every series, and expand() the same occurrences.
    size_t occurrences = 0;
    // The three ways are compared before any timing: list() against libical on the full sequence
    // of instants, then expand() against list(). The order counts as well as the contents, since
    // the vectors are compared element by element.
    for (size_t i = 0; i < series.size(); ++i) {
        std::vector<int64_t> ours;
        for (auto const& t : sets[i].list(from, to_inclusive).instants)
            ours.push_back(t.at.seconds);
        std::vector<int64_t> theirs;
        lib_month(lib[i], window_start, zone, [&](int64_t at) { theirs.push_back(at); });
        if (ours != theirs)
            fail_check("libical and the expander disagree on " + series[i].rule + " from "
                + zeltocal::format_compact_datetime(series[i].event.dtstart.local) + ": "
                + std::to_string(ours.size()) + " against " + std::to_string(theirs.size()));
        auto const expanded = recur::expand(std::span<model::Event const>(&series[i].event, 1), from, to, *berlin);
        if (expanded.size() != ours.size())
            fail_check("expand() and the expander disagree on " + series[i].rule);
        // The sizes are known to match by now, so the index is good for both lists.
        for (size_t j = 0; j < ours.size(); ++j) {
            if (expanded[j].start.seconds != ours[j])
                fail_check("expand() and the expander disagree on " + series[i].rule);
        }
        // This total is what the timed loops below are held to.
        occurrences += ours.size();
    }

    size_t counted = 0;
    double const t_list = best_seconds(runs, [&] {
        // The lambda runs many times, so the count restarts in each run and afterwards holds that
        // of the last one. Comparing it with the checked total shows that the timed work was the
        // whole work.
        counted = 0;
        for (auto const& set : sets) {
            auto const listing = set.list(from, to_inclusive);
            counted += listing.instants.size();
            clobber(listing.instants.data());
        }
    });
    if (counted != occurrences)
        fail_check("RuleSet::list count changed");
    double const t_expand = best_seconds(runs, [&] {
        counted = 0;
        for (auto const& s : series) {
            auto const found = recur::expand(std::span<model::Event const>(&s.event, 1), from, to, *berlin);
            counted += found.size();
            clobber(found.data());
        }
    });
    if (counted != occurrences)
        fail_check("expand() count changed");
    // The sum gives libical's instants a use, so the conversion to Unix time cannot be dropped as
    // dead code. It runs on over both libical timings and its value has no meaning.
    int64_t sum = 0;
    double const t_lib = best_seconds(runs, [&] {
        counted = 0;
        for (auto const& l : lib)
            lib_month(l, window_start, zone, [&](int64_t at) { ++counted; sum += at; });
    });
    if (counted != occurrences)
        fail_check("libical count changed");
    double const t_lib_parse = best_seconds(runs, [&] {
        counted = 0;
        // The loop variable is a copy on purpose: the rule read again goes into the copy and the
        // prepared list stays as it was. Reading the text in each run matches expand(), which
        // starts from the rule text of the event record.
        for (auto l : lib) {
            l.rule = icalrecurrencetype_from_string(l.text.c_str());
            lib_month(l, window_start, zone, [&](int64_t at) { ++counted; sum += at; });
        }
    });
    clobber(&sum);
    if (counted != occurrences)
        fail_check("libical count changed");

    double const n = static_cast<double>(occurrences);
    std::printf("\n(b) October 2026 of %zu open-ended series in Europe/Berlin: %zu occurrences, the same on both "
                "sides; best of at least %d runs\n",
        series.size(), occurrences, runs);
    std::printf("  %-46s %10s %12s %10s %10s\n", "", "ms", "occ/s", "ns/occ", "vs libical");
    // A libical time of 0 means there is nothing to compare and leaves the last column blank. With
    // 10,000 occurrences, 0.002 s prints as 2.000 ms, 5,000,000 occurrences a second and 200.0 ns
    // each.
    auto row = [&](char const* name, double seconds, double lib_seconds) {
        std::printf("  %-46s %10.3f %12.0f %10.1f", name, seconds * 1e3, n / seconds, seconds * 1e9 / n);
        if (lib_seconds > 0)
            std::printf(" %9.1fx\n", lib_seconds / seconds);
        else
            std::printf(" %10s\n", "");
    };
    // Each of our rows is set against the libical timing that does the same share of the work:
    // prepared rules against prepared rules, and rule text against rule text.
    row("RuleSet::list (rules built beforehand)", t_list, t_lib);
    row("libical iterator + set_start (rules read)", t_lib, 0);
    row("recur::expand (from the event record)", t_expand, t_lib_parse);
    row("libical from_string + iterator + set_start", t_lib_parse, 0);
}

// ---- (c) Hostile rules ------------------------------------------------------------------------------

std::string number_list(int count)
{
    // number_list(3) gives "0,1,2", so 24 and 60 give the full ranges of hours and of minutes or
    // seconds. The zero is written first to avoid a leading comma.
    std::string out = "0";
    for (int i = 1; i < count; ++i)
        out += "," + std::to_string(i);
    return out;
}

void run_hostile(int runs)
{
    // Together the lists match each of the 86,400 seconds of a day. From 1 January 2024 to the
    // window lie 731 days, or 63,158,400 candidates.
    std::string const every_second = "BYDAY=SU,MO,TU,WE,TH,FR,SA;BYHOUR=" + number_list(24) + ";BYMINUTE="
        + number_list(60) + ";BYSECOND=" + number_list(60);
    // Each rule strains a different point. A COUNT is defined from the first occurrence, and both
    // counts here outlast the window. 30 February matches nothing, so a search has no natural end.
    // BYSETPOS=-1 keeps one second out of a whole year of candidates, the last of 31 December, and
    // so has nothing in January.
    std::pair<char const*, std::string> const rules[] = {
        { "YEARLY, every second, COUNT", "FREQ=YEARLY;COUNT=1000000000;" + every_second },
        { "YEARLY, every second", "FREQ=YEARLY;" + every_second },
        { "SECONDLY, COUNT", "FREQ=SECONDLY;COUNT=999999999999" },
        { "MINUTELY, 30 February", "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30" },
        { "YEARLY, BYSETPOS over every second", "FREQ=YEARLY;BYSETPOS=-1;" + every_second },
    };
    auto const berlin = model::find_zone("Europe/Berlin");
    if (!berlin)
        fail_check("the zone Europe/Berlin is not on this machine");
    auto const from = zeltocal::Instant::from_unix(1767222000); // 2026-01-01T00:00:00+01:00
    auto const to = zeltocal::Instant::from_unix(1769900400);   // 2026-02-01T00:00:00+01:00
    auto const start = zeltocal::LocalDateTime::make(2024, 1, 1, 0);

    std::printf("\n(c) Hostile rules from 2024-01-01 in Europe/Berlin, January 2026; best of at least %d runs\n", runs);
    std::printf("  %-40s %10s %12s %8s\n", "", "ms", "occurrences", "bounded");
    // The search-limit warning of every run is counted, not printed.
    zeltocal::log::CaptureSink warnings;
    zeltocal::log::set_target_level("zeltocal_core::recur", zeltocal::log::Level::Off);
    for (auto const& [name, rule] : rules) {
        // Start and end are the same, so the occurrences have no length and none can reach into
        // the window from before it.
        auto event = model::Event::make("hostile@bench.zeltocal.example", "Serie",
            model::When::make_zoned(start, "Europe/Berlin"), model::When::make_zoned(start, "Europe/Berlin"));
        event.rrule = rule;
        size_t found = 0;
        double const seconds = best_seconds(runs, [&] {
            auto const list = recur::expand(std::span<model::Event const>(&event, 1), from, to, *berlin);
            found = list.size();
            clobber(list.data());
        });
        bool const bounded = !warnings.records().empty();
        // Cleared after each rule, so that a record left by one does not mark the next as bounded.
        warnings.clear();
        std::printf("  %-40s %10.3f %12zu %8s\n", name, seconds * 1e3, found, bounded ? "yes" : "no");
    }
    // The level set above applies beyond this function, so it is put back before leaving.
    zeltocal::log::reset_levels();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--sample-month") == 0) {
        model::VCalendar calendar;
        for (auto& s : generate_series())
            calendar.events.push_back(std::move(s.event));
        std::string const text = model::write(calendar);
        FILE* f = std::fopen(argv[2], "wb");
        // The result of fclose counts too, because buffered data may fail to reach the disk only
        // then. The binary mode keeps the line endings exactly as model::write made them.
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            std::perror(argv[2]);
            return 1;
        }
        return 0;
    }
    // Zero stands for "not given" and lets each part use its own default; a given number is raised
    // to at least 1. The part is read from the second argument, so a run count has to come before
    // it, as in "model_bench 5 month".
    int const runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 0;
    std::string const part = argc > 2 ? argv[2] : "";
    // A size is accepted only after the name "documents", and replaces both standard calendars
    // with that single one.
    if (part == "documents" && argc > 3) {
        run_documents(static_cast<size_t>(std::atol(argv[3])), runs ? runs : 3);
    } else if (part.empty() || part == "documents") {
        run_documents(10'000, runs ? runs : 5);
        run_documents(100'000, runs ? runs : 3);
    }
    if (part.empty() || part == "month")
        run_month(runs ? runs : 5);
    if (part.empty() || part == "hostile")
        run_hostile(runs ? runs : 5);
    // This releases the zones libical loads and keeps for the whole process, so it has to come
    // after the last part that uses them.
    icaltimezone_free_builtin_timezones();
    return 0;
}
