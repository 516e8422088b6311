/*
 * Changes and deletes calendar events through the engine with the scopes This, Following and All,
 * then checks the stored iCalendar text, the listed occurrences, the journal, the trash and the
 * outbox. A test stores text with a fixture helper, which gives an object id; it passes that id,
 * an occurrence and usually a draft to the engine, and reads the result back from the store. What
 * the update and delete helpers return is a journal id, not an object id, and undo takes it. The
 * engine and store come from the base fixture, so tests that loop over cases empty the calendar
 * between them. The last two tests cover occurrences stored as separate objects that are tied
 * together only by a series id.
 */
#include "engine_fixture.h"

#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/restore.h>
#include <zeltocal_core/engine/scoped.h>

namespace engine_test {
namespace {

using core::engine::EditScope;
using core::engine::EventDraft;
using core::model::When;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

constexpr char const* personal = "local:personal";

// A document of the given VEVENT bodies.
std::string calendar_text(std::vector<std::string> const& events)
{
    // iCalendar lines end in CRLF, so each body passed in must end with its own CRLF; otherwise
    // END:VEVENT would run on into the last property.
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
    for (auto const& body : events)
        out += "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
    return out + "END:VCALENDAR\r\n";
}

// The year is fixed at 2026 and the hour defaults to 09:00, the start of the weekly series. Until
// the clocks change on 29 March Madrid is one hour ahead of UTC, so 09:00 here appears as 08:00Z
// in the expected texts.
When madrid(int month, int day, int hour = 9, int minute = 0)
{
    return When::make_zoned(LocalDateTime::make(2026, unsigned(month), unsigned(day), hour, minute), "Europe/Madrid");
}

When date(int month, int day) { return When::make_date(zeltocal::make_date(2026, unsigned(month), unsigned(day))); }

class ScopedTest : public EngineTest {
protected:
    // Stores the text as one object and returns its id.
    int64_t put(std::string const& text, std::string const& calendar_id = personal, std::string const& remote_id = "r1")
    {
        // Stored as not dirty and without an etag, so a later dirty mark comes from the change
        // under test. The remote id defaults to "r1", which is why tests that store a second
        // series in the same calendar delete "r1" first.
        auto id = store().upsert_object(calendar_id, remote_id, std::nullopt, text, core::store::Dirty::No);
        // The message is evaluated only when the check fails, so error() is not called on a result
        // that holds a value. The same holds for the other helpers here.
        EXPECT_TRUE(id) << id.error().to_string();
        return id ? *id : 0;
    }

    // A weekly timed series on Mondays at 09:00 in Madrid from 5 January 2026.
    int64_t weekly(std::string const& rule = "FREQ=WEEKLY", std::string const& extra = "")
    {
        // Without a SEQUENCE line the series starts at 0, which is what lets tests expect exactly
        // 1 after one change. `extra` goes in after the RRULE and must be whole lines ending in
        // CRLF.
        return put(calendar_text({ "UID:s@x\r\nSUMMARY:Serie\r\nDTSTART;TZID=Europe/Madrid:20260105T090000\r\n"
                                   "DTEND;TZID=Europe/Madrid:20260105T100000\r\nRRULE:"
            + rule + "\r\n" + extra }));
    }

    int64_t weekly_all_day(std::string const& rule = "FREQ=WEEKLY", std::string const& extra = "")
    {
        return put(calendar_text({ "UID:d@x\r\nSUMMARY:Dias\r\nDTSTART;VALUE=DATE:20260105\r\n"
                                   "DTEND;VALUE=DATE:20260106\r\nRRULE:"
            + rule + "\r\n" + extra }));
    }

    // The draft the editor sends for a timed occurrence: the occurrence's times, moved by `minutes`.
    static EventDraft timed(When const& at, std::optional<std::string> rrule, int minutes = 0,
        std::string summary = "Serie")
    {
        // The rule is part of the draft even when only one occurrence is changed, so the engine
        // has to drop it when it writes an override.
        EventDraft d;
        d.calendar_id = personal;
        d.summary = std::move(summary);
        // The local time is moved as if it were UTC, which is plain wall-clock arithmetic with no
        // zone involved: 09:00 with `minutes` 60 gives 10:00. The end is one hour after the moved
        // start, so moving does not change the length.
        d.start = LocalDateTime::from_utc_seconds(at.local.as_utc_seconds() + minutes * 60);
        d.end = LocalDateTime::from_utc_seconds(at.local.as_utc_seconds() + minutes * 60 + 3600);
        d.tzid = "Europe/Madrid";
        d.rrule = std::move(rrule);
        return d;
    }

    static EventDraft all_day(When const& day, std::optional<std::string> rrule)
    {
        EventDraft d;
        d.calendar_id = personal;
        d.summary = "Dias";
        d.all_day = true;
        d.start = LocalDateTime { day.date, 0 };
        // In a draft the end of an all-day event is its last day, while DTEND in the stored text
        // is the day after. A draft from 26 to 26 January is therefore one day long, and its
        // series is stored with DTSTART 5 January and DTEND 6 January.
        d.end = d.start;
        d.rrule = std::move(rrule);
        return d;
    }

    int64_t update(int64_t id, std::optional<When> occurrence, EditScope scope, EventDraft const& draft)
    {
        // Returns the id of the journal row, which undo and peek_journal take. Tests that expect a
        // refusal call update_event directly, because this helper reports any error as a failure.
        auto r = core::engine::update_event(*engine, id, occurrence, scope, draft);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : 0;
    }

