/*
 * Stores small iCalendar objects in the fixture's database, then asks the engine which alarms fire
 * in a time window, what the agenda shows and how it exports. Expected instants are worked out by
 * hand from Unix seconds or from the fixture's fixed clock, so a change to either moves the
 * numbers in the assertions. Objects go in before the query, and a later query in the same test
 * sees all the earlier ones as well. The agenda tests build on the reminder fixture and share its
 * storing helper and the user identity it sets.
 */
#include "engine_fixture.h"

#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/reminders.h>

#include <climits>
#include <cstdint>
#include <set>

namespace engine_test {
namespace {

using zeltocal::Instant;

// 2025-06-20T10:00:00Z
constexpr int64_t ten = 1'750'413'600;

class RemindersTest : public EngineTest {
protected:
    // The identity decides which ATTENDEE line is the user's own, which the declined and
    // needs-response cases depend on. EXPECT is used because a fatal ASSERT cannot return from a
    // constructor.
    RemindersTest() { EXPECT_TRUE(store().set_setting("identities", "yo@example.com")); }

    // Stores one object (VEVENT bodies without BEGIN/END) in the local calendar.
    void put(std::string const& remote_id, std::vector<std::string> const& events,
        std::string const& calendar_id = "local:personal")
    {
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n";
        // Each body must end in CRLF, because END:VEVENT is appended straight after it. Several
        // bodies make one object, which is how a series and its override are stored together.
        for (auto const& body : events)
            text += "BEGIN:VEVENT\r\nDTSTAMP:20250601T000000Z\r\n" + body + "END:VEVENT\r\n";
        text += "END:VCALENDAR\r\n";
        auto id = store().upsert_object(calendar_id, remote_id, std::nullopt, text, core::store::Dirty::No);
        // A fatal failure here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(id) << id.error().to_string();
    }

    // The window leaves out `from` and includes `to`. An error marks the test as failed and gives
    // an empty list, so callers check the size before they index.
    std::vector<core::engine::DueReminder> due(int64_t from, int64_t to)
    {
        auto list = core::engine::due_reminders(*engine, Instant::from_unix(from), Instant::from_unix(to));
        EXPECT_TRUE(list) << list.error().to_string();
        return list ? *list : std::vector<core::engine::DueReminder> {};
    }

    // The trigger brings its own separator, so that parameters fit in: ":-PT15M" gives
    // TRIGGER:-PT15M, and ";RELATED=END:-PT10M" gives TRIGGER;RELATED=END:-PT10M.
    static std::string alarm(std::string const& action, std::string const& trigger)
    {
        return "BEGIN:VALARM\r\nACTION:" + action + "\r\nTRIGGER" + trigger + "\r\nEND:VALARM\r\n";
    }
};

TEST_F(RemindersTest, WindowBoundariesAndKeys)
{
    put("a", { "UID:a\r\nDTSTART:20250620T100000Z\r\nDTEND:20250620T110000Z\r\nSUMMARY:Diez\r\n"
               "LOCATION:https://meet.google.com/x\r\n"
        + alarm("DISPLAY", ":-PT15M") });
    int64_t const at = ten - 900; // 09:45:00
    struct Case {
        int64_t from, to;
        bool fires;
    };
    // With one end open and the other closed, back-to-back windows such as (at - 60, at] and (at,
    // at + 60] report the alarm once, neither missing nor repeating it.
    Case const cases[] = {
        { at - 10, at + 5, true },
        { at - 60, at, true },      // at == to
        { at, at + 60, false },     // at == from
        { at - 60, at - 1, false },
        { at + 1, at + 61, false },
    };
    for (auto const& c : cases) {
        auto list = due(c.from, c.to);
        // The size must be checked fatally, since list[0] is read below. The message gives the
        // window relative to the alarm, for example "-60 0".
        ASSERT_EQ(list.size(), c.fires ? 1u : 0u) << c.from - at << " " << c.to - at;
        if (!c.fires)
            continue;
        // The key is the UID, the occurrence's start and the firing time, here
        // "a:1750413600:1750412700". Moving either the event or its trigger therefore changes it.
        EXPECT_EQ(list[0].key, "a:" + std::to_string(ten) + ":" + std::to_string(at));
        EXPECT_EQ(list[0].at, Instant::from_unix(at));
        EXPECT_EQ(list[0].start, Instant::from_unix(ten));
        EXPECT_EQ(list[0].summary, "Diez");
        // The join link is taken from LOCATION, as the event has no URL property.
        EXPECT_EQ(list[0].join, "https://meet.google.com/x");
        EXPECT_FALSE(list[0].all_day);
    }
    // The same alarm later in a wider window keeps its key; a changed trigger gets a new one.
    auto again = due(at - 3000, at + 3000);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].key, "a:" + std::to_string(ten) + ":" + std::to_string(at));
}

