/*
 * Checks how the engine lists, answers and dismisses meeting invitations, and how later messages
 * from an organizer change a stored meeting. Meeting text is built as iCalendar and enters as a
 * calendar object, as an invitation row written straight to the store, or through the import. A
 * test then lists or answers it and compares the outcome with the stored event, the row and the
 * outbox. Provider replies come from a script shared with the fixture, so a test must queue them
 * before it answers. Many results depend on the fixed clock, since stamps and start times are
 * chosen around it.
 */
#include "engine_fixture.h"

#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>

namespace engine_test {
namespace {

using core::engine::IncludeAnswered;
using core::engine::Invitation;
using core::engine::RespondOutcome;
using core::model::PartStat;
using core::provider::ProviderError;
using core::provider::RespondStatus;

// What the answering provider is told to say and what it was asked.
struct RespondScript {
    // Taken from the front, one per answer call, so results pushed before a test answers are used
    // in the order they were pushed. With nothing queued the provider reports Unsupported, which
    // is why tests about plain CalDAV calendars need not fill it.
    std::deque<zeltocal::Result<RespondStatus, ProviderError>> answers;
    // Calls are added even when the reply is a failure or Unsupported, so a comparison with the
    // whole vector also shows that no extra call was made.
    std::vector<std::string> calls; // "calendar|remote id|PARTSTAT|comment"
};

// The scripted fake provider with an answer call that follows a shared script; every other call goes
// to the fake.
class AnsweringProvider final : public core::provider::Provider {
public:
    AnsweringProvider(std::unique_ptr<FakeProvider> fake, std::shared_ptr<RespondScript> script)
        : m_fake(std::move(fake))
        , m_script(std::move(script))
    {
    }

    std::string kind() const override { return m_fake->kind(); }
    core::provider::ProviderFamily family() const override { return m_fake->family(); }
    zeltocal::Result<std::vector<core::provider::RemoteCalendar>, ProviderError> list_calendars() override
    {
        return m_fake->list_calendars();
    }
    zeltocal::Result<core::provider::RemoteChanges, ProviderError> sync(
        std::string const& calendar, std::string const& state, core::provider::KnownObjects const& known) override
    {
        return m_fake->sync(calendar, state, known);
    }
    zeltocal::Result<core::provider::PutOutcome, ProviderError> put(std::string const& calendar,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics,
        bool is_new) override
    {
        return m_fake->put(calendar, remote_id, etag, ics, is_new);
    }
    zeltocal::Result<void, ProviderError> delete_object(
        std::string const& calendar, std::string const& remote_id, std::optional<std::string> const& etag) override
    {
        return m_fake->delete_object(calendar, remote_id, etag);
    }
    std::string new_remote_id(std::string const& calendar, std::string const& uid) const override
    {
        return m_fake->new_remote_id(calendar, uid);
    }
    // Replays the script in place of a server. The call is written down first and the reply chosen
    // afterwards, so a test can see what the engine passed on whatever the reply was.
    zeltocal::Result<RespondStatus, ProviderError> respond(std::string const& calendar, std::string const& remote_id,
        PartStat const& partstat, std::string const& comment) override
    {
        m_script->calls.push_back(calendar + "|" + remote_id + "|" + std::string(partstat.text()) + "|" + comment);
        if (m_script->answers.empty())
            return RespondStatus::Unsupported;
        // The reply is copied out before the pop, because pop_front destroys the element that
        // front refers to.
        auto answer = m_script->answers.front();
        m_script->answers.pop_front();
        return answer;
    }

private:
    std::unique_ptr<FakeProvider> m_fake;
    // Shared and not owned alone: the engine's factory builds the providers, so the test reaches
    // this script through its own pointer while a provider holds another.
    std::shared_ptr<RespondScript> m_script;
};

// A meeting that Ana organizes, with the user's attendee line as given.
std::string meeting(std::string const& uid, std::string const& start, std::string const& me_line,
    std::string const& extra = "")
{
    // The user's line comes before the second attendee, so tests can rely on attendees[0] being
    // the user and attendees[1] someone who has accepted. An empty `me_line` gives a meeting the
    // user is not invited to. `extra` ends the body, which lets a caller add a rule, a
    // RECURRENCE-ID or X- properties. The fixed DTSTAMP lies before the test clock.
    return "UID:" + uid + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\nSUMMARY:Reunión "
        + uid + "\r\nORGANIZER;CN=Ana:mailto:ana@example.com\r\n" + me_line
        + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:luis@example.com\r\n" + extra;
}

// The address is in other letter case than the identity the fixture sets, so each test that uses
// this line also relies on addresses being matched without regard to case.
std::string const waiting = "ATTENDEE;CN=Yo;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:YO@example.com\r\n";

// A message as an organizer's calendar program writes it: its own PRODID, the METHOD, the VTIMEZONE of
// the Europe/Berlin times it names, then the VEVENT bodies.
std::string berlin_message(std::string const& method, std::vector<std::string> const& events)
{
    std::string text = "BEGIN:VCALENDAR\r\nPRODID:-//Example Corp.//Correo y Calendario 16.0//ES\r\nVERSION:2.0\r\n";
    // An empty method leaves the line out, which gives the form of an object kept in a calendar; a
    // message sent by an organizer names REQUEST, CANCEL or PUBLISH.
    if (!method.empty())
        text += "METHOD:" + method + "\r\n";
    // The rules put summer time at UTC+2 from the last Sunday of March to the last Sunday of
    // October. A meeting at 10:00 in June or July is therefore expected at 08:00 UTC in the tests
    // below.
    text += "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
            "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
            "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
            "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    for (auto const& body : events)
        text += "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
    return text + "END:VCALENDAR\r\n";
}

// One VEVENT of Ana's meeting "uid", six Mondays from 23 June 2025 in Berlin (the master, or with `rid`
// the override of that Monday at 10:00), one hour from `hour` o'clock of `day` June/July day text; the
// person invited under another spelling of the address.
struct Berlin {
    explicit Berlin(std::string id)
        : uid(std::move(id))
    {
    }

    std::string uid;
    // Together with `stamp` this decides how a later message is treated: tests keep the number and
    // raise the stamp for a change that needs no new answer, and raise the number to have the
    // person asked again.
    int sequence = 0;
    // UTC, and before the test clock, so an answer given in the test comes later than this
    // version.
    std::string stamp = "20250610T090000Z";
    std::string summary = "Planificación";
    std::string day = "20250623";
    // Wall clock hour in Berlin. The end is written as hour + 1 on the same day, so values up to
    // 22 give a valid time.
    int hour = 10;
    std::string rid;   // the Monday, as yyyymmdd, an override replaces
    std::string extra; // more lines, such as another ATTENDEE
    // Written for the master alone; an override carries a RECURRENCE-ID in its place. The six
    // Mondays start on `day`, so `day` has to be a Monday for the default rule to fit.
    std::string rule = "FREQ=WEEKLY;COUNT=6;BYDAY=MO";
    std::string answer = "NEEDS-ACTION"; // the person's PARTSTAT

    std::string body() const
    {
        // Pads the hour to two digits, so 9 gives T090000 and 15 gives T150000.
        auto const at = [&](int h) { return day + "T" + (h < 10 ? "0" : "") + std::to_string(h) + "0000"; };
        std::string text = "UID:" + uid + "\r\nDTSTAMP:" + stamp + "\r\nSEQUENCE:" + std::to_string(sequence) + "\r\n";
        // The replaced start is fixed at 10:00 whatever `hour` says, because it names the
        // occurrence by its old time. An override therefore matches a master that starts at 10:00,
        // and `hour` gives the new time.
        if (!rid.empty())
            text += "RECURRENCE-ID;TZID=Europe/Berlin:" + rid + "T100000\r\n";
        text += "DTSTART;TZID=Europe/Berlin:" + at(hour) + "\r\nDTEND;TZID=Europe/Berlin:" + at(hour + 1) + "\r\n";
        if (rid.empty())
            text += "RRULE:" + rule + "\r\n";
        // The organizer's MAILTO and the invited address are in mixed case on purpose, so matching
        // the organizer and the person must not depend on letter case. `extra` closes the body and
        // can add a third attendee.
        return text + "SUMMARY:" + summary + "\r\nLOCATION:Sala 4\r\nORGANIZER;CN=Ana Gómez:MAILTO:ana@example.com\r\n"
            "ATTENDEE;CN=Yo;ROLE=REQ-PARTICIPANT;PARTSTAT=" + answer + ";RSVP=TRUE:mailto:Yo@Example.COM\r\n"
            "ATTENDEE;CN=Luis;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:luis@example.com\r\n" + extra;
    }
};

class InvitationsTest : public EngineTest {
protected:
    InvitationsTest()
    {
        // Works here because member initializers run before the constructor body, so `script`
        // already exists when the factory copies it.
        reopen_answering();
        // The identity decides which attendee line is the person's and which meetings the person
        // organizes. `my_answer` repeats the same address and has to change with it.
        EXPECT_TRUE(store().set_setting("identities", "yo@example.com"));
        add_account("dav", "caldav");
        add_account("ms", "microsoft");
    }

    // The fixture's engine again, with providers whose answer call follows `script`.
    void reopen_answering()
    {
        // The factory keeps a copy of the shared pointer, so providers made later still see the
        // replies a test queues, and the script lives as long as one of them needs it.
        reopen([script = script](core::engine::Engine&, core::store::Account const& account)
                   -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
            auto fake = std::make_unique<FakeProvider>();
            // Kind and family follow the account, so one factory serves the CalDAV, the Microsoft
            // and the read-only accounts, and the engine sees the right family for each.
            fake->kind_text = account.kind;
            fake->family_value = core::engine::family_of_kind(account.kind);
            return std::unique_ptr<core::provider::Provider>(
                std::make_unique<AnsweringProvider>(std::move(fake), script));
        });
    }

    // Stores the text as a new series of the calendar and returns its object.
    core::store::StoredObject put(std::string const& calendar_id, std::string const& text)
    {
        auto parsed = core::model::parse(text);
        EXPECT_TRUE(parsed && !parsed->events.empty());
        std::string const uid = parsed->events.front().uid;
        // For an account's calendar the new object is left dirty with an entry in the outbox.
        // Tests that later expect an empty outbox, or exactly one entry from an answer, call
        // mark_pushed on it first.
        commit(calendar_id, {}, parsed.release_value());
        // The search covers the UID in the whole store, so a UID may be put once per test unless
        // the earlier object is deleted, as the two-UID test does between its rounds.
        auto list = store().objects_by_uid(uid);
        EXPECT_TRUE(list && list->size() == 1);
        // The checks above do not end the test, so a missing object gives an empty one here and
        // the test goes on to report its own failures.
        return list && !list->empty() ? list->front() : core::store::StoredObject {};
    }

