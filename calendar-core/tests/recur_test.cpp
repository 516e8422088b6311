#include <zeltocal_core/recur.h>

#include <zeltocal/clock.h>
#include <zeltocal/log.h>
#include <zeltocal_core/model/calendar.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zeltocal_core;
using zeltocal::Instant;
using zeltocal::log::Level;

constexpr std::string_view kTarget = "zeltocal_core::recur";

Instant utc(std::string_view text)
{
    auto local = model::parse_datetime(text);
    EXPECT_TRUE(local) << text;
    return Instant::from_unix(local ? local->as_utc_seconds() : 0);
}

std::string format(Instant at) { return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(at.seconds)) + "Z"; }

model::Zone zone(std::string_view name)
{
    auto z = model::find_zone(name);
    EXPECT_TRUE(z) << name;
    return z ? *z : model::utc_zone();
}

std::vector<model::Event> events_of(std::string_view text)
{
    auto cal = model::parse(text);
    EXPECT_TRUE(cal.has_value());
    return cal.has_value() ? cal.value().events : std::vector<model::Event> {};
}

// A one-event document from the lines of a VEVENT.
std::string vevent(std::string_view lines)
{
    return "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nSUMMARY:s\n" + std::string(lines) + "\nEND:VEVENT\nEND:VCALENDAR\n";
}

