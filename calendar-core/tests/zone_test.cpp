/*
 * Checks the time zone code: finding zones by name, reading TZif data and its footer rule,
 * resolving TZID texts, choosing the system zone and writing VTIMEZONE components. Real zones come
 * from the installed database and are compared with Python's reader, while small TZif files built
 * in memory by tzif reach the rule forms and damaged input that the database may not offer. The
 * two main questions are which offset holds at an instant (offset_at) and which offsets fit a
 * wall-clock time (offsets_at_local). The rest builds on those answers.
 */
#include <zeltocal_testing/temp_dir.h>
#include <zeltocal_core/model/zone.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace zeltocal_core;
using model::Zone;

namespace {

namespace fs = std::filesystem;

// Gives bare seconds, which is what offset_at takes, and involves no zone.
int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0)
{
    return zeltocal::LocalDateTime::make(y, m, d, hh, mm, ss).as_utc_seconds();
}

// An unknown name records a failure and gives UTC, so the rest of the test can still run.
Zone zone(std::string_view name)
{
    auto z = model::find_zone(name);
    EXPECT_TRUE(z.has_value()) << name;
    return z ? *z : model::utc_zone();
}

using zeltocal_testing::TempDir;

// A component as "BEGIN:/NAME:VALUE/END:" lines (the generated zones carry no parameters).
std::string render(ical::Component const& c)
{
    // A component's own properties come before its nested components, whatever order they were
    // added in across the two lists. Lines are not folded, so long values stay on one line.
    std::string out = "BEGIN:" + c.name + "\n";
    for (auto const& p : c.properties)
        out += p.name + ":" + p.value + "\n";
    for (auto const& sub : c.components)
        out += render(sub);
    return out + "END:" + c.name + "\n";
}

// A TZif version 2 file with the given offsets as time types, transitions into them and a footer.
std::string tzif(std::vector<int32_t> const& types, std::vector<std::pair<int64_t, uint8_t>> const& transitions,
    std::string_view footer)
{
    // Appends the low bytes of v, highest first, as TZif wants its numbers. Negative offsets go in
    // as two's complement: -18000 in four bytes is FF FF B9 B0.
    auto be = [](std::string& out, uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out += char((v >> (8 * i)) & 0xff);
    };
    // Writes one header with its data. A version 2 file holds this twice, first with 4-byte times
    // for old readers and then with 8-byte times.
    auto block = [&](std::string& out, int time_size) {
        out += "TZif2";
        // Reserved bytes that pad the header before the counts.
        out += std::string(15, '\0');
        // The order is fixed by the format: UT indicators, standard indicators, leap seconds,
        // transitions, types and abbreviation bytes. The last, 4, must equal the length of the
        // abbreviation text written at the end of the block.
        for (uint64_t count : { uint64_t(0), uint64_t(0), uint64_t(0), uint64_t(transitions.size()),
                 uint64_t(types.size()), uint64_t(4) })
            be(out, count, 4);
        // With 4-byte times the upper half of the value is cut off; the second block holds it
        // whole.
        for (auto const& t : transitions)
            be(out, uint64_t(t.first), time_size);
        // The type numbers follow as a list of their own after all the times, so the two loops
        // cannot be merged.
        for (auto const& t : transitions)
            out += char(t.second);
        // Each type takes six bytes: the offset, a daylight flag and an index into the
        // abbreviations. Both of the latter are 0 here, so no type is marked as daylight time.
        for (auto off : types) {
            be(out, uint32_t(off), 4);
            out += '\0';
            out += '\0';
        }
        // The length is given because the text holds zero bytes; without it the string would end
        // after XX.
        out += std::string("XX\0\0", 4);
    };
    std::string out;
    block(out, 4);
    block(out, 8);
    out += "\n";
    // The footer stands between two line feeds. An empty one is valid and means that no rule
    // follows the last transition.
    out += footer;
    out += "\n";
    return out;
}

} // namespace

