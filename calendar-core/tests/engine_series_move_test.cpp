#include "engine_fixture.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/scoped.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

// A series moved as a whole, from the editor ("all") or in an import's preview, keeps the wall-clock
// times of its occurrences across a change of daylight-saving time. Every listed occurrence is held
// against Python's zoneinfo, which turns the expected wall-clock times into instants.
namespace engine_test {
namespace {

using core::engine::EditScope;
using core::engine::EventDraft;
using core::model::When;
using zeltocal::Date;
using zeltocal::LocalDateTime;

// A person's zone and the Sundays its clocks change in 2026.
struct ClockChanges {
    char const* zone;
    Date spring;
    Date autumn;
};

LocalDateTime on(Date day, int days, int hour)
{
    auto moved = zeltocal::add_days(day, days);
    return LocalDateTime { moved ? *moved : day, hour * 3600 };
}

// One move: the master's lines, the occurrence taken and where it is put, and the wall-clock starts
// (dates for an all-day series) every occurrence must have afterwards.
struct Move {
    std::string name;
    std::string lines;
    LocalDateTime from;
    LocalDateTime to;
    std::vector<LocalDateTime> expected;
    bool all_day = false;
};

// A property with the value in the series' zone, or floating when the series has none.
std::string prop(std::string_view name, std::string const& tzid, LocalDateTime const& at)
{
    return std::string(name) + (tzid.empty() ? "" : ";TZID=" + tzid) + ":" + zeltocal::format_compact_datetime(at)
        + "\r\n";
}

std::string date_prop(std::string_view name, LocalDateTime const& at)
{
    return std::string(name) + ";VALUE=DATE:" + zeltocal::format_compact_date(at.date) + "\r\n";
}

std::vector<LocalDateTime> every(int step_days, Date change, int first, int count, int hour)
{
    std::vector<LocalDateTime> out;
    for (int i = 0; i < count; ++i)
        out.push_back(on(change, first + step_days * i, hour));
    return out;
}

// The moves tried around one change of the clocks (its Sunday), in the series' zone `tzid` (none: a
// series without a zone, in the person's zone).
std::vector<Move> moves(Date change, std::string const& tzid, core::model::Zone const& zone)
{
    auto d = [&](int days, int hour) { return on(change, days, hour); };
    auto timed = [&](int first, int hour, std::string const& rule) {
        return prop("DTSTART", tzid, d(first, hour)) + prop("DTEND", tzid, d(first, hour + 1)) + "RRULE:" + rule
            + "\r\n";
    };
    // A UTC UNTIL at the instant of the wall-clock time, as other clients write it.
    auto until = [&](LocalDateTime const& at) {
        return zeltocal::format_compact_datetime(
                   LocalDateTime::from_utc_seconds(core::model::local_to_utc(at, zone).seconds))
            + "Z";
    };
    auto without = [](std::vector<LocalDateTime> list, LocalDateTime const& gone) {
        std::erase(list, gone);
        return list;
    };
    return {
        { "Saturdays dragged to the Sunday of the change", timed(-22, 9, "FREQ=WEEKLY;COUNT=8"), d(-1, 9), d(0, 9),
            every(7, change, -21, 8, 9) },
        { "a deleted occurrence stays deleted",
            timed(-22, 9, "FREQ=WEEKLY;COUNT=8") + prop("EXDATE", tzid, d(-1, 9)), d(-22, 9), d(-21, 9),
            without(every(7, change, -21, 8, 9), d(0, 9)) },
        { "an UNTIL across the change keeps the last occurrence",
            timed(-15, 9, "FREQ=WEEKLY;UNTIL=" + until(d(6, 9))), d(-15, 9), d(-22, 9),
            every(7, change, -22, 4, 9) },
        { "evenings moved by hours into the mornings after the change", timed(-3, 22, "FREQ=DAILY;COUNT=6"),
            d(-1, 22), d(0, 5), every(1, change, -2, 6, 5) },
        { "an all-day series with an EXDATE and a date UNTIL",
            date_prop("DTSTART", d(-15, 0)) + date_prop("DTEND", d(-14, 0))
                + "RRULE:FREQ=WEEKLY;UNTIL=" + zeltocal::format_compact_date(d(6, 0).date) + "\r\n"
                + date_prop("EXDATE", d(-8, 0)),
            d(-1, 0), d(0, 0), without(every(7, change, -14, 4, 0), d(-7, 0)), true },
    };
}

std::string document(std::string const& uid, std::string const& lines, std::string const& more = "")
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Serie\r\n" + lines + "END:VEVENT\r\n" + more + "END:VCALENDAR\r\n";
}

// What a row listed, to be held against the oracle once every row has run.
struct Listed {
    std::string name;
    std::vector<LocalDateTime> expected;
    std::vector<int64_t> starts;
};

class SeriesMoveTest : public EngineTest, public ::testing::WithParamInterface<ClockChanges> {
protected:
    void SetUp() override
    {
        local_zone_name = GetParam().zone;
        reopen();
    }