std::vector<std::string> starts(std::vector<recur::Occurrence> const& occurrences)
{
    std::vector<std::string> out;
    for (auto const& o : occurrences)
        out.push_back(o.all_day ? zeltocal::format_compact_date(*o.start_date) : format(o.start));
    return out;
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command with the given standard input, keeping standard output and standard error apart.
Run run_command(std::string const& command, std::string const& input)
{
    auto const dir = std::filesystem::temp_directory_path() / ("zc-recur-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto const in_path = dir / "in.ics";
    auto const err_path = dir / "err.txt";
    std::ofstream(in_path, std::ios::binary) << input;
    Run r;
    FILE* pipe = ::popen((command + " < '" + in_path.string() + "' 2> '" + err_path.string() + "'").c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.out.append(buffer, n);
    int const status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(err_path);
    std::filesystem::remove_all(dir);
    return r;
}

std::string tool(std::string_view name) { return std::string(ZC_BINARY_DIR) + "/tools/" + std::string(name); }

// ---- Rule text ------------------------------------------------------------------------------------

TEST(Normalise, RewritesTheRuleTextForTheExpander)
{
    auto const madrid = zone("Europe/Madrid");
    auto const timed = model::When::make_zoned(zeltocal::LocalDateTime::make(2024, 1, 1, 9), "Europe/Madrid");
    auto const all_day = model::When::make_date(zeltocal::make_date(2024, 1, 1));
    struct Case {
        std::string_view in;
        model::When const& start;
        std::string_view out;
    };
    Case const cases[] = {
        { " freq=weekly; byday=mo,we ;X-FOO=1", timed, "FREQ=WEEKLY;BYDAY=MO,WE" },
        { "RRULE:RRULE:FREQ=DAILY;novalue;=3", timed, "FREQ=DAILY" },
        { "rrule:freq=daily", timed, "RRULE:FREQ=DAILY" }, // the prefix is removed only in upper case
        { "FREQ=DAILY;UNTIL=20240131", timed, "FREQ=DAILY;UNTIL=20240131T225959Z" },
        { "FREQ=DAILY;UNTIL=20240131T100000", timed, "FREQ=DAILY;UNTIL=20240131T090000Z" },
        { "FREQ=DAILY;UNTIL=20240131T100000Z", timed, "FREQ=DAILY;UNTIL=20240131T100000Z" },
        { "FREQ=DAILY;UNTIL=20240131", all_day, "FREQ=DAILY;UNTIL=20240131T000000Z" },
        { "FREQ=DAILY;UNTIL=20240131T230000Z", all_day, "FREQ=DAILY;UNTIL=20240131T000000Z" },
        { "FREQ=DAILY;UNTIL=20240131T100000", all_day, "FREQ=DAILY;UNTIL=20240131T100000Z" },
        { "FREQ=DAILY;UNTIL=soon;COUNT=2", timed, "FREQ=DAILY;COUNT=2" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(recur::normalise_rrule(c.in, c.start, madrid), c.out) << c.in;
}

TEST(Rule, RefusesBadRulesWithAMessage)
{
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    static constexpr Case unreadable[] = {
        { "INTERVAL=2", "falta FREQ" },
        { "FREQ=FORTNIGHTLY", "FREQ no válido: FORTNIGHTLY" },
        { "FREQ=DAILY;INTERVAL=0", "INTERVAL no válido: 0" },
        { "FREQ=DAILY;INTERVAL=99999999999999999999", "INTERVAL no válido: 99999999999999999999" },
        { "FREQ=DAILY;COUNT=-1", "COUNT no válido: -1" },
        { "FREQ=DAILY;COUNT=2;UNTIL=20240101T000000Z", "COUNT y UNTIL no pueden ir juntos" },
        { "FREQ=DAILY;FREQ=WEEKLY", "parte repetida: FREQ" },
        { "FREQ=DAILY;BYHOUR=24", "BYHOUR no válido: 24" },
        { "FREQ=MONTHLY;BYMONTHDAY=0", "BYMONTHDAY no válido: 0" },
        { "FREQ=MONTHLY;BYMONTHDAY=-32", "BYMONTHDAY no válido: -32" },
        { "FREQ=MONTHLY;BYDAY=0MO", "BYDAY no válido: 0MO" },
        { "FREQ=MONTHLY;BYDAY=MON", "BYDAY no válido: MON" },
        { "FREQ=YEARLY;BYWEEKNO=54", "BYWEEKNO no válido: 54" },
        { "FREQ=DAILY;WKST=XX", "WKST no válido: XX" },
        { "FREQ=DAILY;FOO=1", "parte desconocida: FOO" },
    };
    for (auto const& c : unreadable) {
        auto r = recur::Rule::parse(c.text);
        ASSERT_TRUE(r.is_error()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.message) << c.text;
    }

    static constexpr Case invalid[] = {
        { "FREQ=MONTHLY;BYWEEKNO=3", "BYWEEKNO solo vale con FREQ=YEARLY" },
        { "FREQ=MONTHLY;BYYEARDAY=3", "BYYEARDAY no vale con FREQ=DAILY, WEEKLY ni MONTHLY" },
        { "FREQ=WEEKLY;BYMONTHDAY=3", "BYMONTHDAY no vale con FREQ=WEEKLY" },
        { "FREQ=WEEKLY;BYDAY=1MO", "BYDAY con ordinal solo vale con FREQ=MONTHLY o YEARLY" },
        { "FREQ=YEARLY;BYWEEKNO=1;BYDAY=1MO", "BYDAY con ordinal no vale junto a BYWEEKNO" },
        { "FREQ=MONTHLY;BYDAY=6MO", "BYDAY con FREQ=MONTHLY admite ordinales de -5 a 5" },
        { "FREQ=DAILY;BYSETPOS=1", "BYSETPOS necesita otra parte BYxxx" },
    };
    recur::RuleTime const start { zeltocal::LocalDateTime::make(2024, 1, 1, 9), utc("20240101T090000") };
    for (auto const& c : invalid) {
        auto rule = recur::Rule::parse(c.text);
        ASSERT_TRUE(rule.has_value()) << c.text;
        auto set = recur::RuleSet::build(rule.release_value(), start, model::utc_zone(), recur::StartKind::DateTime);
        ASSERT_TRUE(set.is_error()) << c.text;
        EXPECT_EQ(set.error().to_string(), c.message) << c.text;
    }
    auto hourly = recur::RuleSet::build(recur::Rule::parse("FREQ=HOURLY").release_value(), start, model::utc_zone(), recur::StartKind::Date);
    EXPECT_TRUE(hourly.is_error());
}

// ---- Golden files -----------------------------------------------------------------------------------

// Each <name>.ics holds one object and its window (X-TEST-WINDOW:from/to on the VCALENDAR);
// <name>.expected lists the occurrence starts, as zc-expand prints them. Floating and all-day values
// are placed in UTC.
TEST(Golden, OccurrencesMatchTheExpectedFiles)
{
    zeltocal::log::CaptureSink sink;
    auto const dir = std::filesystem::path(ZC_TEST_DATA_DIR) / "recur";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".ics")
            continue;
        ++files;
        auto const text = read_file(entry.path());
        auto cal = model::parse(text);
        ASSERT_TRUE(cal.has_value()) << entry.path();
        std::string window;
        for (auto const& p : cal->properties) {
            if (p.name == "X-TEST-WINDOW")
                window = p.value;
        }
        ASSERT_EQ(window.size(), 33u) << entry.path();
        auto const from = utc(window.substr(0, 16));
        auto const to = utc(window.substr(17));
        std::string got;
        for (auto const& line : starts(recur::expand(cal->events, from, to, model::utc_zone())))
            got += line + "\n";
        auto expected_path = entry.path();
        expected_path.replace_extension(".expected");
        EXPECT_EQ(got, read_file(expected_path)) << entry.path().filename();
    }
    EXPECT_GE(files, 15);
}

TEST(Tool, ZcExpandPrintsWhatTheCalendarShows)
{
    auto const dir = std::filesystem::path(ZC_TEST_DATA_DIR) / "recur";
    auto const good = run_command("TZ=UTC " + tool("zc-expand") + " --from 19970101T000000Z --to 19990101T000000Z",
        read_file(dir / "rfc-first-friday.ics"));
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, read_file(dir / "rfc-first-friday.expected"));
    EXPECT_EQ(good.err, "");

    auto const unreadable = run_command(tool("zc-expand") + " --from 20240101 --to 20250101", "hello\n");
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "zc-expand: línea 1: sin «:»\n");

    // One refused rule costs only its own series its repetitions: the series shows its DTSTART and
    // RDATE, as in the calendar, and the other series of the document are listed in full, with an
    // override that stands apart from its master.
    auto const refused = run_command("TZ=UTC " + tool("zc-expand") + " --from 20240101 --to 20250101",
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:b\nRECURRENCE-ID:20240103T100000Z\nDTSTART:20240103T120000Z\n"
        "END:VEVENT\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101T090000Z\nRRULE:FREQ=WEEKLY;BYMONTHDAY=3\n"
        "RDATE:20240105T090000Z\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nDTSTART:20240102T100000Z\n"
        "RRULE:FREQ=DAILY;COUNT=2\nEND:VEVENT\nEND:VCALENDAR\n");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, "20240101T090000Z\n20240102T100000Z\n20240103T120000Z\n20240105T090000Z\n");
    EXPECT_NE(refused.err.find("RRULE no válida (FREQ=WEEKLY;BYMONTHDAY=3): BYMONTHDAY no vale con FREQ=WEEKLY; "
                               "solo la primera"),
        std::string::npos)
        << refused.err;

    // Events without UID are series of their own, never one series with one another.
    auto const no_uid = run_command("TZ=UTC " + tool("zc-expand") + " --from 20240101 --to 20250101",
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20240102T100000Z\nEND:VEVENT\n"
        "BEGIN:VEVENT\nDTSTART:20240101T100000Z\nRRULE:FREQ=DAILY;COUNT=2\nEND:VEVENT\n"
        "BEGIN:VEVENT\nRECURRENCE-ID:20240102T100000Z\nDTSTART:20240103T100000Z\nEND:VEVENT\nEND:VCALENDAR\n");
    EXPECT_EQ(no_uid.status, 0);
    EXPECT_EQ(no_uid.out, "20240101T100000Z\n20240102T100000Z\n20240102T100000Z\n20240103T100000Z\n");

    auto const usage = run_command(tool("zc-expand") + " --from yesterday --to 20250101", "");
    EXPECT_EQ(usage.status, 2);
}