TEST_F(RemindersTest, ActionsAnchorsAndOrder)
{
    // The EMAIL alarm would fire at 09:55, inside the window queried below, so its absence from
    // the result comes from its action and not from its time.
    put("b", { "UID:b\r\nDTSTART:20250620T100000Z\r\nDTEND:20250620T110000Z\r\nSUMMARY:Fin\r\n"
        + alarm("EMAIL", ":-PT5M") + alarm("AUDIO", ":-PT20M") + alarm("DISPLAY", ";RELATED=END:-PT10M") });
    put("c", { "UID:c\r\nDTSTART:20250620T101500Z\r\nSUMMARY:Otro\r\n" + alarm("DISPLAY", ":-PT30M") });
    put("gone", { "UID:gone\r\nDTSTART:20250620T100000Z\r\nSUMMARY:Cancelado\r\nSTATUS:CANCELLED\r\n"
        + alarm("DISPLAY", ":-PT15M") });
    // The declined address is in capitals while the stored identity is in lower case, so the match
    // has to ignore case.
    put("no", { "UID:no\r\nDTSTART:20250620T100000Z\r\nSUMMARY:Rechazado\r\nORGANIZER:mailto:ana@example.com\r\n"
                "ATTENDEE;PARTSTAT=DECLINED:mailto:YO@example.com\r\n"
        + alarm("DISPLAY", ":-PT15M") });

    // An hour on each side takes in the alarms of all four events, so the cancelled and the
    // declined one, both due at 09:45, can only be missing because of their status.
    auto list = due(ten - 3600, ten + 3600);
    std::vector<std::pair<std::string, int64_t>> got;
    // Comparing the whole vector checks the order too: firings are sorted by their own time across
    // events, so "Otro" falls between the two of "Fin".
    for (auto const& r : list)
        got.emplace_back(r.summary, r.at.seconds - ten);
    // AUDIO -20 min (09:40), "Otro" at 10:15 - 30 min (09:45), RELATED=END -10 min from 11:00 (10:50).
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>> { { "Fin", -1200 }, { "Otro", -900 }, { "Fin", 3000 } }));
}