    core::model::Zone zone() const { return *core::model::find_zone(GetParam().zone); }

    std::vector<core::engine::Instance> listed(std::string const& uid, Date change)
    {
        auto const from = core::model::local_to_utc(on(change, -40, 0), zone());
        auto const to = core::model::local_to_utc(on(change, 40, 0), zone());
        auto all = core::engine::instances(*engine, from, to);
        EXPECT_TRUE(all) << all.error().to_string();
        std::vector<core::engine::Instance> out;
        for (auto& i : all ? *all : std::vector<core::engine::Instance> {}) {
            if (i.uid == uid)
                out.push_back(i);
        }
        return out;
    }

    // An all-day row is held against its dates here; a timed one joins the rows for the oracle.
    void record(Move const& move, std::string const& name, std::vector<core::engine::Instance> const& instances)
    {
        if (move.all_day) {
            std::vector<std::string> dates, expected;
            for (auto const& i : instances)
                dates.push_back(i.start_date ? zeltocal::format_compact_date(*i.start_date) : "no date");
            for (auto const& e : move.expected)
                expected.push_back(zeltocal::format_compact_date(e.date));
            EXPECT_EQ(dates, expected) << name;
            return;
        }
        Listed row { name, move.expected, {} };
        for (auto const& i : instances)
            row.starts.push_back(i.start.seconds);
        m_rows.push_back(std::move(row));
    }