TEST(Tool, ZcExpandSaysWhereACutListingStops)
{
    // A daily series without end over 20 years: the listing holds the first 5,000 days and says on
    // standard error that, and where, it stopped; a series within the limit says nothing.
    std::string const daily = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:diario\nDTSTART;VALUE=DATE:20240101\n"
                              "RRULE:FREQ=DAILY\nEND:VEVENT\nBEGIN:VEVENT\nUID:semanal\nDTSTART:20240102T090000Z\n"
                              "RRULE:FREQ=WEEKLY;COUNT=3\nEND:VEVENT\nEND:VCALENDAR\n";
    auto const cut = run_command("TZ=Europe/Berlin " + tool("zc-expand") + " --from 20240101 --to 20440101", daily);
    EXPECT_EQ(cut.status, 0);
    // 5,000 days from 1 January 2024 end on 8 September 2037; the weekly series is listed in full.
    EXPECT_EQ(std::count(cut.out.begin(), cut.out.end(), '\n'), 5003);
    EXPECT_NE(cut.out.find("20370908\n"), std::string::npos);
    EXPECT_EQ(cut.out.find("20370909\n"), std::string::npos);
    EXPECT_EQ(cut.err,
        "zc-expand: la serie diario pasa de 5000 repeticiones en el intervalo; la lista se corta tras la de "
        "20370908\n");

    auto const whole = run_command("TZ=UTC " + tool("zc-expand") + " --from 20240101 --to 20250101", daily);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(std::count(whole.out.begin(), whole.out.end(), '\n'), 369);
    EXPECT_EQ(whole.err, "");
}