TEST_F(RemindersTest, AbsoluteTriggerOnASeriesAndOverrides)
{
    // Daily at 10:00 from 20 June; the override of 22 June moves to 12:00 with its own alarm.
    put("s", { "UID:s\r\nDTSTART:20250620T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:Serie\r\n"
            + alarm("DISPLAY", ";VALUE=DATE-TIME:20250620T080000Z"),
        "UID:s\r\nRECURRENCE-ID:20250622T100000Z\r\nDTSTART:20250622T120000Z\r\nDURATION:PT1H\r\nSUMMARY:Movida\r\n"
            + alarm("DISPLAY", ":-PT5M") });
    // The window runs from 07:00 to 09:00 on 20 June and holds the absolute trigger at 08:00.
    auto list = due(ten - 3 * 3600, ten - 3600);
    // 20, 21 and 23 June carry the absolute alarm, which fires once for the series, reported with
    // its first occurrence, and keeps its key in a window that lists other occurrences first.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at, Instant::from_unix(ten - 7200));
    EXPECT_EQ(list[0].start, Instant::from_unix(ten));
    // The key of an absolute alarm has no occurrence start, "s:1750406400", which is what lets all
    // the occurrences share one firing.
    EXPECT_EQ(list[0].key, "s:" + std::to_string(ten - 7200));

    // From 11:50 to 12:00 on 22 June. The override's alarm counts from its moved start, 12:00, and
    // so fires at 11:55.
    auto moved = due(ten + 2 * 86'400 + 7200 - 600, ten + 2 * 86'400 + 7200);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].summary, "Movida");
    EXPECT_EQ(moved[0].at, Instant::from_unix(ten + 2 * 86'400 + 7200 - 300));
}

TEST_F(RemindersTest, AnEventsAlarmsAreBoundedAndAbsoluteOnesFireOncePerEvent)
{
    // A minutely series, as a feed may send it, with 2,000 distinct alarms (1 to 2,000 minutes before)
    // and 50 copies of one absolute alarm.
    std::string alarms;
    for (int minutes = 1; minutes <= 2000; ++minutes)
        alarms += alarm("DISPLAY", ":-PT" + std::to_string(minutes) + "M");
    // These fire at 10:00:30, inside the queried minute, and would share one key if they were
    // reported more than once.
    for (int i = 0; i < 50; ++i)
        alarms += alarm("DISPLAY", ";VALUE=DATE-TIME:20250620T100030Z");
    put("m", { "UID:m\r\nDTSTART:20250620T090000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY;COUNT=600\r\n"
               "SUMMARY:Cada minuto\r\n"
        + alarms });
    // The window holds 10:01:00 but not 10:00:00. The occurrence at 10:02 reaches it through its
    // 1-minute alarm, the one at 10:03 through its 2-minute alarm, and so on.
    auto list = due(ten, ten + 60);
    // Each minute's occurrence gives at most one firing per alarm looked at; without a bound the
    // minute would hold 2,000 firings.
    EXPECT_LE(list.size(), core::engine::max_alarms_per_event);
    // Without this, an empty list would satisfy both the bound and the key check.
    EXPECT_GT(list.size(), 0u);
    std::set<std::string> keys;
    // insert() reports false for a key already present, so a repeated firing fails and names its
    // key.
    for (auto const& r : list)
        EXPECT_TRUE(keys.insert(r.key).second) << r.key;

    put("abs", { "UID:abs\r\nDTSTART:20250620T000000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY;COUNT=1440\r\n"
                 "SUMMARY:Absoluta\r\n"
        + alarm("DISPLAY", ";VALUE=DATE-TIME:20250620T100030Z") });
    int absolute = 0;
    // The minutely series "m" is still stored and fires in the same minute, so the count goes by
    // summary.
    for (auto const& r : due(ten, ten + 60))
        absolute += r.summary == "Absoluta";
    EXPECT_EQ(absolute, 1) << "one absolute alarm of a series of 1,440 occurrences";
}

TEST_F(RemindersTest, AbsurdWindowsAndTriggersDoNotStopTheProgram)
{
    // 99,999,999 weeks is about 1.9 million years, far before any date that iCalendar's four-digit
    // year can write.
    put("x", { "UID:x\r\nDTSTART:20250620T100000Z\r\nSUMMARY:X\r\n" + alarm("DISPLAY", ":-P99999999W") });
    // Stepping outwards from either limit would overflow a signed 64-bit integer, which is
    // undefined behaviour in C++, so widening the window needs care in the engine.
    auto list = core::engine::due_reminders(*engine, Instant::from_unix(INT64_MIN), Instant::from_unix(INT64_MAX));
    ASSERT_TRUE(list) << list.error().to_string();
    EXPECT_TRUE(list->empty()) << "an alarm before the year 1 is left out";
    // This many days cannot be turned into seconds in 64 bits; only success is required here, not
    // particular contents.
    EXPECT_TRUE(core::engine::agenda(*engine, UINT64_MAX, 10));
    EXPECT_TRUE(core::engine::export_agenda_ics(*engine, { .days = UINT64_MAX }));
}

// Inherits the storing helper and the identity; tests declared on the base fixture are not run
// again for this class.
class AgendaTest : public RemindersTest {
protected:
    // now is 2025-06-15T15:06:40Z, 17:06:40 in Madrid; today's local midnight is 2025-06-14T22:00:00Z.
    core::engine::AgendaSnapshot snapshot(uint64_t days = 8, uint64_t limit = 40)
    {
        auto s = core::engine::agenda(*engine, days, limit);
        EXPECT_TRUE(s) << s.error().to_string();
        return s ? *s : core::engine::AgendaSnapshot {};
    }
};

TEST_F(AgendaTest, EntriesOrderAndLinks)
{
    // The second calendar has its own name and ink, so the checks below can tell that an entry
    // takes both from the calendar holding its event.
    core::store::Calendar work;
    work.id = "local:work";
    work.account_id = "local";
    work.name = "Trabajo";
    work.ink = "verde";
    ASSERT_TRUE(store().upsert_calendar(work));

    // Ended at 11:00Z, before now, so it is left out although it lies within today.
    put("over", { "UID:over\r\nDTSTART:20250615T100000Z\r\nDTEND:20250615T110000Z\r\nSUMMARY:Pasado\r\n" });
    put("today", { "UID:today\r\nDTSTART;VALUE=DATE:20250615\r\nSUMMARY:Hoy entero\r\n" });
    // 22:00Z is midnight of 16 June in Madrid, the very start of the all-day event stored next.
    // This one goes in first, so storage order cannot explain the expected tie-break.
    put("late", { "UID:late-1@x.y\r\nDTSTART:20250615T220000Z\r\nDURATION:PT1H\r\nSUMMARY:Medianoche\r\n"
                  "ORGANIZER:mailto:ana@example.com\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:yo@example.com\r\n" },
        "local:work");
    put("tomorrow", { "UID:tomorrow\r\nDTSTART;VALUE=DATE:20250616\r\nSUMMARY:Mañana entero\r\n" });
    put("series", { "UID:series\r\nDTSTART;TZID=Europe/Madrid:20250617T090000\r\nDURATION:PT1H\r\n"
                    "RRULE:FREQ=DAILY;COUNT=2\r\nSUMMARY:Serie\r\n" });
    put("no", { "UID:no\r\nDTSTART:20250617T100000Z\r\nSUMMARY:Cancelado\r\nSTATUS:CANCELLED\r\n" });

    auto s = snapshot();
    EXPECT_EQ(s.generated, Instant::from_unix(now));
    std::vector<std::string> titles;
    for (auto const& e : s.items)
        titles.push_back(e.title);
    EXPECT_EQ(titles, (std::vector<std::string> { "Hoy entero", "Mañana entero", "Medianoche", "Serie", "Serie" }));

    auto const& late = s.items[2];
    // The hyphen, at sign and full stop of the UID are percent-encoded as %2D, %40 and %2E.
    EXPECT_EQ(late.link, "zeltocal://event/late%2D1%40x%2Ey");
    EXPECT_EQ(late.calendar, "Trabajo");
    EXPECT_EQ(late.ink, "verde");
    EXPECT_TRUE(late.needs_response);
    EXPECT_EQ(late.start, s.items[1].start) << "the all-day entry of the same start comes first";
    // An occurrence of a series adds its start as `rid`, in the event's own wall time: 09:00 in
    // Madrid, not 07:00Z. Single events have no `rid`.
    EXPECT_EQ(s.items[3].link, "zeltocal://event/series?rid=20250617T090000");
    EXPECT_EQ(s.items[0].link, "zeltocal://event/today");
    EXPECT_FALSE(s.items[0].needs_response);
    EXPECT_EQ(s.pending_invites, 1u);

    EXPECT_EQ(snapshot(8, 2).items.size(), 2u);
    // That day ends at 22:00Z on 15 June, exactly when "Medianoche" and "Mañana entero" start, so
    // the end is exclusive and only "Hoy entero" remains.
    EXPECT_EQ(snapshot(1).items.size(), 1u) << "one day from today's local midnight";

    // A pending imported invitation counts too, unless the same event is already in a calendar.
    auto imported = core::engine::import_ics(*engine,
        "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:inv\r\nDTSTART:20250701T100000Z\r\n"
        "ORGANIZER:mailto:ana@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        "mail");
    ASSERT_TRUE(imported);
    ASSERT_TRUE(core::engine::import_ics(*engine,
        "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:late-1@x.y\r\nDTSTART:20250615T220000Z\r\n"
        "ORGANIZER:mailto:ana@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        "mail"));
    // One from the calendar plus "inv"; the second import has the UID of "late", which is already
    // counted.
    EXPECT_EQ(snapshot().pending_invites, 2u);

    // A pending invitation that ended more than a day ago no longer waits; one that ended 23 hours ago does.
    for (auto start : { "20250614T140000Z", "20250614T160000Z" }) {
        // With no DTEND or DURATION these events end when they start: 25 hours 6 minutes before
        // now for the first, 23 hours 6 minutes for the second. Only the second adds to the count,
        // from 2 to 3.
        ASSERT_TRUE(core::engine::import_ics(*engine,
            std::string("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:old\r\nDTSTART:") + start
                + "\r\nORGANIZER:mailto:ana@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
            "mail"));
    }
    EXPECT_EQ(snapshot().pending_invites, 3u);
}

TEST_F(AgendaTest, ExportedDocument)
{
    put("day", { "UID:day\r\nDTSTART;VALUE=DATE:20250616\r\nSUMMARY:Fiesta\r\nLOCATION:Plaza\r\n" });
    // The export turns 09:00 in New York into 13:00Z, takes the URL from the description, and
    // carries over neither the description nor the alarm.
    put("timed", { "UID:timed\r\nDTSTART;TZID=America/New_York:20250616T090000\r\nDURATION:PT1H\r\nSUMMARY:Llamada\r\n"
                   "DESCRIPTION:https://zoom.us/j/abc\r\n"
                   "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n" });
    put("no", { "UID:no\r\nDTSTART:20250616T100000Z\r\nSUMMARY:Rechazado\r\nORGANIZER:mailto:ana@example.com\r\n"
                "ATTENDEE;PARTSTAT=DECLINED:mailto:yo@example.com\r\n" });
    // Starts just under 30 days after now and falls outside the default export range.
    put("far", { "UID:far\r\nDTSTART:20250715T100000Z\r\nSUMMARY:Lejos\r\n" });

    auto text = core::engine::export_agenda_ics(*engine, {});
    ASSERT_TRUE(text) << text.error().to_string();
    // Each exported UID is the event's UID with the start in Unix seconds, so occurrences of one
    // series would not collide. For the all-day event that start is local midnight, 22:00Z on 15
    // June, or 1750024800. DTSTAMP is the fixture's clock, which keeps the text reproducible.
    std::string const expected = "BEGIN:VCALENDAR\r\n"
                                 "VERSION:2.0\r\n"
                                 "PRODID:-//Karvonix//Zelto Calendar//EN\r\n"
                                 "X-WR-CALNAME:Zelto Calendar\r\n"
                                 "BEGIN:VEVENT\r\n"
                                 "UID:day-1750024800\r\n"
                                 "DTSTAMP:20250615T150640Z\r\n"
                                 "DTSTART;VALUE=DATE:20250616\r\n"
                                 "DTEND;VALUE=DATE:20250617\r\n"
                                 "SUMMARY:Fiesta\r\n"
                                 "LOCATION:Plaza\r\n"
                                 "END:VEVENT\r\n"
                                 "BEGIN:VEVENT\r\n"
                                 "UID:timed-1750078800\r\n"
                                 "DTSTAMP:20250615T150640Z\r\n"
                                 "DTSTART:20250616T130000Z\r\n"
                                 "DTEND:20250616T140000Z\r\n"
                                 "SUMMARY:Llamada\r\n"
                                 "URL:https://zoom.us/j/abc\r\n"
                                 "END:VEVENT\r\n"
                                 "END:VCALENDAR\r\n";
    // An exact comparison, so property order, line endings and the absence of declined or distant
    // events are all fixed by it.
    EXPECT_EQ(*text, expected);
}

} // namespace
} // namespace engine_test