    int64_t remove(int64_t id, std::optional<When> occurrence, EditScope scope)
    {
        auto r = core::engine::delete_event(*engine, id, occurrence, scope);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : 0;
    }

    // Every event stored in the calendar, in object order.
    std::vector<core::model::Event> events(std::string const& calendar_id = personal)
    {
        // One object can hold a master and its overrides, and both are put in this one list. Tests
        // with a single series rely on the order in the text: index 0 is the master and index 1
        // its override.
        std::vector<core::model::Event> out;
        for (auto const& row : objects(calendar_id)) {
            auto parsed = core::model::parse(row.ics);
            EXPECT_TRUE(parsed);
            for (auto& e : parsed->events)
                out.push_back(e);
        }
        return out;
    }

    core::model::Event event_of(std::string const& uid)
    {
        for (auto& e : events()) {
            // An override has the same UID as its master, so the missing recurrence id is what
            // tells them apart.
            if (e.uid == uid && !e.recurrence_id)
                return e;
        }
        // Records the failure without ending the test; the empty event returned then fails the
        // comparisons that follow.
        ADD_FAILURE() << "no master " << uid;
        return {};
    }

    core::model::Event other_than(std::string const& uid)
    {
        // The second half of a split gets a UID the test can't know in advance, so it is found as
        // the first event with a different one. That works only while the calendar holds nothing
        // but the series being split.
        for (auto& e : events()) {
            if (e.uid != uid)
                return e;
        }
        ADD_FAILURE() << "no other series";
        return {};
    }

    // Starts of every occurrence in the first quarter of 2026, as local texts.
    std::vector<std::string> starts()
    {
        // The range runs from 1 January 00:00 UTC to late on 31 March 2026. No calendar is passed,
        // so leftovers of an earlier case would be listed too.
        auto list = core::engine::instances(*engine, Instant::from_unix(1'767'225'600), Instant::from_unix(1'775'000'000));
        EXPECT_TRUE(list);
        std::vector<std::string> out;
        for (auto const& i : *list)
            out.push_back(zeltocal::format_rfc3339_utc(i.start));
        return out;
    }
};

TEST_F(ScopedTest, FollowingSplitsTheSeriesAtTheOccurrence)
{
    int64_t id = weekly("FREQ=WEEKLY;COUNT=20");
    auto draft = timed(madrid(2, 2), "FREQ=WEEKLY;COUNT=20", 0, "Nueva");
    update(id, madrid(2, 2), EditScope::Following, draft);

    auto old = event_of("s@x");
    // The cut is one second before the occurrence: 2 February 09:00 in Madrid is 08:00:00Z, so
    // UNTIL is 07:59:59Z. It takes the place of COUNT, since a rule may not hold both.
    EXPECT_EQ(old.rrule, "FREQ=WEEKLY;UNTIL=20260202T075959Z");
    // The old series is the one that was changed, so its sequence goes up; the new series is a new
    // event and starts at 0.
    EXPECT_EQ(old.sequence, 1);
    auto fresh = other_than("s@x");
    EXPECT_NE(fresh.uid, "");
    EXPECT_EQ(fresh.dtstart, madrid(2, 2));
    EXPECT_EQ(fresh.summary, "Nueva");
    EXPECT_EQ(fresh.sequence, 0);
    EXPECT_EQ(fresh.rrule, "FREQ=WEEKLY;COUNT=16"); // four occurrences lie before the cut
}

TEST_F(ScopedTest, AllDaySplitEndsWithADate)
{
    int64_t id = weekly_all_day();
    update(id, date(2, 2), EditScope::Following, all_day(date(2, 2), "FREQ=WEEKLY"));
    // For an all-day series UNTIL is a date like DTSTART, so the cut falls one whole day before
    // the occurrence: 2 February gives 1 February.
    EXPECT_EQ(event_of("d@x").rrule, "FREQ=WEEKLY;UNTIL=20260201");
    EXPECT_EQ(other_than("d@x").dtstart, date(2, 2));
}

TEST_F(ScopedTest, TheNewSeriesKeepsTheCountThatRemains)
{
    // COUNT for the new series is 10 less the rule's occurrences before the cut. For 26 January
    // those are 5, 12 and 19 January, leaving 7; for 9 March there are nine, leaving 1. The
    // excluded 12 January still uses up one of the count, and the extra 7 January uses none.
    struct Case {
        When occurrence;
        std::string extra; // EXDATEs and RDATEs before the cut do not change what COUNT counts
        std::string rule;
    };
    Case const cases[] = {
        { madrid(1, 26), "", "FREQ=WEEKLY;COUNT=7" },
        { madrid(3, 9), "", "FREQ=WEEKLY;COUNT=1" },
        { madrid(1, 26), "EXDATE;TZID=Europe/Madrid:20260112T090000\r\n", "FREQ=WEEKLY;COUNT=7" },
        { madrid(1, 26), "RDATE;TZID=Europe/Madrid:20260107T090000\r\n", "FREQ=WEEKLY;COUNT=7" },
    };
    for (auto const& c : cases) {
        // A split leaves two objects, and the second has a remote id of its own, so deleting "r1"
        // would not be enough. A leftover half would also be picked up by other_than in the next
        // case.
        for (auto const& row : objects(personal))
            ASSERT_TRUE(store().delete_object(personal, row.remote_id));
        int64_t id = weekly("FREQ=WEEKLY;COUNT=10", c.extra);
        update(id, c.occurrence, EditScope::Following, timed(c.occurrence, "FREQ=WEEKLY;COUNT=10"));
        EXPECT_EQ(other_than("s@x").rrule, c.rule) << c.occurrence.value_text() << " " << c.extra;
    }
}

TEST_F(ScopedTest, FollowingMovesLaterExtraDatesToTheNewSeriesOnly)
{
    // The rule gives 5, 12, 19 and 26 January; the two extra dates are Wednesdays outside it, one
    // on each side of the cut. 11 February also lies after the last counted occurrence, so only
    // its RDATE can bring it into the list.
    int64_t id = weekly("FREQ=WEEKLY;COUNT=4", "RDATE;TZID=Europe/Madrid:20260107T090000,20260211T090000\r\n");
    update(id, madrid(1, 19), EditScope::Following, timed(madrid(1, 19), "FREQ=WEEKLY;COUNT=4"));
    auto old = event_of("s@x");
    ASSERT_EQ(old.rdate.size(), 1u);
    EXPECT_EQ(old.rdate[0], madrid(1, 7));
    auto fresh = other_than("s@x");
    ASSERT_EQ(fresh.rdate.size(), 1u);
    EXPECT_EQ(fresh.rdate[0], madrid(2, 11));
    // Old: 5, 7, 12 January; new: 19, 26 January and 11 February, each once.
    EXPECT_EQ(starts(), (std::vector<std::string> { "2026-01-05T08:00:00Z", "2026-01-07T08:00:00Z",
                            "2026-01-12T08:00:00Z", "2026-01-19T08:00:00Z", "2026-01-26T08:00:00Z",
                            "2026-02-11T08:00:00Z" }));
}

TEST_F(ScopedTest, ThisMakesAnOverrideInTheKindOfDtstart)
{
    // The base series is open-ended and has no override yet, so the second event found below can
    // only come from the change.
    int64_t id = weekly();
    // The occurrence arrives as a UTC value; the override names it in the series' own zone.
    auto occurrence = When::make_utc(madrid(1, 12).to_utc(store().tz()));
    update(id, occurrence, EditScope::This, timed(madrid(1, 12), "FREQ=WEEKLY", 60, "Movida"));
    auto all = events();
    ASSERT_EQ(all.size(), 2u);
    // The recurrence id stays at the original 09:00 although the start moves to 10:00: it names
    // the occurrence being replaced, not the new time.
    EXPECT_EQ(all[1].recurrence_id, madrid(1, 12));
    EXPECT_EQ(all[1].dtstart, madrid(1, 12, 10));
    // A rule on the override would make it repeat by itself, so the one in the draft must not be
    // stored.
    EXPECT_FALSE(all[1].rrule);
    EXPECT_EQ(all[1].sequence, 1);
    EXPECT_EQ(all[0].summary, "Serie");

    // The same occurrence again changes that override rather than adding one.
    update(id, madrid(1, 12), EditScope::This, timed(madrid(1, 12), "FREQ=WEEKLY", 120, "Otra vez"));
    all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].summary, "Otra vez");
}