TEST(Tool, DateutilAgreesOnGeneratedRules)
{
    auto const script = std::filesystem::path(ZC_TEST_DATA_DIR) / "recur" / "dateutil_diff.py";
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "no /usr/bin/python3";
    auto const r = run_command("/usr/bin/python3 '" + script.string() + "' " + tool("zc-expand") + " 300", "");
    if (r.status == 77)
        GTEST_SKIP() << "python3-dateutil is not installed";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- Expansion ---------------------------------------------------------------------------------------

TEST(Expand, JumpingToTheWindowGivesWhatWalkingFromTheStartGives)
{
    // Rules without COUNT start at the window's period; walking from DTSTART must give the same.
    static constexpr std::string_view rules[] = {
        "FREQ=DAILY",
        "FREQ=DAILY;INTERVAL=3",
        "FREQ=WEEKLY;BYDAY=MO,WE,FR",
        "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SU;WKST=SU",
        "FREQ=MONTHLY;BYDAY=-1FR",
        "FREQ=MONTHLY;BYMONTHDAY=31",
        "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
        "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29",
        "FREQ=YEARLY;BYWEEKNO=1,53;BYDAY=MO",
        "FREQ=HOURLY;INTERVAL=7;BYHOUR=9,10,11",
        "FREQ=MINUTELY;INTERVAL=17;BYDAY=SA;BYHOUR=3",
        "FREQ=SECONDLY;INTERVAL=4999;BYMINUTE=0",
        "FREQ=DAILY;UNTIL=20270301T000000Z",
    };
    auto const berlin = zone("Europe/Berlin");
    auto const dtstart = zeltocal::LocalDateTime::make(2015, 3, 29, 2, 30);
    recur::RuleTime const start { dtstart, model::local_to_utc(dtstart, berlin) };
    auto const from = utc("20260301T000000Z");
    auto const to = utc("20290101T000000Z");
    for (auto rule_text : rules) {
        auto set = recur::RuleSet::build(recur::Rule::parse(rule_text).release_value(), start, berlin, recur::StartKind::DateTime);
        ASSERT_TRUE(set.has_value()) << rule_text;
        auto jumped = set->list(from, to, 100000).instants;
        // From the DTSTART itself there is nothing to jump over; keep what falls in the window.
        std::vector<recur::RuleTime> walked;
        for (auto const& t : set->list(start.at, to, 1000000).instants) {
            if (t.at >= from)
                walked.push_back(t);
        }
        EXPECT_FALSE(jumped.empty()) << rule_text;
        EXPECT_EQ(jumped, walked) << rule_text;
    }
}

TEST(Expand, HostileRulesEndAndSayWhetherTheyWereCut)
{
    zeltocal::log::CaptureSink sink;
    recur::RuleTime const start { zeltocal::LocalDateTime::make(2000, 1, 1, 0), utc("20000101T000000Z") };
    struct Case {
        std::string_view rule;
        size_t count;
        bool bounded;
    };
    static constexpr Case cases[] = {
        { "FREQ=SECONDLY;INTERVAL=9223372036854775807", 0, false },
        { "FREQ=YEARLY;INTERVAL=9223372036854775807;BYMONTH=1", 0, false },
        { "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", 0, false }, // walks to the year 9999 and ends there
        { "FREQ=SECONDLY;UNTIL=99991231T235959Z", 5000, false }, // cut by the limit
        { "FREQ=SECONDLY;COUNT=999999999999", 0, true },         // billions of instances before the window
        { "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30", 0, true },
        { "FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=-30;BYHOUR=1", 0, true },
        { "FREQ=YEARLY;BYSECOND=60", 0, false },
        { "FREQ=YEARLY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23;"
          "BYMINUTE=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,"
          "34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59;BYDAY=MO",
            5000, false },
    };
    for (auto const& c : cases) {
        auto set = recur::RuleSet::build(recur::Rule::parse(c.rule).release_value(), start, model::utc_zone(), recur::StartKind::DateTime);
        ASSERT_TRUE(set.has_value()) << c.rule;
        auto const listing = set->list(utc("20250101T000000Z"), utc("99991231T235959Z"));
        EXPECT_EQ(listing.instants.size(), c.count) << c.rule;
        EXPECT_EQ(listing.bounded, c.bounded) << c.rule;
        if (c.bounded || c.count == 5000) {
            EXPECT_TRUE(listing.more) << c.rule;
        }
    }
}

// A wall-clock time inside a gap is read with the offset before the gap: Berlin skips 02:00-03:00 on
// 31 March 2024, so 02:10, 02:30 and 02:50 are the instants of 03:10, 03:30 and 03:50 (01:10Z...),
// which the rule makes again an hour later. The listing stays strictly ascending without repeats,
// COUNT counts the times the rule made (six or seven listed as five instants, ten as seven), and
// neither UNTIL nor the window's end cuts at a time read in the gap. Python's zoneinfo (fold 0)
// gives the same instants for the same wall-clock times.
TEST(Expand, InstancesThroughAGapStayInOrder)
{
    auto const berlin = zone("Europe/Berlin");
    struct Case {
        std::string_view rule;
        std::string_view to;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        { "FREQ=MINUTELY;INTERVAL=20;COUNT=6", "20240331T030000Z",
            { "20240331T003000Z", "20240331T005000Z", "20240331T011000Z", "20240331T013000Z", "20240331T015000Z" } },
        { "FREQ=MINUTELY;INTERVAL=20;COUNT=7", "20240331T030000Z",
            { "20240331T003000Z", "20240331T005000Z", "20240331T011000Z", "20240331T013000Z", "20240331T015000Z" } },
        { "FREQ=MINUTELY;INTERVAL=20;COUNT=10", "20240331T030000Z",
            { "20240331T003000Z", "20240331T005000Z", "20240331T011000Z", "20240331T013000Z", "20240331T015000Z",
                "20240331T021000Z", "20240331T023000Z" } },
        { "FREQ=MINUTELY;INTERVAL=20;UNTIL=20240331T010500Z", "20240331T030000Z",
            { "20240331T003000Z", "20240331T005000Z" } },
        { "FREQ=MINUTELY;INTERVAL=20;UNTIL=20240331T013500Z", "20240331T030000Z",
            { "20240331T003000Z", "20240331T005000Z", "20240331T011000Z", "20240331T013000Z" } },
        { "FREQ=MINUTELY;INTERVAL=20", "20240331T010600Z", { "20240331T003000Z", "20240331T005000Z" } },
        // The DTSTART (01:30) is the first of the eight although BYMINUTE does not name it.
        { "FREQ=HOURLY;BYMINUTE=0,20,40;COUNT=8", "20240331T030000Z",
            { "20240331T003000Z", "20240331T004000Z", "20240331T010000Z", "20240331T012000Z", "20240331T014000Z" } },
    };
    auto const events_for = [](std::string_view rule) {
        return events_of(vevent("DTSTART;TZID=Europe/Berlin:20240331T013000\nRRULE:" + std::string(rule)));
    };
    for (auto const& c : cases) {
        auto const events = events_for(c.rule);
        auto const got = starts(recur::expand(events, utc("20240331T000000Z"), utc(c.to), berlin));
        EXPECT_EQ(got, c.expected) << c.rule;
        EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<> {}) == got.end()) << c.rule;
    }

    // Windows that begin inside the moved times, also without COUNT, where the walk starts at the window.
    auto const events = events_for("FREQ=MINUTELY;INTERVAL=10");
    EXPECT_EQ(starts(recur::expand(events, utc("20240331T010200Z"), utc("20240331T011200Z"), berlin)),
        (std::vector<std::string> { "20240331T011000Z" }));
}

