/*
 * Checks how the engine turns a form's draft into a stored event: its times, its text clean-up,
 * its stamps and its guests, and what of an existing event survives when a draft is applied. Most
 * tests start from the sample draft, change the fields in question and read the result back from
 * the store. The last test follows a Google series of two objects through loading, moving to a
 * local calendar and undoing the move.
 */
#include "engine_fixture.h"

#include <zeltocal/text.h>

namespace engine_test {
namespace {

using core::engine::EventDraft;
using core::model::When;
using zeltocal::LocalDateTime;

class DraftTest : public EngineTest {
protected:
    // The spaces around the texts are deliberate: they show which fields are trimmed on the way to
    // the store.
    static EventDraft draft(std::string calendar_id = "local:personal")
    {
        EventDraft d;
        d.calendar_id = std::move(calendar_id);
        d.summary = "  Reunión  ";
        d.location = " Sala 2 ";
        d.description = " notas ";
        d.start = LocalDateTime::make(2025, 6, 20, 10);
        d.end = LocalDateTime::make(2025, 6, 20, 11);
        d.tzid = "Europe/Madrid";
        return d;
    }

    // Returns the event parsed from the stored text, not the one the engine built, so comparisons
    // also cover writing and reading it back.
    core::model::Event created(EventDraft const& d)
    {
        auto made = core::engine::create_event(*engine, d);
        EXPECT_TRUE(made) << made.error().to_string();
        auto row = store().object(made->object_id);
        EXPECT_TRUE(row && *row);
        auto parsed = core::model::parse((*row)->ics);
        EXPECT_TRUE(parsed);
        return parsed->events.at(0);
    }
};

TEST_F(DraftTest, DraftTimes)
{
    auto all_day = draft();
    all_day.all_day = true;
    // The end hour lies before the start hour, which must not matter for an all-day event. DTEND
    // is exclusive in iCalendar, so a single day on the 20th ends on the 21st.
    all_day.end = LocalDateTime::make(2025, 6, 20, 8);
    auto e = created(all_day);
    EXPECT_EQ(e.dtstart, When::make_date(zeltocal::make_date(2025, 6, 20)));
    EXPECT_EQ(e.dtend, When::make_date(zeltocal::make_date(2025, 6, 21)));

    auto backwards = draft();
    // An end of 09:00 before a start of 10:00 is pulled up to the start, giving an event of no
    // length instead of an error.
    backwards.end = LocalDateTime::make(2025, 6, 20, 9);
    e = created(backwards);
    EXPECT_EQ(e.dtend, e.dtstart);

    struct Case {
        std::optional<std::string> tzid;
        When expected;
    };
    auto at10 = LocalDateTime::make(2025, 6, 20, 10);
    // Covers the exact text UTC, a Windows zone name that maps to Europe/Paris, and an unknown or
    // absent zone, which falls back to the local zone, Madrid. For lowercase "utc" the expected
    // value follows whatever resolve_tzid makes of it.
    Case const cases[] = {
        { "UTC", When::make_utc(zeltocal::Instant::from_unix(at10.as_utc_seconds())) },
        { "utc", When::make_zoned(at10, core::model::resolve_tzid("utc") ? core::model::resolve_tzid("utc")->name() : "Europe/Madrid") },
        { "Romance Standard Time", When::make_zoned(at10, "Europe/Paris") },
        { "Nowhere/Atlantis", When::make_zoned(at10, "Europe/Madrid") },
        { std::nullopt, When::make_zoned(at10, "Europe/Madrid") },
    };
    for (auto const& c : cases) {
        auto d = draft();
        d.tzid = c.tzid;
        EXPECT_EQ(core::engine::draft_times(*engine, d, at10, false), c.expected) << c.tzid.value_or("-");
    }
    // Guards the table itself: its second row computes the expected value, so this makes sure it
    // did not turn out to be UTC.
    EXPECT_NE(cases[1].expected.kind, When::Kind::Utc) << "only the exact text UTC means UTC";
}

TEST_F(DraftTest, ANewEventIsStampedAndCleanedUp)
{
    auto e = created(draft());
    EXPECT_EQ(e.summary, "Reunión");
    EXPECT_EQ(e.location, "Sala 2");
    // Unlike the summary and the location, the description keeps its outer spaces.
    EXPECT_EQ(e.description, " notas ");
    EXPECT_EQ(e.sequence, 0);
    EXPECT_EQ(e.created, zeltocal::Instant::from_unix(now));
    EXPECT_EQ(e.dtstamp, zeltocal::Instant::from_unix(now));
    EXPECT_EQ(e.last_modified, zeltocal::Instant::from_unix(now));
    EXPECT_FALSE(e.rrule);

    auto with_guests = draft();
    // A rule of blanks counts as no rule, so the event must not become a series.
    with_guests.rrule = "  ";
    core::model::Attendee guest;
    guest.email = "invitada@ejemplo.es";
    with_guests.attendees.push_back(guest);
    e = created(with_guests);
    EXPECT_FALSE(e.organizer) << "the local account has no address";
    EXPECT_FALSE(e.rrule);
    ASSERT_EQ(e.attendees.size(), 1u);
    EXPECT_EQ(e.attendees[0].role, "REQ-PARTICIPANT");
    EXPECT_TRUE(e.attendees[0].rsvp);

    add_account("caldav-1", "caldav");
    auto account = *store().account("caldav-1");
    // The organizer is taken from the account's configuration, so the same draft that had none in
    // the local calendar gets one here.
    account->config = R"({"user":"yo@ejemplo.es","name":"Yo"})";
    ASSERT_TRUE(store().upsert_account(*account));
    with_guests.calendar_id = "caldav-1:0";
    e = created(with_guests);
    ASSERT_TRUE(e.organizer);
    EXPECT_EQ(e.organizer->email, "yo@ejemplo.es");
    EXPECT_EQ(e.organizer->name, "Yo");

    add_account("ics-1", "ics", true);
    auto refused = core::engine::create_event(*engine, draft("ics-1:0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::readonly_code);
}

TEST_F(DraftTest, ApplyingADraftKeepsWhatTheFormDoesNotShow)
{
    auto e = event("u@x", "a");
    core::model::Alarm mail;
    mail.action = "EMAIL";
    mail.trigger = core::model::Trigger::relative(-30, false);
    // The draft lists only display alarms by number, so it replaces the stored 5 with 10 and must
    // leave the EMAIL alarm in place.
    e.alarms = { mail, core::model::Alarm::display(5) };
    core::model::Attendee stored;
    stored.email = "Ana@Ejemplo.ES";
    stored.partstat = core::model::PartStat::Accepted;
    stored.role = "CHAIR";
    e.attendees = { stored };
    e.properties.push_back(core::ical::Property("X-ZELTO-GOOGLE-DEFAULT-REMINDERS", "TRUE"));
    e.sequence = 3;

    auto d = draft();
    d.alarms = { 10 };
    core::model::Attendee listed;
    // Differs from the stored address only in letter case, so it is the same guest: the stored
    // entry stays whole, with its answer, its role and its spelling.
    listed.email = "ana@ejemplo.es";
    d.attendees = { listed };
    d.free = true;
    // Works on the event in memory and stores nothing. The sequence rises by one, from 3 to 4, and
    // the reminder property is gone afterwards.
    core::engine::apply_draft(*engine, e, d, core::engine::WithTimes::No);

    ASSERT_EQ(e.alarms.size(), 2u);
    EXPECT_EQ(e.alarms[0].action, "EMAIL");
    EXPECT_EQ(e.alarms[1], core::model::Alarm::display(10));
    ASSERT_EQ(e.attendees.size(), 1u);
    EXPECT_EQ(e.attendees[0], stored);
    EXPECT_TRUE(e.properties.empty());
    EXPECT_EQ(e.transp, "TRANSPARENT");
    EXPECT_EQ(e.sequence, 4);
}

TEST_F(DraftTest, InvalidUtf8IsReplacedBeforeItReachesTheStore)
{
    auto d = draft();
    // Holds a lead byte followed by a space and a byte that UTF-8 does not allow; each becomes one
    // U+FFFD and the space between them stays.
    d.summary = "Caf\xC3 \xFF";
    // The first two bytes of a three-byte character, cut off before its end.
    d.location = std::string("\xE2\x82", 2);
    auto e = created(d);
    EXPECT_EQ(e.summary, "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_TRUE(zeltocal::text::is_valid_utf8(e.location));
    // Thirty days from 15 June take in the event on the 20th, so the stored row has to be readable
    // through a range query as well.
    auto rows = store().objects_in_range({ "local:personal" }, zeltocal::Instant::from_unix(now),
        zeltocal::Instant::from_unix(now + 30 * 86400));
    ASSERT_TRUE(rows) << rows.error().to_string();
    EXPECT_EQ(rows->size(), 1u);
}

TEST_F(DraftTest, GoogleSeriesLoadAsOneDocumentAndMoveAsOne)
{
    add_account("google-1", "google");
    new_ids = { "gs" };
    instance_id = [](std::string const& series, std::string const& rid) { return series + "_" + rid; };
    auto master = event("g1@x", "Serie", 16);
    master.rrule = "FREQ=DAILY;COUNT=5";
    auto over = event("g1@x", "Cambiada", 17, 12);
    over.recurrence_id = When::make_zoned(LocalDateTime::make(2025, 6, 17, 10), "Europe/Madrid");
    auto document = core::model::VCalendar::from_event(master);
    document.events.push_back(over);
    commit("google-1:0", {}, document, "create");
    ASSERT_EQ(objects("google-1:0").size(), 2u);
    // Makes both objects known to the server, so that the move must queue a deletion for each of
    // them.
    for (auto const& row : objects("google-1:0"))
        mark_pushed(row, "\"x\"");

    auto master_row = *store().object_by_remote("google-1:0", "gs");
    ASSERT_TRUE(master_row);
    auto loaded = core::engine::load_event(*engine, *master_row);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->events.size(), 2u);
    auto account = *store().account("google-1");
    // Collects the rows that belong to the series, here the master and its override; move_event
    // needs them all to empty the source calendar.
    auto series = core::engine::series_objects(*engine, *master_row, *account);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->size(), 2u);

    auto d = draft("local:personal");
    d.summary = "Movida";
    d.rrule = "FREQ=DAILY;COUNT=5";
    auto moved = core::engine::move_event(*engine, *master_row, *series, d);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_TRUE(objects("google-1:0").empty());
    auto queued = outbox("google-1:0");
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].op, "delete");
    auto local = objects("local:personal");
    // The local calendar keeps the whole series in a single object, where Google had two.
    ASSERT_EQ(local.size(), 1u);
    auto parsed = core::model::parse(local[0].ics);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->events.size(), 2u);
    // The draft's summary goes to the master alone; the override keeps its own text.
    EXPECT_EQ(parsed->events[0].summary, "Movida");
    EXPECT_EQ(parsed->events[1].summary, "Cambiada");

    // Undoing the move brings the series back to the source with puts and takes the copy away.
    ASSERT_TRUE(core::engine::undo(*engine, *moved));
    EXPECT_EQ(objects("google-1:0").size(), 2u);
    EXPECT_TRUE(objects("local:personal").empty());
}

} // namespace
} // namespace engine_test