TEST_F(ScopedTest, AllDayOverrideIsADate)
{
    int64_t id = weekly_all_day();
    // The occurrence of 12 January is moved to the 13th, so the day it stands for and the day it
    // takes place can be told apart below.
    update(id, date(1, 12), EditScope::This, all_day(date(1, 13), "FREQ=WEEKLY"));
    auto all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].recurrence_id, date(1, 12));
    EXPECT_EQ(all[1].dtstart, date(1, 13));
}

TEST_F(ScopedTest, DeletingOneOccurrenceAddsAnExdateInTheSeriesKind)
{
    int64_t zoned = weekly();
    remove(zoned, madrid(1, 12), EditScope::This);
    // The raw text is searched because the kind of the value, TZID or VALUE=DATE, is what matters:
    // an EXDATE in another kind than DTSTART may not match the occurrence in other clients.
    auto text = objects(personal).at(0).ics;
    EXPECT_NE(text.find("EXDATE;TZID=Europe/Madrid:20260112T090000"), std::string::npos) << text;
    EXPECT_EQ(event_of("s@x").sequence, 1);
    // The all-day series is stored under the same remote id and read as the first object, so the
    // zoned one has to go first.
    ASSERT_TRUE(store().delete_object(personal, "r1"));

    int64_t days = weekly_all_day();
    remove(days, date(1, 12), EditScope::This);
    text = objects(personal).at(0).ics;
    EXPECT_NE(text.find("EXDATE;VALUE=DATE:20260112"), std::string::npos) << text;
}