TEST(Expand, AHostileRuleStopsAtTheSearchBound)
{
    zeltocal::log::CaptureSink sink;
    std::string rule = "FREQ=YEARLY;COUNT=1000000000;BYDAY=SU,MO,TU,WE,TH,FR,SA;BYHOUR=0";
    for (int h = 1; h < 24; ++h)
        rule += "," + std::to_string(h);
    for (std::string_view part : { ";BYMINUTE=0", ";BYSECOND=0" }) {
        rule += part;
        for (int m = 1; m < 60; ++m)
            rule += "," + std::to_string(m);
    }
    auto const events = events_of(vevent("DTSTART:20240101T000000Z\nRRULE:" + rule));
    // One yearly period holds 31 million candidates; the walk stops well inside the first one.
    auto const later = recur::expand(events, utc("20260101T000000Z"), utc("20260201T000000Z"), model::utc_zone());
    EXPECT_TRUE(later.empty());
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget, "RRULE (" + rule + "): límite de búsqueda alcanzado; la serie se corta aquí"));

    // At its start the series lists every second until the instance limit.
    auto const first = recur::instants(events[0], utc("20240101T000000Z"), utc("20240201T000000Z"), model::utc_zone());
    ASSERT_EQ(first.size(), recur::kMaxInstances);
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i].at, Instant::from_unix(utc("20240101T000000Z").seconds + int64_t(i))) << i;
}

// What a rule leaves unsaid comes from DTSTART (RFC 5545 3.3.10). Dates worked out by hand from the
// RFC: weeks start on WKST, week 1 is the first with at least four days in the year, and a week
// number names the whole week, days in the neighbouring calendar year included. python3-dateutil
// differs on two of these shapes and is not followed: it lists all seven days of a week named
// without BYDAY, and it counts the days of a week that spans the new year in their calendar year.
TEST(Expand, RuleShapesTakeWhatTheyLeaveUnsaidFromDtstart)
{
    zeltocal::log::CaptureSink sink;
    struct Case {
        std::string lines;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        // DTSTART a Wednesday: the Wednesday of week 20, of the last week.
        { "DTSTART:20240110T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=20;COUNT=3",
            { "20240110T090000Z", "20240515T090000Z", "20250514T090000Z" } },
        { "DTSTART:20240110T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=-1;COUNT=3",
            { "20240110T090000Z", "20241225T090000Z", "20251224T090000Z" } },
        // 2026 has 53 weeks; the 53rd runs from Monday 28 December to Sunday 3 January 2027.
        { "DTSTART:20260606T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=53;COUNT=2", { "20260606T090000Z", "20270102T090000Z" } },
        // Week 1 of 2027 with WKST=TU starts on Tuesday 29 December 2026: those days belong to 2027,
        // which INTERVAL=2 names, not to 2026, which it skips.
        { "DTSTART:20250603T090000Z\nRRULE:FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1;BYDAY=TU,WE,TH,FR;WKST=TU;COUNT=5",
            { "20250603T090000Z", "20261229T090000Z", "20261230T090000Z", "20261231T090000Z", "20270101T090000Z" } },
        // An all-day series has no times of day to pick: BYMINUTE is ignored, the days remain.
        { "DTSTART;VALUE=DATE:20240105\nRRULE:FREQ=DAILY;BYMINUTE=30;COUNT=3", { "20240105", "20240106", "20240107" } },
    };
    // DTSTART a Thursday: the Thursday of week 1 of 2027 and of the last week of 2026, for each
    // WKST. Week 1 of 2027 is the week holding Monday 4 January.
    struct Wkst {
        std::string_view day, first_week, last_week;
    };
    static constexpr Wkst wkst[] = {
        { "MO", "20270107", "20261231" }, // 4-10 Jan; 28 Dec-3 Jan
        { "TU", "20261231", "20261224" }, // 29 Dec-4 Jan; 22-28 Dec
        { "WE", "20261231", "20261224" }, // 30 Dec-5 Jan; 23-29 Dec
        { "TH", "20261231", "20261224" }, // 31 Dec-6 Jan; 24-30 Dec
        { "FR", "20270107", "20261231" }, // 1-7 Jan; 25-31 Dec
        { "SA", "20270107", "20261231" }, // 2-8 Jan; 26 Dec-1 Jan
        { "SU", "20270107", "20261231" }, // 3-9 Jan; 27 Dec-2 Jan
    };
    for (auto const& w : wkst) {
        for (auto const& [week, expected] : { std::pair { "1", w.first_week }, std::pair { "-1", w.last_week } }) {
            cases.push_back({ "DTSTART:20260604T090000Z\nRRULE:FREQ=YEARLY;COUNT=2;BYWEEKNO=" + std::string(week)
                    + ";WKST=" + std::string(w.day),
                { "20260604T090000Z", std::string(expected) + "T090000Z" } });
        }
    }
    for (auto const& c : cases) {
        auto const events = events_of(vevent(c.lines));
        EXPECT_EQ(starts(recur::expand(events, utc("20240101T000000Z"), utc("20290101T000000Z"), model::utc_zone())),
            c.expected)
            << c.lines;
    }
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget,
        "RRULE (FREQ=DAILY;BYMINUTE=30;COUNT=3): una serie de días completos no usa BYHOUR, BYMINUTE ni BYSECOND; se ignoran"));
}

