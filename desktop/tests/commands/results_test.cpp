/*
 * Fixes the exact JSON that the page receives for accounts, calendars, sync reports, drafts,
 * events, invitations and reminders. The tests fill core structs, pass them to the matching *_json
 * function and for the most part compare json_text of the result with a literal, so key names, key
 * order and nulls are all checked. Absent optionals are written as null, not dropped. The time
 * texts are tested first because the later results contain them. sample_draft and
 * sample_draft_json are a pair shared by the draft, import and detail tests.
 */
#include "wire/results.h"

#include "wire/json_value.h"

#include <gtest/gtest.h>

namespace zeltocal_desktop_lib::commands {
namespace {

namespace model = zeltocal_core::model;
namespace engine = zeltocal_core::engine;
namespace store = zeltocal_core::store;

// 2025-03-01T09:30:00Z and an hour later.
constexpr zeltocal::Instant nine_thirty = zeltocal::Instant::from_unix(1740821400);
constexpr zeltocal::Instant ten_thirty = zeltocal::Instant::from_unix(1740825000);

TEST(Results, InstantAndDateTexts)
{
    struct Case {
        zeltocal::Instant instant;
        char const* text;
    };
    // A fraction gets 3, 6 or 9 digits, the fewest that lose nothing: 250'000'000 ns gives .250,
    // 250'001'000 gives .250001 and 1 gives .000000001. Zero nanoseconds give no fraction. Year 0
    // is written 0000, and the second before it falls in -0001. Instants outside the years -9999
    // to 9999 are held at the first or last second of that range, so even INT64_MAX gives a text
    // of the usual shape.
    Case const cases[] = {
        { nine_thirty, "2025-03-01T09:30:00Z" },
        { { 1740821400, 250'000'000 }, "2025-03-01T09:30:00.250Z" },
        { { 1740821400, 250'001'000 }, "2025-03-01T09:30:00.250001Z" },
        { { 1740821400, 1 }, "2025-03-01T09:30:00.000000001Z" },
        { zeltocal::Instant::from_unix(0), "1970-01-01T00:00:00Z" },
        { zeltocal::Instant::from_unix(-62167219200), "0000-01-01T00:00:00Z" },
        { zeltocal::Instant::from_unix(-62167219201), "-0001-12-31T23:59:59Z" },
        { zeltocal::Instant::from_unix(INT64_MAX), "9999-12-31T23:59:59Z" },
        { zeltocal::Instant::from_unix(INT64_MIN), "-9999-01-01T00:00:00Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(instant_text(c.instant), c.text) << c.instant.seconds;
    // A local time has no Z, because it names no instant, and the year is padded to four digits:
    // 25 becomes 0025.
    EXPECT_EQ(local_text(zeltocal::LocalDateTime::make(25, 3, 1, 9, 30, 5)), "0025-03-01T09:30:05");
    EXPECT_EQ(date_text(zeltocal::make_date(2025, 3, 1)), "2025-03-01");
}

TEST(Results, WhenForms)
{
    // The kind decides which keys follow: a date has date, a floating time has local, a UTC time
    // has at with its Z, and a zoned time has local and tzid. The Windows zone name goes out as it
    // came, not turned into another name.
    auto const local = zeltocal::LocalDateTime::make(2025, 3, 1, 9, 30);
    EXPECT_EQ(json_text(when_json(model::When::make_date(zeltocal::make_date(2025, 3, 1)))),
        R"({"kind":"date","date":"2025-03-01"})");
    EXPECT_EQ(json_text(when_json(model::When::make_floating(local))),
        R"({"kind":"floating","local":"2025-03-01T09:30:00"})");
    EXPECT_EQ(json_text(when_json(model::When::make_utc(nine_thirty))), R"({"kind":"utc","at":"2025-03-01T09:30:00Z"})");
    EXPECT_EQ(json_text(when_json(model::When::make_zoned(local, "W. Europe Standard Time"))),
        R"({"kind":"zoned","local":"2025-03-01T09:30:00","tzid":"W. Europe Standard Time"})");
}

TEST(Results, StoreRows)
{
    // config is held as JSON text but goes out as a nested object, not as a quoted string.
    store::Account account { "caldav-0123456789", "caldav", "Trabajo", "", R"({"url":"https://x","user":"ana"})",
        std::nullopt, std::nullopt, 1 };
    EXPECT_EQ(json_text(account_json(account)),
        R"({"id":"caldav-0123456789","kind":"caldav","name":"Trabajo","email":"","config":{"url":"https://x","user":"ana"},)"
        R"("lastSync":null,"lastError":null,"position":1})");
    // Text that does not parse turns config into null and the rest of the row is still written, so
    // a damaged setting does not cost the page the whole account.
    account.config = "not json";
    // Store rows hold their times as Unix seconds, and these go out as plain numbers, not in the
    // form instant_text gives.
    account.last_sync = 1740821400;
    account.last_error = "auth";
    EXPECT_EQ(json_text(account_json(account)),
        R"({"id":"caldav-0123456789","kind":"caldav","name":"Trabajo","email":"","config":null,)"
        R"("lastSync":1740821400,"lastError":"auth","position":1})");

    // color and ink are separate: with no color set the page gets null there and still has the
    // ink. syncState is parsed from its text, as config is.
    store::Calendar calendar { "local:personal", "local", "local:personal", "Personal", std::nullopt, "azul", false,
        true, false, R"({"token":"t"})", 0 };
    EXPECT_EQ(json_text(calendar_json(calendar)),
        R"({"id":"local:personal","accountId":"local","remoteId":"local:personal","name":"Personal","color":null,)"
        R"("ink":"azul","readonly":false,"enabled":true,"isDefault":false,"syncState":{"token":"t"},"position":0})");
    calendar.color = "#ff0000";
    // The listing leaves syncState out and ends with pending, the count its caller passes. The
    // broken text set here therefore has no effect; a listing that began to write syncState would
    // fail the comparison.
    calendar.sync_state = "{";
    EXPECT_EQ(json_text(calendar_listing_json(calendar, 3)),
        R"({"id":"local:personal","accountId":"local","remoteId":"local:personal","name":"Personal","color":"#ff0000",)"
        R"("ink":"azul","readonly":false,"enabled":true,"isDefault":false,"position":0,"pending":3})");

    EXPECT_EQ(json_text(trash_item_json(store::TrashItem { 5, "local:personal", "u@x", "Cena", 1740821400, "conflict" })),
        R"({"id":5,"calendarId":"local:personal","uid":"u@x","summary":"Cena","deletedAt":1740821400,"reason":"conflict"})");
}

TEST(Results, SyncReports)
{
    // The initializer gives seven fields. refused, leftOut and failedCalendars come from the
    // struct's defaults and are still written, as 0 and empty lists.
    EXPECT_EQ(json_text(sync_report_json(engine::SyncReport { "caldav-1", 0, 0, 0, 0, std::nullopt, std::nullopt })),
        R"({"accountId":"caldav-1","pushed":0,"pulled":0,"deleted":0,"conflicts":0,"error":null,"errorKind":null,)"
        R"("refused":0,"leftOut":[],"failedCalendars":[]})");
    EXPECT_EQ(json_text(sync_report_json(
                  engine::SyncReport { "caldav-1", 1, 2, 3, 4, "otra sincronización sigue en marcha", "busy" })),
        R"({"accountId":"caldav-1","pushed":1,"pulled":2,"deleted":3,"conflicts":4,)"
        R"("error":"otra sincronización sigue en marcha","errorKind":"busy","refused":0,"leftOut":[],"failedCalendars":[]})");
    // What the pass took back, left out or could not reach is named to the page.
    engine::SyncReport marred { "caldav-1", 0, 5, 0, 2, "calendario Trabajo: 500", "other" };
    // Counts and error stand side by side: pulled stays 5 although error is set, so an error does
    // not mean that nothing was changed.
    marred.refused = 1;
    marred.left_out = { "Congreso con adjuntos" };
    marred.failed_calendars = { "Trabajo" };
    EXPECT_EQ(json_text(sync_report_json(marred)),
        R"({"accountId":"caldav-1","pushed":0,"pulled":5,"deleted":0,"conflicts":2,"error":"calendario Trabajo: 500",)"
        R"("errorKind":"other","refused":1,"leftOut":["Congreso con adjuntos"],"failedCalendars":["Trabajo"]})");
}

// Builds the all-day draft that must stay in step with sample_draft_json. An all-day draft still
// has full local times, here midnight on 1 March to midnight on 2 March. The alarms 10 and 0 are
// not in rising order, so sorting them on the way out would show. The attendee's last, empty field
// has no key in the JSON.
engine::EventDraft sample_draft()
{
    engine::EventDraft draft;
    draft.calendar_id = "local:personal";
    draft.summary = "Cena";
    draft.all_day = true;
    draft.start = zeltocal::LocalDateTime::make(2025, 3, 1);
    draft.end = zeltocal::LocalDateTime::make(2025, 3, 2);
    draft.alarms = { 10, 0 };
    draft.attendees.push_back(model::Attendee { "ana@example.com", "Ana", model::PartStat::Delegated, "CHAIR", true, {} });
    return draft;
}

// location, description, tzid, rrule and free are not set by sample_draft, so their values here
// are the struct's defaults. The text is also pasted whole into the import and detail texts, so it
// has to stay compact, with no spaces between its parts.
constexpr char const* sample_draft_json
    = R"({"calendarId":"local:personal","summary":"Cena","location":"","description":"","allDay":true,)"
      R"("start":"2025-03-01T00:00:00","end":"2025-03-02T00:00:00","tzid":null,"rrule":null,"alarms":[10,0],)"
      R"("attendees":[{"email":"ana@example.com","name":"Ana","partstat":"delegated","role":"CHAIR","rsvp":true}],)"
      R"("free":false})";

TEST(Results, DraftsAndImports)
{
    EXPECT_EQ(json_text(event_draft_json(sample_draft())), sample_draft_json);
    auto blank_rule = sample_draft();
    // A rule of blanks counts as no rule: it goes out as null, and the text equals that of the
    // untouched draft.
    blank_rule.rrule = " ";
    EXPECT_EQ(json_text(event_draft_json(blank_rule)), sample_draft_json);

    // count is the outcome's own field and not the length of events, here 1 beside an empty list.
    // Without a second argument previewId is null.
    engine::ImportOutcome invite { "invite", {}, "3f2a", 1 };
    EXPECT_EQ(json_text(import_outcome_json(invite)),
        R"({"kind":"invite","inviteId":"3f2a","events":[],"count":1,"previewId":null})");

    // A preview's drafts go to the page without the objects they come from, which the program keeps.
    auto previewed = sample_draft();
    previewed.source = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    engine::ImportOutcome events { "events", { previewed }, std::nullopt, 1 };
    std::string expected = R"({"kind":"events","inviteId":null,"events":[)";
    expected += sample_draft_json;
    expected += R"(],"count":1,"previewId":7})";
    // The 7 is not part of the outcome: the caller passes it, and it comes out as previewId.
    EXPECT_EQ(json_text(import_outcome_json(events, 7)), expected);
}

TEST(Results, Instances)
{
    // The fields left unset show the defaults: not recurring, not all day, no attendees, not
    // read-only. A timed event has no startDate or endDate, only the two instants.
    engine::Instance single;
    single.object_id = 7;
    single.calendar_id = "local:personal";
    single.uid = "u@x";
    single.start = nine_thirty;
    single.end = ten_thirty;
    single.summary = "Reunión";
    single.organizer_is_me = true;
    EXPECT_EQ(json_text(instance_json(single)),
        R"({"objectId":7,"calendarId":"local:personal","uid":"u@x","recurrenceId":null,"recurring":false,)"
        R"("start":"2025-03-01T09:30:00Z","end":"2025-03-01T10:30:00Z","allDay":false,"startDate":null,"endDate":null,)"
        R"("summary":"Reunión","location":"","status":null,"free":false,"hasAlarm":false,"joinLink":null,)"
        R"("myPartstat":null,"organizerIsMe":true,"attendees":0,"accepted":0,"readonly":false})");

    // The copy keeps the ids and instants, so start and end are written beside startDate and
    // endDate even for a whole day. recurrenceId is the object that when_json writes. free,
    // hasAlarm, organizerIsMe and readonly all flip, so a constant written in place of one of them
    // would fail one of the two texts.
    engine::Instance day = single;
    day.recurrence_id = model::When::make_date(zeltocal::make_date(2025, 3, 1));
    day.recurring = true;
    day.all_day = true;
    day.start_date = zeltocal::make_date(2025, 3, 1);
    day.end_date = zeltocal::make_date(2025, 3, 2);
    day.status = "CANCELLED";
    day.free = true;
    day.has_alarm = true;
    day.join_link = "https://meet.example.com/x";
    day.my_partstat = model::PartStat::Tentative;
    day.organizer_is_me = false;
    day.attendees = 3;
    day.accepted = 2;
    day.readonly = true;
    EXPECT_EQ(json_text(instance_json(day)),
        R"({"objectId":7,"calendarId":"local:personal","uid":"u@x","recurrenceId":{"kind":"date","date":"2025-03-01"},)"
        R"("recurring":true,"start":"2025-03-01T09:30:00Z","end":"2025-03-01T10:30:00Z","allDay":true,)"
        R"("startDate":"2025-03-01","endDate":"2025-03-02","summary":"Reunión","location":"","status":"CANCELLED",)"
        R"("free":true,"hasAlarm":true,"joinLink":"https://meet.example.com/x","myPartstat":"tentative",)"
        R"("organizerIsMe":false,"attendees":3,"accepted":2,"readonly":true})");
}

TEST(Results, EventDetail)
{
    engine::EventDetail detail;
    detail.object_id = 7;
    detail.calendar_id = "local:personal";
    detail.uid = "u@x";
    // The draft has one attendee while the detail's own list is empty, which shows that the outer
    // attendees are not filled from the draft.
    detail.draft = sample_draft();
    detail.organizer_is_me = true;
    detail.provider = "local";
    detail.start = nine_thirty;
    detail.end = ten_thirty;
    EXPECT_EQ(json_text(event_detail_json(detail)),
        std::string(R"({"objectId":7,"calendarId":"local:personal","uid":"u@x","recurrenceId":null,"recurring":false,)")
            + R"("draft":)" + sample_draft_json
            + R"(,"organizer":null,"attendees":[],"myPartstat":null,"organizerIsMe":true,"joinLink":null,)"
              R"("webLink":null,"readonly":false,"provider":"local","seriesLimited":false,)"
              R"("start":"2025-03-01T09:30:00Z","end":"2025-03-01T10:30:00Z"})");

    // An empty name is written as an empty string; null is kept for having no organizer at all.
    detail.organizer = model::Person { "jefe@example.com", "" };
    detail.attendees = detail.draft.attendees;
    detail.my_partstat = model::PartStat::Accepted;
    detail.web_link = "https://outlook.example.com/e";
    // The full text above already fixes the key order, so from here on single keys are looked up.
    auto const written = event_detail_json(detail);
    EXPECT_EQ(json_text(written["organizer"]), R"({"email":"jefe@example.com","name":""})");
    EXPECT_EQ(written["myPartstat"], "accepted");
    EXPECT_EQ(written["webLink"], "https://outlook.example.com/e");
    EXPECT_EQ(written["attendees"].size(), 1u);
}

TEST(Results, InvitationsAnswersAndReminders)
{
    // The user's own answer is left unset and goes out as needs-action, while the unset calendar
    // id goes out as null.
    engine::Invitation invitation;
    invitation.id = "inv:4";
    invitation.summary = "Comité";
    invitation.start = nine_thirty;
    invitation.end = ten_thirty;
    invitation.organizer = model::Person { "jefe@example.com", "Jefe" };
    invitation.attendees = 2;
    invitation.source = "mail";
    invitation.state = "pending";
    invitation.conflicts.push_back(engine::ConflictingEvent { "Dentista", nine_thirty, ten_thirty, "local:personal" });
    invitation.occurrences = { nine_thirty, ten_thirty };
    invitation.changes = { "start", "location" };
    EXPECT_EQ(json_text(invitation_json(invitation)),
        R"({"id":"inv:4","summary":"Comité","start":"2025-03-01T09:30:00Z","end":"2025-03-01T10:30:00Z",)"
        R"("allDay":false,"location":"","organizer":{"email":"jefe@example.com","name":"Jefe"},"attendees":2,)"
        R"("source":"mail","calendarId":null,"state":"pending","myPartstat":"needs-action",)"
        R"("conflicts":[{"summary":"Dentista","start":"2025-03-01T09:30:00Z","end":"2025-03-01T10:30:00Z",)"
        R"("calendarId":"local:personal"}],"cancelled":false,)"
        R"("occurrences":["2025-03-01T09:30:00Z","2025-03-01T10:30:00Z"],"changes":["start","location"]})");

    // The two shapes of an answer: through the provider, with replyIcs and organizer null, or not,
    // with the reply text and the organizer's address. That address is a bare string here, unlike
    // the object in an invitation.
    EXPECT_EQ(json_text(respond_outcome_json(engine::RespondOutcome { true, std::nullopt, std::nullopt, "Comité" })),
        R"({"viaProvider":true,"replyIcs":null,"organizer":null,"summary":"Comité"})");
    EXPECT_EQ(json_text(respond_outcome_json(engine::RespondOutcome { false, "BEGIN:VCALENDAR", "jefe@example.com", "C" })),
        R"({"viaProvider":false,"replyIcs":"BEGIN:VCALENDAR","organizer":"jefe@example.com","summary":"C"})");

    // 1740820800 is 600 seconds before the start at 1740821400, so at reads 09:20 for an event at
    // 09:30. The key goes out unchanged, and an absent join is null.
    engine::DueReminder reminder { "u@x:1740821400:1740820800", "Comité", nine_thirty, false, "Sala 2", std::nullopt,
        zeltocal::Instant::from_unix(1740820800) };
    EXPECT_EQ(json_text(due_reminder_json(reminder)),
        R"({"key":"u@x:1740821400:1740820800","summary":"Comité","start":"2025-03-01T09:30:00Z","allDay":false,)"
        R"("location":"Sala 2","join":null,"at":"2025-03-01T09:20:00Z"})");
}

} // namespace
} // namespace zeltocal_desktop_lib::commands