TEST_F(ScopedTest, ThisOnASeriesWhoseOverrideIsInAnotherKind)
{
    auto const day = [](int year, int month, int d) { return zeltocal::make_date(year, unsigned(month), unsigned(d)); };
    // `overrides` counts the overrides stored after the update: 1 when the file's own one is
    // changed, 2 when another is added beside it. `listed` is the number of occurrences between
    // `from` and `to`, in Unix seconds, while the changed occurrence still exists.
    struct Case {
        char const* file;
        When occurrence;
        char const* recurrence_id; // the RECURRENCE-ID line of the override the change leaves
        size_t overrides;
        int64_t from, to;
        size_t listed;
    };
    // The range limits are local midnights read as UTC, which is close enough because they only
    // have to enclose the month's occurrences.
    int64_t const april = LocalDateTime::make(2020, 4, 1).as_utc_seconds();
    int64_t const january = LocalDateTime::make(2024, 1, 1).as_utc_seconds();
    Case const cases[] = {
        // The day the stored override names by a local midnight: that override changes.
        { "recur/allday-timed-override.ics", When::make_date(day(2020, 4, 16)),
            "RECURRENCE-ID;TZID=GMT Standard Time:20200416T000000", 1, april, april + 30 * 86400, 5 },
        // Another day, named the same way: the new override names it by its date.
        { "recur/allday-timed-override.ics", When::make_zoned(LocalDateTime::make(2020, 4, 14), "GMT Standard Time"),
            "RECURRENCE-ID;VALUE=DATE:20200414", 2, april, april + 30 * 86400, 5 },
        { "recur/timed-date-override.ics", When::make_zoned(LocalDateTime::make(2024, 1, 15, 9), "Europe/Madrid"),
            "RECURRENCE-ID;VALUE=DATE:20240115", 1, january, january + 31 * 86400, 3 },
        { "recur/timed-date-override.ics", When::make_date(day(2024, 1, 22)),
            "RECURRENCE-ID;TZID=Europe/Madrid:20240122T090000", 2, january, january + 31 * 86400, 3 },
    };
    auto const listed = [&](Case const& c) {
        auto r = core::engine::instances(*engine, Instant::from_unix(c.from), Instant::from_unix(c.to));
        EXPECT_TRUE(r);
        return r ? *r : std::vector<core::engine::Instance> {};
    };
    for (auto const& c : cases) {
        int64_t const id = put(data_file(c.file));
        EventDraft draft;
        draft.calendar_id = personal;
        draft.summary = "Cambiada";
        // The draft has to be in the kind of the series, not of the occurrence passed in, since
        // two cases name the occurrence in the other kind. The kind is taken from the start of the
        // file name.
        draft.all_day = std::string_view(c.file).starts_with("recur/allday");
        // An occurrence given as a date has no local time to read and a zoned one is read through
        // `local`, so the day is taken from whichever applies.
        zeltocal::Date const on = c.occurrence.is_date() ? c.occurrence.date : c.occurrence.local.date;
        draft.start = LocalDateTime { on, draft.all_day ? 0 : 12 * 3600 };
        draft.end = LocalDateTime { on, draft.all_day ? 0 : 13 * 3600 };
        if (!draft.all_day)
            draft.tzid = "Europe/Madrid";
        update(id, c.occurrence, EditScope::This, draft);

        auto const text = objects(personal).at(0).ics;
        EXPECT_NE(text.find(c.recurrence_id), std::string::npos) << c.file << "\n" << text;
        auto const stored = events();
        // Together with the text search above this tells a changed override from an added one: the
        // right RECURRENCE-ID line could also be there next to a duplicate for the same day.
        EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](auto const& e) { return e.recurrence_id.has_value(); }),
            c.overrides)
            << c.file;
        auto shown = listed(c);
        // An override replaces its occurrence, so the number listed does not grow. An override
        // that failed to match across kinds would show up as one extra entry.
        EXPECT_EQ(shown.size(), c.listed) << c.file;
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](auto const& i) { return i.summary == "Cambiada"; }), 1)
            << c.file;

        // Deleting the same occurrence takes the override with it.
        remove(id, c.occurrence, EditScope::This);
        shown = listed(c);
        // Exactly one fewer: had only the override been removed, the series' plain occurrence
        // would come back and the number would stay the same.
        EXPECT_EQ(shown.size(), c.listed - 1) << c.file;
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](auto const& i) { return i.summary == "Cambiada"; }), 0)
            << c.file;
        ASSERT_TRUE(store().delete_object(personal, "r1"));
    }
}

TEST_F(ScopedTest, FollowingAtTheFirstOccurrenceActsOnTheWholeSeries)
{
    int64_t id = weekly();
    // Nothing lies before the first occurrence, so a split would leave an empty old half. The
    // change is made to the series in place instead: same UID, one object, and no UNTIL added to
    // the rule.
    update(id, madrid(1, 5), EditScope::Following, timed(madrid(1, 5), "FREQ=WEEKLY", 0, "Todo"));
    auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].uid, "s@x");
    EXPECT_EQ(all[0].summary, "Todo");
    EXPECT_EQ(all[0].rrule, "FREQ=WEEKLY");

    // For the same reason the deletion takes the whole object, which ends up in the trash, rather
    // than leaving a master that has no occurrences.
    remove(id, madrid(1, 5), EditScope::Following);
    EXPECT_TRUE(objects(personal).empty());
    auto trash = store().trash_items();
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->size(), 1u);
}

TEST_F(ScopedTest, DeletingFollowingCutsTheSeries)
{
    // The rule alone ends on 9 February, so the extra date of 1 March would outlive a cut that
    // only changed the rule. It has to be dropped from the master as well.
    int64_t id = weekly("FREQ=WEEKLY;COUNT=6", "RDATE;TZID=Europe/Madrid:20260301T090000\r\n");
    remove(id, madrid(1, 19), EditScope::Following);
    auto master = event_of("s@x");
    EXPECT_EQ(master.rrule, "FREQ=WEEKLY;UNTIL=20260119T075959Z");
    EXPECT_TRUE(master.rdate.empty());
    EXPECT_EQ(starts(), (std::vector<std::string> { "2026-01-05T08:00:00Z", "2026-01-12T08:00:00Z" }));
}