    // Writes the row directly and skips the import, which lets a test set states, receipt times
    // and texts that an import might not produce, such as an answered row or a text without a
    // start.
    void invite(std::string const& id, std::string const& text, std::string const& state = "pending",
        int64_t received = now, std::optional<std::string> responded = std::nullopt)
    {
        auto parsed = core::model::parse(text);
        ASSERT_TRUE(parsed);
        core::store::Invite row;
        row.id = id;
        // The row belongs to the UID of its first event. A message that holds events of two UIDs
        // is thus a row of the first one.
        row.uid = parsed->events.empty() ? std::string() : parsed->events.front().uid;
        row.ics = text;
        row.source = "mail";
        row.received = received;
        row.state = state;
        row.responded = std::move(responded);
        ASSERT_TRUE(store().upsert_invite(row));
    }

    std::vector<Invitation> listed(IncludeAnswered include)
    {
        auto list = core::engine::invitations(*engine, include);
        // The streamed text is evaluated only when the check fails, so reading error() here is
        // fine although the result normally holds a value.
        EXPECT_TRUE(list) << list.error().to_string();
        return list ? *list : std::vector<Invitation> {};
    }

    static std::vector<std::string> ids(std::vector<Invitation> const& list)
    {
        std::vector<std::string> out;
        for (auto const& i : list)
            out.push_back(i.id);
        return out;
    }

    // Takes the bare row id, without the "inv:" that the listing and the import helpers put before
    // it.
    core::store::Invite row(std::string const& id)
    {
        auto rows = store().invites();
        EXPECT_TRUE(rows);
        for (auto const& r : rows ? *rows : std::vector<core::store::Invite> {}) {
            if (r.id == id)
                return r;
        }
        ADD_FAILURE() << "no row " << id;
        return {};
    }

    // Index 0 is the master when a series was stored before its overrides, and index 1 the first
    // override. The text is parsed again on each call, so the result shows what the store holds at
    // that moment.
    core::model::Event stored_event(int64_t object_id, size_t index = 0)
    {
        auto object = store().object(object_id);
        EXPECT_TRUE(object && *object);
        auto parsed = core::model::parse(object && *object ? (*object)->ics : std::string());
        EXPECT_TRUE(parsed && parsed->events.size() > index);
        return parsed && parsed->events.size() > index ? parsed->events[index] : core::model::Event {};
    }

    // Gives nullopt when the person is not an attendee, which keeps that case apart from
    // NeedsAction.
    static std::optional<PartStat> my_answer(core::model::Event const& e)
    {
        std::string const me[] = { "yo@example.com" };
        auto a = e.attendee_for(me);
        return a ? std::optional<PartStat>(a->partstat) : std::nullopt;
    }

    // Answers and expects success; tests of refusals call the engine directly so they can look at
    // the error. Without `add_to` the engine picks the calendar for an invitation not stored yet.
    RespondOutcome answered(std::string const& id, PartStat answer, std::string const& comment = "",
        std::optional<std::string> add_to = std::nullopt)
    {
        auto outcome = core::engine::respond(*engine, id, answer, comment, add_to);
        EXPECT_TRUE(outcome) << outcome.error().to_string();
        return outcome ? *outcome : RespondOutcome {};
    }

    // Imports the REQUEST of the event body as mail and returns the invitation's id.
    std::string sent(std::string const& body)
    {
        // Wraps a single event body as a REQUEST, whereas `mailed` takes a complete message and so
        // can carry its own time zone, several events or another method.
        auto outcome = core::engine::import_ics(*engine, document("REQUEST", { body }), "mail");
        EXPECT_TRUE(outcome && outcome->invite_id) << (outcome ? outcome->kind : outcome.error().to_string());
        // The import returns the bare row id; the prefix makes it the id that the listing shows
        // and that an answer accepts.
        return outcome && outcome->invite_id ? "inv:" + *outcome->invite_id : std::string();
    }

    // The occurrences of the UID in the summer of 2025: the UTC start, the summary and the answer.
    std::vector<std::string> meeting_days(std::string const& uid)
    {
        // The fixed window makes the result finite for series without an end, and leaves out
        // occurrences outside that summer. Lines have the form "20250623T080000 summary ACCEPTED",
        // with the start in UTC.
        auto list = core::engine::instances(*engine, zeltocal::Instant::from_unix(summer_from),
            zeltocal::Instant::from_unix(summer_to));
        EXPECT_TRUE(list) << list.error().to_string();
        std::vector<std::string> out;
        for (auto const& i : list ? *list : std::vector<core::engine::Instance> {}) {
            if (i.uid == uid)
                out.push_back(occurrence_line(i.start, i.summary, i.my_partstat));
        }
        return out;
    }

    // Sets the reminders of the whole stored meeting through the editor, as the person does.
    void set_reminders(int64_t object_id, std::vector<int64_t> minutes)
    {
        auto object = store().object(object_id);
        ASSERT_TRUE(object && *object);
        auto document = core::model::parse((*object)->ics);
        ASSERT_TRUE(document);
        auto draft = core::engine::draft_from_event(store().tz(), (*object)->calendar_id, *document);
        ASSERT_TRUE(draft);
        // The people are copied from the stored event into the draft, so the reminders are what
        // this edit changes.
        draft->attendees = document->events.front().attendees;
        draft->alarms = std::move(minutes);
        // Minutes are given as a positive lead time: 10 is stored as a trigger of -10. Passing no
        // occurrence with EditScope::All edits the whole series.
        auto updated = core::engine::update_event(*engine, object_id, std::nullopt, core::engine::EditScope::All, *draft);
        ASSERT_TRUE(updated) << updated.error().to_string();
    }

    // The message imported as mail; the invitation's id when it stored one.
    std::string mailed(std::string const& text)
    {
        // Returns an empty id when the message stored no invitation, so a caller that expects one
        // notices it in the next comparison of ids.
        auto outcome = core::engine::import_ics(*engine, text, "mail");
        EXPECT_TRUE(outcome) << outcome.error().to_string();
        return outcome && outcome->invite_id ? "inv:" + *outcome->invite_id : std::string();
    }