// A yearly rule with week numbers counts its INTERVAL in week-years on WKST, starting with the
// week-year that holds DTSTART, which is not always DTSTART's calendar year. The expected dates follow
// RFC 5545 with ISO 8601 week numbering (week-years checked against Python's date.isocalendar());
// python-dateutil counts INTERVAL in calendar years and gives other dates for all but the third case.
TEST(Expand, WeekNumberedRulesCountIntervalsInWeekYears)
{
    // Each rule with a COUNT, listed from its start, and without one, listed from 2027 on, where the
    // expander jumps to the window's period instead of walking there.
    struct Case {
        std::string_view dtstart, rule;
        std::vector<std::string> counted, from_2027;
    };
    static Case const cases[] = {
        // Saturday 2 January 2010 lies in week 53 of 2009: its Sunday belongs to the set, and the
        // next repeat is the last week of 2011, not of 2010.
        { "DTSTART;VALUE=DATE:20100102", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=-1;BYDAY=SA,SU",
            { "20100102", "20100103", "20111231", "20120101", "20131228" },
            { "20280101", "20280102", "20291229", "20291230" } },
        // Tuesday 31 December 2024 lies in week 1 of 2025: its Wednesday belongs to the set, and the
        // next repeat is week 1 of 2027, not of 2026.
        { "DTSTART;VALUE=DATE:20241231", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1;BYDAY=TU,WE",
            { "20241231", "20250101", "20270105", "20270106", "20290102" },
            { "20270105", "20270106", "20290102", "20290103", "20301231" } },
        // A DTSTART well inside its year: week-year and calendar year agree.
        { "DTSTART:20240513T090000Z", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=20",
            { "20240513T090000Z", "20260511T090000Z", "20280515T090000Z", "20300513T090000Z", "20320510T090000Z" },
            { "20280515T090000Z", "20300513T090000Z" } },
        // Sunday 1 January 2023 opens week 1 of 2023 when weeks start on Sunday, and closes week 52
        // of 2022 when they start on Monday: the week-years counted differ.
        { "DTSTART;VALUE=DATE:20230101", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1;BYDAY=SU,MO;WKST=SU",
            { "20230101", "20230102", "20241229", "20241230", "20270103" },
            { "20270103", "20270104", "20281231", "20290101", "20301229", "20301230" } },
        { "DTSTART;VALUE=DATE:20230101", "FREQ=YEARLY;INTERVAL=2;BYWEEKNO=1;BYDAY=SU,MO;WKST=MO",
            { "20230101", "20240101", "20240107", "20251229", "20260104" },
            { "20280103", "20280109", "20291231", "20300106" } },
    };
    for (auto const& c : cases) {
        auto const counted = events_of(vevent(std::string(c.dtstart) + "\nRRULE:" + std::string(c.rule) + ";COUNT=5"));
        EXPECT_EQ(starts(recur::expand(counted, utc("20090101T000000Z"), utc("20400101T000000Z"), model::utc_zone())),
            c.counted)
            << c.rule;
        auto const open = events_of(vevent(std::string(c.dtstart) + "\nRRULE:" + std::string(c.rule)));
        EXPECT_EQ(starts(recur::expand(open, utc("20270101T000000Z"), utc("20310101T000000Z"), model::utc_zone())),
            c.from_2027)
            << c.rule;
    }
}

// DTSTART, RDATE and RRULE make one set of instances: an RDATE that repeats one is listed once,
// whether the series has a rule or not.
TEST(Expand, AnRdateRepeatingAnInstanceIsListedOnce)
{
    struct Case {
        std::string_view lines;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        { "DTSTART:20240105T100000Z\nRDATE:20240105T100000Z,20240107T100000Z", { "20240105T100000Z", "20240107T100000Z" } },
        { "DTSTART;TZID=Europe/Madrid:20240105T110000\nRDATE:20240105T100000Z", { "20240105T100000Z" } },
        { "DTSTART;VALUE=DATE:20240105\nRDATE;VALUE=DATE:20240105,20240105", { "20240105" } },
        { "DTSTART:20240105T100000Z\nRRULE:FREQ=WEEKLY;COUNT=2\nRDATE:20240105T100000Z,20240112T100000Z",
            { "20240105T100000Z", "20240112T100000Z" } },
    };
    for (auto const& c : cases) {
        auto const events = events_of(vevent(c.lines));
        EXPECT_EQ(starts(recur::expand(events, utc("20240101T000000Z"), utc("20240201T000000Z"), zone("Europe/Madrid"))),
            c.expected)
            << c.lines;
    }
}

