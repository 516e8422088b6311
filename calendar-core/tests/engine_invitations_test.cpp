#include "engine_fixture.h"

#include <zeltocal_core/engine/invitations.h>

namespace engine_test {
namespace {

using core::engine::IncludeAnswered;
using core::model::Attendee;
using core::model::PartStat;
using core::model::Person;
using core::model::VCalendar;
using core::model::When;

constexpr char const* cal = "caldav-1:0";

// The user is yo@x (the account's e-mail); jefe@x organizes.
core::model::Event invitation_event(std::string const& uid, std::string const& summary, int day = 20, int hour = 10,
    PartStat mine = PartStat::NeedsAction)
{
    auto e = event(uid, summary, day, hour);
    e.organizer = Person { "jefe@x", "Jefe" };
    Attendee me;
    me.email = "YO@x";
    me.name = "Yo";
    me.partstat = mine;
    me.rsvp = true;
    me.role = "REQ-PARTICIPANT";
    Attendee other;
    other.email = "otra@x";
    e.attendees = { other, me };
    return e;
}

class InvitationTest : public EngineTest {
protected:
    InvitationTest()
    {
        add_account("caldav-1", "caldav");
        auto account = store().account("caldav-1").value().value();
        account.email = "yo@x";
        EXPECT_TRUE(store().upsert_account(account));
    }

    void store_event(std::string const& remote_id, core::model::Event const& e, std::string const& calendar_id = cal)
    {
        ASSERT_TRUE(store().upsert_object(calendar_id, remote_id, "\"e\"", core::model::write(VCalendar::from_event(e)),
            core::store::Dirty::No));
    }

    void import(std::string const& id, core::model::Event const& e, std::string const& state = "pending",
        std::optional<std::string> responded = std::nullopt, int64_t received = now)
    {
        auto document = VCalendar::from_event(e);
        document.method = "REQUEST";
        ASSERT_TRUE(store().upsert_invite({ id, e.uid, core::model::write(document), "file", received, state, responded }));
    }

    std::vector<std::string> ids(IncludeAnswered include = IncludeAnswered::No)
    {
        auto list = core::engine::invitations(*engine, include);
        EXPECT_TRUE(list) << list.error().to_string();
        std::vector<std::string> out;
        for (auto const& invitation : list.value())
            out.push_back(invitation.id + " " + invitation.state);
        return out;
    }