TEST(Zone, NamesIncludeLinksAndBothUtcEntries)
{
    // The search relies on zone_names being sorted and would give wrong answers otherwise.
    auto const& names = model::zone_names();
    for (auto name : { "UTC", "Etc/UTC", "Asia/Calcutta", "Asia/Katmandu", "Asia/Rangoon", "America/Godthab",
             "America/Indianapolis", "America/Buenos_Aires", "Europe/Kiev", "US/Samoa", "Europe/Madrid" })
        EXPECT_TRUE(std::binary_search(names.begin(), names.end(), std::string(name))) << name;
    // A lower bound, not an exact count, because the number of names differs between releases of
    // the database.
    EXPECT_GT(names.size(), 590u);

    // A link keeps the name it was asked by, and UTC and Etc/UTC stay two zones.
    EXPECT_EQ(zone("Asia/Calcutta").name(), "Asia/Calcutta");
    EXPECT_EQ(zone("Asia/Calcutta").offset_at(utc(2025, 1, 1)), 19800);
    // Both have offset 0 throughout, so equality has to look at more than the offsets.
    EXPECT_NE(zone("UTC"), zone("Etc/UTC"));
    EXPECT_EQ(model::utc_zone().name(), "UTC");
    // Names are matched with their exact case. A path that climbs out of the folder and back to a
    // real zone is refused as well, and so is a file in that folder that is not a zone.
    EXPECT_FALSE(model::find_zone("europe/madrid"));
    EXPECT_FALSE(model::find_zone("../zoneinfo/Europe/Madrid"));
    EXPECT_FALSE(model::find_zone("tzdata.zi"));
}

