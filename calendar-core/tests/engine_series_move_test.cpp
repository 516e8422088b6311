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

    // The occurrences of the UID around the change; of every series in the calendar for none.
    std::vector<core::engine::Instance> listed(std::string const& uid, Date change)
    {
        auto const from = core::model::local_to_utc(on(change, -40, 0), zone());
        auto const to = core::model::local_to_utc(on(change, 40, 0), zone());
        auto all = core::engine::instances(*engine, from, to);
        EXPECT_TRUE(all) << all.error().to_string();
        std::vector<core::engine::Instance> out;
        for (auto& i : all ? *all : std::vector<core::engine::Instance> {}) {
            if (uid.empty() || i.uid == uid)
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

// What the page does with an occurrence it changes: the event's detail at the occurrence, its draft
// with a new start (the same length) or a new title, sent with the scope.
struct PageChange {
    EditScope scope;
    std::optional<LocalDateTime> to; // none: the times stay
    std::string summary = "Serie";
};

// The series of the person's changes: weekly on Saturdays at 09:00 (all day: on Saturdays) from
// four weeks before the change, with `rule`; the occurrence on the Saturday after the change deleted
// with "this"; the one the day before the change moved to 12:00 with "this" (timed series); then
// the change asked for, from the occurrence `from` days from the change on. `expected` holds the
// wall-clock starts (dates) every occurrence must have afterwards.
struct Edit {
    std::string name;
    std::string rule;
    int from;
    PageChange change;
    std::vector<LocalDateTime> expected;
    bool all_day = false;
};

std::vector<Edit> edits(Date change, core::model::Zone const& zone)
{
    auto d = [&](int days, int hour) { return on(change, days, hour); };
    auto until = [&](LocalDateTime const& at) {
        return zeltocal::format_compact_datetime(
                   LocalDateTime::from_utc_seconds(core::model::local_to_utc(at, zone).seconds))
            + "Z";
    };
    std::string const weekly_until = "FREQ=WEEKLY;UNTIL=" + until(d(13, 9));
    // The moved occurrence keeps its own time wherever its series goes.
    LocalDateTime const own = d(-1, 12);
    return {
        { "following with a new time", weekly_until, -15, { EditScope::Following, d(-15, 10) },
            { d(-29, 9), d(-22, 9), d(-15, 10), d(-8, 10), own, d(13, 10) } },
        { "following with a new day", weekly_until, -15, { EditScope::Following, d(-14, 9) },
            { d(-29, 9), d(-22, 9), d(-14, 9), d(-7, 9), own, d(14, 9) } },
        { "following with a new time on a COUNT series", "FREQ=WEEKLY;COUNT=7", -15,
            { EditScope::Following, d(-15, 10) }, { d(-29, 9), d(-22, 9), d(-15, 10), d(-8, 10), own, d(13, 10) } },
        { "following with a new title only", weekly_until, -15, { EditScope::Following, std::nullopt, "Nueva" },
            { d(-29, 9), d(-22, 9), d(-15, 9), d(-8, 9), own, d(13, 9) } },
        { "all moved a day", weekly_until, -22, { EditScope::All, d(-21, 9) },
            { d(-28, 9), d(-21, 9), d(-14, 9), d(-7, 9), own, d(14, 9) } },
        { "all moved an hour", "FREQ=WEEKLY;COUNT=7", -22, { EditScope::All, d(-22, 10) },
            { d(-29, 10), d(-22, 10), d(-15, 10), d(-8, 10), own, d(13, 10) } },
        { "an all-day series, following a day later",
            "FREQ=WEEKLY;UNTIL=" + zeltocal::format_compact_date(d(13, 0).date), -15, { EditScope::Following, d(-14, 0) }, { d(-29, 0), d(-22, 0), d(-14, 0), d(-7, 0), d(0, 0), d(14, 0) },
            true },
        { "an all-day series, all a day later", "FREQ=WEEKLY;COUNT=7", -22, { EditScope::All, d(-21, 0) },
            { d(-28, 0), d(-21, 0), d(-14, 0), d(-7, 0), d(0, 0), d(14, 0) }, true },
    };
}

// The changes a person makes to a series through the page's own calls: a deleted occurrence stays
// deleted, the last one stays listed, and an occurrence moved on its own stays where it was put,
// whatever later moves the series or the part of it from an occurrence on.
TEST_P(SeriesMoveTest, ThePersonsChangesStayWithTheSeries)
{
    int n = 0;
    for (Date const change : { GetParam().spring, GetParam().autumn }) {
        for (std::string const& tzid : { std::string(GetParam().zone), std::string() }) {
            for (auto const& edit : edits(change, zone())) {
                if (edit.all_day && !tzid.empty())
                    continue;
                // A split makes a series of another UID: the calendar holds this row's series alone.
                for (auto const& row : objects("local:personal"))
                    ASSERT_TRUE(store().delete_object("local:personal", row.remote_id));
                std::string const uid = "edit-" + std::to_string(++n);
                std::string const name = edit.name + (tzid.empty() ? " (no zone)" : " (" + tzid + ")") + " around "
                    + zeltocal::format_compact_date(change);
                LocalDateTime const first = on(change, -29, edit.all_day ? 0 : 9);
                std::string const lines = edit.all_day
                    ? date_prop("DTSTART", first) + date_prop("DTEND", on(change, -28, 0)) + "RRULE:" + edit.rule
                        + "\r\n"
                    : prop("DTSTART", tzid, first) + prop("DTEND", tzid, on(change, -29, 10)) + "RRULE:" + edit.rule
                        + "\r\n";
                auto id = store().upsert_object("local:personal", uid, std::nullopt, document(uid, lines),
                    core::store::Dirty::No);
                ASSERT_TRUE(id) << id.error().to_string();
                auto occurrence = [&](int days) {
                    LocalDateTime const at = on(change, days, edit.all_day ? 0 : 9);
                    return edit.all_day ? When::make_date(at.date)
                        : tzid.empty()  ? When::make_floating(at)
                                        : When::make_zoned(at, tzid);
                };
                auto page = [&](When const& rid, PageChange const& c) -> zeltocal::Result<int64_t> {
                    auto detail = core::engine::detail(*engine, *id, rid);
                    if (!detail)
                        return detail.error();
                    EventDraft draft = detail->draft;
                    draft.summary = c.summary;
                    if (c.to) {
                        int64_t const length = draft.end.as_utc_seconds() - draft.start.as_utc_seconds();
                        draft.start = *c.to;
                        draft.end = LocalDateTime::from_utc_seconds(c.to->as_utc_seconds() + length);
                    }
                    return core::engine::update_event(*engine, *id, rid, c.scope, draft);
                };

                auto deleted = core::engine::delete_event(*engine, *id, occurrence(6), EditScope::This);
                ASSERT_TRUE(deleted) << name << ": " << deleted.error().to_string();
                if (!edit.all_day) {
                    auto moved = page(occurrence(-1), { EditScope::This, on(change, -1, 12), "Propia" });
                    ASSERT_TRUE(moved) << name << ": " << moved.error().to_string();
                }
                auto changed = page(occurrence(edit.from), edit.change);
                ASSERT_TRUE(changed) << name << ": " << changed.error().to_string();

                Move const as_listed { name, "", {}, {}, edit.expected, edit.all_day };
                auto const instances = listed("", change);
                record(as_listed, name, instances);
                if (!edit.all_day) {
                    // The moved occurrence keeps its own title too.
                    EXPECT_EQ(std::count_if(instances.begin(), instances.end(),
                                  [](auto const& i) { return i.summary == "Propia"; }),
                        1)
                        << name;
                }
            }
        }
    }
    check_against_zoneinfo();
}

// A local time that the clocks skip is read with the offset before the gap, as RFC 5545 reads it:
// 02:30 on the night the clocks go from 02:00 to 03:00 is listed at 03:30, and changed from there as
// the page shows it. A time the clocks show twice is its first instant. The oracle reads both the
// same way.
TEST_P(SeriesMoveTest, ASkippedTimeIsListedAsTheStandardReadsIt)
{
    int n = 0;
    for (Date const change : { GetParam().spring, GetParam().autumn }) {
        for (std::string const& tzid : { std::string(GetParam().zone), std::string() }) {
            for (int const minutes : { 2 * 60 + 30, 60 + 30 }) {
                std::string const uid = "gap-" + std::to_string(++n);
                LocalDateTime const first = on(change, -14, 0);
                LocalDateTime const at { first.date, minutes * 60 };
                std::string const lines = prop("DTSTART", tzid, at)
                    + prop("DTEND", tzid, { first.date, minutes * 60 + 3600 }) + "RRULE:FREQ=WEEKLY;COUNT=4\r\n";
                auto id = store().upsert_object("local:personal", uid, std::nullopt, document(uid, lines),
                    core::store::Dirty::No);
                ASSERT_TRUE(id) << id.error().to_string();
                std::vector<LocalDateTime> expected;
                for (int week = -2; week < 2; ++week)
                    expected.push_back({ on(change, 7 * week, 0).date, minutes * 60 });
                std::string const name = zeltocal::format_compact_datetime(at) + (tzid.empty() ? " (no zone)" : "");
                auto const shown = listed(uid, change);
                record({ name, "", {}, {}, expected }, name, shown);

                // A new title for the whole series from the occurrence of the change, with the times
                // the page shows for it, moves nothing; an hour later moves every occurrence an hour.
                auto const that_night = std::find_if(shown.begin(), shown.end(),
                    [&](auto const& i) { return i.recurrence_id && i.recurrence_id->local.date == change; });
                ASSERT_NE(that_night, shown.end()) << name;
                When const rid = *that_night->recurrence_id;
                for (int const later : { 0, 1 }) {
                    auto detail = core::engine::detail(*engine, *id, rid);
                    ASSERT_TRUE(detail) << name << ": " << detail.error().to_string();
                    EventDraft draft = detail->draft;
                    draft.summary = "Otra " + std::to_string(later);
                    draft.start = LocalDateTime::from_utc_seconds(draft.start.as_utc_seconds() + later * 3600);
                    draft.end = LocalDateTime::from_utc_seconds(draft.end.as_utc_seconds() + later * 3600);
                    auto updated = core::engine::update_event(*engine, *id, rid, EditScope::All, draft);
                    ASSERT_TRUE(updated) << name << ": " << updated.error().to_string();
                }
                for (auto& e : expected)
                    e.seconds_of_day += 3600;
                std::string const moved = name + ", retitled, then an hour later";
                record({ moved, "", {}, {}, expected }, moved, listed(uid, change));
            }
        }
    }
    check_against_zoneinfo();
}

INSTANTIATE_TEST_SUITE_P(Zones, SeriesMoveTest,
    ::testing::Values(ClockChanges { "Europe/Berlin", zeltocal::make_date(2026, 3, 29), zeltocal::make_date(2026, 10, 25) },
        ClockChanges { "America/New_York", zeltocal::make_date(2026, 3, 8), zeltocal::make_date(2026, 11, 1) },
        ClockChanges { "Australia/Sydney", zeltocal::make_date(2026, 10, 4), zeltocal::make_date(2026, 4, 5) },
        // No change of the clocks at all: the Sundays are those of Berlin.
        ClockChanges { "Asia/Kolkata", zeltocal::make_date(2026, 3, 29), zeltocal::make_date(2026, 10, 25) }),
    [](::testing::TestParamInfo<ClockChanges> const& zone_case) {
        std::string const name = zone_case.param.zone;
        return name.substr(name.find('/') + 1);
    });

} // namespace
} // namespace engine_test