TEST(Expand, OverridesAndCancelledEvents)
{
    auto const events = events_of(
        "BEGIN:VCALENDAR\n"
        "BEGIN:VEVENT\nUID:a\nDTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nRRULE:FREQ=WEEKLY;COUNT=4\n"
        "EXDATE:20240122T100000Z\nEND:VEVENT\n"
        // replaces only its own instance, although it says THISANDFUTURE
        "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240108T100000Z\nDTSTART:20240108T150000Z\n"
        "DTEND:20240108T160000Z\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20240122T100000Z\nDTSTART:20240123T100000Z\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20240115T100000Z\nDTSTART:20240115T100000Z\nSTATUS:CANCELLED\nEND:VEVENT\n"
        "END:VCALENDAR\n");
    auto const got = recur::expand(events, utc("20240101T000000Z"), utc("20240201T000000Z"), model::utc_zone());
    ASSERT_EQ(starts(got), (std::vector<std::string> { "20240101T100000Z", "20240108T150000Z" }));
    EXPECT_EQ(got[0].index, 0u);
    EXPECT_EQ(got[0].recurrence_id, model::When::make_utc(utc("20240101T100000Z")));
    EXPECT_EQ(got[0].end, utc("20240101T110000Z"));
    EXPECT_EQ(got[1].index, 1u);
    EXPECT_EQ(got[1].recurrence_id, model::When::make_utc(utc("20240108T100000Z")));
}

TEST(Expand, AnRdatePeriodLastsAsLongAsThePeriod)
{
    auto const cal = model::parse(read_file(std::filesystem::path(ZC_TEST_DATA_DIR) / "recur" / "rdate-period.ics"));
    ASSERT_TRUE(cal.has_value());
    auto const utc_zone = model::utc_zone();
    auto const got = recur::expand(cal->events, utc("20240901T000000Z"), utc("20241001T000000Z"), utc_zone);
    std::vector<int64_t> lengths;
    for (auto const& o : got)
        lengths.push_back(o.end.seconds - o.start.seconds);
    // The master's own hour, then PT2H, then the period written with its end.
    EXPECT_EQ(lengths, (std::vector<int64_t> { 3600, 7200, 10800 }));
    // Three hours from noon still reach into a window that opens at 14:00.
    auto const late = recur::expand(cal->events, utc("20240914T140000Z"), utc("20241001T000000Z"), utc_zone);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].end, utc("20240914T150000Z"));
    EXPECT_EQ(recur::span(cal->events, utc_zone).last_end, utc("20240914T150000Z"));
}

TEST(Expand, AllDayAndZeroLengthOccurrencesAtTheWindowEdges)
{
    auto const madrid = zone("Europe/Madrid");
    auto const two_days = events_of(vevent("DTSTART;VALUE=DATE:20240105\nDTEND;VALUE=DATE:20240107"));
    auto const all_day = recur::expand(two_days, utc("20240101T000000Z"), utc("20240201T000000Z"), madrid);
    ASSERT_EQ(all_day.size(), 1u);
    EXPECT_TRUE(all_day[0].all_day);
    EXPECT_EQ(all_day[0].start_date, zeltocal::make_date(2024, 1, 5));
    EXPECT_EQ(all_day[0].end_date, zeltocal::make_date(2024, 1, 7));
    EXPECT_EQ(all_day[0].start, utc("20240104T230000Z")); // local midnight in Madrid
    EXPECT_EQ(all_day[0].end, utc("20240106T230000Z"));

    auto const at_from = events_of(vevent("DTSTART:20240105T100000Z"));
    EXPECT_EQ(recur::expand(at_from, utc("20240105T100000Z"), utc("20240106T000000Z"), madrid).size(), 1u);
    EXPECT_EQ(recur::expand(at_from, utc("20240101T000000Z"), utc("20240105T100000Z"), madrid).size(), 0u);

    // A two-day instance that began the day before the window reaches into it.
    auto const long_daily = events_of(vevent("DTSTART:20240101T120000Z\nDURATION:P2D\nRRULE:FREQ=DAILY;COUNT=10"));
    auto const got = recur::expand(long_daily, utc("20240105T000000Z"), utc("20240105T010000Z"), madrid);
    EXPECT_EQ(starts(got), (std::vector<std::string> { "20240103T120000Z", "20240104T120000Z" }));
}

// Each occurrence starts at its recurrence id's instant, however the instance came about: by the
// rule (across a daylight-saving change, in a gap), from a DTSTART in a gap, or from an RDATE given
// as the later of two equal wall-clock times, whose id then names the earlier one.
TEST(Expand, EachOccurrenceStartsAtItsRecurrenceId)
{
    auto const madrid = zone("Europe/Madrid");
    static constexpr std::string_view series[] = {
        "DTSTART;TZID=Europe/Madrid:20251019T023000\nRRULE:FREQ=WEEKLY;COUNT=3\nRDATE:20251026T013000Z,20251027T003000Z",
        "DTSTART;TZID=Europe/Madrid:20250330T023000\nRRULE:FREQ=DAILY;COUNT=3",
        "DTSTART:20251025T023000\nRRULE:FREQ=HOURLY;INTERVAL=12;COUNT=4\nRDATE:20251026T013000Z",
        "DTSTART:20251026T013000Z\nRRULE:FREQ=DAILY;COUNT=2",
    };
    for (auto const text : series) {
        auto const events = events_of(vevent(text));
        auto const got = recur::expand(events, utc("20250301T000000Z"), utc("20251201T000000Z"), madrid);
        ASSERT_FALSE(got.empty()) << text;
        for (auto const& o : got) {
            ASSERT_TRUE(o.recurrence_id) << text;
            EXPECT_EQ(o.start, o.recurrence_id->to_utc(madrid)) << text << " " << format(o.start);
        }
    }
    auto const overlap = recur::expand(events_of(vevent(series[0])), utc("20251026T000000Z"),
        utc("20251026T020000Z"), madrid);
    // The rule's instance and the RDATE name the same wall-clock time: both start at its earlier instant.
    EXPECT_EQ(starts(overlap), (std::vector<std::string> { "20251026T003000Z", "20251026T003000Z" }));
}