// Every zone of the database against Python's zoneinfo, which reads the same files and applies the
// same footer rule: a grid from 1970 to 2100 plus both sides of every change the grid brackets.
TEST(Zone, OffsetsMatchAnIndependentReader)
{
    char const* python = "/usr/bin/python3";
    // Without Python there is nothing to compare with, so the test is skipped and not failed.
    if (::access(python, X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3 on this machine: the zone oracle cannot run";

    TempDir dir;
    std::ofstream in(dir.path() / "in.txt");
    // One entry for each line written to in.txt, in the same order; the comparison at the end
    // pairs the two by position.
    std::vector<std::tuple<std::string, int64_t, int32_t>> ours;
    int64_t const from = utc(1970, 1, 1);
    int64_t const to = utc(2100, 1, 1);
    constexpr int grid = 300;
    for (auto const& name : model::zone_names()) {
        auto const z = model::find_zone(name);
        ASSERT_TRUE(z) << "cannot read " << name;
        // Puts one instant into both lists and, on the way, checks that offset_at and
        // offsets_at_local agree with each other.
        auto add = [&](int64_t t) {
            int32_t const offset = z->offset_at(t);
            ours.emplace_back(name, t, offset);
            in << name << ' ' << t << '\n';
            // The wall-clock time of every instant must list that instant's offset.
            auto const local = z->offsets_at_local(zeltocal::LocalDateTime::from_utc_seconds(t + offset));
            // Entries beyond count are not looked at, since they say nothing about this time.
            bool const listed = (local.count > 0 && local.offsets[0] == offset)
                || (local.count > 1 && local.offsets[1] == offset);
            EXPECT_TRUE(listed) << name << " at " << t;
        };
        int64_t prev_t = from;
        int32_t prev_o = z->offset_at(from);
        add(from);
        for (int i = 1; i <= grid; ++i) {
            // A step is about 158 days, and the shift adds less than six hours, so the instants
            // still rise from one point to the next.
            int64_t const t = from + (to - from) / grid * i + 3571 * (i % 7); // not always on a day boundary
            int32_t const o = z->offset_at(t);
            if (o != prev_o) {
                // Halves the span between two grid points until lo and hi are one second apart.
                // Throughout, lo has the old offset and hi a different one, so hi ends on the
                // first second after a change. A span of 158 days takes about 24 rounds.
                int64_t lo = prev_t, hi = t;
                while (hi - lo > 1) {
                    int64_t const mid = lo + (hi - lo) / 2;
                    (z->offset_at(mid) == prev_o ? lo : hi) = mid;
                }
                // The last second before the change and the first one after it, where an error of
                // a single second would show.
                add(hi - 1);
                add(hi);
            }
            add(t);
            prev_t = t;
            prev_o = o;
        }
    }
    // Must come before the command is run: closing flushes the file, and Python could otherwise
    // read it cut short.
    in.close();

    // An unset or empty TZDIR means the usual system folder. The path is handed on so that Python
    // looks for its zone files there.
    char const* tzdir = std::getenv("TZDIR");
    std::string const command = std::string("PYTHONTZPATH='") + (tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo")
        + "' " + python + " '" ZC_TEST_DATA_DIR "/zone_offsets.py' < '" + (dir.path() / "in.txt").string() + "' > '"
        + (dir.path() / "out.txt").string() + "'";
    // Anything but 0 means the script did not finish properly, and its output is then not worth
    // comparing.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::ifstream out(dir.path() / "out.txt");
    std::string name;
    int64_t t = 0;
    int32_t offset = 0;
    size_t i = 0;
    int mismatches = 0;
    while (out >> name >> t >> offset) {
        // Stops on output with more lines than were asked for, before ours is read past its end.
        ASSERT_LT(i, ours.size());
        auto const& [our_name, our_t, our_offset] = ours[i++];
        ASSERT_EQ(name, our_name);
        ASSERT_EQ(t, our_t);
        // Every mismatch is counted but only the first 20 are printed, because one wrong rule can
        // produce thousands.
        if (offset != our_offset && ++mismatches <= 20)
            ADD_FAILURE() << name << " at " << zeltocal::format_rfc3339_utc(zeltocal::Instant::from_unix(t))
                          << ": ours " << our_offset << ", zoneinfo " << offset;
    }
    // Catches output that ends early, which the loop alone would accept.
    EXPECT_EQ(i, ours.size());
    EXPECT_EQ(mismatches, 0);
}

// Covers wall-clock times around a change. Clocks set forward leave times that match no offset,
// clocks set back leave times that match two.
TEST(Zone, LocalTimesInGapsAndOverlaps)
{
    struct Case {
        char const* zone;
        zeltocal::LocalDateTime local;
        // The number of offsets that fit the time: 0 in a gap, 1 as a rule, 2 in an overlap.
        int count;
        int32_t first, second;
    };
    auto const L = zeltocal::LocalDateTime::make;
    // With two offsets, the one in force before the change comes first and gives the earlier
    // instant. Madrid's 02:30 on 26 October 2025 is 00:30 UTC with 7200 and 01:30 UTC with 3600.
    // The overlap includes 02:00:00 but not 03:00:00, which has one offset again. A gap works the
    // same way: 02:00 is missing and 03:00 exists.
    Case const cases[] = {
        { "Europe/Madrid", L(2025, 3, 30, 2, 30, 0), 0, 0, 0 },
        { "Europe/Madrid", L(2025, 10, 26, 2, 30, 0), 2, 7200, 3600 },
        { "Europe/Madrid", L(2025, 10, 26, 3, 0, 0), 1, 3600, 0 },
        { "Europe/Madrid", L(2025, 10, 26, 1, 59, 59), 1, 7200, 0 },
        // After the file's last transition: the footer rule decides.
        { "Europe/Madrid", L(2040, 3, 25, 2, 0, 0), 0, 0, 0 },
        { "Europe/Madrid", L(2040, 3, 25, 3, 0, 0), 1, 7200, 0 },
        { "Europe/Madrid", L(2040, 10, 28, 2, 59, 59), 2, 7200, 3600 },
        // Half-hour daylight saving: 02:00 becomes 02:30, and 02:00 goes back to 01:30.
        { "Australia/Lord_Howe", L(2045, 10, 1, 2, 15, 0), 0, 0, 0 },
        { "Australia/Lord_Howe", L(2045, 4, 2, 1, 45, 0), 2, 39600, 37800 },
        { "America/St_Johns", L(2045, 3, 12, 2, 30, 0), 0, 0, 0 },
        { "America/St_Johns", L(2045, 11, 5, 1, 30, 0), 2, -9000, -12600 },
        // Samoa skipped a whole day when it crossed the date line.
        { "Pacific/Apia", L(2011, 12, 30, 12, 0, 0), 0, 0, 0 },
        { "Asia/Tokyo", L(2026, 6, 1, 12, 0, 0), 1, 32400, 0 },
    };
    for (auto const& c : cases) {
        auto const got = zone(c.zone).offsets_at_local(c.local);
        auto const label = std::string(c.zone) + " " + zeltocal::format_compact_datetime(c.local);
        // Has to hold before the offsets are compared, as count says how many of them have a
        // meaning.
        ASSERT_EQ(got.count, c.count) << label;
        if (c.count > 0) {
            EXPECT_EQ(got.offsets[0], c.first) << label;
        }
        if (c.count > 1) {
            EXPECT_EQ(got.offsets[1], c.second) << label;
        }
    }
}

// Reads the footer, a POSIX TZ string that gives the yearly changes after the last transition of
// the file.
TEST(Zone, FooterRulesOfEveryForm)
{
    struct Case {
        char const* footer;
        int64_t at;
        int32_t offset;
    };
    // POSIX counts offsets westward, so "<+1030>-10:30" lies 10:30 east of UTC, 37800 s. M10.1.0
    // is the first Sunday of October, at 02:00 when no time is given: on 1 October 2045 that is
    // 15:30 UTC the day before, where the third and fourth rows part. M3.4.4/50 counts 50 hours
    // from the fourth Thursday of March, the 23rd in 2045, and reaches 02:00 on the 25th, midnight
    // UTC at +02:00.
    Case const cases[] = {
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2045, 7, 1), 37800 },
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2045, 12, 1), 39600 },
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2045, 9, 30, 15, 29, 59), 37800 },
        { "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2045, 9, 30, 15, 30, 0), 39600 },
        { "<+0545>-5:45", utc(2050, 1, 1), 20700 },
        // Daylight saving all year: from 00:00 of 1 January to 25:00 of 31 December.
        { "EST5EDT,0/0,J365/25", utc(2030, 1, 1, 4, 30, 0), -14400 },
        { "EST5EDT,0/0,J365/25", utc(2030, 7, 1), -14400 },
        { "EST5EDT,0/0,J365/25", utc(2030, 12, 31, 23, 0, 0), -14400 },
        // Jn never counts 29 February: J60 is 1 March in a leap year too.
        { "XXX3YYY,J60/2,J300", utc(2028, 3, 1, 4, 59, 59), -10800 },
        { "XXX3YYY,J60/2,J300", utc(2028, 3, 1, 5, 0, 0), -7200 },
        // n counts from 0 and includes 29 February: day 59 is 29 February in a leap year.
        { "XXX3YYY,59/2,299", utc(2028, 2, 29, 5, 0, 0), -7200 },
        { "XXX3YYY,59/2,299", utc(2027, 3, 1, 5, 0, 0), -7200 },
        { "XXX3YYY,59/2,299", utc(2027, 3, 1, 4, 59, 59), -10800 },
        // Negative and beyond-24-hour rule times.
        { "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2045, 3, 26, 0, 59, 59), -7200 },
        { "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utc(2045, 3, 26, 1, 0, 0), -3600 },
        { "EET-2EEST,M3.4.4/50,M10.4.4/50", utc(2045, 3, 24, 23, 59, 59), 7200 },
        { "EET-2EEST,M3.4.4/50,M10.4.4/50", utc(2045, 3, 25, 0, 0, 0), 10800 },
        // Negative saving (winter time below standard time).
        { "IST-1GMT0,M10.5.0,M3.5.0/1", utc(2045, 1, 15), 0 },
        { "IST-1GMT0,M10.5.0,M3.5.0/1", utc(2045, 7, 15), 3600 },
        // A daylight name without dates takes the POSIX default rule.
        { "EST5EDT", utc(2045, 7, 1), -14400 },
        // An unreadable footer is ignored: the last offset of the file stays.
        { "EST5EDT,M3.2.0", utc(2045, 7, 1), -18000 },
        { "CET-1CEST,M13.1.0,M10.5.0", utc(2045, 7, 1), -18000 },
    };
    for (auto const& c : cases) {
        // The file has a single type, -18000, and no transitions. Any other offset must therefore
        // come from the footer, and -18000 is what remains when the footer cannot be read.
        auto const z = model::zone_from_tzif("Test/Zone", tzif({ -18000 }, {}, c.footer));
        ASSERT_TRUE(z) << c.footer;
        EXPECT_EQ(z->offset_at(c.at), c.offset)
            << c.footer << " at " << zeltocal::format_rfc3339_utc(zeltocal::Instant::from_unix(c.at));
    }
}

// The first half follows one zone from before its first transition into the years of the footer
// rule; the second half breaks such files in different ways.
TEST(Zone, TransitionsBeforeTheFooterAndDamagedFiles)
{
    // Two listed transitions, then the rule; before the first one the first time type applies.
    auto const bytes = tzif({ 100, 3600, 7200 }, { { utc(2000, 1, 1), 1 }, { utc(2001, 6, 1), 2 } },
        "CET-1CEST,M3.5.0,M10.5.0/3");
    auto const z = model::zone_from_tzif("Test/Zone", bytes);
    ASSERT_TRUE(z);
    // One second before the first transition, so type 0 still holds.
    EXPECT_EQ(z->offset_at(utc(1999, 12, 31, 23, 59, 59)), 100);
    EXPECT_EQ(z->offset_at(utc(2000, 1, 1)), 3600);
    EXPECT_EQ(z->offset_at(utc(2001, 6, 1)), 7200);
    // The last listed transition set 7200, yet December is winter time under the rule, so the
    // footer already decides within the same year.
    EXPECT_EQ(z->offset_at(utc(2001, 12, 1)), 3600);
    EXPECT_EQ(z->offset_at(utc(2002, 7, 1)), 7200);

    EXPECT_FALSE(model::zone_from_tzif("x", ""));
    EXPECT_FALSE(model::zone_from_tzif("x", "TZif2"));
    // Only the seven opening characters differ from a good file, and the length stays the same.
    EXPECT_FALSE(model::zone_from_tzif("x", "NotTZif" + bytes.substr(7)));
    EXPECT_FALSE(model::zone_from_tzif("x", bytes.substr(0, bytes.size() / 2)));
    // Transitions out of order, and a transition into a type that does not exist.
    EXPECT_FALSE(
        model::zone_from_tzif("x", tzif({ 0, 3600 }, { { utc(2001, 1, 1), 1 }, { utc(2000, 1, 1), 0 } }, "")));
    // Type 1 is asked for, but type 0 is the only one; accepting it would mean reading past the
    // list.
    EXPECT_FALSE(model::zone_from_tzif("x", tzif({ 0 }, { { utc(2001, 1, 1), 1 } }, "")));
    // The rule stays well defined far from today: no overflow for any 64-bit instant.
    EXPECT_EQ(z->offset_at(INT64_MIN), 100);
    // The season at the two extreme instants is left open; what counts is that the answer is one
    // of the rule's two offsets.
    for (int64_t t : { INT64_MAX, int64_t(1) << 40, utc(9999, 7, 1) })
        EXPECT_TRUE(z->offset_at(t) == 3600 || z->offset_at(t) == 7200) << t;
    EXPECT_EQ(z->offset_at(utc(9999, 7, 1)), 7200);
}

// TZID texts in calendar files come in many spellings. This table fixes which ones lead to a zone
// of the database and under what name.
TEST(Zone, ResolvesTzidTexts)
{
    struct Case {
        std::string_view tzid;
        char const* zone; // null: resolves to nothing
    };
    // Blanks and quotes around the text are dropped, even unbalanced ones. Windows names are
    // matched without regard to case, but database names are not: "europe/berlin" finds nothing.
    // "utc" in lower case gives Etc/UTC while the exact "UTC" stays UTC. From a longer path the
    // zone name at its end is used, with two or three parts or just UTC. A city on its own is not
    // enough.
    Case const cases[] = {
        { "Europe/Madrid", "Europe/Madrid" },
        { "  \"Europe/Madrid\"  ", "Europe/Madrid" },
        { "\"\"America/New_York\"", "America/New_York" },
        { "W. Europe Standard Time", "Europe/Berlin" },
        { "w. europe standard time", "Europe/Berlin" },
        { "\"Tokyo Standard Time\"", "Asia/Tokyo" },
        { "Pacific Standard Time (Mexico)", "America/Tijuana" },
        { "PACIFIC STANDARD TIME", "America/Los_Angeles" },
        { "India Standard Time", "Asia/Calcutta" },
        { "Coordinated Universal Time", "Etc/UTC" },
        { "utc", "Etc/UTC" },
        { "UTC", "UTC" },
        { "Etc/UTC", "Etc/UTC" },
        { "GMT", "GMT" },
        { "/softwarestudio.org/Olson_20011030_5/Europe/Berlin", "Europe/Berlin" },
        { "/usr/share/zoneinfo/America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires" },
        { "x/y/UTC", "UTC" },
        { "europe/berlin", nullptr },
        { "Mars/Olympus", nullptr },
        { "Berlin", nullptr },
        { "", nullptr },
        { " \"\" ", nullptr },
        { "Europe/Madrid\n", "Europe/Madrid" },
    };
    for (auto const& c : cases) {
        auto const z = model::resolve_tzid(c.tzid);
        // ASSERT in this branch, because the name is read through z on the next line.
        if (c.zone) {
            ASSERT_TRUE(z) << c.tzid;
            EXPECT_EQ(z->name(), c.zone) << c.tzid;
        } else {
            EXPECT_FALSE(z) << c.tzid << " gave " << z->name();
        }
    }
}

// The sources are passed in as values and paths, so the test needs neither the environment nor the
// files under /etc of the machine it runs on.
TEST(Zone, SystemZoneSources)
{
    TempDir dir;
    auto const link = (dir.path() / "localtime").string();
    auto const plain = (dir.path() / "plain").string();
    auto const zone_file = (dir.path() / "timezone").string();
    auto const missing = (dir.path() / "missing").string();
    // The target is relative and does not have to exist: the zone's name can be read from the text
    // of the link.
    fs::create_symlink("../usr/share/zoneinfo/Asia/Tokyo", link);
    std::ofstream(plain) << "not a link";
    std::ofstream(zone_file) << "America/New_York\n";

    struct Case {
        // Empty stands for a TZ variable that is not set.
        std::optional<std::string> tz;
        std::string link, file;
        char const* zone;
    };
    // TZ is tried first, then the link, then the file, and UTC when none of them names a zone.
    // Leading colons in TZ are skipped, and Windows names are accepted there too. A TZ that cannot
    // be resolved, even one that is not valid UTF-8, does not end the search but passes on to the
    // link. A regular file in place of the link is passed over in the same way.
    Case const cases[] = {
        { ":Europe/Madrid", link, zone_file, "Europe/Madrid" },
        { "::W. Europe Standard Time", link, zone_file, "Europe/Berlin" },
        { "Mars/Olympus", link, zone_file, "Asia/Tokyo" },
        { std::string("\xff\xfe"), link, zone_file, "Asia/Tokyo" },
        { std::nullopt, link, zone_file, "Asia/Tokyo" },
        { std::nullopt, plain, zone_file, "America/New_York" },
        { std::nullopt, missing, zone_file, "America/New_York" },
        { std::nullopt, missing, missing, "UTC" },
        { "", plain, plain, "UTC" },
    };
    for (auto const& c : cases) {
        auto const z = model::system_zone_from({ c.tz, c.link, c.file });
        EXPECT_EQ(z.name(), c.zone) << c.tz.value_or("(unset)") << " " << c.link << " " << c.file;
    }
}

TEST(Zone, FormatsOffsets)
{
    // Seconds are dropped, not rounded: 3659 s is +0100. The sign is taken from the offset before
    // that, so -45 s becomes "-0000". For -12600 the hours and minutes are those of 12600, giving
    // -0330.
    std::pair<int32_t, char const*> const cases[] = {
        { 3600, "+0100" },
        { -12600, "-0330" },
        { 0, "+0000" },
        { 20700, "+0545" },
        { -9000, "-0230" },
        { 3659, "+0100" },
        { 50400, "+1400" },
        { -45, "-0000" },
    };
    for (auto const& [offset, text] : cases)
        EXPECT_EQ(model::format_offset(offset), text) << offset;
}

// Compares the whole component as text, so the order of properties and sub-components counts as
// well as their values.
TEST(Zone, GeneratesVtimezones)
{
    struct Case {
        char const* zone;
        int year;
        char const* expected;
    };
    // Each change of the year becomes one sub-component, in date order, which is why Sydney begins
    // with STANDARD. DTSTART is the wall-clock time under the old offset: Madrid's clocks go back
    // at 03:00 summer time, hence T030000. A change on the last Sunday of its month is written
    // -1SU even when it is also the fourth, as on 25 October 2026; otherwise the Sunday is counted
    // from the start. A zone without changes gets one STANDARD part from 1970 with equal offsets
    // and no RRULE.
    Case const cases[] = {
        { "Europe/Madrid", 2026,
            "BEGIN:VTIMEZONE\nTZID:Europe/Madrid\n"
            "BEGIN:DAYLIGHT\nDTSTART:20260329T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
            "BEGIN:STANDARD\nDTSTART:20261025T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n" },
        { "America/New_York", 2026,
            "BEGIN:VTIMEZONE\nTZID:America/New_York\n"
            "BEGIN:DAYLIGHT\nDTSTART:20260308T020000\nTZOFFSETFROM:-0500\nTZOFFSETTO:-0400\n"
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
            "BEGIN:STANDARD\nDTSTART:20261101T020000\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\n"
            "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n" },
        { "Australia/Sydney", 2026,
            "BEGIN:VTIMEZONE\nTZID:Australia/Sydney\n"
            "BEGIN:STANDARD\nDTSTART:20260405T030000\nTZOFFSETFROM:+1100\nTZOFFSETTO:+1000\n"
            "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\nEND:STANDARD\n"
            "BEGIN:DAYLIGHT\nDTSTART:20261004T020000\nTZOFFSETFROM:+1000\nTZOFFSETTO:+1100\n"
            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n" },
        { "Asia/Tokyo", 2026,
            "BEGIN:VTIMEZONE\nTZID:Asia/Tokyo\n"
            "BEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0900\nTZOFFSETTO:+0900\nEND:STANDARD\n"
            "END:VTIMEZONE\n" },
        // After the file's last transition, from the footer rule; half-hour offsets.
        { "America/St_Johns", 2045,
            "BEGIN:VTIMEZONE\nTZID:America/St_Johns\n"
            "BEGIN:DAYLIGHT\nDTSTART:20450312T020000\nTZOFFSETFROM:-0330\nTZOFFSETTO:-0230\n"
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
            "BEGIN:STANDARD\nDTSTART:20451105T020000\nTZOFFSETFROM:-0230\nTZOFFSETTO:-0330\n"
            "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n" },
        // A permanent move up is written as daylight time, a permanent move down as standard time.
        { "America/Caracas", 2016,
            "BEGIN:VTIMEZONE\nTZID:America/Caracas\n"
            "BEGIN:DAYLIGHT\nDTSTART:20160501T023000\nTZOFFSETFROM:-0430\nTZOFFSETTO:-0400\n"
            "RRULE:FREQ=YEARLY;BYMONTH=5;BYDAY=1SU\nEND:DAYLIGHT\nEND:VTIMEZONE\n" },
        { "America/Caracas", 2007,
            "BEGIN:VTIMEZONE\nTZID:America/Caracas\n"
            "BEGIN:STANDARD\nDTSTART:20071209T030000\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0430\n"
            "RRULE:FREQ=YEARLY;BYMONTH=12;BYDAY=2SU\nEND:STANDARD\nEND:VTIMEZONE\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(render(model::vtimezone(c.zone, zone(c.zone), c.year)), c.expected) << c.zone << " " << c.year;

    // The TZID text is kept as given, whatever zone it resolved to.
    auto const quoted = model::vtimezone("  W. Europe Standard Time", zone("Europe/Berlin"), 2026);
    // Relies on TZID being the first property. Events refer to the zone by this exact text, so
    // trimming it would break the link between them.
    EXPECT_EQ(quoted.properties.front().value, "  W. Europe Standard Time");
    EXPECT_EQ(quoted.components.size(), 2u);
}

// Eight threads ask for the same zone at once and must all get the same, complete answer.
TEST(Zone, ConcurrentFirstUseSeesOneZone)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to its own element and no lock is needed;
    // growing the vector meanwhile would move the elements.
    std::vector<int32_t> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            auto const z = model::resolve_tzid("Pacific/Chatham");
            // The -1 stands for a zone that was not found and can never equal the expected offset.
            seen[size_t(i)] = z ? z->offset_at(utc(2025, 1, 1)) : -1;
        });
    // Every thread has to be joined before seen is read, and before the vector of threads is
    // destroyed, since destroying a running one ends the program.
    for (auto& t : threads)
        t.join();
    // Chatham is at +12:45, and January is summer there, so one hour is added: 13:45, or 49500 s.
    for (auto s : seen)
        EXPECT_EQ(s, 49500);
}