TEST_F(ScopedTest, AllShiftsExdatesUtcUntilAndOverrides)
{
    // The UNTIL is exactly the last occurrence, 2 March 09:00 in Madrid, so a shift that left it
    // alone would lose that occurrence.
    std::string const rule = "FREQ=WEEKLY;UNTIL=20260302T080000Z";
    std::string const override_text = "UID:s@x\r\nSUMMARY:Cambiada\r\nRECURRENCE-ID;TZID=Europe/Madrid:20260119T090000\r\n"
                                      "DTSTART;TZID=Europe/Madrid:20260119T120000\r\nDTEND;TZID=Europe/Madrid:20260119T130000\r\n";
    auto master_text = [&](std::string const& r) {
        return "UID:s@x\r\nSUMMARY:Serie\r\nDTSTART;TZID=Europe/Madrid:20260105T090000\r\n"
               "DTEND;TZID=Europe/Madrid:20260105T100000\r\nRRULE:"
            + r + "\r\nEXDATE;TZID=Europe/Madrid:20260112T090000\r\n";
    };
    // Master and override are stored in one object, so the engine has to change both in a single
    // rewritten text.
    int64_t id = put(calendar_text({ master_text(rule), override_text }));

    // Only the title: nothing moves and the override stays.
    update(id, madrid(1, 26), EditScope::All, timed(madrid(1, 26), rule, 0, "Titulo"));
    auto all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].summary, "Titulo");
    // The draft carries the times of 26 January, but the master stays on 5 January: what counts is
    // how far the draft lies from the occurrence it was opened on, here nothing.
    EXPECT_EQ(all[0].dtstart, madrid(1, 5));
    EXPECT_EQ(all[0].rrule, rule);

    // One hour later, from a later occurrence: the whole series moves by an hour, and the override
    // names its occurrence at the new time while keeping its own.
    update(id, madrid(1, 26), EditScope::All, timed(madrid(1, 26), rule, 60, "Titulo"));
    all = events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].dtstart, madrid(1, 5, 10));
    EXPECT_EQ(all[0].dtend, madrid(1, 5, 11));
    // If the exclusion stayed at 09:00 it would no longer match an occurrence at 10:00, and the
    // deleted 12 January would come back.
    EXPECT_EQ(all[0].exdate, std::vector<When> { madrid(1, 12, 10) });
    // UNTIL moves by the same hour, from 08:00Z to 09:00Z, and so still includes the last
    // occurrence, now at 10:00 in Madrid.
    EXPECT_EQ(all[0].rrule, "FREQ=WEEKLY;UNTIL=20260302T090000Z");
    EXPECT_EQ(all[1].recurrence_id, madrid(1, 19, 10));
    EXPECT_EQ(all[1].dtstart, madrid(1, 19, 12));
    EXPECT_EQ(all[1].summary, "Cambiada");

    // A date UNTIL stays as it is.
    ASSERT_TRUE(store().delete_object(personal, "r1"));
    // The override is left out here, as only the rule is checked. A date has no time of day to
    // move, and an hour's shift keeps the occurrences on the same days.
    id = put(calendar_text({ master_text("FREQ=WEEKLY;UNTIL=20260302") }));
    update(id, madrid(1, 26), EditScope::All, timed(madrid(1, 26), "FREQ=WEEKLY;UNTIL=20260302", 60));
    EXPECT_EQ(event_of("s@x").rrule, "FREQ=WEEKLY;UNTIL=20260302");
}

