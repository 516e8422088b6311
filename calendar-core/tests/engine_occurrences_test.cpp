/*
 * Checks how stored iCalendar text becomes the instances of a list, the detail an editor opens and
 * the hits of a search. Tests write VEVENT bodies into the fixture's store, mostly through put,
 * and read them back through list, detail or the engine's search. The id that the store returns
 * ties an instance to the object it came from, which is how the tests tell a master from its
 * override. Expected times are worked out by hand: madrid names occurrences by wall clock, utc
 * gives the instants, and in January the two lie one hour apart.
 */
#include "engine_fixture.h"

#include <zeltocal_core/engine/occurrences.h>

#include <algorithm>

namespace engine_test {
namespace {

using core::engine::Instance;
using core::model::PartStat;
using core::model::When;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

constexpr char const* personal = "local:personal";

// Each body must end in CRLF, because END:VEVENT is appended straight after it. Several bodies
// become several VEVENTs of one stored object, while separate put calls make separate objects.
std::string calendar_text(std::vector<std::string> const& events)
{
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
    for (auto const& body : events)
        out += "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
    return out + "END:VCALENDAR\r\n";
}

// The hour defaults to 9 because the weekly series below starts at 09:00, so madrid(1, 12) is the
// recurrence id of its second occurrence. As an instant that is 08:00 UTC.
When madrid(int month, int day, int hour = 9)
{
    return When::make_zoned(LocalDateTime::make(2026, unsigned(month), unsigned(day), hour), "Europe/Madrid");
}

Instant utc(int month, int day, int hour = 0)
{
    return Instant::from_unix(LocalDateTime::make(2026, unsigned(month), unsigned(day), hour).as_utc_seconds());
}

// The helpers report a failure with EXPECT and hand back a neutral value (0, an empty list, an
// empty detail), so a test goes on and its own assertions fail too. The streamed error() is
// evaluated only when the check fails, so it is not called on a good result.
class OccurrencesTest : public EngineTest {
protected:
    int64_t put(std::string const& calendar_id, std::string const& remote_id, std::vector<std::string> const& events)
    {
        auto id = store().upsert_object(calendar_id, remote_id, std::nullopt, calendar_text(events), core::store::Dirty::No);
        EXPECT_TRUE(id) << id.error().to_string();
        return id ? *id : 0;
    }

    std::vector<Instance> list(Instant from, Instant to)
    {
        auto r = core::engine::instances(*engine, from, to);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::vector<Instance> {};
    }