    // Every recorded row against zoneinfo's instants of its expected wall-clock times.
    void check_against_zoneinfo()
    {
        char const* python = "/usr/bin/python3";
        if (::access(python, X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/python3 on this machine: the zone oracle cannot run";
        TempFolder dir;
        {
            std::ofstream in(dir.path() / "in.txt");
            for (auto const& row : m_rows) {
                for (auto const& at : row.expected) {
                    // zoneinfo reads the compact form too: "20260329T090000".
                    in << GetParam().zone << ' ' << zeltocal::format_compact_datetime(at) << '\n';
                }
            }
        }
        std::string const command = std::string(python) + " '" ZC_TEST_DATA_DIR "/local_instants.py' < '"
            + (dir.path() / "in.txt").string() + "' > '" + (dir.path() / "out.txt").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream out(dir.path() / "out.txt");
        for (auto const& row : m_rows) {
            std::vector<int64_t> expected(row.expected.size());
            for (auto& t : expected)
                ASSERT_TRUE(out >> t) << row.name;
            EXPECT_EQ(row.starts, expected) << row.name;
        }
    }

    std::vector<Listed> m_rows;
};

// The editor's "all": the occurrence `from` is taken to `to`, an hour long, and the whole series
// follows in its own zone.
TEST_P(SeriesMoveTest, AllKeepsWallClockTimes)
{
    int n = 0;
    for (Date const change : { GetParam().spring, GetParam().autumn }) {
        for (std::string const& tzid : { std::string(GetParam().zone), std::string() }) {
            for (auto const& move : moves(change, tzid, zone())) {
                if (move.all_day && !tzid.empty())
                    continue;
                std::string const uid = "all-" + std::to_string(++n);
                std::string const name = move.name + (tzid.empty() ? " (no zone)" : " (" + tzid + ")") + " around "
                    + zeltocal::format_compact_date(change);
                auto id = store().upsert_object("local:personal", uid, std::nullopt, document(uid, move.lines),
                    core::store::Dirty::No);
                ASSERT_TRUE(id) << id.error().to_string();

                EventDraft draft;
                draft.calendar_id = "local:personal";
                draft.summary = "Serie";
                draft.all_day = move.all_day;
                draft.start = move.to;
                draft.end = move.all_day ? move.to : LocalDateTime { move.to.date, move.to.seconds_of_day + 3600 };
                if (!tzid.empty())
                    draft.tzid = tzid;
                auto const rule = core::model::parse(document(uid, move.lines));
                ASSERT_TRUE(rule);
                draft.rrule = rule->events.front().rrule;
                When const occurrence = move.all_day ? When::make_date(move.from.date)
                    : tzid.empty()                   ? When::make_floating(move.from)
                                                     : When::make_zoned(move.from, tzid);
                auto updated = core::engine::update_event(*engine, *id, occurrence, EditScope::All, draft);
                ASSERT_TRUE(updated) << name << ": " << updated.error().to_string();
                record(move, name, listed(uid, change));
            }
        }
    }
    check_against_zoneinfo();
}

// An import's preview with the start moved: the same moves, each series with an override of its
// second occurrence at 12:00, which stays an override of the same occurrence.
TEST_P(SeriesMoveTest, ImportPreviewKeepsWallClockTimes)
{
    int n = 0;
    for (Date const change : { GetParam().spring, GetParam().autumn }) {
        std::string const tzid = GetParam().zone;
        for (auto move : moves(change, tzid, zone())) {
            if (move.all_day)
                continue;
            std::string const uid = "preview-" + std::to_string(++n);
            std::string const name = move.name + " around " + zeltocal::format_compact_date(change);
            auto const parsed = core::model::parse(document(uid, move.lines));
            ASSERT_TRUE(parsed);
            LocalDateTime const first = parsed->events.front().dtstart.local;
            int64_t const by = move.to.as_utc_seconds() - move.from.as_utc_seconds();
            // The second occurrence keeps a time of its own, 12:00 on its old day.
            int64_t const step = move.expected[1].as_utc_seconds() - move.expected[0].as_utc_seconds();
            LocalDateTime const second = LocalDateTime::from_utc_seconds(first.as_utc_seconds() + step);
            LocalDateTime const own { second.date, 12 * 3600 };
            std::string const override_text = "BEGIN:VEVENT\r\nUID:" + uid
                + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Propia\r\n" + prop("RECURRENCE-ID", tzid, second)
                + prop("DTSTART", tzid, own) + prop("DTEND", tzid, { own.date, 13 * 3600 }) + "END:VEVENT\r\n";
            auto moved_second = LocalDateTime::from_utc_seconds(second.as_utc_seconds() + by);
            auto at = std::find(move.expected.begin(), move.expected.end(), moved_second);
            if (at != move.expected.end()) {
                *at = own;
                std::sort(move.expected.begin(), move.expected.end());
            }

            auto outcome = core::engine::import_ics(*engine, document(uid, move.lines, override_text), "file");
            ASSERT_TRUE(outcome) << outcome.error().to_string();
            ASSERT_EQ(outcome->events.size(), 1u) << name;
            EventDraft draft = outcome->events[0];
            draft.start = LocalDateTime::from_utc_seconds(draft.start.as_utc_seconds() + by);
            draft.end = LocalDateTime::from_utc_seconds(draft.end.as_utc_seconds() + by);
            auto batch = core::engine::create_events(*engine, { { draft, draft.source } });
            ASSERT_FALSE(batch.error) << name << ": " << batch.error->to_string();
            record(move, name, listed(uid, change));
        }
    }
    check_against_zoneinfo();
}

INSTANTIATE_TEST_SUITE_P(Zones, SeriesMoveTest,
    ::testing::Values(ClockChanges { "Europe/Berlin", zeltocal::make_date(2026, 3, 29), zeltocal::make_date(2026, 10, 25) },
        ClockChanges { "America/New_York", zeltocal::make_date(2026, 3, 8), zeltocal::make_date(2026, 11, 1) }),
    [](::testing::TestParamInfo<ClockChanges> const& zone_case) {
        std::string const name = zone_case.param.zone;
        return name.substr(name.find('/') + 1);
    });

} // namespace
} // namespace engine_test