TEST(Expand, UnreadableRulesShowOnlyTheFirstInstanceAndWarn)
{
    zeltocal::log::CaptureSink sink;
    auto const events = events_of(vevent("DTSTART:20240101T100000Z\nRRULE:rrule:freq=daily\nRDATE:20240103T100000Z"));
    auto const got = recur::expand(events, utc("20240101T000000Z"), utc("20240201T000000Z"), model::utc_zone());
    EXPECT_EQ(starts(got), (std::vector<std::string> { "20240101T100000Z", "20240103T100000Z" }));
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget, "RRULE ilegible (RRULE:FREQ=DAILY): parte desconocida: RRULE:FREQ; solo la primera"));

    auto const never = events_of(vevent("DTSTART:20240101T100000Z\nRRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30"));
    EXPECT_EQ(recur::expand(never, utc("20240101T000000Z"), utc("20240201T000000Z"), model::utc_zone()).size(), 1u);
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget,
        "RRULE (FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30): límite de búsqueda alcanzado; la serie se corta aquí"));

    auto const invalid = events_of(vevent("DTSTART:20240101T100000Z\nRRULE:FREQ=WEEKLY;BYWEEKNO=2"));
    EXPECT_EQ(recur::expand(invalid, utc("20240101T000000Z"), utc("20240201T000000Z"), model::utc_zone()).size(), 1u);
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget,
        "RRULE no válida (FREQ=WEEKLY;BYWEEKNO=2): BYWEEKNO solo vale con FREQ=YEARLY; solo la primera"));
}

TEST(Expand, AllDayUntilIncludesItsDay)
{
    auto const events = events_of(vevent("DTSTART;VALUE=DATE:20240129\nRRULE:FREQ=DAILY;UNTIL=20240131"));
    auto const values = recur::instants(events[0], utc("20240101T000000Z"), utc("20240301T000000Z"), zone("Europe/Madrid"));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values.back(), model::When::make_date(zeltocal::make_date(2024, 1, 31)));
}

// ---- Spans --------------------------------------------------------------------------------------------

TEST(Span, OpenBoundedAndCutSeries)
{
    auto const utc_zone = model::utc_zone();
    struct Case {
        std::string_view lines;
        std::optional<std::string_view> last_end;
    };
    Case const cases[] = {
        { "DTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nRRULE:FREQ=WEEKLY", std::nullopt },
        { "DTSTART:20240101T100000Z\nDTEND:20240101T110000Z\nRRULE:FREQ=WEEKLY;COUNT=3", "20240115T110000Z" },
        { "DTSTART;VALUE=DATE:20240101\nRRULE:FREQ=WEEKLY;COUNT=3", "20240117T000000Z" },
        { "DTSTART:20240101T100000Z\nRDATE:20250101T100000Z\nRRULE:FREQ=DAILY;COUNT=2", "20250101T100000Z" },
        { "DTSTART:20240101T100000Z\nDTEND:20240101T090000Z", "20240101T100000Z" }, // negative length counts as zero
        // More than 5000 instances within the horizon: the series is not cut short, it has no known end.
        { "DTSTART:20250101T090000Z\nRRULE:FREQ=DAILY;UNTIL=20450101T000000Z", std::nullopt },
        { "DTSTART:20250101T090000Z\nRRULE:FREQ=DAILY;COUNT=6000", std::nullopt },
        // Instances beyond the 50-year horizon.
        { "DTSTART:20250101T090000Z\nRRULE:FREQ=YEARLY;UNTIL=21000101T000000Z", std::nullopt },
        { "DTSTART:20250101T090000Z\nRRULE:FREQ=DAILY;COUNT=5000", "20380909T090000Z" },
    };
    for (auto const& c : cases) {
        auto const events = events_of(vevent(c.lines));
        auto const s = recur::span(events, utc_zone);
        EXPECT_EQ(s.first_start, events[0].dtstart.to_utc(utc_zone)) << c.lines;
        if (c.last_end) {
            EXPECT_EQ(s.last_end, utc(*c.last_end)) << c.lines;
        } else {
            EXPECT_FALSE(s.last_end) << c.lines;
        }
    }

    zeltocal::FixedClock clock(1'700'000'000);
    auto const empty = recur::span({}, utc_zone, clock);
    EXPECT_EQ(empty.first_start, Instant::from_unix(1'700'000'000));
    EXPECT_FALSE(empty.last_end);
}

TEST(Span, OverridesWidenTheSpan)
{
    auto const events = events_of(
        "BEGIN:VCALENDAR\n"
        "BEGIN:VEVENT\nUID:a\nDTSTART:20240108T100000Z\nRRULE:FREQ=DAILY;COUNT=2\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:a\nRECURRENCE-ID:20240109T100000Z\nDTSTART:20240101T100000Z\nDTEND:20240301T100000Z\nEND:VEVENT\n"
        "END:VCALENDAR\n");
    auto const s = recur::span(events, model::utc_zone());
    EXPECT_EQ(s.first_start, utc("20240101T100000Z"));
    EXPECT_EQ(s.last_end, utc("20240301T100000Z"));
}

} // namespace