    // Without rid the question is about the stored object as it stands; with rid it is about the
    // occurrence that has that original start.
    core::engine::EventDetail detail(int64_t id, std::optional<When> rid = std::nullopt)
    {
        auto r = core::engine::detail(*engine, id, rid);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : core::engine::EventDetail {};
    }
};

// Three occurrences of one hour, on 5, 12 and 19 January at 09:00 Madrid, which is 08:00 UTC.
std::string const weekly_master = "UID:s@x\r\nSUMMARY:Serie\r\nDTSTART;TZID=Europe/Madrid:20260105T090000\r\n"
                                  "DTEND;TZID=Europe/Madrid:20260105T100000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n";
// Replaces the occurrence of 12 January and moves it to 12:00 Madrid, 11:00 UTC. RECURRENCE-ID
// keeps the original 09:00: with the shared UID it is what links this event to the series.
std::string const weekly_override = "UID:s@x\r\nSUMMARY:Cambiada\r\nRECURRENCE-ID;TZID=Europe/Madrid:20260112T090000\r\n"
                                    "DTSTART;TZID=Europe/Madrid:20260112T120000\r\nDTEND;TZID=Europe/Madrid:20260112T130000\r\n";

TEST_F(OccurrencesTest, AMasterAndItsSeparatelyStoredOverrideAreOneSeries)
{
    add_account("caldav-1", "caldav");
    // Stored override first: the master's object still becomes the series' object.
    int64_t override_id = put("caldav-1:0", "o", { weekly_override });
    int64_t master_id = put("caldav-1:0", "m", { weekly_master });
    // Two events without UID at the same time are two events.
    put(personal, "n1", { "SUMMARY:Sin uid\r\nDTSTART:20260106T080000Z\r\nDTEND:20260106T090000Z\r\n" });
    put(personal, "n2", { "SUMMARY:Sin uid\r\nDTSTART:20260106T080000Z\r\nDTEND:20260106T090000Z\r\n" });

    auto got = list(utc(1, 1), utc(2, 1));
    // Three occurrences of the series plus the two events without UID. Six would mean the override
    // was added beside the occurrence it replaces; four would mean the two equal events were
    // merged.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].object_id, master_id);
    EXPECT_EQ(got[0].start, utc(1, 5, 8));
    EXPECT_EQ(got[0].recurrence_id, madrid(1, 5));
    EXPECT_EQ(got[1].summary, "Sin uid");
    EXPECT_EQ(got[2].summary, "Sin uid");
    // The two entries agree in start and summary, so their relative order is left open and just
    // their ids are compared.
    EXPECT_NE(got[1].object_id, got[2].object_id);
    EXPECT_EQ(got[3].object_id, override_id);
    EXPECT_EQ(got[3].summary, "Cambiada");
    // The start follows the override's new time, while the recurrence id checked next still names
    // the original 09:00.
    EXPECT_EQ(got[3].start, utc(1, 12, 11));
    EXPECT_EQ(got[3].recurrence_id, madrid(1, 12));
    EXPECT_TRUE(got[3].recurring);
    EXPECT_EQ(got[3].uid, "s@x");
    EXPECT_EQ(got[4].object_id, master_id);
    EXPECT_FALSE(got[1].recurring);

    // The override's own object has no master: its detail is not a repeating event.
    auto shown = detail(override_id);
    EXPECT_FALSE(shown.recurring);
    EXPECT_EQ(shown.recurrence_id, madrid(1, 12));
    EXPECT_TRUE(detail(master_id).recurring);
}

TEST_F(OccurrencesTest, AMicrosoftSeriesMasterIsFetchedForItsOccurrences)
{
    add_account("ms", "microsoft");
    // The series starts on 1 December, well before the listed window, and has no end. Its Mondays
    // inside 10 to 20 January are the 12th and the 19th.
    std::string const master = "UID:g@x\r\nSUMMARY:Semanal\r\nDTSTART:20251201T080000Z\r\nDTEND:20251201T090000Z\r\n"
                               "RRULE:FREQ=WEEKLY\r\nX-ZELTO-GRAPH-SERIES:abc\r\n";
    std::string const moved = "UID:g@x\r\nSUMMARY:Movida\r\nRECURRENCE-ID:20260112T080000Z\r\n"
                              "DTSTART:20260112T100000Z\r\nDTEND:20260112T110000Z\r\nX-ZELTO-GRAPH-SERIES:abc\r\n";
    int64_t master_id = put("ms:0", "series:abc", { master });
    int64_t occurrence_id = put("ms:0", "occ", { moved });

    auto got = list(utc(1, 10), utc(1, 20));
    // The 12th comes from the occurrence's own object and the 19th is computed from the master. A
    // third entry would be the master's 12th at 08:00, which the moved event has to suppress.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].object_id, occurrence_id);
    EXPECT_EQ(got[0].summary, "Movida");
    EXPECT_EQ(got[1].object_id, master_id);
    EXPECT_EQ(got[1].start, utc(1, 19, 8));
}

// Dates and UTC times of the listed starts, all-day first as the list orders them.
std::vector<std::string> shown(std::vector<Instance> const& list)
{
    std::vector<std::string> out;
    for (auto const& i : list) {
        // start_date is read only for an all-day instance. A timed start is written in UTC with a
        // Z added, so 09:00 Madrid on 8 January 2024 reads 20240108T080000Z.
        out.push_back(i.all_day ? zeltocal::format_compact_date(*i.start_date)
                                : zeltocal::format_compact_datetime(LocalDateTime::from_utc_seconds(i.start.seconds)) + "Z");
    }
    return out;
}

TEST_F(OccurrencesTest, AnOverrideInAnotherKindThanDtstartReplacesItsInstance)
{
    // from and to bound the listed window in UTC; starts is the complete expected list, in order.
    struct Case {
        char const* file;
        char const* from;
        char const* to;
        std::vector<std::string> starts;
        When moved; // the moved instance as the series itself names it
        char const* summary;
    };
    // The day that the series itself would produce must be absent. In the first case 16 April is
    // missing between the 15th and the 17th; in the second, Monday 15 January gives way to Tuesday
    // the 16th at 08:00 UTC.
    Case const cases[] = {
        // An all-day series whose override names its day by local midnight in a Windows zone.
        { "recur/allday-timed-override.ics", "20200401T000000Z", "20200501T000000Z",
            { "20200413", "20200414", "20200415", "20200417", "20200420" },
            When::make_date(zeltocal::make_date(2020, 4, 16)), "On call (swapped)" },
        // A timed series whose override names its instance by the date alone.
        { "recur/timed-date-override.ics", "20240101T000000Z", "20240201T000000Z",
            { "20240108T080000Z", "20240116T080000Z", "20240122T080000Z" },
            When::make_zoned(LocalDateTime::make(2024, 1, 15, 9), "Europe/Madrid"), "yoga on Tuesday" },
    };
    for (auto const& c : cases) {
        auto const stored = store().upsert_object(personal, c.file, std::nullopt, data_file(c.file), core::store::Dirty::No);
        ASSERT_TRUE(stored) << c.file;
        // The parsed value is dereferenced unchecked, so the bounds in the table have to be
        // well-formed date-times.
        auto const from = core::model::parse_datetime(c.from)->as_utc_seconds();
        auto const to = core::model::parse_datetime(c.to)->as_utc_seconds();
        EXPECT_EQ(shown(list(Instant::from_unix(from), Instant::from_unix(to))), c.starts) << c.file;
        // The editor opening the series' own name of the instance finds the override.
        EXPECT_EQ(detail(*stored, c.moved).draft.summary, c.summary) << c.file;
        // Both cases store into the same calendar, so the file is removed before the next one is
        // listed.
        ASSERT_TRUE(store().delete_object(personal, c.file));
    }
}

TEST_F(OccurrencesTest, OfTwoStoredMastersTheHigherSequenceStands)
{
    // Both masters share one UID and differ in summary and SEQUENCE. Each has two daily
    // occurrences, so a list that expanded both would hold four entries instead of two.
    auto const master = [](char const* summary, int sequence) {
        return std::string("UID:dup@x\r\nSUMMARY:") + summary + "\r\nSEQUENCE:" + std::to_string(sequence)
            + "\r\nDTSTART:20260105T080000Z\r\nDTEND:20260105T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n";
    };
    put(personal, "old", { master("Antes", 1) });
    int64_t const newer = put(personal, "new", { master("Ahora", 2) });
    auto const got = list(utc(1, 1), utc(2, 1));
    ASSERT_EQ(got.size(), 2u);
    for (auto const& i : got) {
        EXPECT_EQ(i.summary, "Ahora");
        EXPECT_EQ(i.object_id, newer);
    }
}

TEST_F(OccurrencesTest, AllDayFirstThenStartThenSummary)
{
    auto timed = [](std::string const& summary, std::string const& start) {
        return "UID:" + summary + "@x\r\nSUMMARY:" + summary + "\r\nDTSTART:" + start + "\r\n";
    };
    auto day = [](std::string const& summary, std::string const& date) {
        return "UID:" + summary + "@x\r\nSUMMARY:" + summary + "\r\nDTSTART;VALUE=DATE:" + date + "\r\n";
    };
    // The store order differs from the expected order, so the result cannot come from insertion
    // order.
    put(personal, "1", { timed("B", "20260105T100000Z") });
    put(personal, "2", { timed("A", "20260105T100000Z") });
    put(personal, "3", { day("Z", "20260106") });
    put(personal, "4", { day("Y", "20260105") });
    put(personal, "5", { timed("C", "20260104T090000Z") });
    put(personal, "6", { day("X", "20260106") });

    auto got = list(utc(1, 3), utc(1, 8));
    std::vector<std::string> order;
    for (auto const& i : got)
        order.push_back(i.summary);
    // All-day events lead across the whole window, not day by day: Y on the 5th precedes C, which
    // starts on the 4th. X and Z share a date, and A and B a start time, so the summary decides
    // between them.
    EXPECT_EQ(order, (std::vector<std::string> { "Y", "X", "Z", "C", "A", "B" }));
    EXPECT_TRUE(got[0].all_day);
    EXPECT_EQ(got[0].start_date, zeltocal::make_date(2026, 1, 5));
    // The end date is exclusive: an all-day event without DTEND on the 5th ends on the 6th.
    EXPECT_EQ(got[0].end_date, zeltocal::make_date(2026, 1, 6));

    // Without an enabled calendar there is nothing to list.
    auto calendar = store().calendar(personal);
    ASSERT_TRUE(calendar && *calendar);
    // The changed copy keeps its id, so the upsert switches off the existing calendar, and the
    // events stored in it stay.
    auto off = **calendar;
    off.enabled = false;
    ASSERT_TRUE(store().upsert_calendar(off));
    EXPECT_TRUE(list(utc(1, 3), utc(1, 8)).empty());
}

TEST_F(OccurrencesTest, TheUsersAnswer)
{
    ASSERT_TRUE(store().set_setting("identities", "me@x.org"));
    // instance is the answer expected in the list and in_detail the one expected in the detail.
    // They differ because the list also takes X-ZELTO-GRAPH-RESPONSE into account and leaves the
    // answer empty when the user is the organizer, while the detail reports the attendee line.
    struct Case {
        std::string name;
        std::string lines;
        std::optional<PartStat> instance;
        bool organizer_is_me;
        std::optional<PartStat> in_detail;
    };
    std::string const boss = "ORGANIZER:mailto:boss@x.org\r\n";
    std::string const me_tentative = "ATTENDEE;PARTSTAT=TENTATIVE:mailto:ME@x.org\r\n";
    // A missing response counts as NeedsAction when the event has another guest and as no answer
    // when it has none. "Accepted" with a capital is not a known response, so the attendee line
    // decides. An event without ORGANIZER counts as the user's own.
    Case const cases[] = {
        { "accepted", boss + "X-ZELTO-GRAPH-RESPONSE:accepted\r\n", PartStat::Accepted, false, std::nullopt },
        { "declined", boss + "X-ZELTO-GRAPH-RESPONSE:declined\r\n", PartStat::Declined, false, std::nullopt },
        { "tentative", boss + "X-ZELTO-GRAPH-RESPONSE:tentativelyAccepted\r\n", PartStat::Tentative, false, std::nullopt },
        { "none-with-guests", boss + "X-ZELTO-GRAPH-RESPONSE:none\r\nATTENDEE:mailto:other@x.org\r\n",
            PartStat::NeedsAction, false, std::nullopt },
        { "none-alone", boss + "X-ZELTO-GRAPH-RESPONSE:notResponded\r\n", std::nullopt, false, std::nullopt },
        { "case-matters", boss + "X-ZELTO-GRAPH-RESPONSE:Accepted\r\n" + me_tentative, PartStat::Tentative, false,
            PartStat::Tentative },
        { "attendee", boss + me_tentative, PartStat::Tentative, false, PartStat::Tentative },
        { "organizer-is-me", "ORGANIZER:mailto:Me@X.org\r\n" + me_tentative, std::nullopt, true, PartStat::Tentative },
        { "no-organizer", me_tentative, std::nullopt, true, PartStat::Tentative },
    };
    std::map<std::string, int64_t> ids;
    for (auto const& c : cases) {
        // All cases start at the same time, so the name serves as UID, remote id and summary, and
        // the summary is how the case is found again in the list.
        ids[c.name] = put(personal, c.name,
            { "UID:" + c.name + "@x\r\nSUMMARY:" + c.name + "\r\nDTSTART:20260105T100000Z\r\n" + c.lines });
    }
    auto got = list(utc(1, 5), utc(1, 6));
    ASSERT_EQ(got.size(), std::size(cases));
    for (auto const& c : cases) {
        auto it = std::find_if(got.begin(), got.end(), [&](Instance const& i) { return i.summary == c.name; });
        ASSERT_NE(it, got.end()) << c.name;
        EXPECT_EQ(it->my_partstat, c.instance) << c.name;
        EXPECT_EQ(it->organizer_is_me, c.organizer_is_me) << c.name;
        auto shown = detail(ids[c.name]);
        EXPECT_EQ(shown.my_partstat, c.in_detail) << c.name;
        EXPECT_EQ(shown.organizer_is_me, c.organizer_is_me) << c.name;
    }
}

TEST_F(OccurrencesTest, DetailForTheEditor)
{
    // DTEND of an all-day event is exclusive but the draft's end is the last day shown: 20260106
    // gives the 5th, a single day, and 20260108 gives the 7th.
    struct Case {
        std::string dtend;
        int last_day;
    };
    for (auto const& c : { Case { "20260106", 5 }, Case { "20260108", 7 } }) {
        int64_t id = put(personal, "d" + c.dtend,
            { "UID:d" + c.dtend + "@x\r\nDTSTART;VALUE=DATE:20260105\r\nDTEND;VALUE=DATE:" + c.dtend + "\r\n" });
        auto shown = detail(id);
        EXPECT_TRUE(shown.draft.all_day);
        EXPECT_EQ(shown.draft.start, LocalDateTime::make(2026, 1, 5));
        EXPECT_EQ(shown.draft.end, LocalDateTime::make(2026, 1, unsigned(c.last_day))) << c.dtend;
        EXPECT_FALSE(shown.draft.tzid);
    }

    // An occurrence of a series without override: its date, the series' time of day and length.
    int64_t series = put(personal, "s",
        { weekly_master + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:PT5M\r\nEND:VALARM\r\nX-ZELTO-WEB:https://w/1\r\n" });
    // The 19th is the last of the three occurrences. Date comes from the recurrence id; 09:00 and
    // the one-hour length come from the master.
    auto shown = detail(series, madrid(1, 19));
    EXPECT_EQ(shown.recurrence_id, madrid(1, 19));
    EXPECT_EQ(shown.draft.start, LocalDateTime::make(2026, 1, 19, 9));
    EXPECT_EQ(shown.draft.end, LocalDateTime::make(2026, 1, 19, 10));
    EXPECT_EQ(shown.draft.tzid, "Europe/Madrid");
    EXPECT_EQ(shown.draft.rrule, "FREQ=WEEKLY;COUNT=3");
    // The trigger of 15 minutes before the start becomes 15. The alarm tied to the event's end
    // does not appear in the draft.
    EXPECT_EQ(shown.draft.alarms, std::vector<int64_t> { 15 });
    // The draft holds Madrid wall-clock time, whereas start and end are instants, hence 08:00 and
    // 09:00 UTC.
    EXPECT_EQ(shown.start, utc(1, 19, 8));
    EXPECT_EQ(shown.end, utc(1, 19, 9));
    EXPECT_EQ(shown.web_link, "https://w/1");
    EXPECT_EQ(shown.provider, "local");
    EXPECT_TRUE(shown.recurring);

    // Only overrides, none of them the one asked for.
    int64_t lone = put(personal, "o", { weekly_override });
    // The series stored above has the same UID and does have a 19 January, yet the request fails:
    // detail looks inside the object it was given and does not borrow a master from another one.
    auto empty = core::engine::detail(*engine, lone, madrid(1, 19));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "evento vacío");
    auto missing = core::engine::detail(*engine, lone + 100, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "evento no encontrado");
}

TEST_F(OccurrencesTest, SearchShowsTheNextOccurrenceOrTheLastWithinTenYears)
{
    // Now is 2025-06-15T15:06:40Z.
    add_account("off", "caldav");
    auto calendar = store().calendar("off:0");
    ASSERT_TRUE(calendar && *calendar);
    auto off = **calendar;
    off.enabled = false;
    ASSERT_TRUE(store().upsert_calendar(off));

    put(personal, "daily", { "UID:daily@x\r\nSUMMARY:Yoga diario\r\nDTSTART;TZID=Europe/Madrid:20250101T090000\r\n"
                             "DTEND;TZID=Europe/Madrid:20250101T100000\r\nRRULE:FREQ=DAILY\r\n" });
    put(personal, "old", { "UID:old@x\r\nSUMMARY:Yoga viejo\r\nDTSTART:20200301T100000Z\r\n" });
    put(personal, "ancient", { "UID:ancient@x\r\nSUMMARY:Yoga antiguo\r\nDTSTART:20140101T100000Z\r\n" });
    put("off:0", "hidden", { "UID:hidden@x\r\nSUMMARY:Yoga oculto\r\nDTSTART:20250701T100000Z\r\n" });
    put(personal, "other", { "UID:other@x\r\nSUMMARY:Cena\r\nDTSTART:20250701T100000Z\r\n" });

    // The spaces around the term are ignored and its case does not matter, so it matches "Yoga" in
    // the summaries.
    auto found = core::engine::search(*engine, "  yoga ");
    ASSERT_TRUE(found) << found.error().to_string();
    std::map<std::string, Instant> starts;
    for (auto const& i : *found)
        starts[i.summary] = i.start;
    // The daily, the 2020 and the disabled calendar's event; the one from 2014 is more than ten
    // years back and "Cena" does not match. The count comes before the lookups below because
    // operator[] would insert a missing key.
    EXPECT_EQ(starts.size(), 3u);
    // In June Madrid is two hours ahead, so 09:00 is 07:00 UTC. That occurrence is already over at
    // 15:06 UTC, but today's still counts as the next one.
    EXPECT_EQ(starts["Yoga diario"], Instant::from_unix(LocalDateTime::make(2025, 6, 15, 7).as_utc_seconds()));
    EXPECT_EQ(starts["Yoga viejo"], Instant::from_unix(LocalDateTime::make(2020, 3, 1, 10).as_utc_seconds()));
    // A disabled calendar is left out of the list but not out of the search.
    EXPECT_TRUE(starts.contains("Yoga oculto"));
}

} // namespace
} // namespace engine_test