    std::shared_ptr<RespondScript> script = std::make_shared<RespondScript>();
};

// Mixes calendar objects and imported rows, stored in an order unlike the expected one, so the
// result proves the sorting: pending entries by start, followed by the answered ones by start.
TEST_F(InvitationsTest, CalendarAndImportedListedOncePendingFirst)
{
    // now is 2025-06-15T15:06:40Z.
    auto single = put("dav:0", document("", { meeting("same", "20250620T080000Z", waiting) }));
    // Repeats on the 16th and the 23rd, but is expected once, at the 16th.
    auto series = put("dav:0", document("", { meeting("weekly", "20250616T080000Z", waiting, "RRULE:FREQ=WEEKLY;COUNT=2\r\n") }));
    put("dav:0", document("", { meeting("said-yes", "20250617T080000Z", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:yo@example.com\r\n") }));
    // Has no line for the person, so it belongs in neither list.
    put("dav:0", document("", { meeting("not-me", "20250617T090000Z", "") }));
    // The person is both organizer and waiting attendee here; being the organizer keeps it out of
    // both lists.
    put("dav:0",
        document("", { "UID:mine\r\nDTSTART:20250617T100000Z\r\nORGANIZER:mailto:yo@example.com\r\n" + waiting }));
    add_account("ro", "ics", /*readonly=*/true);
    put("ro:0", document("", { meeting("ro-yes", "20250618T080000Z", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:yo@example.com\r\n") }));

    // The same event imported as well is listed once, from the calendar; a second row of one imported
    // event is listed as often as it is stored.
    invite("dup", document("REQUEST", { meeting("same", "20250620T080000Z", waiting) }));
    invite("fresh", document("REQUEST", { meeting("fresh", "20250619T080000Z", waiting) }), "pending", now - 10);
    invite("fresh2", document("REQUEST", { meeting("fresh", "20250619T080000Z", waiting) }), "pending", now - 20);
    // Ended 25 hours ago (pending: hidden) and 23 hours ago (still listed).
    invite("stale", document("REQUEST", { meeting("stale", "20250614T130000Z", waiting) }));
    invite("recent", document("REQUEST", { meeting("recent", "20250614T150000Z", waiting) }));
    invite("old-answer", document("REQUEST", { meeting("stale", "20250614T130000Z", waiting) }), "responded", now - 30,
        "TENTATIVE");
    // Dismissed and cancelled rows do not wait for an answer, yet they are expected in the longer
    // list, after the pending ones.
    invite("gone", document("REQUEST", { meeting("gone", "20250616T070000Z", waiting) }), "dismissed");
    invite("called-off", document("REQUEST", { meeting("off", "20250616T060000Z", waiting) }), "cancelled");
    // Without a DTSTART there is no time to list it at, so the row appears in neither list and
    // must not make the listing fail.
    invite("broken", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

    // The id of a calendar entry is "obj:", the object's number, a colon and the occurrence. The
    // last part is empty for a master or a single event.
    std::string const s = std::to_string(series.id), one = std::to_string(single.id);
    // A series is one entry, at its first listed occurrence.
    EXPECT_EQ(ids(listed(IncludeAnswered::No)),
        (std::vector<std::string> { "inv:recent", "obj:" + s + ":", "inv:fresh", "inv:fresh2", "obj:" + one + ":" }));

    auto all = listed(IncludeAnswered::Yes);
    auto said_yes = std::find_if(all.begin(), all.end(), [](auto const& i) { return i.summary == "Reunión said-yes"; });
    ASSERT_NE(said_yes, all.end());
    EXPECT_EQ(said_yes->state, "responded");
    EXPECT_EQ(said_yes->my_partstat, PartStat::Accepted);
    // The answered part runs by start: the 14th at 13:00, the 16th at 06:00 and at 07:00, then the
    // 17th. That is why the cancelled row comes before the dismissed one although it was stored
    // later.
    EXPECT_EQ(ids(all),
        (std::vector<std::string> { "inv:recent", "obj:" + s + ":", "inv:fresh", "inv:fresh2", "obj:" + one + ":",
            "inv:old-answer", "inv:called-off", "inv:gone", said_yes->id }))
        << "answered rows stay however old; an answered event of a read-only calendar stays out";

    // The positions used from here on depend on the order just compared; a new entry in the set-up
    // shifts them.
    auto const& from_calendar = all[4];
    EXPECT_EQ(from_calendar.summary, "Reunión same");
    EXPECT_EQ(from_calendar.source, "dav");
    EXPECT_EQ(from_calendar.calendar_id, std::optional<std::string>("dav:0"));
    EXPECT_EQ(from_calendar.organizer, (core::model::Person { "ana@example.com", "Ana" }));
    // Counts the person and the other attendee; the organizer has no ATTENDEE line and is not
    // counted.
    EXPECT_EQ(from_calendar.attendees, 2u);
    EXPECT_EQ(from_calendar.state, "pending");
    EXPECT_EQ(from_calendar.end.seconds - from_calendar.start.seconds, 3600);

    auto const& answered_row = all[5];
    EXPECT_EQ(answered_row.my_partstat, PartStat::Tentative) << "the row's recorded answer wins";
    EXPECT_EQ(answered_row.source, "mail");
    EXPECT_FALSE(answered_row.calendar_id);
    EXPECT_TRUE(all[6].cancelled);
    EXPECT_EQ(all[6].my_partstat, PartStat::NeedsAction);
}

// The main invitation runs from 08:00 to 09:00 on the 20th. Of the events around it, the one at
// 08:30 and the one at 08:45 count; the others each miss for one reason, such as being free,
// cancelled, declined or lasting the whole day.
TEST_F(InvitationsTest, ConflictsLeaveOutWhatDoesNotKeepTheUserBusy)
{
    auto at = [](std::string const& uid, std::string const& extra, std::string const& start = "20250620T083000Z") {
        return document("", { "UID:" + uid + "\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\nSUMMARY:" + uid + "\r\n" + extra });
    };
    put("local:personal", at("busy", ""));
    put("local:personal", at("free", "TRANSP:TRANSPARENT\r\n"));
    put("local:personal", at("off", "STATUS:CANCELLED\r\n"));
    put("local:personal", at("no", "ORGANIZER:mailto:ana@example.com\r\nATTENDEE;PARTSTAT=DECLINED:mailto:yo@example.com\r\n"));
    put("local:personal", document("", { "UID:day\r\nDTSTART;VALUE=DATE:20250620\r\nSUMMARY:day\r\n" }));
    put("local:personal", at("later", "", "20250620T084500Z"));
    // Starts at 09:00, the very moment the invitation ends, so touching ends are not an overlap.
    put("local:personal", at("after", "", "20250620T090000Z"));
    // Overlaps by time, but is the invitation's own meeting in a calendar and must not be reported
    // as clashing with itself.
    put("local:personal", at("invited", "", "20250620T081500Z")); // the invitation's own UID
    invite("r1", document("REQUEST", { meeting("invited", "20250620T080000Z", waiting) }));
    invite("r2", document("REQUEST", { "UID:allday\r\nDTSTART;VALUE=DATE:20250620\r\n" + waiting }));
    // Without UIDs on either side, another event is still another event.
    ASSERT_TRUE(store().upsert_object("local:personal", "no-uid", std::nullopt,
        document("", { "DTSTART:20250620T103000Z\r\nDURATION:PT1H\r\nSUMMARY:sin uid\r\n" }), core::store::Dirty::No));
    // Both UIDs are empty here, so the rule that leaves out the invitation's own UID must not
    // treat two empty ones as the same meeting. The times overlap from 10:30 to 11:00.
    invite("r3", document("REQUEST", { meeting("", "20250620T100000Z", waiting) }));

    auto list = listed(IncludeAnswered::No);
    ASSERT_EQ(list.size(), 3u);
    ASSERT_EQ(list[2].conflicts.size(), 1u);
    EXPECT_EQ(list[2].conflicts[0].summary, "sin uid");
    // The all-day entry sorts first as its day begins before the 08:00 meeting, and the 10:00 one
    // comes last.
    EXPECT_EQ(list[0].id, "inv:r2");
    EXPECT_TRUE(list[0].all_day);
    EXPECT_TRUE(list[0].conflicts.empty()) << "an all-day invitation has no conflicts";
    ASSERT_EQ(list[1].conflicts.size(), 2u);
    EXPECT_EQ(list[1].conflicts[0].summary, "busy");
    EXPECT_EQ(list[1].conflicts[0].calendar_id, "local:personal");
    EXPECT_EQ(list[1].conflicts[1].summary, "later");
}

TEST_F(InvitationsTest, DismissWithOrWithoutPrefix)
{
    invite("a", document("REQUEST", { meeting("a", "20250620T080000Z", waiting) }));
    invite("b", document("REQUEST", { meeting("b", "20250621T080000Z", waiting) }));
    ASSERT_TRUE(core::engine::dismiss_invite(*engine, "inv:a"));
    ASSERT_TRUE(core::engine::dismiss_invite(*engine, "b"));
    // An id of a calendar entry has no row to dismiss; the call still succeeds and changes neither
    // of the two rows.
    ASSERT_TRUE(core::engine::dismiss_invite(*engine, "obj:1:"));
    EXPECT_EQ(row("a").state, "dismissed");
    EXPECT_EQ(row("b").state, "dismissed");
    // Dismissing is no answer: the state changes while the recorded answer stays empty, and the
    // entry leaves the pending list.
    EXPECT_FALSE(row("b").responded);
    EXPECT_TRUE(listed(IncludeAnswered::No).empty());
}

TEST_F(InvitationsTest, DeclineImportedBuildsTheReplyAndAddsNothing)
{
    // Each part of this event has a job: the second attendee, the description, the place and the
    // alarm must stay out of the reply, while the RECURRENCE-ID, the sequence and the unknown
    // X-NUM parameter must be kept.
    invite("r", document("REQUEST",
                    { "UID:plan@example.com\r\nDTSTAMP:20250601T000000Z\r\nRECURRENCE-ID:20250620T080000Z\r\n"
                      "DTSTART:20250620T090000Z\r\nDURATION:PT1H30M\r\nSUMMARY:Plan; semanal\r\n"
                      "DESCRIPTION:Secreto\r\nLOCATION:Sala\r\nSEQUENCE:2\r\n"
                      "ORGANIZER;CN=Ana:mailto:ana@example.com\r\n"
                      "ATTENDEE;CN=Otro;PARTSTAT=NEEDS-ACTION:mailto:otro@example.com\r\n"
                      "ATTENDEE;CN=Yo;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE;X-NUM=1:mailto:Yo@Example.com\r\n"
                      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n" }));

    // Blanks around the comment are trimmed, while the semicolon and the line break inside it are
    // escaped, giving "Llego tarde\; lo\nsiento" in the reply.
    auto outcome = answered("inv:r", PartStat::Declined, "  Llego tarde; lo\nsiento \t");
    EXPECT_FALSE(outcome.via_provider);
    EXPECT_EQ(outcome.summary, "Plan; semanal");
    EXPECT_EQ(outcome.organizer, std::optional<std::string>("ana@example.com"));
    // Compared as a whole, so order and line breaks count too. DTSTAMP is the test clock, not the
    // organizer's stamp. RSVP is gone from the answered line. The ATTENDEE line reaches 75 octets
    // at "Yo@Exa", so the rest goes on a second line that begins with a space.
    EXPECT_EQ(outcome.reply_ics,
        std::optional<std::string>("BEGIN:VCALENDAR\r\n"
                                   "VERSION:2.0\r\n"
                                   "PRODID:-//Karvonix//Zelto Calendar//EN\r\n"
                                   "CALSCALE:GREGORIAN\r\n"
                                   "METHOD:REPLY\r\n"
                                   "BEGIN:VEVENT\r\n"
                                   "UID:plan@example.com\r\n"
                                   "DTSTAMP:20250615T150640Z\r\n"
                                   "RECURRENCE-ID:20250620T080000Z\r\n"
                                   "DTSTART:20250620T090000Z\r\n"
                                   "DURATION:PT1H30M\r\n"
                                   "SUMMARY:Plan\\; semanal\r\n"
                                   "ORGANIZER;CN=Ana:mailto:ana@example.com\r\n"
                                   "ATTENDEE;CN=Yo;PARTSTAT=DECLINED;ROLE=REQ-PARTICIPANT;X-NUM=1:mailto:Yo@Exa\r\n"
                                   " mple.com\r\n"
                                   "SEQUENCE:2\r\n"
                                   "COMMENT:Llego tarde\\; lo\\nsiento\r\n"
                                   "END:VEVENT\r\n"
                                   "END:VCALENDAR\r\n"));
    EXPECT_EQ(row("r").state, "responded");
    EXPECT_EQ(row("r").responded, std::optional<std::string>("DECLINED"));
    // A declined invitation is stored in no calendar; the answer lives in the row alone.
    EXPECT_TRUE(objects("dav:0").empty());
    EXPECT_TRUE(objects("local:personal").empty());
}

TEST_F(InvitationsTest, ReplyWithoutMatchingAttendeeOrComment)
{
    // Built in Madrid time and without attendees, so the reply has to create the person's line
    // itself and to bring the time zone definition along.
    core::model::Event event = core::model::Event::make("u", "",
        core::model::When::make_zoned(zeltocal::LocalDateTime::make(2025, 6, 20, 10), "Europe/Madrid"),
        core::model::When::make_zoned(zeltocal::LocalDateTime::make(2025, 6, 20, 11), "Europe/Madrid"));
    std::string const reply
        = core::engine::build_itip_reply(event, "yo@example.com", "", PartStat::Tentative, " \t ", zeltocal::Instant { now, 0 });
    auto parsed = core::model::parse(reply);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->method, std::optional<std::string>("REPLY"));
    ASSERT_EQ(parsed->events.size(), 1u);
    auto const& e = parsed->events[0];
    EXPECT_EQ(e.dtend, event.dtend);
    EXPECT_EQ(e.dtstart, event.dtstart);
    ASSERT_EQ(e.attendees.size(), 1u);
    // The line is made from the given address and answer, with no name, no role and no request for
    // a reply.
    EXPECT_EQ(e.attendees[0], (core::model::Attendee { "yo@example.com", "", PartStat::Tentative, "", false, {} }));
    EXPECT_TRUE(e.properties.empty()) << "a comment of blanks adds no COMMENT";
    EXPECT_NE(reply.find("SUMMARY:\r\n"), std::string::npos) << "an empty summary is still written";
    EXPECT_NE(reply.find("BEGIN:VTIMEZONE\r\nTZID:Europe/Madrid"), std::string::npos);
}

// Accepting has three effects checked in turn: the reply text is built, the row records the
// answer, and the event goes into a calendar with the person's line changed.
TEST_F(InvitationsTest, AcceptImportedAddsTheEventToTheChosenCalendar)
{
    std::string const text = document("REQUEST", { meeting("acc", "20250620T080000Z", waiting) });
    invite("r", text);
    auto outcome = answered("r", PartStat::Accepted);
    EXPECT_FALSE(outcome.via_provider);
    ASSERT_TRUE(outcome.reply_ics);
    EXPECT_NE(outcome.reply_ics->find("ATTENDEE;CN=Yo;PARTSTAT=ACCEPTED:mailto:YO@example.com\r\n"), std::string::npos);
    EXPECT_EQ(row("r").responded, std::optional<std::string>("ACCEPTED"));

    auto stored = objects("dav:0");
    ASSERT_EQ(stored.size(), 1u) << "the default calendar: an account's writable calendar before local";
    // METHOD belongs to the message, so the stored text must not keep it.
    EXPECT_EQ(stored[0].ics.find("METHOD"), std::string::npos);
    EXPECT_TRUE(stored[0].dirty);
    // The new event waits for the next sync like an edit made by hand.
    EXPECT_EQ(outbox("dav:0").size(), 1u);
    auto e = stored_event(stored[0].id);
    EXPECT_EQ(my_answer(e), PartStat::Accepted);
    // Once answered, the line no longer asks for a reply.
    EXPECT_FALSE(e.attendees[0].rsvp);
    EXPECT_EQ(e.attendees[1].partstat, PartStat::Accepted) << "other attendees keep their answers";

    // Tentative into a calendar of the user's choice; an unknown calendar leaves the row pending.
    invite("t", document("REQUEST", { meeting("tent", "20250621T080000Z", waiting) }));
    // The unknown calendar is noticed before anything is written: the row stays pending, and the
    // same invitation can be answered right afterwards with a calendar that exists.
    auto missing = core::engine::respond(*engine, "inv:t", PartStat::Tentative, "", std::string("nada"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "calendario nada no existe");
    EXPECT_EQ(row("t").state, "pending");
    answered("inv:t", PartStat::Tentative, "", std::string("local:personal"));
    auto local = objects("local:personal");
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(my_answer(stored_event(local[0].id)), PartStat::Tentative);
    EXPECT_EQ(row("t").responded, std::optional<std::string>("TENTATIVE"));
}

TEST_F(InvitationsTest, AcceptedImportedSeriesKeepsItsExceptions)
{
    std::string const people = "ORGANIZER:mailto:ana@example.com\r\n" + waiting;
    // Goes through the import and not the row helper, so the exceptions must survive both the
    // import and the step that adds the event to a calendar.
    auto imported = core::engine::import_ics(*engine, document("REQUEST", weekly_with_exceptions("serie", people)), "file");
    ASSERT_TRUE(imported) << imported.error().to_string();
    ASSERT_TRUE(imported->invite_id);
    answered("inv:" + *imported->invite_id, PartStat::Accepted, "", std::string("local:personal"));

    auto const at = [](unsigned day, int hour) { return zeltocal::LocalDateTime::make(2025, 6, day, hour); };
    // The weekly starts would be the 2nd, 9th, 16th and 23rd at 08:00. The 9th is deleted and the
    // 16th moved to 13:00, which leaves three entries.
    EXPECT_EQ(june("serie"), (std::vector<std::pair<zeltocal::LocalDateTime, std::string>> {
                                 { at(2, 8), "Semanal" }, { at(16, 13), "Semanal movida" }, { at(23, 8), "Semanal" } }))
        << "the deleted week stays deleted and the moved one moved";
    auto stored = objects("local:personal");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].ics.find("X-ZELTO-TEST:se conserva"), std::string::npos);
    // The acceptance covers the master and the override; otherwise the moved week would still show
    // as waiting.
    EXPECT_EQ(my_answer(stored_event(stored[0].id, 0)), PartStat::Accepted);
    EXPECT_EQ(my_answer(stored_event(stored[0].id, 1)), PartStat::Accepted);
}

TEST_F(InvitationsTest, ImportedInvitationAlreadyInACalendarAnswersTheStoredEvent)
{
    auto object = put("dav:0", document("", { meeting("held", "20250620T080000Z", waiting) }));
    // Marks the object as sent, so the single outbox entry expected at the end can come from the
    // answer alone.
    mark_pushed(object, "e1");
    // The row was dismissed earlier, which does not stop a later answer: it turns to responded.
    invite("r", document("REQUEST", { meeting("held", "20250620T080000Z", waiting) }), "dismissed");

    // A plain CalDAV server passes no answer on: the REPLY goes by mail.
    auto outcome = answered("inv:r", PartStat::Accepted);
    EXPECT_FALSE(outcome.via_provider);
    ASSERT_TRUE(outcome.reply_ics);
    EXPECT_NE(outcome.reply_ics->find("PARTSTAT=ACCEPTED"), std::string::npos);
    EXPECT_EQ(outcome.organizer, std::optional<std::string>("ana@example.com"));
    EXPECT_EQ(outcome.summary, "Reunión held");
    EXPECT_EQ(row("r").state, "responded");
    EXPECT_EQ(row("r").responded, std::optional<std::string>("ACCEPTED"));
    // The UID is already stored, so the answer changes that object and adds no second one.
    ASSERT_EQ(objects("dav:0").size(), 1u);
    auto e = stored_event(object.id);
    EXPECT_EQ(my_answer(e), PartStat::Accepted);
    // This is 1 June 2025 at 00:00 UTC, the DTSTAMP the meeting was stored with. Answering leaves
    // it alone, because later messages from the organizer are compared with it.
    EXPECT_EQ(e.dtstamp, zeltocal::Instant::from_unix(1'748'736'000)) << "the organizer's stamp";
    EXPECT_EQ(outbox("dav:0").size(), 1u) << "queued for the next sync";
}

TEST_F(InvitationsTest, AnswerAnOccurrenceOfASeries)
{
    // Five days from the 16th at 08:00, with the 18th moved to 09:00. Event 0 is the master and
    // event 1 the override.
    auto object = put("dav:0",
        document("", { meeting("s", "20250616T080000Z", waiting, "RRULE:FREQ=DAILY;COUNT=5\r\n"),
                         meeting("s", "20250618T090000Z", waiting, "RECURRENCE-ID:20250618T080000Z\r\n") }));
    std::string const id = "obj:" + std::to_string(object.id) + ":";

    // The occurrence with an override: only the override changes.
    answered(id + "20250618T080000Z", PartStat::Declined);
    EXPECT_EQ(my_answer(stored_event(object.id, 0)), PartStat::NeedsAction);
    EXPECT_EQ(my_answer(stored_event(object.id, 1)), PartStat::Declined);

    // An occurrence without an override (and an unreadable rid) answer every event of the object.
    for (auto const& [rid, answer] : { std::pair { "20250617T080000Z", PartStat::Tentative },
             std::pair { "bogus", PartStat::Accepted } }) {
        auto outcome = answered(id + rid, answer);
        EXPECT_TRUE(outcome.reply_ics);
        EXPECT_EQ(my_answer(stored_event(object.id, 0)), answer) << rid;
        EXPECT_EQ(my_answer(stored_event(object.id, 1)), answer) << rid;
    }

    // The series and its override, each an entry of its own.
    auto list = listed(IncludeAnswered::Yes);
    // The master's entry ends with an empty occurrence and the override's entry carries its
    // RECURRENCE-ID, so the two ids differ although they share an object.
    EXPECT_EQ(ids(list), (std::vector<std::string> { id, id + "20250618T080000Z" }));
    EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](auto const& i) { return i.state == "responded"; }));
}

TEST_F(InvitationsTest, MicrosoftAnswersThroughTheProvider)
{
    // Carries an old response mark placed before another property, which shows below that the mark
    // is replaced and the other property kept.
    auto object = put("ms:0",
        document("", { meeting("m", "20250620T080000Z", waiting, "X-ZELTO-GRAPH-RESPONSE:none\r\nX-OTHER:1\r\n") }));
    mark_pushed(object, "e1");
    std::string const id = "obj:" + std::to_string(object.id) + ":";

    script->answers.push_back(RespondStatus::Done);
    auto outcome = answered(id, PartStat::Accepted, "ok");
    EXPECT_TRUE(outcome.via_provider);
    // The provider gets the remote path of the calendar and not the local id "ms:0", with the
    // answer and comment passed on as given.
    EXPECT_EQ(script->calls, (std::vector<std::string> { "/cal/ms/|" + object.remote_id + "|ACCEPTED|ok" }));
    auto stored = store().object(object.id);
    ASSERT_TRUE(stored && *stored);
    // The server has taken the answer, so the change to the text is a local note: no upload is
    // queued and the etag stays valid.
    EXPECT_FALSE((*stored)->dirty);
    EXPECT_EQ((*stored)->etag, std::optional<std::string>("e1"));
    EXPECT_TRUE(outbox("ms:0").empty());
    auto e = stored_event(object.id);
    ASSERT_EQ(e.properties.size(), 2u);
    // The old mark stood first; the new one is now last, so it was removed and written again and
    // did not end up twice.
    EXPECT_EQ(e.properties[0].name, "X-OTHER");
    EXPECT_EQ(e.properties[1].name, "X-ZELTO-GRAPH-RESPONSE");
    EXPECT_EQ(e.properties[1].value, "accepted");
    EXPECT_EQ(my_answer(e), PartStat::NeedsAction) << "the server keeps the answer; the text is only marked";
    auto shown = listed(IncludeAnswered::Yes);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].state, "responded") << "the mark is the answer the lists show";
    EXPECT_EQ(shown[0].my_partstat, PartStat::Accepted);

    // A change that still waits for the server stays queued and dirty when the answer is marked.
    auto unsent = put("ms:0", document("", { meeting("m2", "20250621T080000Z", waiting) }));
    script->answers.push_back(RespondStatus::Done);
    answered("obj:" + std::to_string(unsent.id) + ":", PartStat::Tentative);
    auto kept = store().object(unsent.id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_TRUE((*kept)->dirty);
    // One entry is the waiting creation itself; marking the answer neither removes it nor adds
    // another.
    EXPECT_EQ(outbox("ms:0").size(), 1u);
    // Clears that entry so the last check of this test counts the entry of its own answer alone.
    ASSERT_TRUE(store().delete_outbox(outbox("ms:0").front().id));

    // A failing call changes nothing.
    script->answers.push_back(ProviderError::offline(zeltocal::fail("sin red")));
    // The offline failure comes back as the error of the answer, and the stored event is compared
    // whole with its earlier value, mark included.
    auto failed = core::engine::respond(*engine, id, PartStat::Declined, "", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "sin conexión: sin red");
    EXPECT_EQ(stored_event(object.id), e);

    // An answer the provider does not take is committed like any other.
    answered(id, PartStat::Delegated);
    EXPECT_EQ(my_answer(stored_event(object.id)), PartStat::Delegated);
    EXPECT_EQ(outbox("ms:0").size(), 1u);
}

// The organizer's later versions reach the meeting the person accepted: a change that asks for no new
// answer (the same SEQUENCE, a later DTSTAMP) is written into the calendar at once with the person's
// answer kept; a higher SEQUENCE asks again, for the same start or a new one, and the answer writes the
// new version into the stored series.
TEST_F(InvitationsTest, TheOrganizersUpdatesReachTheAcceptedMeeting)
{
    // now is 2025-06-15T15:06:40Z: the versions sent after the answer are stamped later.
    std::string const first = sent(ana_weekly(0, "20250610T000000Z", "Sala B"));
    answered(first, PartStat::Accepted, "", std::string("dav:0"));
    ASSERT_EQ(objects("dav:0").size(), 1u);
    // Builds the expected lines of a series in which each day has the same place and is accepted.
    auto const at = [](std::string const& place, std::vector<std::string> const& days) {
        std::vector<std::string> out;
        for (auto const& day : days)
            out.push_back(day + " " + place + " ACCEPTED");
        return out;
    };
    // Four Fridays at 08:00 UTC, which the first three versions share; the last version moves the
    // series to Saturdays.
    std::vector<std::string> const fridays { "20250620T080000", "20250627T080000", "20250704T080000", "20250711T080000" };

    // Same sequence with a later stamp, so it lands without an answer: the place changes and the
    // acceptance stays.
    sent(ana_weekly(0, "20250616T000000Z", "Sala C"));
    EXPECT_EQ(summer("weekly@ana"), at("Sala C", fridays));
    EXPECT_TRUE(listed(IncludeAnswered::No).empty()) << "nothing to answer";

    // Sequence 1 asks again although the start is the same. The calendar goes on showing the old
    // place until the answer is given.
    sent(ana_weekly(1, "20250616T010000Z", "Sala D"));
    auto update = listed(IncludeAnswered::No);
    EXPECT_EQ(ids(update), std::vector<std::string> { first }) << "asked again";
    EXPECT_EQ(update.at(0).changes, std::vector<std::string> { "location" });
    EXPECT_EQ(summer("weekly@ana"), at("Sala C", fridays)) << "unchanged until answered";
    // No calendar is named this time; the answer finds the stored series by its UID.
    answered(first, PartStat::Accepted);
    EXPECT_EQ(summer("weekly@ana"), at("Sala D", fridays));

    // Sequence 2 with a new first start, a day later. Accepting moves the four occurrences and
    // leaves one object, so the new version replaces the old one.
    std::string const moved = sent(ana_weekly(2, "20250616T020000Z", "Sala D", "20250621T080000Z"));
    update = listed(IncludeAnswered::No);
    EXPECT_EQ(ids(update), std::vector<std::string> { moved });
    EXPECT_EQ(update.at(0).changes, std::vector<std::string> { "start" });
    answered(moved, PartStat::Accepted);
    EXPECT_EQ(summer("weekly@ana"),
        at("Sala D", { "20250621T080000", "20250628T080000", "20250705T080000", "20250712T080000" }));
    EXPECT_EQ(objects("dav:0").size(), 1u);
    EXPECT_TRUE(listed(IncludeAnswered::No).empty());
}

// An invitation to one occurrence of an accepted series answers that occurrence alone, and writes it
// into the series where the organizer moved it.
TEST_F(InvitationsTest, AnInvitationOfOneOccurrenceAnswersThatOccurrence)
{
    answered(sent(ana_weekly(0, "20250610T000000Z", "Sala B")), PartStat::Accepted, "", std::string("dav:0"));
    // The same message is sent and answered twice, first declined and then accepted, which also
    // shows that a given answer can be changed by answering the message again.
    for (auto const& [answer, text] : { std::pair { PartStat::Declined, "DECLINED" }, std::pair { PartStat::Accepted, "ACCEPTED" } }) {
        // Names the occurrence of the 27th at 08:00 and moves it to 12:00. It appears at 12:00
        // even when declined, while its neighbours keep their time and answer.
        answered(sent(ana_occurrence(1, "20250616T000000Z", "20250627T080000Z", "20250627T120000Z")), answer);
        EXPECT_EQ(summer("weekly@ana"),
            (std::vector<std::string> { "20250620T080000 Sala B ACCEPTED", "20250627T120000 Sala B " + std::string(text),
                "20250704T080000 Sala B ACCEPTED", "20250711T080000 Sala B ACCEPTED" }));
    }
    EXPECT_EQ(objects("dav:0").size(), 1u);
}

// A series and one of its occurrences arrive as two invitations; the occurrence accepted first, the
// series accepted then joins it in the same stored object.
TEST_F(InvitationsTest, AcceptingAnOccurrenceBeforeItsSeriesKeepsBoth)
{
    std::string const series = sent(ana_weekly(0, "20250610T000000Z", "Sala B"));
    std::string const one = sent(ana_occurrence(1, "20250611T000000Z", "20250627T080000Z", "20250627T120000Z"));
    // Stored alone at first, so the object holds an override without its master.
    answered(one, PartStat::Accepted, "", std::string("dav:0"));
    // No calendar is given: the series has to join the object that already holds this UID. The
    // override must survive that, which the 12:00 start in the expected lines shows.
    answered(series, PartStat::Accepted);
    EXPECT_EQ(summer("weekly@ana"),
        (std::vector<std::string> { "20250620T080000 Sala B ACCEPTED", "20250627T120000 Sala B ACCEPTED",
            "20250704T080000 Sala B ACCEPTED", "20250711T080000 Sala B ACCEPTED" }));
    EXPECT_EQ(objects("dav:0").size(), 1u);
}

// An event of a read-only calendar cannot take an answer: it is not listed, and answering it is
// refused. The same invitation received by mail is answered by mail, adding nothing anywhere.
TEST_F(InvitationsTest, ReadOnlyCalendarsAreNotAnsweredThere)
{
    add_account("ro", "ics", /*readonly=*/true);
    auto object = put("ro:0", document("", { meeting("feed", "20250620T080000Z", waiting) }));
    // Storing the event may itself queue something, so later checks compare with this count and
    // not with zero.
    auto const queued = outbox("ro:0").size();
    EXPECT_TRUE(listed(IncludeAnswered::No).empty());
    auto refused = core::engine::respond(*engine, "obj:" + std::to_string(object.id) + ":", PartStat::Accepted, "",
        std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::readonly_code);
    EXPECT_EQ(my_answer(stored_event(object.id)), PartStat::NeedsAction);
    EXPECT_EQ(outbox("ro:0").size(), queued);

    // The row comes from mail and not from the read-only calendar, so it is listed although the
    // same meeting is in that calendar.
    invite("r", document("REQUEST", { meeting("feed", "20250620T080000Z", waiting) }));
    EXPECT_EQ(ids(listed(IncludeAnswered::No)), std::vector<std::string> { "inv:r" });
    auto outcome = answered("inv:r", PartStat::Accepted);
    EXPECT_FALSE(outcome.via_provider);
    ASSERT_TRUE(outcome.reply_ics);
    EXPECT_NE(outcome.reply_ics->find("PARTSTAT=ACCEPTED"), std::string::npos);
    EXPECT_EQ(row("r").state, "responded");
    // The row and the reply hold the answer, while the event in the read-only calendar keeps
    // waiting.
    EXPECT_EQ(my_answer(stored_event(object.id)), PartStat::NeedsAction);
    EXPECT_TRUE(objects("dav:0").empty() && objects("local:personal").empty()) << "the feed shows it already";
}

// A message naming the person as organizer, with the UID of the person's own meeting, is no
// invitation: it is not listed, and answering it is refused and leaves the meeting as it was.
TEST_F(InvitationsTest, AnInvitationThePersonOrganizesIsNotAnswered)
{
    // Used both for the stored meeting and for the message, so the two agree in UID, organizer and
    // stamp. The person is listed as a waiting attendee as well, which must not be enough to make
    // it an invitation.
    std::string const own = "UID:mine\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250620T080000Z\r\nDURATION:PT1H\r\n"
                            "SUMMARY:Mía\r\nORGANIZER:mailto:yo@example.com\r\n" + waiting;
    auto mine = put("dav:0", document("", { own }));
    // The exact text is kept, so even a rewrite with the same meaning would be noticed below.
    std::string const text = store().object(mine.id).value().value().ics;
    auto const queued = outbox("dav:0").size();
    invite("own", document("REQUEST", { own }));
    EXPECT_TRUE(listed(IncludeAnswered::Yes).empty());
    auto refused = core::engine::respond(*engine, "inv:own", PartStat::Declined, "", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::own_event_code);
    EXPECT_EQ(store().object(mine.id).value().value().ics, text);
    EXPECT_EQ(outbox("dav:0").size(), queued);
}

// A repeating invitation is one entry, however often it repeats, with the starts of its next
// occurrences; the listing holds at most MAX_INVITATIONS entries, and the count of pending ones counts
// past it.
TEST_F(InvitationsTest, ASeriesIsOneEntryAndTheListingIsBounded)
{
    // Has no end, so reading it must stop by itself. It starts less than an hour after the test
    // clock, so the first start is still to come.
    auto every_minute = put("dav:0", document("", { meeting("minutely", "20250615T160000Z", waiting, "RRULE:FREQ=MINUTELY\r\n") }));
    auto list = listed(IncludeAnswered::No);
    ASSERT_EQ(ids(list), std::vector<std::string> { "obj:" + std::to_string(every_minute.id) + ":" });
    ASSERT_EQ(list[0].occurrences.size(), core::engine::MAX_SERIES_OCCURRENCES);
    EXPECT_EQ(list[0].occurrences[0], list[0].start);
    EXPECT_EQ(list[0].occurrences[1].seconds - list[0].start.seconds, 60);

    // Adds as many single invitations as the listing can hold. With the series that makes one too
    // many, so the list is cut at the bound while the count gives the bound plus one.
    for (size_t i = 0; i < core::engine::MAX_INVITATIONS; ++i)
        invite("r" + std::to_string(i), document("REQUEST", { meeting("r" + std::to_string(i), "20250620T080000Z", waiting) }));
    EXPECT_EQ(listed(IncludeAnswered::No).size(), core::engine::MAX_INVITATIONS);
    auto count = core::engine::pending_invitations(*engine);
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, core::engine::MAX_INVITATIONS + 1);
}

// A row stored with events of two UIDs (as imports once kept them) is answered for its own UID only:
// accepting it adds one object, into a calendar whose provider names objects after their UID as into
// the local one, and the person's own event of the other UID stays as it was.
TEST_F(InvitationsTest, InvitationOfTwoUidsIsAnsweredForItsOwnUidOnly)
{
    // The two calendars differ in how objects get their names: one belongs to an account with a
    // provider, the other is local.
    for (std::string const calendar : { "dav:0", "local:personal" }) {
        auto mine = put(calendar, document("", { "UID:mine-1@example.com\r\nDTSTART:20250620T090000Z\r\nDURATION:PT1H\r\n"
                                                 "SUMMARY:Mi reunión\r\nLOCATION:Mi despacho\r\n" }));
        // The row takes the UID of the first event. The second event copies the UID of the
        // person's own one with another title and place, and neither may reach the calendar.
        invite("two-" + calendar, document("REQUEST", { meeting("coffee@" + calendar, "20250620T080000Z", waiting),
            "UID:mine-1@example.com\r\nDTSTART:20250620T090000Z\r\nSUMMARY:Sombra\r\nLOCATION:Fuera\r\n"
            "ORGANIZER:mailto:extra@example.com\r\n" + waiting }));
        answered("inv:two-" + calendar, PartStat::Accepted, "", calendar);
        // Keyed by UID, so a second object under one UID would be hidden here; the count of
        // objects by UID below covers that for the person's own event.
        std::map<std::string, std::string> uids;
        for (auto const& o : objects(calendar))
            uids[o.uid] = stored_event(o.id).summary;
        EXPECT_EQ(uids, (std::map<std::string, std::string> { { "coffee@" + calendar, "Reunión coffee@" + calendar },
                            { "mine-1@example.com", "Mi reunión" } }))
            << calendar;
        EXPECT_EQ(store().objects_by_uid("mine-1@example.com")->size(), 1u) << calendar;
        EXPECT_EQ(stored_event(mine.id).location, "Mi despacho") << calendar;
        // Removes the person's own event before the next round stores the same UID in the other
        // calendar, since `put` expects to find that UID once.
        ASSERT_TRUE(store().delete_object(calendar, mine.remote_id));
    }
}

// Anyone who knows a meeting's UID can send an invitation with it: one from another organizer answers
// nothing stored. Declining it only builds the reply to its sender; accepting it is refused, since it
// would put a second event under that UID.
TEST_F(InvitationsTest, AnInvitationFromAnotherOrganizerNeverAnswersTheStoredMeeting)
{
    std::string const board = document("", { "UID:board@example.com\r\nDTSTAMP:20250601T000000Z\r\n"
        "DTSTART:20250620T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Board meeting\r\nORGANIZER:mailto:boss@example.com\r\n"
        "ATTENDEE;PARTSTAT=ACCEPTED:mailto:yo@example.com\r\n" });
    auto object = put("dav:0", board);
    // With the creation marked as sent, the outbox is empty, and the later check that it is still
    // empty shows the decoy queued nothing.
    mark_pushed(object, "e1");
    auto const before = store().object(object.id).value().value();

    auto decoy = core::engine::import_ics(*engine, document("REQUEST", { "UID:board@example.com\r\n"
        "DTSTAMP:20250610T000000Z\r\nDTSTART:20250621T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Board meeting (sala nueva)\r\n"
        "ORGANIZER:mailto:mallory@example.com\r\n" + waiting }), "mail");
    ASSERT_TRUE(decoy && decoy->invite_id) << (decoy ? "" : decoy.error().to_string());
    std::string const id = "inv:" + *decoy->invite_id;
    EXPECT_EQ(ids(listed(IncludeAnswered::No)), std::vector<std::string> { id }) << "its own pending invitation";

    // Refused without touching the row, so the invitation stays pending and can still be declined.
    auto accepted = core::engine::respond(*engine, id, PartStat::Accepted, "", std::nullopt);
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().code(), core::engine::uid_taken_code);
    EXPECT_EQ(row(*decoy->invite_id).state, "pending");

    // The reply goes to the organizer named in the message, not to the one of the stored meeting
    // that shares its UID.
    auto declined = answered(id, PartStat::Declined);
    EXPECT_FALSE(declined.via_provider);
    EXPECT_EQ(declined.organizer, std::optional<std::string>("mallory@example.com"));
    ASSERT_TRUE(declined.reply_ics);
    EXPECT_NE(declined.reply_ics->find("PARTSTAT=DECLINED"), std::string::npos);
    EXPECT_EQ(row(*decoy->invite_id).responded, std::optional<std::string>("DECLINED"));
    // Compares the whole stored object, so a changed flag or etag would fail as well as a changed
    // text.
    EXPECT_EQ(store().object(object.id).value().value(), before) << "the meeting, its answer and its flags as they were";
    EXPECT_TRUE(outbox("dav:0").empty());
    EXPECT_EQ(objects("dav:0").size(), 1u);
    EXPECT_EQ(objects("local:personal").size(), 0u);

    // The organizer's own invitation (the address in other letters) answers the stored meeting.
    auto genuine = core::engine::import_ics(*engine, document("REQUEST", { "UID:board@example.com\r\n"
        "DTSTAMP:20250611T000000Z\r\nDTSTART:20250620T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Board meeting\r\n"
        "ORGANIZER:mailto:Boss@Example.com\r\n" + waiting }), "mail");
    ASSERT_TRUE(genuine && genuine->invite_id);
    // Same organizer in other letter case, so this one is tied to the stored meeting and the
    // answer is written into it.
    EXPECT_TRUE(answered("inv:" + *genuine->invite_id, PartStat::Tentative).reply_ics);
    EXPECT_EQ(my_answer(stored_event(object.id)), PartStat::Tentative);
}

// An invitation that runs for thousands of years is looked at for conflicts near its start only, and
// lists a bounded number of them.
TEST_F(InvitationsTest, ConflictsOfAFarEndedInvitationAreBounded)
{
    put("local:personal", document("", { "UID:soon\r\nDTSTART:20250623T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Pronto\r\n" }));
    // Thirty days after the invitation begins, and left out, while the event three days after the
    // start is reported. Both lie inside the invitation's span, so it is the bounded window that
    // decides.
    put("local:personal", document("", { "UID:later\r\nDTSTART:20250720T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Luego\r\n" }));
    invite("far", document("REQUEST", { "UID:far\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250620T080000Z\r\n"
        "DTEND:99991231T000000Z\r\nSUMMARY:Siempre\r\nORGANIZER:mailto:ana@example.com\r\n" + waiting }));
    auto list = listed(IncludeAnswered::No);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].conflicts.size(), 1u);
    EXPECT_EQ(list[0].conflicts[0].summary, "Pronto");
    // The list must agree with asking for the conflicts directly, given the invitation's times and
    // its own UID as the one to leave out.
    EXPECT_EQ(list[0].conflicts, core::engine::conflicts(*engine, list[0].start, list[0].end, "far"));

    // Starts with the invitation itself and repeats for 100 hours, enough to pass the bound on
    // conflicts.
    put("local:personal", document("", { "UID:hourly\r\nDTSTART:20250620T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Cada hora\r\n"
                                         "RRULE:FREQ=HOURLY;COUNT=100\r\n" }));
    list = listed(IncludeAnswered::No);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].conflicts.size(), core::engine::MAX_CONFLICTS);
    // Start i is expected at 08:00 on the 20th plus i hours. The event three days later begins
    // together with hour 72 and would shift the ones after it, so this check suits a bound of at
    // most 73.
    for (size_t i = 0; i < list[0].conflicts.size(); ++i)
        EXPECT_EQ(list[0].conflicts[i].start.seconds, 1'750'406'400 + int64_t(i) * 3600) << "the first ones, in order";
}

TEST_F(InvitationsTest, UnknownIdsAreRefused)
{
    struct Case {
        std::string id;
        std::string error;
    };
    // The number between "obj:" and the next colon, or the end of the text, is read as a signed
    // 64-bit value. One above its maximum and one below its minimum are told apart from text that
    // is no number, while "+777" and the minimum itself are read and merely name no event. An id
    // without "obj:" is looked up as a row, prefixed or not.
    Case const cases[] = {
        { "obj:", "no se puede leer un número de un texto vacío" },
        { "obj::20250620", "no se puede leer un número de un texto vacío" },
        { "obj:12a:", "carácter no numérico en el número" },
        { "obj:-:", "carácter no numérico en el número" },
        { "obj:9223372036854775808:", "número demasiado grande" },
        { "obj:-9223372036854775809", "número demasiado pequeño" },
        { "obj:+777:", "evento no encontrado" },
        { "obj:-9223372036854775808:", "evento no encontrado" },
        { "inv:nada", "invitación no encontrada" },
        { "nada", "invitación no encontrada" },
    };
    for (auto const& c : cases) {
        auto outcome = core::engine::respond(*engine, c.id, PartStat::Accepted, "", std::nullopt);
        ASSERT_FALSE(outcome) << c.id;
        EXPECT_EQ(outcome.error().to_string(), c.error) << c.id;
    }
}

TEST_F(InvitationsTest, InvalidTextFromOutsideIsMadeValid)
{
    invite("r", document("REQUEST", { meeting("u", "20250620T080000Z", waiting) }));
    // The byte FF cannot occur in UTF-8.
    auto outcome = answered("r", PartStat::Declined, "mal \xff texto");
    ASSERT_TRUE(outcome.reply_ics);
    // The three bytes are U+FFFD, the replacement character, which takes the place of the one bad
    // byte; the text around it is kept.
    EXPECT_NE(outcome.reply_ics->find("COMMENT:mal \xEF\xBF\xBD texto\r\n"), std::string::npos);
}

// The person's own meeting, and CANCELs naming the person as its organizer, as anyone who knows the
// meeting's UID can write them: whatever road brings one, the meeting stays whole and nothing is queued
// for its server.
TEST_F(InvitationsTest, ACancelNamingThePersonAsOrganizerChangesNothing)
{
    std::string const uid = "equipo@yo";
    auto const object = put("dav:0",
        berlin_message("", { "UID:" + uid + "\r\nDTSTAMP:20250610T090000Z\r\nDTSTART;TZID=Europe/Berlin:20250623T100000\r\n"
                                            "DTEND;TZID=Europe/Berlin:20250623T110000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"
                                            "SUMMARY:Equipo\r\nORGANIZER;CN=Yo:mailto:yo@example.com\r\n"
                                            "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:luis@example.com\r\n" }));
    mark_pushed(object, "e1");
    // Kept as text, since the meeting must stay the same character for character after each
    // message.
    std::string const stored = store().object(object.id).value()->ics;
    // Builds a cancellation with a higher sequence and a later stamp than the stored meeting, so
    // its version gives no reason to ignore it. An empty `rid` cancels the whole series.
    auto const cancel = [&](std::string const& organizer, std::string const& rid) {
        return berlin_message("CANCEL",
            { "UID:" + uid + "\r\nDTSTAMP:20250616T090000Z\r\nSEQUENCE:1\r\n" + rid
                + "DTSTART;TZID=Europe/Berlin:20250707T100000\r\nSTATUS:CANCELLED\r\nORGANIZER:" + organizer
                + "\r\nATTENDEE:mailto:luis@example.com\r\n" });
    };
    struct Case {
        char const* source;
        std::string text;
    };
    // One case for each source, each with the organizer's address in a different spelling. The
    // last asks to cancel the third Monday and the ones after it, which would leave two of the
    // six.
    Case const cases[] = {
        { "file", cancel("mailto:yo@example.com", "") },
        { "link", cancel("MAILTO:Yo@Example.com", "") },
        { "mail", cancel("mailto:YO@EXAMPLE.COM", "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20250707T100000\r\n") },
    };
    for (auto const& c : cases) {
        auto outcome = core::engine::import_ics(*engine, c.text, c.source);
        ASSERT_TRUE(outcome) << c.source << ": " << outcome.error().to_string();
        // The import succeeds but must not report that it cancelled something.
        EXPECT_NE(outcome->kind, "cancel") << c.source;
        EXPECT_EQ(store().object(object.id).value()->ics, stored) << c.source;
        EXPECT_TRUE(outbox("dav:0").empty()) << c.source;
        EXPECT_EQ(meeting_days(uid).size(), 6u) << c.source;
    }
}

// Reminders the person sets on an accepted meeting are the person's: after none, one or two edits the
// organizer's rename (the same SEQUENCE) lands at once, and her move (a higher one) is asked again and
// lands when accepted; the reminder stays and the copy ends at the organizer's version.
TEST_F(InvitationsTest, ThePersonsRemindersNeverHideTheOrganizersChanges)
{
    for (int const edits : { 0, 1, 2 }) {
        SCOPED_TRACE(edits);
        Berlin meeting { "plan" + std::to_string(edits) + "@correo.example" };
        std::string const id = mailed(berlin_message("REQUEST", { meeting.body() }));
        answered(id, PartStat::Accepted, "", std::string("dav:0"));
        // Looks the object up again at each use, because answers, edits and imports rewrite it in
        // between.
        auto const held = [&] {
            auto list = store().objects_by_uid(meeting.uid);
            EXPECT_TRUE(list && list->size() == 1);
            return list && list->size() == 1 ? list->front() : core::store::StoredObject {};
        };
        // The two edits set 10 and then 11 minutes, so the last value shows that the newer
        // reminder replaced the older one.
        for (int i = 0; i < edits; ++i)
            set_reminders(held().id, { 10 + i });

        // A later stamp with the sequence unchanged: the title must reach the calendar although
        // the person has edited the copy since.
        meeting.stamp = "20250616T090000Z";
        meeting.summary = "Planificación Q3";
        mailed(berlin_message("REQUEST", { meeting.body() }));
        EXPECT_TRUE(listed(IncludeAnswered::No).empty()) << "a rename asks for no answer";
        EXPECT_EQ(meeting_days(meeting.uid).front(), "20250623T080000 Planificación Q3 ACCEPTED");

        // A higher sequence and a start one hour later, from 08:00 to 09:00 UTC. The old hour
        // stays in the calendar until the answer.
        meeting.sequence = 1;
        meeting.stamp = "20250616T100000Z";
        meeting.hour = 11;
        std::string const moved = mailed(berlin_message("REQUEST", { meeting.body() }));
        auto const update = listed(IncludeAnswered::No);
        ASSERT_EQ(ids(update), std::vector<std::string> { moved });
        EXPECT_EQ(update.at(0).changes, std::vector<std::string> { "start" });
        EXPECT_EQ(meeting_days(meeting.uid).front(), "20250623T080000 Planificación Q3 ACCEPTED") << "until answered";
        answered(moved, PartStat::Accepted);
        EXPECT_EQ(meeting_days(meeting.uid).front(), "20250623T090000 Planificación Q3 ACCEPTED");

        auto const copy = core::model::parse(held().ics);
        ASSERT_TRUE(copy);
        // The copy must now carry the organizer's sequence and stamp, so that her next message is
        // compared with this version and not with the person's edits.
        auto const& master = copy->events.front();
        EXPECT_EQ(master.sequence, 1);
        EXPECT_NE(held().ics.find("DTSTAMP:20250616T100000Z"), std::string::npos);
        ASSERT_EQ(master.alarms.size(), edits ? 1u : 0u);
        if (edits) {
            // After one edit the trigger is -10, after two -11: the reminder of the last edit
            // outlives both the rename and the move.
            EXPECT_EQ(master.alarms.front().trigger.minutes, -(10 + edits - 1));
        }
    }
}

// An occurrence the person deletes from an accepted meeting, or the ones after it, is the person's own
// change too: the copy stays at the organizer's version, and her rename at the same SEQUENCE lands.
TEST_F(InvitationsTest, ThePersonsDeletionsKeepTheOrganizersVersion)
{
    int n = 0;
    // The first round removes the fourth Monday alone, the second that one and the ones after it.
    // The first Monday is left in both, so it can show whether the rename arrived.
    for (auto const scope : { core::engine::EditScope::This, core::engine::EditScope::Following }) {
        Berlin meeting { "deleted" + std::to_string(n++) + "@correo.example" };
        answered(mailed(berlin_message("REQUEST", { meeting.body() })), PartStat::Accepted, "", std::string("dav:0"));
        auto const held = store().objects_by_uid(meeting.uid);
        ASSERT_TRUE(held && held->size() == 1);
        auto const occurrence = core::model::When::parse("20250714T100000", std::nullopt, "Europe/Berlin");
        ASSERT_TRUE(occurrence);
        auto const deleted = core::engine::delete_event(*engine, held->front().id, *occurrence, scope);
        ASSERT_TRUE(deleted) << deleted.error().to_string();

        meeting.stamp = "20250616T090000Z";
        meeting.summary = "Planificación Q3";
        mailed(berlin_message("REQUEST", { meeting.body() }));
        EXPECT_TRUE(listed(IncludeAnswered::No).empty());
        EXPECT_EQ(meeting_days(meeting.uid).front(), "20250623T080000 Planificación Q3 ACCEPTED");
    }
}

// The person's clock never competes with the organizer's stamps: a correction stamped 15:05 at the
// same SEQUENCE, arriving after the answer the person gave at 15:06 in the calendar, lands there.
TEST_F(InvitationsTest, ACorrectionStampedBeforeTheAnswerLands)
{
    Berlin meeting { "fix@correo.example" };
    // Before the test clock of 15:06:40, as is the correction at 15:05. If answering had put the
    // clock's time into the stored stamp, the correction would look older than the copy and be
    // dropped.
    meeting.stamp = "20250615T150000Z";
    auto const object = put("dav:0", berlin_message("", { meeting.body() }));
    // Answered from the calendar entry, with no invitation row, so the later message is compared
    // with the stored object.
    answered("obj:" + std::to_string(object.id) + ":", PartStat::Accepted);

    meeting.stamp = "20250615T150500Z";
    meeting.summary = "Planificación (otra sala)";
    mailed(berlin_message("REQUEST", { meeting.body() }));
    EXPECT_TRUE(listed(IncludeAnswered::No).empty());
    EXPECT_EQ(meeting_days(meeting.uid).front(), "20250623T080000 Planificación (otra sala) ACCEPTED");
}

// An organizer who sends the whole meeting with one occurrence changed (the master as it was, the
// override at a higher SEQUENCE; or an attendee added to the master at 4 and to the override raised from
// 3 to 4) is asked about again, never left neither listed nor applied, and the answer lands it whole.
TEST_F(InvitationsTest, AWholeMeetingWithAChangedOccurrenceIsAskedAgain)
{
    Berlin master { "whole@correo.example" };
    std::string const id = mailed(berlin_message("REQUEST", { master.body() }));
    answered(id, PartStat::Accepted, "", std::string("dav:0"));
    master.stamp = "20250616T090000Z";
    // Copied after the stamp was raised, so master and override carry the same new stamp and
    // differ in sequence, occurrence and hour.
    Berlin moved = master;
    moved.sequence = 1;
    // Names the occurrence by its Monday and keeps it on the same day; the new hour of 15 then
    // gives 13:00 UTC.
    moved.rid = moved.day = "20250707";
    moved.hour = 15;
    mailed(berlin_message("REQUEST", { master.body(), moved.body() }));
    auto update = listed(IncludeAnswered::No);
    // The master has not changed its sequence, so comparing masters alone would not ask again; the
    // override's higher number has to count.
    ASSERT_EQ(ids(update), std::vector<std::string> { id });
    EXPECT_EQ(update.at(0).changes, std::vector<std::string> { "start" });
    answered(id, PartStat::Accepted);
    auto days = meeting_days(master.uid);
    ASSERT_EQ(days.size(), 6u);
    // The neighbouring Monday keeps 08:00, so the change stays with the one occurrence.
    EXPECT_EQ(days[1], "20250630T080000 Planificación ACCEPTED");
    EXPECT_EQ(days[2], "20250707T130000 Planificación ACCEPTED");

    Berlin at4 { "added@correo.example" };
    at4.sequence = 4;
    // Starts as an override one sequence behind its master. The next message raises it to 4, level
    // with the master, whose own number does not change.
    Berlin at3 = at4;
    at3.sequence = 3;
    at3.rid = at3.day = "20250630";
    at3.hour = 12;
    std::string const second = mailed(berlin_message("REQUEST", { at4.body(), at3.body() }));
    answered(second, PartStat::Accepted, "", std::string("dav:0"));
    at4.stamp = at3.stamp = "20250616T090000Z";
    at3.sequence = 4;
    // The new attendee is added to both events; with the person and the other attendee that makes
    // three on each.
    at4.extra = at3.extra = "ATTENDEE;CN=Eva;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:eva@example.com\r\n";
    mailed(berlin_message("REQUEST", { at4.body(), at3.body() }));
    EXPECT_EQ(ids(listed(IncludeAnswered::No)), std::vector<std::string> { second });
    answered(second, PartStat::Accepted);
    auto held = store().objects_by_uid(at4.uid);
    ASSERT_TRUE(held && held->size() == 1);
    auto copy = core::model::parse(held->front().ics);
    ASSERT_TRUE(copy && copy->events.size() == 2);
    // Both events must hold the new attendee and the person's renewed answer, so the update was
    // applied to the override as well as to the master.
    for (auto const& e : copy->events) {
        EXPECT_EQ(e.attendees.size(), 3u);
        EXPECT_EQ(my_answer(e), PartStat::Accepted);
    }
}

// An answer kept in a calendar whose server passes nothing on to the organizer (a local calendar, a
// plain CalDAV server) gives the REPLY for mail: the first acceptance, the answer to the organizer's
// update and an answer given from the calendar alike.
TEST_F(InvitationsTest, AnswersKeptWhereNoServerCarriesThemGiveTheReply)
{
    int n = 0;
    for (std::string const calendar : { "local:personal", "dav:0" }) {
        SCOPED_TRACE(calendar);
        Berlin meeting { "reply" + std::to_string(n++) + "@correo.example" };
        std::string const id = mailed(berlin_message("REQUEST", { meeting.body() }));
        EXPECT_TRUE(answered(id, PartStat::Accepted, "", calendar).reply_ics);

        meeting.sequence = 1;
        meeting.stamp = "20250616T090000Z";
        meeting.hour = 12;
        // Answers the higher sequence with a decline. No calendar is named, since the meeting is
        // stored by now.
        auto const declined = answered(mailed(berlin_message("REQUEST", { meeting.body() })), PartStat::Declined);
        EXPECT_FALSE(declined.via_provider);
        EXPECT_EQ(declined.organizer, std::optional<std::string>("ana@example.com"));
        ASSERT_TRUE(declined.reply_ics);
        auto reply = core::model::parse(*declined.reply_ics);
        ASSERT_TRUE(reply && reply->events.size() == 1);
        EXPECT_EQ(reply->method, std::optional<std::string>("REPLY"));
        // The reply names the version being answered, sequence 1, and not the one accepted before.
        EXPECT_EQ(reply->events[0].sequence, 1);
        ASSERT_EQ(reply->events[0].attendees.size(), 1u);
        // The address keeps the spelling of the organizer's message.
        EXPECT_EQ(reply->events[0].attendees[0].email, "Yo@Example.COM");
        EXPECT_EQ(reply->events[0].attendees[0].partstat, PartStat::Declined);
        // Unlike a declined invitation that was never stored, this one stays in the calendar, at
        // the new hour and marked as declined.
        EXPECT_EQ(meeting_days(meeting.uid).front(), "20250623T100000 Planificación DECLINED");

        auto const held = store().objects_by_uid(meeting.uid);
        ASSERT_TRUE(held && held->size() == 1);
        // The third way of answering: from the calendar entry instead of the invitation row. The
        // reply has to be built from the stored event.
        auto const again = answered("obj:" + std::to_string(held->front().id) + ":", PartStat::Tentative);
        EXPECT_FALSE(again.via_provider);
        ASSERT_TRUE(again.reply_ics);
        EXPECT_NE(again.reply_ics->find("PARTSTAT=TENTATIVE"), std::string::npos);
    }
}

// CANCELs stay within what an invitation may take: sixty of 1,000 occurrences each, sent for an accepted
// daily meeting, leave its row and the calendar's copy under the bound (a CANCEL that would pass it is
// refused whole), and a RECURRENCE-ID that names no occurrence of the series adds no EXDATE.
TEST_F(InvitationsTest, CancellationsStayWithinTheInvitationBound)
{
    Berlin meeting { "daily@correo.example" };
    // Daily without an end, so each day from the first one on can be cancelled and the exceptions
    // can grow without limit.
    meeting.rule = "FREQ=DAILY";
    std::string const id = mailed(berlin_message("REQUEST", { meeting.body() }));
    answered(id, PartStat::Accepted, "", std::string("dav:0"));
    auto const texts = [&] {
        auto const held = store().objects_by_uid(meeting.uid);
        EXPECT_TRUE(held && held->size() == 1);
        // Gives the text of the invitation row and of the calendar's copy, as a cancellation is
        // written into both. substr(4) drops the "inv:" prefix.
        return std::pair { row(id.substr(4)).ics, held && held->size() == 1 ? held->front().ics : std::string() };
    };
    auto const cancel = [&](std::vector<std::string> const& rids) {
        std::vector<std::string> events;
        for (auto const& rid : rids)
            events.push_back("UID:" + meeting.uid + "\r\nDTSTAMP:20250616T090000Z\r\nSEQUENCE:0\r\n"
                "RECURRENCE-ID;TZID=Europe/Berlin:" + rid + "\r\nDTSTART;TZID=Europe/Berlin:" + rid
                + "\r\nSTATUS:CANCELLED\r\nORGANIZER;CN=Ana Gómez:mailto:Ana@Example.com\r\n"
                  "ATTENDEE:mailto:yo@example.com\r\n");
        return core::engine::import_ics(*engine, berlin_message("CANCEL", events), "mail");
    };

    // The series meets at 10:00, so the first id names no occurrence and must leave no trace,
    // while the second in the same message is still applied.
    ASSERT_TRUE(cancel({ "20250707T103000", "20250708T100000" }));
    auto [row_text, copy_text] = texts();
    EXPECT_NE(copy_text.find("EXDATE;TZID=Europe/Berlin:20250708T100000"), std::string::npos) << copy_text;
    EXPECT_EQ(copy_text.find("20250707T103000"), std::string::npos) << "no occurrence at 10:30";
    EXPECT_EQ(row_text.find("20250707T103000"), std::string::npos) << "no occurrence at 10:30";

    // Begins on the second day of the series. The days run on through the batches even after a
    // refusal, so 60 batches cover 60,000 different days and the texts are pushed against the
    // bound.
    auto day = zeltocal::LocalDateTime::make(2025, 6, 24, 10).date;
    size_t refused = 0;
    for (int batch = 0; batch < 60; ++batch) {
        std::vector<std::string> rids;
        for (int i = 0; i < 1000; ++i) {
            rids.push_back(zeltocal::format_compact_date(day) + "T100000");
            day = zeltocal::add_days(day, 1).value();
        }
        auto const outcome = cancel(rids);
        if (!outcome) {
            // The bound is the one accepted reason for a refusal; another error code fails the
            // test.
            EXPECT_EQ(outcome.error().code(), core::engine::invite_too_large_code) << outcome.error().to_string();
            ++refused;
        }
    }
    // Shows that the bound was really reached, without which the size checks below would prove
    // nothing.
    EXPECT_GT(refused, 0u);
    std::tie(row_text, copy_text) = texts();
    EXPECT_LE(row_text.size(), core::engine::MAX_INVITE_BYTES);
    EXPECT_LE(copy_text.size(), core::engine::MAX_INVITE_BYTES);
    // Rules out that the sizes stay low because the large cancellations were refused from the
    // start.
    EXPECT_GT(copy_text.size(), core::engine::MAX_INVITE_BYTES / 2) << "the CANCELs before the bound were applied";
}

// Series the person has answered are read no further than a listing shows them: with nine accepted and
// one declined meeting that repeat every minute, the list of what waits is empty and quick, and the
// answered list shows each series with at most its bounded number of starts.
TEST_F(InvitationsTest, AnsweredSeriesOfEveryMinuteCostTheListingLittle)
{
    for (int i = 0; i < 10; ++i) {
        Berlin meeting { "minute" + std::to_string(i) + "@correo.example" };
        meeting.rule = "FREQ=MINUTELY";
        // Starts two weeks before the test clock, so each series already has about 20,000 starts
        // behind it, which a listing must not walk through one by one.
        meeting.day = "20250601";
        meeting.answer = i == 9 ? "DECLINED" : "ACCEPTED";
        put("dav:0", berlin_message("", { meeting.body() }));
    }
    // Measures with a clock that is not set back or forward. An ASSERT inside the callback ends
    // the callback alone, not the test.
    auto const timed = [&](auto&& run) {
        auto const started = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    double const waiting_ms = timed([&] { EXPECT_TRUE(listed(IncludeAnswered::No).empty()); });
    double const count_ms = timed([&] {
        auto count = core::engine::pending_invitations(*engine);
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 0u);
    });
    std::vector<Invitation> all;
    double const answered_ms = timed([&] { all = listed(IncludeAnswered::Yes); });
    std::cout << "listado " << waiting_ms << " ms, cuenta " << count_ms << " ms, con respondidas " << answered_ms
              << " ms\n";
    // These two limits are real time and can fail on a very slow machine. The time for the
    // answered list is printed but has no limit.
    EXPECT_LT(waiting_ms, 50.0);
    EXPECT_LT(count_ms, 50.0);
    ASSERT_EQ(all.size(), 10u);
    for (auto const& invitation : all) {
        EXPECT_EQ(invitation.state, "responded");
        EXPECT_LE(invitation.occurrences.size(), core::engine::MAX_SERIES_OCCURRENCES);
    }
}

// A CANCEL that arrives before its REQUEST is not forgotten: the REQUEST then shows cancelled, not
// waiting, until the organizer sends a later version.
TEST_F(InvitationsTest, ACancelBeforeItsRequestKeepsTheMeetingCancelled)
{
    Berlin meeting { "early@correo.example" };
    meeting.sequence = 1;
    meeting.stamp = "20250616T090000Z";
    // The cancellation has sequence 1 and a stamp of 09:00, which both early requests below fall
    // short of.
    std::string const cancel = "UID:" + meeting.uid + "\r\nDTSTAMP:20250616T090000Z\r\nSEQUENCE:1\r\n"
        "DTSTART;TZID=Europe/Berlin:20250623T100000\r\nSTATUS:CANCELLED\r\nSUMMARY:Planificación\r\n"
        "ORGANIZER;CN=Ana Gómez:mailto:ana@example.com\r\nATTENDEE:mailto:Yo@Example.COM\r\n";
    auto const outcome = core::engine::import_ics(*engine, berlin_message("CANCEL", { cancel }), "mail");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->kind, "cancel");

    // The first request has a lower sequence; the second has the same sequence but is stamped one
    // hour earlier. Both are older than the cancellation, so neither may bring the meeting back.
    for (auto const& [sequence, stamp] : { std::pair { 0, "20250610T090000Z" }, std::pair { 1, "20250616T080000Z" } }) {
        meeting.sequence = sequence;
        meeting.stamp = stamp;
        mailed(berlin_message("REQUEST", { meeting.body() }));
        EXPECT_TRUE(listed(IncludeAnswered::No).empty()) << stamp;
        auto const all = listed(IncludeAnswered::Yes);
        // One entry in total: the requests do not add a waiting one next to the cancelled one.
        ASSERT_EQ(all.size(), 1u) << stamp;
        EXPECT_TRUE(all[0].cancelled) << stamp;
    }

    // Sequence 2 is newer than the cancellation, so the meeting waits for an answer again.
    meeting.sequence = 2;
    meeting.stamp = "20250617T090000Z";
    std::string const id = mailed(berlin_message("REQUEST", { meeting.body() }));
    EXPECT_EQ(ids(listed(IncludeAnswered::No)), std::vector<std::string> { id }) << "invited again";
}

// A stranger's event that carries the UID of the person's meeting is added, when the person adds it,
// as an event of its own: the meeting keeps its UID to itself.
TEST_F(InvitationsTest, AnAddedEventNeverTakesTheUidOfAStoredMeeting)
{
    std::string const uid = "equipo@yo";
    put("dav:0", berlin_message("", { "UID:" + uid + "\r\nDTSTAMP:20250610T090000Z\r\n"
                                     "DTSTART;TZID=Europe/Berlin:20250623T100000\r\nDTEND;TZID=Europe/Berlin:20250623T110000\r\n"
                                     "SUMMARY:Equipo\r\nORGANIZER;CN=Yo:mailto:yo@example.com\r\n"
                                     "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:luis@example.com\r\n" }));
    // The event arrives with a higher sequence and another organizer than the stored meeting. The
    // import offers it as a draft under "events" and leaves adding it to the person.
    auto const preview = core::engine::import_ics(*engine,
        berlin_message("PUBLISH", { "UID:" + uid + "\r\nDTSTAMP:20250616T090000Z\r\nSEQUENCE:7\r\n"
                                    "DTSTART;TZID=Europe/Berlin:20250623T100000\r\nDTEND;TZID=Europe/Berlin:20250623T120000\r\n"
                                    "SUMMARY:Otra cosa\r\nORGANIZER:mailto:mallory@example.net\r\n" }),
        "link");
    ASSERT_TRUE(preview) << preview.error().to_string();
    ASSERT_EQ(preview->kind, "events");
    ASSERT_EQ(preview->events.size(), 1u);
    // The draft still carries its source event, which holds the UID taken by the meeting. Handing
    // both to create_events is what puts the rule about taken UIDs to work.
    auto draft = preview->events.front();
    draft.calendar_id = "local:personal";
    auto const created = core::engine::create_events(*engine, { { draft, draft.source } });
    ASSERT_FALSE(created.error) << created.error->to_string();
    auto const holders = store().objects_by_uid(uid);
    ASSERT_TRUE(holders);
    // The search by UID finds the meeting in its own calendar and nothing else, although the added
    // event is there too: it was stored under a different UID.
    ASSERT_EQ(holders->size(), 1u);
    EXPECT_EQ(holders->front().calendar_id, "dav:0");
    EXPECT_EQ(objects("local:personal").size(), 1u);
}

} // namespace
} // namespace engine_test