// A change after which an occurrence the person changed on its own has no occurrence of the series to
// stand for is refused, and nothing is written: the person is told before anything is lost.
TEST_F(ScopedTest, AChangeThatWouldLeaveAMovedOccurrenceBehindIsRefused)
{
    std::string const override_text = "UID:s@x\r\nSUMMARY:Cambiada\r\nRECURRENCE-ID;TZID=Europe/Madrid:20260119T090000\r\n"
                                      "DTSTART;TZID=Europe/Madrid:20260119T120000\r\nDTEND;TZID=Europe/Madrid:20260119T130000\r\n";
    std::string const master_text = "UID:s@x\r\nSUMMARY:Serie\r\nDTSTART;TZID=Europe/Madrid:20260105T090000\r\n"
                                    "DTEND;TZID=Europe/Madrid:20260105T100000\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n";
    struct Case {
        char const* name;
        EditScope scope;
        When occurrence;
        std::string rule;
        bool refused;
    };
    Case const cases[] = {
        // Every third week from 5 January, every other week from 12 January: 19 January is no longer
        // an occurrence.
        { "all, every third week", EditScope::All, madrid(1, 5), "FREQ=WEEKLY;INTERVAL=3;COUNT=10", true },
        { "following, every other week", EditScope::Following, madrid(1, 12), "FREQ=WEEKLY;INTERVAL=2;COUNT=10", true },
        // Daily still holds 19 January, and so does the same week written another way.
        { "all, daily", EditScope::All, madrid(1, 5), "FREQ=DAILY;COUNT=30", false },
        { "following, on Mondays", EditScope::Following, madrid(1, 12), "FREQ=WEEKLY;BYDAY=MO;COUNT=10", false },
    };
    for (auto const& c : cases) {
        // An accepted Following change leaves two objects, so the calendar is emptied in full
        // before the next case.
        for (auto const& row : objects(personal))
            ASSERT_TRUE(store().delete_object(personal, row.remote_id));
        int64_t const id = put(calendar_text({ master_text, override_text }));
        // Kept to show that a refusal leaves the stored text exactly the same, with no partial
        // write and no raised sequence.
        std::string const before = objects(personal).at(0).ics;
        auto r = core::engine::update_event(*engine, id, c.occurrence, c.scope, timed(c.occurrence, c.rule));
        if (c.refused) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code(), core::engine::overrides_left_code) << c.name;
            // The message must name the occurrence left behind, by its original time and not the
            // 12:00 it was moved to.
            EXPECT_NE(r.error().to_string().find("20260119T090000"), std::string::npos) << r.error().to_string();
            auto rows = objects(personal);
            ASSERT_EQ(rows.size(), 1u) << c.name;
            EXPECT_EQ(rows[0].ics, before) << c.name;
            // A refused result holds no value and its series was not changed, so the checks for
            // accepted changes are skipped.
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        auto const shown = starts();
        // The override is listed at its own time, 12:00 in Madrid or 11:00Z. The next check makes
        // sure the series does not also list 19 January at 09:00, as it would if the override no
        // longer matched.
        EXPECT_NE(std::find(shown.begin(), shown.end(), "2026-01-19T11:00:00Z"), shown.end()) << c.name;
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "2026-01-19T08:00:00Z"), shown.end()) << c.name;
    }
}

// A whole series that changes kind keeps an occurrence moved on its own: the override still names
// its day, in either kind, and stays where the person put it.
TEST_F(ScopedTest, AnOverrideStaysWhenTheSeriesChangesKind)
{
    put(calendar_text({ "UID:d@x\r\nSUMMARY:Dias\r\nDTSTART;VALUE=DATE:20260105\r\nDTEND;VALUE=DATE:20260106\r\n"
                        "RRULE:FREQ=WEEKLY;COUNT=3\r\n",
        "UID:d@x\r\nSUMMARY:Propia\r\nRECURRENCE-ID;VALUE=DATE:20260112\r\nDTSTART;VALUE=DATE:20260114\r\n"
        "DTEND;VALUE=DATE:20260115\r\n" }));
    // The id is read back from the store instead of being kept from put.
    int64_t const id = objects(personal).at(0).id;
    update(id, date(1, 5), EditScope::All, timed(madrid(1, 5), "FREQ=WEEKLY;COUNT=3"));
    // starts() would not do here, as the title and the kind of each entry have to be seen: the
    // override stays all-day on 14 January while the series becomes timed.
    auto list = core::engine::instances(*engine, Instant::from_unix(1'767'225'600), Instant::from_unix(1'775'000'000));
    ASSERT_TRUE(list);
    std::vector<std::string> shown;
    for (auto const& i : *list)
        shown.push_back(i.summary + " " + (i.all_day ? zeltocal::format_compact_date(*i.start_date)
                                                     : zeltocal::format_rfc3339_utc(i.start)));
    // 12 January must be missing, because the override stands for it. The comparison depends on
    // order: the all-day entry comes first although its day is later than 5 January.
    EXPECT_EQ(shown, (std::vector<std::string> { "Propia 20260114", "Serie 2026-01-05T08:00:00Z",
                         "Serie 2026-01-19T08:00:00Z" }));
}

TEST_F(ScopedTest, AllDayToTimedAndBack)
{
    int64_t id = weekly_all_day("FREQ=WEEKLY", "EXDATE;VALUE=DATE:20260112\r\n");
    // From the third occurrence, to 09:00-10:30 in Madrid: the series keeps its first day.
    auto draft = timed(madrid(1, 19), "FREQ=WEEKLY");
    // A length of 90 minutes, unlike the helper's hour, shows that the master takes the length of
    // the draft.
    draft.end = LocalDateTime::make(2026, 1, 19, 10, 30);
    update(id, date(1, 19), EditScope::All, draft);
    auto e = event_of("d@x");
    EXPECT_EQ(e.dtstart, madrid(1, 5));
    EXPECT_EQ(e.dtend, madrid(1, 5, 10, 30));
    // The excluded day stays excluded in the new kind.
    EXPECT_EQ(e.exdate, std::vector<When> { madrid(1, 12) });
    // Index 0 is 5 January; index 1 is 19 January only if the excluded 12 January is still left
    // out.
    EXPECT_EQ(starts().at(1), "2026-01-19T08:00:00Z");

    // The series is timed by now, so the occurrence has to be named by a zoned time, while the
    // draft is all-day.
    update(id, madrid(1, 26), EditScope::All, all_day(date(1, 26), "FREQ=WEEKLY"));
    e = event_of("d@x");
    EXPECT_EQ(e.dtstart, date(1, 5));
    EXPECT_EQ(e.dtend, date(1, 6));
    EXPECT_EQ(e.exdate, std::vector<When> { date(1, 12) });
}