    core::store::Invite invite(std::string const& id)
    {
        auto rows = store().invites().value();
        for (auto const& row : rows) {
            if (row.id == id)
                return row;
        }
        ADD_FAILURE() << id;
        return {};
    }
};

TEST_F(InvitationTest, ListingDeduplicatesHidesAndSorts)
{
    auto series = invitation_event("serie@x", "Diaria", 20, 9);
    series.rrule = "FREQ=DAILY;COUNT=2";
    store_event("/cal/serie.ics", series);
    // Organized by the user, answered, or with the user not invited: not invitations.
    auto mine = invitation_event("mia@x", "Mía");
    mine.organizer = Person { "yo@x", "" };
    store_event("/cal/mia.ics", mine);
    store_event("/cal/ok.ics", invitation_event("ok@x", "Aceptada", 22, 10, PartStat::Accepted));
    store_event("/cal/nada.ics", event("nada@x", "Sin invitados"));
    auto serie_id = store().object_by_remote(cal, "/cal/serie.ics").value()->id;
    auto ok_id = store().object_by_remote(cal, "/cal/ok.ics").value()->id;

    import("dup", series);                                     // also in the calendar: listed once
    import("later", invitation_event("later@x", "Después", 25)); // pending, later
    import("earlier", invitation_event("earlier@x", "Antes", 18)); // pending, earlier
    // 2025-06-14 13:00 Madrid ends at 12:06:40Z the same day... an hour later: 25 hours before now.
    auto stale = event("stale@x", "Pasada");
    stale.dtstart = When::make_utc(zeltocal::Instant::from_unix(now - 26 * 3600));
    stale.dtend = When::make_utc(zeltocal::Instant::from_unix(now - 25 * 3600));
    import("stale", stale);
    import("old-answer", stale, "responded", "TENTATIVE");
    import("gone", invitation_event("gone@x", "Descartada", 19), "dismissed");

    std::string const s = "obj:" + std::to_string(serie_id) + ":";
    EXPECT_EQ(ids(), (std::vector<std::string> { "inv:earlier pending", s + "20250620T070000Z pending",
                         s + "20250621T070000Z pending", "inv:later pending" }));
    EXPECT_EQ(ids(IncludeAnswered::Yes),
        (std::vector<std::string> { "inv:earlier pending", s + "20250620T070000Z pending", s + "20250621T070000Z pending",
            "inv:later pending", "inv:old-answer responded", "inv:gone dismissed",
            "obj:" + std::to_string(ok_id) + ": responded" }));

    auto list = core::engine::invitations(*engine, IncludeAnswered::Yes).value();
    auto const& from_calendar = list[1];
    EXPECT_EQ(from_calendar.summary, "Diaria");
    EXPECT_EQ(from_calendar.organizer, (Person { "jefe@x", "Jefe" }));
    EXPECT_EQ(from_calendar.attendees, 2u);
    EXPECT_EQ(from_calendar.source, "caldav-1");
    EXPECT_EQ(from_calendar.calendar_id, cal);
    auto const& answered = list[4];
    EXPECT_EQ(answered.my_partstat, PartStat(PartStat::Tentative));
    EXPECT_EQ(answered.calendar_id, std::nullopt);
    EXPECT_EQ(answered.source, "file");
    EXPECT_EQ(list[0].my_partstat, PartStat(PartStat::NeedsAction));

    // An answered event of a read-only calendar is not listed even with answered ones.
    auto calendar = store().calendar(cal).value().value();
    calendar.readonly = true;
    ASSERT_TRUE(store().upsert_calendar(calendar));
    EXPECT_EQ(ids(IncludeAnswered::Yes).size(), 6u);
}

TEST_F(InvitationTest, ConflictsLeaveOutWhatDoesNotBlockTime)
{
    store_event("/cal/busy.ics", event("busy@x", "Ocupado", 20, 10));
    auto free = event("free@x", "Libre", 20, 10);
    free.transp = "TRANSPARENT";
    store_event("/cal/free.ics", free);
    auto cancelled = event("cancel@x", "Cancelada", 20, 10);
    cancelled.status = "CANCELLED";
    store_event("/cal/cancel.ics", cancelled);
    store_event("/cal/declined.ics", invitation_event("declined@x", "Rechazada", 20, 10, PartStat::Declined));
    auto all_day = event("allday@x", "Todo el día");
    all_day.dtstart = When::make_date(zeltocal::make_date(2025, 6, 20));
    all_day.dtend = When::make_date(zeltocal::make_date(2025, 6, 21));
    store_event("/cal/allday.ics", all_day);
    store_event("/cal/self.ics", invitation_event("self@x", "Yo misma", 20, 10));

    auto start = event("x", "x", 20, 10).dtstart.to_utc(store().tz());
    auto found = core::engine::conflicts(*engine, start, zeltocal::Instant::from_unix(start.seconds + 1800), "self@x");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].summary, "Ocupado");
    EXPECT_EQ(found[0].calendar_id, cal);

    auto list = core::engine::invitations(*engine, IncludeAnswered::No).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].conflicts.size(), 1u);

    // An all-day invitation has none.
    auto whole_day = invitation_event("whole@x", "Jornada");
    whole_day.dtstart = When::make_date(zeltocal::make_date(2025, 6, 20));
    whole_day.dtend = When::make_date(zeltocal::make_date(2025, 6, 21));
    import("whole", whole_day);
    list = core::engine::invitations(*engine, IncludeAnswered::No).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "inv:whole");
    EXPECT_TRUE(list[0].all_day);
    EXPECT_TRUE(list[0].conflicts.empty());
}

TEST_F(InvitationTest, DismissWithOrWithoutPrefix)
{
    import("a", invitation_event("a@x", "A"));
    import("b", invitation_event("b@x", "B"));
    ASSERT_TRUE(core::engine::dismiss_invite(*engine, "inv:a"));
    ASSERT_TRUE(core::engine::dismiss_invite(*engine, "b"));
    ASSERT_TRUE(core::engine::dismiss_invite(*engine, "obj:1:"));
    EXPECT_EQ(invite("a").state, "dismissed");
    EXPECT_EQ(invite("b").state, "dismissed");
    EXPECT_TRUE(ids().empty());
}