TEST_F(ScopedTest, ASplitIsOneChangeUndoneWhole)
{
    int64_t id = weekly("FREQ=WEEKLY;COUNT=10");
    std::string const original = objects(personal).at(0).ics;
    int64_t first_journal = 0;
    {
        // A marker row is written just before the split to learn the current journal id. The split
        // must then take the very next one.
        auto journal = store().add_journal("marker", {});
        ASSERT_TRUE(journal);
        first_journal = *journal;
    }
    int64_t newest = update(id, madrid(2, 2), EditScope::Following, timed(madrid(2, 2), "FREQ=WEEKLY;COUNT=10"));
    EXPECT_EQ(newest, first_journal + 1); // both halves, one journal row
    ASSERT_EQ(objects(personal).size(), 2u);
    ASSERT_TRUE(core::engine::undo(*engine, newest));
    auto rows = objects(personal);
    ASSERT_EQ(rows.size(), 1u);
    // Compared as text, so undo has to restore the first half exactly, COUNT and sequence
    // included, as well as remove the new half.
    EXPECT_EQ(rows[0].ics, original);
}

// A split whose new series was split again cannot be undone before that later split: it would leave the
// later split's series beside the whole series, its dates twice. Undone newest first, both go.
TEST_F(ScopedTest, ASplitBuiltUponIsUndoneOnlyAfterTheLaterChange)
{
    int64_t id = weekly("FREQ=WEEKLY;COUNT=10");
    auto const before = starts();
    int64_t const older = update(id, madrid(2, 2), EditScope::Following, timed(madrid(2, 2), "FREQ=WEEKLY;COUNT=10"));
    // update returns a journal id, so the object of the new half is looked up by its UID. This has
    // to happen before the second split, while other_than can match only one series.
    int64_t const newer_half = store().first_object_of_uid(personal, other_than("s@x").uid).value();
    // The new half holds the 6 occurrences left of 10 after the four in January, so its draft
    // carries COUNT=6. The 30 minutes make the later half differ from the earlier ones in the
    // listed starts.
    int64_t const newer = update(newer_half, madrid(2, 16), EditScope::Following,
        timed(madrid(2, 16), "FREQ=WEEKLY;COUNT=6", 30));
    auto const split_twice = starts();

    auto refused = core::engine::undo(*engine, older);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::built_upon_code);
    // A refused undo must change nothing, so the list is compared with the one taken after the
    // second split.
    EXPECT_EQ(starts(), split_twice);

    ASSERT_TRUE(core::engine::undo(*engine, newer));
    ASSERT_TRUE(core::engine::undo(*engine, older));
    EXPECT_EQ(starts(), before);
    EXPECT_EQ(objects(personal).size(), 1u);
}

TEST_F(ScopedTest, ChangingTheCalendarOfAWholeSeriesKeepsItsEarlierOccurrences)
{
    add_account("caldav-1", "caldav");
    int64_t id = weekly();
    // The editor sends the chosen occurrence's own times together with the new calendar.
    auto draft = timed(madrid(1, 19), "FREQ=WEEKLY");
    draft.calendar_id = "caldav-1:0";
    update(id, madrid(1, 19), EditScope::All, draft);
    EXPECT_TRUE(objects(personal).empty());
    auto moved = events("caldav-1:0");
    ASSERT_EQ(moved.size(), 1u);
    // A move that took the draft's times as they are would start the series on 19 January and lose
    // the 5th and 12th.
    EXPECT_EQ(moved[0].dtstart, madrid(1, 5));
    EXPECT_EQ(moved[0].dtend, madrid(1, 5, 10));

    // Another scope on a repeating event ignores the calendar and edits in place.
    int64_t again = objects("caldav-1:0").at(0).id;
    // This scope changes one occurrence, and an override has to stay in the object of its master,
    // so it can't go to another calendar alone. The expected result is two events in the account's
    // calendar and none in the personal one.
    auto in_place = timed(madrid(1, 26), "FREQ=WEEKLY", 0, "Solo esta");
    in_place.calendar_id = personal;
    update(again, madrid(1, 26), EditScope::This, in_place);
    EXPECT_EQ(events("caldav-1:0").size(), 2u);
    EXPECT_TRUE(objects(personal).empty());
}