TEST_F(InvitationTest, TheReplyHoldsOnlyWhatTheOrganizerNeeds)
{
    auto e = invitation_event("r@x", "Revisión");
    e.dtend.reset();
    e.duration = core::model::Duration::from_seconds(5400);
    e.recurrence_id = e.dtstart;
    e.sequence = 3;
    e.description = "No va en la respuesta";
    e.location = "Sala 2";
    e.rrule = "FREQ=WEEKLY";
    auto reply = core::engine::build_itip_reply(*engine, e, "yo@x", "", PartStat::Accepted, "  Llego tarde; lo siento \n");
    std::string const expected_event = "BEGIN:VEVENT\r\n"
                                       "UID:r@x\r\n"
                                       "DTSTAMP:20250615T150640Z\r\n"
                                       "RECURRENCE-ID;TZID=Europe/Madrid:20250620T100000\r\n"
                                       "DTSTART;TZID=Europe/Madrid:20250620T100000\r\n"
                                       "DURATION:PT1H30M\r\n"
                                       "SUMMARY:Revisión\r\n"
                                       "ORGANIZER;CN=Jefe:mailto:jefe@x\r\n"
                                       "ATTENDEE;CN=Yo;PARTSTAT=ACCEPTED;ROLE=REQ-PARTICIPANT:mailto:YO@x\r\n"
                                       "SEQUENCE:3\r\n"
                                       "COMMENT:Llego tarde\\; lo siento\r\n"
                                       "END:VEVENT\r\n";
    EXPECT_NE(reply.find("CALSCALE:GREGORIAN\r\nMETHOD:REPLY\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Madrid\r\n"),
        std::string::npos)
        << reply;
    EXPECT_NE(reply.find(expected_event), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(expected_event + "END:VCALENDAR\r\n"));

    // Not an attendee: a bare one with the address; a blank comment adds nothing.
    auto bare = core::engine::build_itip_reply(*engine, e, "nueva@x", "", PartStat::Declined, " \t ");
    EXPECT_NE(bare.find("ATTENDEE;PARTSTAT=DECLINED:mailto:nueva@x\r\n"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("COMMENT"), std::string::npos);
}

TEST_F(InvitationTest, AnsweringAnImportedInvitation)
{
    import("no", invitation_event("no@x", "Rechazo"));
    auto declined = core::engine::respond(*engine, "inv:no", PartStat::Declined, "", std::nullopt);
    ASSERT_TRUE(declined) << declined.error().to_string();
    EXPECT_FALSE(declined->via_provider);
    EXPECT_EQ(declined->organizer, "jefe@x");
    EXPECT_EQ(declined->summary, "Rechazo");
    ASSERT_TRUE(declined->reply_ics);
    EXPECT_NE(declined->reply_ics->find("ATTENDEE;CN=Yo;PARTSTAT=DECLINED;ROLE=REQ-PARTICIPANT:mailto:YO@x\r\n"), std::string::npos);
    EXPECT_TRUE(store().objects_by_uid("no@x").value().empty());
    EXPECT_EQ(invite("no").state, "responded");
    EXPECT_EQ(invite("no").responded, "DECLINED");

    import("si", invitation_event("si@x", "Acepto"));
    auto accepted = core::engine::respond(*engine, "si", PartStat::Accepted, "", std::nullopt);
    ASSERT_TRUE(accepted) << accepted.error().to_string();
    EXPECT_FALSE(accepted->via_provider);
    ASSERT_TRUE(accepted->reply_ics);
    auto added = store().objects_by_uid("si@x").value();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].calendar_id, cal) << "the default calendar";
    EXPECT_TRUE(added[0].dirty);
    auto document = core::model::parse(added[0].ics).value();
    EXPECT_EQ(document.method, std::nullopt);
    auto me = document.events.at(0).attendee_for(std::vector<std::string> { "yo@x" });
    ASSERT_TRUE(me);
    EXPECT_EQ(me->partstat, PartStat(PartStat::Accepted));
    EXPECT_FALSE(me->rsvp);
    EXPECT_EQ(invite("si").responded, "ACCEPTED");
    EXPECT_EQ(outbox(cal).size(), 1u);

    // Answered again, now that a calendar holds the UID: the stored event changes.
    auto again = core::engine::respond(*engine, "inv:si", PartStat::Tentative, "", "local:personal");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_TRUE(again->via_provider);
    EXPECT_EQ(again->reply_ics, std::nullopt);
    EXPECT_EQ(again->organizer, std::nullopt);
    auto changed = core::model::parse(store().objects_by_uid("si@x").value().at(0).ics).value();
    EXPECT_EQ(changed.events.at(0).attendee_for(std::vector<std::string> { "yo@x" })->partstat, PartStat(PartStat::Tentative));
    EXPECT_EQ(invite("si").responded, "TENTATIVE");

    EXPECT_EQ(core::engine::respond(*engine, "inv:nadie", PartStat::Accepted, "", std::nullopt).error().to_string(),
        "invitación no encontrada");
    import("lejos", invitation_event("lejos@x", "Lejos"));
    EXPECT_EQ(core::engine::respond(*engine, "lejos", PartStat::Accepted, "", "nada:0").error().to_string(),
        "calendario nada:0 no existe");
    EXPECT_EQ(invite("lejos").state, "pending");
}