TEST_F(ScopedTest, SingleEventsAndErrors)
{
    int64_t id = put(calendar_text({ "UID:one@x\r\nSUMMARY:Una\r\nDTSTART;TZID=Europe/Madrid:20260105T090000\r\n"
                                     "DTEND;TZID=Europe/Madrid:20260105T100000\r\n" }));
    // An event without a rule has no occurrences to set apart, so This changes the event itself,
    // and one event remains instead of a master with an override.
    update(id, madrid(1, 5), EditScope::This, timed(madrid(1, 6), std::nullopt, 0, "Cambiada"));
    auto all = events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].summary, "Cambiada");
    EXPECT_EQ(all[0].dtstart, madrid(1, 6));

    // No object has this id, so the lookup fails before the draft matters.
    auto missing = core::engine::update_event(*engine, id + 100, std::nullopt, EditScope::All, timed(madrid(1, 6), {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "evento no encontrado");

    add_account("ro", "caldav", true);
    // The third argument to add_account makes the calendar read-only for the engine, yet the store
    // still accepts the object directly, which is how the test gets an event there.
    int64_t locked = put(calendar_text({ "UID:ro@x\r\nDTSTART:20260105T090000Z\r\n" }), "ro:0");
    auto refused = core::engine::delete_event(*engine, locked, std::nullopt, EditScope::All);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::readonly_code);

    // The object holds an override but no master, so there is no series for All to change. It is
    // stored as "r2" because the single event above still uses "r1".
    int64_t overrides_only = put(calendar_text({ "UID:o@x\r\nRECURRENCE-ID:20260105T090000Z\r\nDTSTART:20260105T100000Z\r\n" }),
        personal, "r2");
    auto empty = core::engine::update_event(*engine, overrides_only, std::nullopt, EditScope::All, timed(madrid(1, 6), {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code(), core::engine::empty_code);
}

class GraphScopedTest : public ScopedTest {
protected:
    // Runs after the base fixture is set up and creates the calendar "ms:0", which the objects
    // below need.
    GraphScopedTest() { add_account("ms", "microsoft"); }

    // Graph series ids are far longer than one folded line.
    std::string const series_id = "AAMkAGI2TGuLAAA=" + std::string(90, 'Q') + "=";

    // Each occurrence is an object of its own with its own UID, and only the X-ZELTO-GRAPH-SERIES
    // line ties it to the others. `day` is padded to two digits, as the compact date needs: 5
    // becomes 20260105.
    int64_t occurrence_object(std::string const& remote_id, int day, std::string const& series)
    {
        // Stored as the writer writes it, long lines folded.
        auto parsed = core::model::parse(calendar_text({ "UID:" + remote_id + "@x\r\nSUMMARY:Ocurrencia\r\nDTSTART:202601"
                       + (day < 10 ? "0" : "") + std::to_string(day) + "T080000Z\r\nX-ZELTO-GRAPH-SERIES:" + series
                       + "\r\n" }));
        EXPECT_TRUE(parsed);
        return put(core::model::write(*parsed), "ms:0", remote_id);
    }
};

TEST_F(GraphScopedTest, ChangingTheWholeSeriesWritesTheSeriesObject)
{
    int64_t id = occurrence_object("occ1", 5, series_id);
    // Used twice below: the occurrence's own object must still have this text, and the journal
    // must hold it as the state before the change.
    std::string const before = objects("ms:0").at(0).ics;
    auto draft = timed(madrid(1, 5), std::nullopt, 0, "Serie nueva");
    draft.end = draft.start; // its own time: 08:00 UTC, without length
    draft.calendar_id = "ms:0"; // the series' own calendar: another one would be a move
    int64_t journal = update(id, std::nullopt, EditScope::All, draft);

    // The change is written to a separate object whose remote id is "series:" followed by the
    // series id. The result wraps an optional, so both the lookup and the presence of a row are
    // checked.
    auto series = store().object_by_remote("ms:0", "series:" + series_id);
    ASSERT_TRUE(series && *series);
    EXPECT_EQ((*series)->etag, "series");
    EXPECT_TRUE((*series)->dirty);
    EXPECT_NE((*series)->ics.find("SUMMARY:Serie nueva"), std::string::npos);
    EXPECT_EQ(store().object_by_remote("ms:0", "occ1").value()->ics, before);
    auto queued = outbox("ms:0");
    // One change to the series must queue one put, not one for each stored occurrence.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "put");
    EXPECT_EQ(queued[0].etag, "series");
    auto row = store().peek_journal(journal);
    ASSERT_TRUE(row && *row);
    // The journal keeps the series' texts as they were, for the undo to write back.
    EXPECT_EQ((*row)->label, "update-series");
    ASSERT_EQ((*row)->entries.size(), 1u);
    EXPECT_EQ((*row)->entries[0].remote_id, "series:" + series_id);
    // The series had no object before, so the text kept under its remote id is the one of the
    // occurrence the change was made from.
    EXPECT_EQ((*row)->entries[0].before, before);
}

TEST_F(GraphScopedTest, DeletingTheWholeSeriesTrashesEveryLinkedOccurrence)
{
    int64_t id = occurrence_object("occ1", 5, series_id);
    occurrence_object("occ2", 12, series_id);
    // Matching by the start of the line instead of the full id would wrongly delete this object
    // too.
    occurrence_object("other", 13, series_id + "X"); // a longer id that begins with the same text
    // Checks the precondition of the test: the id alone is 107 characters, over the 75-octet line
    // limit, so it is stored in pieces. A search for the id in the raw text would miss it; lines
    // have to be unfolded first.
    ASSERT_NE(objects("ms:0").at(0).ics.find("\r\n "), std::string::npos) << "the series line is folded";

    int64_t journal = remove(id, std::nullopt, EditScope::All);
    auto left = objects("ms:0");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].remote_id, "other");
    auto trash = store().trash_items();
    ASSERT_TRUE(trash);
    // Both linked occurrences go to the trash one by one, although the outbox gets a single delete
    // for the series.
    EXPECT_EQ(trash->size(), 2u);
    auto queued = outbox("ms:0");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].remote_id, "series:" + series_id);
    EXPECT_EQ(queued[0].op, "delete");
    // The delete carries no etag, unlike the put of a changed series, which is queued with
    // "series".
    EXPECT_FALSE(queued[0].etag);

    // Undo has nothing to put back; the trash has.
    ASSERT_TRUE(core::engine::undo(*engine, journal));
    EXPECT_EQ(objects("ms:0").size(), 1u);
}

} // namespace
} // namespace engine_test