TEST_F(InvitationTest, AnsweringACalendarEvent)
{
    auto series = invitation_event("serie@x", "Semanal", 20, 9);
    series.rrule = "FREQ=WEEKLY;COUNT=3";
    store_event("/cal/serie.ics", series);
    auto id = store().object_by_remote(cal, "/cal/serie.ics").value()->id;

    // An occurrence without an override of its own answers every event of the object.
    auto outcome = core::engine::respond(*engine, "obj:" + std::to_string(id) + ":20250627T070000Z", PartStat::Accepted,
        "gracias", std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome.value(), (core::engine::RespondOutcome { true, std::nullopt, std::nullopt, "Semanal" }));
    auto stored = store().object(id).value().value();
    EXPECT_TRUE(stored.dirty);
    auto document = core::model::parse(stored.ics).value();
    ASSERT_EQ(document.events.size(), 1u);
    auto me = document.events[0].attendee_for(std::vector<std::string> { "yo@x" });
    EXPECT_EQ(me->partstat, PartStat(PartStat::Accepted));
    EXPECT_FALSE(me->rsvp);
    EXPECT_EQ(document.events[0].dtstamp, zeltocal::Instant::from_unix(now));
    EXPECT_EQ(stored.ics.find("gracias"), std::string::npos) << "the comment is not stored";
    EXPECT_EQ(outbox(cal).size(), 1u);

    struct Case {
        char const* id;
        char const* error;
    };
    Case const cases[] = {
        { "obj:", "no se puede leer un número de un texto vacío" },
        { "obj:12a:", "dígito no válido en el número" },
        { "obj:99999999999999999999", "número demasiado grande para 64 bits" },
        { "obj:-99999999999999999999:", "número demasiado pequeño para 64 bits" },
        { "obj:+4242", "evento no encontrado" },
    };
    for (auto const& c : cases) {
        auto r = core::engine::respond(*engine, c.id, PartStat::Accepted, "", std::nullopt);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().to_string(), c.error) << c.id;
    }
}

TEST_F(InvitationTest, MicrosoftAnswersGoThroughTheProvider)
{
    add_account("microsoft-1", "microsoft");
    auto e = invitation_event("ms@x", "Teams");
    e.properties.push_back(core::ical::Property("X-ZELTO-GRAPH-RESPONSE", "none"));
    store_event("AAMk1", e, "microsoft-1:0");
    auto id = store().object_by_remote("microsoft-1:0", "AAMk1").value()->id;

    script->responds = { core::provider::RespondStatus::Done };
    auto done = core::engine::respond_event(*engine, id, std::nullopt, PartStat::Accepted, "ok");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(done->via_provider);
    ASSERT_EQ(script->respond_calls.size(), 1u);
    EXPECT_EQ(script->respond_calls[0].calendar_remote_id, "/cal/microsoft-1/");
    EXPECT_EQ(script->respond_calls[0].remote_id, "AAMk1");
    EXPECT_EQ(script->respond_calls[0].partstat, "ACCEPTED");
    EXPECT_EQ(script->respond_calls[0].comment, "ok");
    auto stored = store().object(id).value().value();
    EXPECT_FALSE(stored.dirty);
    EXPECT_EQ(stored.etag, "\"e\"");
    auto first = core::model::parse(stored.ics).value().events.at(0);
    ASSERT_EQ(first.properties.size(), 1u);
    EXPECT_EQ(first.properties[0].value, "accepted");
    EXPECT_TRUE(outbox("microsoft-1:0").empty());

    // Not supported by the provider: the answer is committed for the next sync.
    auto later = core::engine::respond_event(*engine, id, std::nullopt, PartStat::NeedsAction, "");
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(script->respond_calls.size(), 2u);
    EXPECT_TRUE(store().object(id).value()->dirty);
    EXPECT_EQ(outbox("microsoft-1:0").size(), 1u);

    // A provider failure is returned and changes nothing.
    script->responds = { core::provider::ProviderError::offline(zeltocal::fail("sin red")) };
    auto failed = core::engine::respond_event(*engine, id, std::nullopt, PartStat::Declined, "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "sin conexión: sin red");
}

} // namespace
} // namespace engine_test
