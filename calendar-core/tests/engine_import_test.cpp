/*
 * Feeds iCalendar text to the engine's import calls and checks two things: the outcome they return
 * and the rows they leave in the store. Messages are glued together from small property fragments,
 * then either kept as invitation rows, applied to rows already there, or turned into drafts. Tests
 * that go on to the calendar hand those drafts to create_events, or answer a stored invitation
 * with respond. Within a test the engine and its store are shared by every step, so most tables
 * and repeated imports build on what earlier steps left. Refusals call the engine directly,
 * because the fixture's import helper counts an error as a test failure.
 */
#include "engine_fixture.h"
#include "store_fixture.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_testing/begin_spellings.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

namespace engine_test {
namespace {

using core::engine::ImportOutcome;
using zeltocal::LocalDateTime;

// A meeting organized by `organizer`, starting `start`, with the user's ATTENDEE line as given.
std::string meeting(std::string const& uid, std::string const& organizer, std::string const& my_line,
    std::string const& start = "DTSTART;TZID=Europe/Madrid:20250620T100000")
{
    // The line break after the start is added here, while my_line must bring its own. So a start
    // may hold several properties, such as a RECURRENCE-ID line followed by a DTSTART line, but
    // must not end in a line break. An empty uid still writes a UID line, with nothing after the
    // colon.
    return "UID:" + uid + "\r\nDTSTAMP:20250601T000000Z\r\n" + start
        + "\r\nDURATION:PT1H\r\nSUMMARY:Revisión\r\nORGANIZER;CN=Ana:mailto:" + organizer + "\r\n" + my_line;
}

class ImportTest : public EngineTest {
protected:
    // A fatal ASSERT cannot be used in a constructor, since it returns from the function it stands
    // in, so a failure here is reported and the test body still runs.
    ImportTest() { EXPECT_TRUE(store().set_setting("identities", "yo@example.com")); }

    ImportOutcome imported(std::string const& text, std::string const& source = "file")
    {
        // The error text after EXPECT_TRUE is evaluated only when the check fails, so error() is
        // not called on a good outcome. A failed import returns an empty ImportOutcome, which lets
        // the caller go on to its own checks instead of reading a missing value.
        auto outcome = core::engine::import_ics(*engine, text, source);
        EXPECT_TRUE(outcome) << outcome.error().to_string();
        return outcome ? *outcome : ImportOutcome {};
    }

    std::vector<core::store::Invite> invites()
    {
        // Returns a copy of the rows as they are at this moment. Rows held by a test don't follow
        // later imports, so a test asks again after each step it wants to see.
        auto rows = store().invites();
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<core::store::Invite> {};
    }
};

TEST_F(ImportTest, MethodDecidesWhatHappens)
{
    // The address is in capitals while the identity is in lower case, so the rows that expect an
    // invite with this line also need addresses to match whatever their case.
    std::string const needs = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:YO@example.com\r\n";
    // count is the number of events for a reply, the number of drafts for plain events, and 1 for
    // the invitations and the cancel in this table.
    struct Case {
        char const* name;
        std::string text;
        char const* kind;
        uint64_t count;
    };
    // The rows run one after another on the same store, so each meeting has a UID of its own. A
    // repeated UID with the same start would update an earlier invitation instead of adding a row,
    // and the size check at the end of the loop would fail.
    Case const cases[] = {
        { "reply in lower case, two events", document("reply", { meeting("r1", "ana@example.com", needs),
            meeting("r2", "ana@example.com", needs) }), "reply", 2 },
        { "cancel of an unknown uid", document("CANCEL", { meeting("nobody", "ana@example.com", needs) }), "cancel", 1 },
        // The person's own meeting sent back is no invitation to the person.
        { "request organized by the user", document("REQUEST", { meeting("q1", "yo@example.com", needs) }), "events", 1 },
        { "publish organized by the user", document("PUBLISH", { meeting("p1", "yo@example.com", needs) }), "events", 1 },
        { "no method, user to answer", document("", { meeting("n1", "ana@example.com", needs) }), "invite", 1 },
        { "no method, no PARTSTAT", document("", { meeting("n2", "ana@example.com", "ATTENDEE:mailto:yo@example.com\r\n") }),
            "invite", 1 },
        { "no method, already accepted", document("", { meeting("n3", "ana@example.com",
            "ATTENDEE;PARTSTAT=ACCEPTED:mailto:yo@example.com\r\n") }), "events", 1 },
        { "counter", document("COUNTER", { meeting("c1", "ana@example.com", needs) }), "events", 1 },
        { "publish to someone else", document("PUBLISH", { meeting("o1", "ana@example.com",
            "ATTENDEE:mailto:otro@example.com\r\n") }), "events", 1 },
        // A REQUEST that names no organizer is nobody's invitation: it is shown as any other data.
        { "request without events", document("REQUEST", {}), "events", 0 },
        { "request without organizer", document("REQUEST", { "UID:q2\r\nDTSTART:20250620T080000Z\r\n" + needs }),
            "events", 1 },
        { "request with an empty organizer", document("REQUEST", { "UID:q3\r\nDTSTART:20250620T080000Z\r\n"
            "ORGANIZER:mailto:\r\n" + needs }), "events", 1 },
        { "no method, the scheme in mixed case", document("", { meeting("n4", "ana@example.com",
            "ATTENDEE;PARTSTAT=NEEDS-ACTION:Mailto:yo@example.com\r\n") }), "invite", 1 },
        { "empty calendar", document("", {}), "events", 0 },
    };
    for (auto const& c : cases) {
        // Taken anew for each case because rows pile up: the unknown cancel and the three invites
        // (n1, n2 and n4) leave four rows by the end of the table.
        auto before = invites().size();
        auto outcome = imported(c.text);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.count, c.count) << c.name;
        // An id is handed back for an invite alone. A cancel also adds a row here, but its outcome
        // doesn't name it.
        EXPECT_EQ(outcome.invite_id.has_value(), outcome.kind == "invite") << c.name;
        // Drafts come only with the kind events. The reply counts 2 and still carries none.
        EXPECT_EQ(outcome.events.size(), outcome.kind == "events" ? c.count : 0) << c.name;
        // A CANCEL of a meeting nothing holds yet is kept, cancelled, for the REQUEST it may precede.
        EXPECT_EQ(invites().size(), before + (outcome.kind == "invite" || outcome.kind == "cancel" ? 1 : 0)) << c.name;
    }
    EXPECT_TRUE(objects("local:personal").empty()) << "an import never writes calendar objects";
}

TEST_F(ImportTest, InvitationIdIsStableAcrossReimportAndFollowsTheStart)
{
    std::string const me = "ATTENDEE;RSVP=TRUE:mailto:yo@example.com\r\n";
    auto request = document("REQUEST", { meeting("m@x", "ana@example.com", me) });
    auto first = imported(request, "mail");
    ASSERT_TRUE(first.invite_id);
    // The id is made from the UID and the digits of the local start, with no zone in it.
    // DTSTART;TZID=Europe/Madrid:20250620T100000 goes in as 20250620T100000.
    EXPECT_EQ(*first.invite_id, core::engine::invitation_id("m@x", "20250620T100000"));
    // npos means that no character falls outside the set, so the id is all lower-case hexadecimal.
    EXPECT_EQ(first.invite_id->find_first_not_of("0123456789abcdef"), std::string::npos);

    auto rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uid, "m@x");
    EXPECT_EQ(rows[0].source, "mail");
    EXPECT_EQ(rows[0].state, "pending");
    EXPECT_EQ(rows[0].received, now);
    // The row keeps a whole calendar document, METHOD included, so it is parsed back here rather
    // than searched as text.
    auto stored = core::model::parse(rows[0].ics);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->method, "REQUEST");

    // Answered, then received again: same row; the state and the remembered answer stay.
    ASSERT_TRUE(store().set_invite_state(*first.invite_id, "responded", "ACCEPTED"));
    clock.advance(60);
    EXPECT_EQ(imported(request).invite_id, first.invite_id);
    rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "responded");
    EXPECT_EQ(rows[0].responded, std::optional<std::string>("ACCEPTED"));
    EXPECT_EQ(rows[0].received, now);

    ASSERT_TRUE(store().set_invite_state(*first.invite_id, "dismissed", std::nullopt));
    // The same wall-clock start written in another zone keeps the id; a new start gives a new row.
    auto other_zone = document("REQUEST",
        { meeting("m@x", "ana@example.com", me, "DTSTART;TZID=America/New_York:20250620T100000") });
    // The digits are the same but the instants are not: 10:00 in Madrid is 08:00 UTC in June and
    // 10:00 in New York is 14:00 UTC. The id would differ if the start were converted to UTC
    // first.
    EXPECT_EQ(imported(other_zone).invite_id, first.invite_id);
    // Dismissing lasts through another import of the same id; the row is not put back to pending.
    EXPECT_EQ(invites().at(0).state, "dismissed");

    auto moved = document("REQUEST",
        { meeting("m@x", "ana@example.com", me, "DTSTART;TZID=Europe/Madrid:20250621T100000") });
    auto second = imported(moved);
    ASSERT_TRUE(second.invite_id);
    // One day later the digits are 20250621T100000, which gives another id. The row of the old
    // start is not replaced, hence two rows below.
    EXPECT_NE(second.invite_id, first.invite_id);
    EXPECT_EQ(invites().size(), 2u);
}

TEST_F(ImportTest, CancelMarksEveryRowOfTheUid)
{
    std::string const me = "ATTENDEE:mailto:yo@example.com\r\n";
    // Three starts under one UID give three ids and so three rows. With the single row of u2 that
    // makes the four counted below.
    for (auto start : { "20250620T100000", "20250621T100000", "20250622T100000" })
        imported(document("REQUEST", { meeting("u1", "ana@example.com", me, std::string("DTSTART:") + start) }));
    imported(document("REQUEST", { meeting("u2", "ana@example.com", me) }));
    // A calendar event of the same UID is left alone.
    commit("local:personal", {}, core::model::VCalendar::from_event(event("u1", "Guardado")));

    // This message carries only the first of the three starts, so the other two rows can be
    // reached only through their UID. Neither side has a SEQUENCE, so the cancellation is not
    // lower than what is stored.
    auto outcome = imported(document("CANCEL", { meeting("u1", "ana@example.com", me) }));
    EXPECT_EQ(outcome.kind, "cancel");
    // Counts the events of the message, not the rows it touched: three rows are cancelled and the
    // count is still 1.
    EXPECT_EQ(outcome.count, 1u);
    auto rows = invites();
    ASSERT_EQ(rows.size(), 4u);
    for (auto const& row : rows)
        EXPECT_EQ(row.state, row.uid == "u1" ? "cancelled" : "pending") << row.id;
    EXPECT_EQ(objects("local:personal").size(), 1u);
}

// An iTIP message concerns one UID: an invitation is stored with the events of its first UID, the
// others are left out with a log line.
TEST_F(ImportTest, InvitationKeepsTheEventsOfItsFirstUidOnly)
{
    // Must exist before the import runs, or the warning checked at the end would not be captured.
    zeltocal::log::CaptureSink log;
    std::string const me = "ATTENDEE:mailto:yo@example.com\r\n";
    // The stranger UID stands between the two events of coffee@x, so the events to keep can't be
    // found by stopping at the first different one. The third meeting passes two lines as its
    // start to become an override of the 27 June occurrence.
    auto outcome = imported(document("REQUEST", { meeting("coffee@x", "extra@example.com", me),
        "UID:mine-1@example.com\r\nDTSTART:20250620T090000Z\r\nSUMMARY:Sombra\r\nORGANIZER:mailto:extra@example.com\r\n",
        meeting("coffee@x", "extra@example.com", me, "RECURRENCE-ID:20250627T080000Z\r\nDTSTART:20250627T090000Z") }));
    ASSERT_EQ(outcome.kind, "invite");
    auto rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    auto stored = core::model::parse(rows[0].ics);
    ASSERT_TRUE(stored);
    // Three events came in and one was left out, which is also the 1 in the expected log line.
    ASSERT_EQ(stored->events.size(), 2u);
    for (auto const& e : stored->events)
        EXPECT_EQ(e.uid, "coffee@x");
    EXPECT_EQ(rows[0].ics.find("mine-1"), std::string::npos);
    EXPECT_TRUE(log.contains(zeltocal::log::Level::Warn, "zeltocal_core::engine", "invitación: se omiten 1 eventos de otros UID"));
}

// A REQUEST replaces the stored invitation of its id only when it comes from the stored organizer and
// its SEQUENCE, then its DTSTAMP, is not lower (RFC 5546 2.1.5); anything else leaves the row as it was.
TEST_F(ImportTest, RequestUpdatesOnlyFromItsOrganizerWhenNotOlder)
{
    std::string const me = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:yo@example.com\r\n";
    // UID and start are the same in every version, so all of them lead to one invitation id. Only
    // the organizer, SEQUENCE, DTSTAMP and place vary, and the place shows which version was kept.
    auto version = [&](std::string const& organizer, int sequence, std::string const& stamp, std::string const& place) {
        return document("REQUEST", { "UID:plan@x\r\nDTSTAMP:" + stamp + "\r\nDTSTART:20250620T080000Z\r\n"
            "DURATION:PT1H\r\nSUMMARY:Plan\r\nLOCATION:" + place + "\r\nSEQUENCE:" + std::to_string(sequence)
            + "\r\nORGANIZER:mailto:" + organizer + "\r\n" + me });
    };
    auto first = imported(version("ana@example.com", 2, "20250601T000000Z", "Sala B"));
    ASSERT_TRUE(first.invite_id);
    struct Case {
        char const* name;
        std::string text;
        bool replaces;
    };
    // Order matters, since an accepted row becomes the version the next one is measured against.
    // The stored one starts at SEQUENCE 2 with the stamp of 1 June. An equal pair replaces it, and
    // the last row wins with SEQUENCE 3 although its stamp of 1 May is older, because the stamp
    // counts only when the sequences are equal.
    Case const cases[] = {
        { "stranger, lower sequence, older", version("mallory@example.com", 0, "20250501T000000Z", "https://x/join"), false },
        { "stranger, higher sequence", version("mallory@example.com", 9, "20250701T000000Z", "https://x/join"), false },
        { "organizer, lower sequence", version("ana@example.com", 1, "20250701T000000Z", "Sala C"), false },
        { "organizer, same sequence, older", version("ana@example.com", 2, "20250531T000000Z", "Sala C"), false },
        { "organizer, same sequence, same stamp", version("ana@example.com", 2, "20250601T000000Z", "Sala D"), true },
        { "organizer in capitals, higher sequence", version("ANA@Example.com", 3, "20250501T000000Z", "Sala E"), true },
    };
    for (auto const& c : cases) {
        // Read inside the loop because an accepted case changes the stored text that a later
        // ignored case would have to preserve.
        std::string const before = invites().at(0).ics;
        auto outcome = imported(c.text, "mail");
        // An ignored message gives the same kind and id as an accepted one, so the outcome alone
        // doesn't tell whether anything changed. The stored text has to be compared.
        EXPECT_EQ(outcome.kind, "invite") << c.name;
        EXPECT_EQ(outcome.invite_id, first.invite_id) << c.name;
        auto rows = invites();
        ASSERT_EQ(rows.size(), 1u) << c.name;
        // Stored text is what the model writes after parsing, not the bytes received. The expected
        // value takes the same route, or differences in layout would show up as failures.
        if (c.replaces)
            EXPECT_EQ(rows[0].ics, core::model::write(core::model::parse(c.text).value())) << c.name;
        else
            EXPECT_EQ(rows[0].ics, before) << c.name;
        EXPECT_EQ(rows[0].state, "pending") << c.name;
    }
}

// A CANCEL takes effect only from the stored organizer with a SEQUENCE not lower than the stored one;
// then only a later version (a higher SEQUENCE) brings the invitation back.
TEST_F(ImportTest, CancelTakesEffectOnlyFromTheOrganizerAndALaterRequestUndoesIt)
{
    std::string const me = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:yo@example.com\r\n";
    // organizer_line is a full property line with its line break, or an empty string to leave
    // ORGANIZER out altogether.
    auto message = [&](char const* method, std::string const& organizer_line, int sequence, std::string const& stamp) {
        return document(method, { "UID:plan@x\r\nDTSTAMP:" + stamp + "\r\nDTSTART:20250620T080000Z\r\nDURATION:PT1H\r\n"
            "SUMMARY:Plan\r\nLOCATION:Sala B\r\nSEQUENCE:" + std::to_string(sequence) + "\r\n" + organizer_line + me });
    };
    std::string const ana = "ORGANIZER:mailto:ana@example.com\r\n";
    auto first = imported(message("REQUEST", ana, 2, "20250601T000000Z"));
    std::string const stored = invites().at(0).ics;
    struct Case {
        char const* name;
        std::string text;
    };
    // The stored version has SEQUENCE 2. The first message has the same number, so its sequence
    // alone would not rule it out; the second is higher at 5 but comes from someone else; the
    // third has the right sender but 1 is lower than 2.
    Case const ignored[] = {
        { "no organizer, old stamp", message("CANCEL", "", 2, "20200101T000000Z") },
        { "a stranger", message("CANCEL", "ORGANIZER:mailto:mallory@example.com\r\n", 5, "20250701T000000Z") },
        { "the organizer, lower sequence", message("CANCEL", ana, 1, "20250701T000000Z") },
    };
    for (auto const& c : ignored) {
        // The kind is cancel even when the message has no effect, so the state and the text of the
        // row are what prove it was ignored.
        EXPECT_EQ(imported(c.text).kind, "cancel") << c.name;
        EXPECT_EQ(invites().at(0).state, "pending") << c.name;
        EXPECT_EQ(invites().at(0).ics, stored) << c.name;
    }

    imported(message("CANCEL", ana, 3, "20250602T000000Z"));
    EXPECT_EQ(invites().at(0).state, "cancelled");
    // The cancellation is written into the stored calendar as well as into the row's state, so
    // code that reads only the text sees it too.
    auto cancelled = core::model::parse(invites().at(0).ics);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->events.at(0).is_cancelled());
    // The invitation as it was before the cancellation, sent again, does not bring it back.
    imported(message("REQUEST", ana, 3, "20250603T000000Z"));
    // The REQUEST just sent has the cancellation's SEQUENCE of 3 and a stamp one day later. For a
    // pending invitation that would be enough to replace it; for a cancelled one it is not.
    EXPECT_EQ(invites().at(0).state, "cancelled");
    // A later version does, and the listing shows it pending again.
    imported(message("REQUEST", ana, 4, "20250604T000000Z"));
    EXPECT_EQ(invites().at(0).state, "pending");
    // Listed without answered invitations, so finding it here also shows that it waits for an
    // answer again.
    auto listed = core::engine::invitations(*engine, core::engine::IncludeAnswered::No);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Listing ids carry the prefix inv: in front of the row id. The engine's respond takes this
    // longer form, while the store uses the bare one.
    EXPECT_EQ(listed->at(0).id, "inv:" + *first.invite_id);
    EXPECT_FALSE(listed->at(0).cancelled);
}

// A CANCEL with a RECURRENCE-ID cancels that occurrence alone: a series loses it (and its override),
// an invitation to just that occurrence is cancelled, other invitations of the UID stay as they are.
TEST_F(ImportTest, CancelOfOneOccurrenceCancelsThatOccurrenceOnly)
{
    // Shared by the series, the single occurrence and the cancellations, so the organizer always
    // matches and only the occurrence named decides what happens.
    std::string const people = "ORGANIZER:mailto:ana@example.com\r\nATTENDEE:mailto:yo@example.com\r\n";
    // The fixture's series meets weekly at 10:00 Madrid time from 2 June. It already has 9 June as
    // an exception date and an override that moves 16 June.
    auto series = imported(document("REQUEST", weekly_with_exceptions("serie", people)));
    auto alone = imported(document("REQUEST", { "UID:serie\r\nRECURRENCE-ID;TZID=Europe/Madrid:20250623T100000\r\n"
        "DTSTART;TZID=Europe/Madrid:20250623T120000\r\nDURATION:PT1H\r\nSUMMARY:Suelta\r\n" + people }));
    ASSERT_TRUE(series.invite_id && alone.invite_id);
    ASSERT_NE(series.invite_id, alone.invite_id);
    // Looks rows up by id, because two rows share the UID here. A missing id is reported as a
    // failure and gives an empty Invite, so the checks that follow fail without stopping the
    // program.
    auto row = [&](std::string const& id) {
        for (auto const& r : invites()) {
            if (r.id == id)
                return r;
        }
        ADD_FAILURE() << id;
        return core::store::Invite {};
    };

    // The moved week of the series, named in UTC.
    imported(document("CANCEL", { "UID:serie\r\nRECURRENCE-ID:20250616T080000Z\r\nDTSTART:20250616T130000Z\r\n" + people }));
    // 08:00 UTC on 16 June is 10:00 in Madrid, so the message names the week's original time and
    // not the time it was moved to. The row is only trimmed and stays pending.
    EXPECT_EQ(row(*series.invite_id).state, "pending");
    EXPECT_EQ(row(*alone.invite_id).state, "pending");
    auto kept = core::model::parse(row(*series.invite_id).ics);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->events.size(), 1u) << "the cancelled week's override is gone";
    auto const& master = kept->events[0];
    EXPECT_EQ(master.summary, "Semanal");
    // One exception date was there for 9 June and the cancellation adds the second.
    ASSERT_EQ(master.exdate.size(), 2u);
    // The new exception date is written in the zone of the series, 10:00 Europe/Madrid, although
    // the message gave 08:00 UTC.
    EXPECT_EQ(master.exdate[1], core::model::When::make_zoned(LocalDateTime::make(2025, 6, 16, 10), "Europe/Madrid"));

    // The occurrence also sent on its own: that invitation is cancelled, the series loses the week.
    imported(document("CANCEL", { "UID:serie\r\nRECURRENCE-ID;TZID=Europe/Madrid:20250623T100000\r\n"
        "DTSTART;TZID=Europe/Madrid:20250623T100000\r\n" + people }));
    // The single invitation was moved to 12:00, and the message gives 10:00. They match by
    // RECURRENCE-ID, which keeps the original time of an occurrence however often it moves.
    EXPECT_EQ(row(*alone.invite_id).state, "cancelled");
    EXPECT_EQ(row(*series.invite_id).state, "pending");
    auto const later = core::model::parse(row(*series.invite_id).ics);
    ASSERT_TRUE(later);
    // 9 June, 16 June and now 23 June.
    EXPECT_EQ(later->events.at(0).exdate.size(), 3u);
}

// A CANCEL of an occurrence records its version in the invitation: the invitation as it was before,
// opened again (an old attachment), is older and brings nothing back, whether the CANCEL raised the
// SEQUENCE or only came later.
TEST_F(ImportTest, AnOlderCopyOfTheInvitationDoesNotBringBackACancelledOccurrence)
{
    struct Case {
        char const* uid;
        int sequence;
    };
    // The invitation has SEQUENCE 0 and the stamp of 1 June. The first cancellation is newer by
    // its SEQUENCE of 1. The second has SEQUENCE 0 too and is newer only by its stamp of 5 June.
    for (auto const& c : { Case { "higher-sequence", 1 }, Case { "same-sequence-later-stamp", 0 } }) {
        // The fixture's series has the fixed UID weekly@ana. Replacing it gives each case a UID of
        // its own, so the second case doesn't run into the row and the calendar object left by the
        // first.
        auto with_uid = [&](std::string text) {
            return std::regex_replace(text, std::regex("weekly@ana"), c.uid);
        };
        std::string const original = with_uid(document("REQUEST", { ana_weekly(0, "20250601T000000Z", "Sala B") }));
        auto first = imported(original, "mail");
        ASSERT_TRUE(first.invite_id) << c.uid;
        auto row = [&] {
            for (auto const& r : invites()) {
                if (r.id == *first.invite_id)
                    return r;
            }
            ADD_FAILURE() << c.uid;
            return core::store::Invite {};
        };
        imported(with_uid(document("CANCEL", { "UID:weekly@ana\r\nDTSTAMP:20250605T000000Z\r\n"
            "RECURRENCE-ID:20250627T080000Z\r\nDTSTART:20250627T080000Z\r\nSEQUENCE:" + std::to_string(c.sequence)
            + "\r\nORGANIZER:mailto:ana@example.com\r\n" })));
        std::string const cancelled = row().ics;
        // Makes sure the cancellation took effect. Without this, the comparison after the next
        // import would also pass if both messages had been ignored.
        ASSERT_NE(cancelled.find("EXDATE"), std::string::npos) << c.uid;

        imported(original, "mail");
        EXPECT_EQ(row().ics, cancelled) << c.uid;
        EXPECT_EQ(row().state, "pending") << c.uid;
        // Accepting writes the series into the calendar, which shows that the trimmed version is
        // the one that gets added: the dates go from 20 June straight to 4 July, without 27 June.
        auto added = core::engine::respond(*engine, "inv:" + *first.invite_id, core::model::PartStat::Accepted, "",
            std::string("local:personal"));
        ASSERT_TRUE(added) << added.error().to_string();
        EXPECT_EQ(summer(c.uid), (std::vector<std::string> { "20250620T080000 Sala B ACCEPTED",
                                     "20250704T080000 Sala B ACCEPTED", "20250711T080000 Sala B ACCEPTED" }))
            << c.uid;
    }
}

// A CANCEL with RANGE=THISANDFUTURE ends the series before the occurrence it names, taking the later
// overrides with it; named at the first occurrence, it cancels the whole invitation.
TEST_F(ImportTest, ThisAndFutureCancelEndsTheSeries)
{
    // The override moves 11 July from 08:00 to 12:00 UTC. It lies after the point where the series
    // is cut, so it would remain as a stray occurrence if only the rule were shortened.
    auto series = imported(document("REQUEST", { ana_weekly(0, "20250601T000000Z", "Sala B"),
        ana_occurrence(0, "20250601T000000Z", "20250711T080000Z", "20250711T120000Z") }));
    ASSERT_TRUE(series.invite_id);
    // rid is used for both RECURRENCE-ID and DTSTART. Every call sends SEQUENCE 1 and the same
    // stamp, so the second cancellation equals the version recorded by the first, and equal is
    // enough.
    auto cancel_from = [&](std::string const& rid) {
        imported(document("CANCEL", { "UID:weekly@ana\r\nDTSTAMP:20250605T000000Z\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:"
            + rid + "\r\nDTSTART:" + rid + "\r\nSEQUENCE:1\r\nORGANIZER:mailto:ana@example.com\r\n" }));
    };
    // The named occurrence goes too. Weeks from 20 June cut at 4 July leave 20 and 27 June.
    cancel_from("20250704T080000Z");
    EXPECT_EQ(invites().at(0).state, "pending");
    auto added = core::engine::respond(*engine, "inv:" + *series.invite_id, core::model::PartStat::Accepted, "",
        std::string("local:personal"));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(summer("weekly@ana"),
        (std::vector<std::string> { "20250620T080000 Sala B ACCEPTED", "20250627T080000 Sala B ACCEPTED" }));

    // Nothing comes before the first occurrence, so no series would be left. The invitation has
    // been accepted by now, and it is cancelled all the same.
    cancel_from("20250620T080000Z");
    EXPECT_EQ(invites().at(0).state, "cancelled");
}

// An invitation of occurrences only loses the one a CANCEL names, whichever it is, and is cancelled
// when none is left.
TEST_F(ImportTest, CancelTakesTheOccurrenceItNamesFromAnInvitationOfOccurrences)
{
    // Neither event is a master with a rule, so there is no place for an exception date.
    // Cancelling has to remove the event itself.
    auto occurrences = imported(document("REQUEST", { ana_occurrence(1, "20250601T000000Z", "20250627T080000Z", "20250627T120000Z"),
        ana_occurrence(1, "20250601T000000Z", "20250704T080000Z", "20250704T120000Z") }));
    ASSERT_TRUE(occurrences.invite_id);
    auto cancel = [&](std::string const& rid) {
        imported(document("CANCEL", { "UID:weekly@ana\r\nDTSTAMP:20250605T000000Z\r\nRECURRENCE-ID:" + rid
            + "\r\nDTSTART:" + rid + "\r\nSEQUENCE:1\r\nORGANIZER:mailto:ana@example.com\r\n" }));
    };
    // Begins with the later of the two, so the event that is left is the one the message listed
    // first.
    cancel("20250704T080000Z");
    auto kept = core::model::parse(invites().at(0).ics);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->events.size(), 1u);
    // The 12:00 start identifies the 27 June occurrence, whose original time was 08:00. The
    // cancellations name it by that original time.
    EXPECT_EQ(kept->events[0].dtstart.value_text(), "20250627T120000Z");
    EXPECT_EQ(invites().at(0).state, "pending");
    cancel("20250627T080000Z");
    EXPECT_EQ(invites().at(0).state, "cancelled");
}

// A CANCEL may name only so many occurrences: one more is refused and changes nothing.
TEST_F(ImportTest, CancelOfTooManyOccurrencesIsRefused)
{
    // The rule has no COUNT or UNTIL, so every day a cancellation names below is a real
    // occurrence, however high the limit is.
    auto series = imported(document("REQUEST", { "UID:daily@ana\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250620T080000Z\r\n"
        "RRULE:FREQ=DAILY\r\nORGANIZER:mailto:ana@example.com\r\nATTENDEE:mailto:yo@example.com\r\n" }));
    ASSERT_TRUE(series.invite_id);
    auto cancel_of = [](uint64_t count) {
        std::vector<std::string> events;
        for (uint64_t i = 0; i < count; ++i) {
            // The base is 20 June 2025 at 08:00 UTC, the start of the series, and each step adds
            // 86,400 seconds, one day. For i = 1 this gives 20250621T080000Z.
            std::string const at = zeltocal::format_compact_datetime(
                                       LocalDateTime::from_utc_seconds(1'750'406'400 + int64_t(i) * 86'400)) + "Z";
            events.push_back("UID:daily@ana\r\nRECURRENCE-ID:" + at + "\r\nDTSTART:" + at
                + "\r\nSEQUENCE:1\r\nORGANIZER:mailto:ana@example.com\r\n");
        }
        return document("CANCEL", events);
    };
    std::string const before = invites().at(0).ics;
    // One occurrence over the limit. The whole message is refused, not just the part beyond the
    // limit, which the unchanged text below confirms.
    auto refused = core::engine::import_ics(*engine, cancel_of(core::engine::MAX_CANCEL_OCCURRENCES + 1), "mail");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::invite_too_large_code);
    EXPECT_EQ(invites().at(0).ics, before);

    // The limit itself is still allowed.
    EXPECT_EQ(imported(cancel_of(core::engine::MAX_CANCEL_OCCURRENCES)).kind, "cancel");
    auto kept = core::model::parse(invites().at(0).ics);
    ASSERT_TRUE(kept);
    // Each occurrence named adds one exception date. The total would be higher if the refused
    // message had left any behind.
    EXPECT_EQ(kept->events.at(0).exdate.size(), core::engine::MAX_CANCEL_OCCURRENCES);
}

// An invitation whose text passes the byte limit is refused and nothing is stored.
TEST_F(ImportTest, InvitationOverTheByteLimitIsRefused)
{
    auto with_description = [](size_t bytes) {
        return document("REQUEST", { ana_weekly(0, "20250601T000000Z", "Sala B") + "DESCRIPTION:" + std::string(bytes, 'x')
            + "\r\n" });
    };
    // The description alone is as long as the limit, so the other properties push the text over
    // it.
    auto refused = core::engine::import_ics(*engine, with_description(core::engine::MAX_INVITE_BYTES), "mail");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::invite_too_large_code);
    EXPECT_TRUE(invites().empty());
    // Half the limit leaves ample room for the rest of the event, so this shows that a long
    // description is not refused as such.
    EXPECT_EQ(imported(with_description(core::engine::MAX_INVITE_BYTES / 2)).kind, "invite");
}

// An invitation may carry only so many attendees and overrides; a larger one is refused and nothing is
// stored.
TEST_F(ImportTest, InvitationOfTooManyAttendeesOrOverridesIsRefused)
{
    // Builds one event with a rule and the given number of guests, followed by one event for each
    // override. The user is not among the guests; the REQUEST method is what makes it an
    // invitation.
    auto with = [](uint64_t attendees, uint64_t overrides) {
        std::string master = "UID:big\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250620T080000Z\r\nRRULE:FREQ=HOURLY\r\n"
                             "ORGANIZER:mailto:ana@example.com\r\n";
        for (uint64_t i = 0; i < attendees; ++i)
            master += "ATTENDEE:mailto:p" + std::to_string(i) + "@example.com\r\n";
        std::vector<std::string> events { master };
        for (uint64_t i = 0; i < overrides; ++i) {
            // The rule is hourly from 20 June at 08:00 UTC, and each override is 3,600 seconds
            // after the one before, so i = 1 names 09:00. Every override therefore matches an
            // occurrence of the rule.
            std::string const at = zeltocal::format_compact_datetime(
                                       LocalDateTime::from_utc_seconds(1'750'406'400 + int64_t(i) * 3600)) + "Z";
            events.push_back("UID:big\r\nRECURRENCE-ID:" + at + "\r\nDTSTART:" + at + "\r\nSUMMARY:otra\r\n");
        }
        return document("REQUEST", events);
    };
    using core::engine::MAX_INVITE_ATTENDEES;
    using core::engine::MAX_INVITE_OVERRIDES;
    struct Case {
        uint64_t attendees, overrides;
        bool refused;
    };
    // The refused cases must come first, because they check that the store is empty and the
    // accepted ones leave a row. Each limit is tried one over and then exactly at its value, with
    // the other number kept low.
    Case const cases[] = {
        { MAX_INVITE_ATTENDEES + 1, 0, true },
        { 1, MAX_INVITE_OVERRIDES + 1, true },
        { MAX_INVITE_ATTENDEES, 0, false },
        { 1, MAX_INVITE_OVERRIDES, false },
    };
    for (auto const& c : cases) {
        auto outcome = core::engine::import_ics(*engine, with(c.attendees, c.overrides), "mail");
        std::string const name = std::to_string(c.attendees) + " attendees, " + std::to_string(c.overrides) + " overrides";
        EXPECT_EQ(!outcome, c.refused) << name;
        // Both conditions are needed: error() may be read only if the import failed, and a wrong
        // result has already been reported by the line before.
        if (c.refused && !outcome) {
            EXPECT_EQ(outcome.error().code(), core::engine::invite_too_large_code) << name;
            EXPECT_TRUE(invites().empty()) << name;
        }
    }
    EXPECT_EQ(invites().size(), 1u) << "the two that fit are one invitation (same UID and start)";
}

TEST_F(ImportTest, PreviewDrafts)
{
    auto outcome = imported(document("", {
        // A series with two overrides gives one draft: the master's.
        "UID:s\r\nDTSTART;TZID=Europe/Madrid:20250601T090000\r\nDTEND;TZID=Europe/Madrid:20250601T093000\r\n"
        "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE;TZID=Europe/Madrid:20250603T090000\r\nSUMMARY:Diaria\r\n"
        "TRANSP:TRANSPARENT\r\n"
        "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20250601T080000Z\r\nEND:VALARM\r\n"
        "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n",
        "UID:s\r\nRECURRENCE-ID;TZID=Europe/Madrid:20250602T090000\r\nDTSTART;TZID=Europe/Madrid:20250602T120000\r\n"
        "SUMMARY:Movida\r\n",
        "UID:s\r\nRECURRENCE-ID;TZID=Europe/Madrid:20250604T090000\r\nDTSTART;TZID=Europe/Madrid:20250604T120000\r\n"
        "SUMMARY:Otra\r\n",
        "UID:a\r\nDTSTART;VALUE=DATE:20250301\r\nDTEND;VALUE=DATE:20250304\r\nSUMMARY:Congreso\r\n",
        "UID:b\r\nDTSTART;VALUE=DATE:20250301\r\nDTEND;VALUE=DATE:20250301\r\nSUMMARY:Un día\r\n",
        "UID:ny\r\nDTSTART;TZID=America/New_York:20250115T090000\r\nDTEND;TZID=Europe/Madrid:20250115T170000\r\n"
        "SUMMARY:Cruce\r\nLOCATION:Sala\r\nDESCRIPTION:notas\r\n",
        "UID:z\r\nDTSTART:20250115T090000Z\r\nDURATION:PT2H\r\nSUMMARY:En UTC\r\n",
        "UID:f\r\nDTSTART:20250115T090000\r\nSUMMARY:Flotante\r\n",
        "UID:w\r\nDTSTART;TZID=Nowhere/Atlantis:20250115T090000\r\nSUMMARY:Zona rara\r\n",
        "UID:huge\r\nDTSTART:99991231T000000Z\r\nDURATION:P100000W\r\nSUMMARY:Sin fin\r\n",
        "UID:hugeday\r\nDTSTART;VALUE=DATE:99991230\r\nDURATION:P30D\r\nSUMMARY:Sin fin\r\n",
    }));
    ASSERT_EQ(outcome.kind, "events");
    // The file holds nine different UIDs. The events huge and hugeday are dropped because their
    // ends fall after the year 9999, which leaves seven.
    ASSERT_EQ(outcome.count, 7u) << "drafts whose end leaves the calendar are skipped";
    // Drafts come in the order in which the UIDs first appear: s, a, b, ny, z, f and w are d[0] to
    // d[6].
    auto const& d = outcome.events;
    auto default_calendar = core::engine::default_calendar(*engine);
    ASSERT_TRUE(default_calendar);

    EXPECT_EQ(d[0].calendar_id, *default_calendar);
    EXPECT_EQ(d[0].summary, "Diaria");
    EXPECT_EQ(d[0].rrule, "FREQ=DAILY;COUNT=5");
    // Lead times are in minutes, so -PT15M gives 15 and -P1D gives 1440. The trigger relative to
    // the end and the one at a fixed time have no place in this list.
    EXPECT_EQ(d[0].alarms, (std::vector<int64_t> { 15, 1440 })) << "relative start triggers only, any action";
    // Comes from TRANSP:TRANSPARENT.
    EXPECT_TRUE(d[0].free);
    EXPECT_EQ(d[0].tzid, "Europe/Madrid");
    EXPECT_EQ(d[0].start, LocalDateTime::make(2025, 6, 1, 9));
    EXPECT_EQ(d[0].end, LocalDateTime::make(2025, 6, 1, 9, 30));
    EXPECT_TRUE(d[0].attendees.empty());

    EXPECT_TRUE(d[1].all_day);
    EXPECT_EQ(d[1].start, LocalDateTime::make(2025, 3, 1));
    // DTEND names the day after the last one. The file says 4 March, so the draft ends on the 3rd.
    EXPECT_EQ(d[1].end, LocalDateTime::make(2025, 3, 3)) << "the last day, inclusive";
    EXPECT_EQ(d[1].tzid, std::nullopt);
    // Here DTEND is the same day as DTSTART. Taking off a day, as above, would put the end on 28
    // February, before the start, so the event counts as a single day.
    EXPECT_EQ(d[2].end, d[2].start);

    EXPECT_EQ(d[3].start, LocalDateTime::make(2025, 1, 15, 9));
    // 17:00 in Madrid in January is 16:00 UTC, which is 11:00 in New York. A draft has one tzid
    // for both times, so the end must be converted.
    EXPECT_EQ(d[3].end, LocalDateTime::make(2025, 1, 15, 11)) << "the end in the start's zone";
    EXPECT_EQ(d[3].tzid, "America/New_York");
    EXPECT_EQ(d[3].location, "Sala");
    EXPECT_EQ(d[3].description, "notas");

    EXPECT_EQ(d[4].tzid, "UTC");
    EXPECT_EQ(d[4].end, LocalDateTime::make(2025, 1, 15, 11));
    // A time with neither a zone nor a Z is left without a tzid, unlike the UTC event before it,
    // which names its zone.
    EXPECT_EQ(d[5].tzid, std::nullopt);
    // With no DTEND and no DURATION the event has no length.
    EXPECT_EQ(d[5].end, d[5].start);
    EXPECT_EQ(d[6].tzid, "Europe/Madrid") << "an unknown TZID takes the store's zone, by its name";
}

// The preview's drafts as the batch create takes them: each with the source it carries.
std::vector<core::engine::DraftAndSource> with_sources(std::vector<core::engine::EventDraft> const& drafts)
{
    // The source goes beside the draft because create_events uses the one in the pair. The batch
    // test below relies on this when it puts another source, or none, next to a draft.
    std::vector<core::engine::DraftAndSource> items;
    for (auto const& d : drafts)
        items.push_back({ d, d.source });
    return items;
}

TEST_F(ImportTest, AddedPreviewKeepsTheWholeObjectWithThePersonsChanges)
{
    using Draft = core::engine::EventDraft;
    using June = std::vector<std::pair<LocalDateTime, std::string>>;
    auto const at = [](unsigned day, int hour) { return LocalDateTime::make(2025, 6, day, hour); };
    // The edit is a plain function pointer, which works because the lambdas in the table capture
    // nothing.
    struct Case {
        char const* name;
        void (*edit)(Draft&);
        June expected; // UTC starts; the week of 9 June stays deleted, the override stays at 15:00 Madrid
        char const* master_summary;
    };
    // The series meets at 10:00 in Madrid, which is 08:00 UTC in June. Moved an hour later, its
    // ordinary weeks start at 09:00 UTC, while the override of 16 June stays at 13:00 UTC with its
    // own title.
    Case const cases[] = {
        { "untouched", [](Draft&) {}, { { at(2, 8), "Semanal" }, { at(16, 13), "Semanal movida" }, { at(23, 8), "Semanal" } },
            "Semanal" },
        { "new title, an hour later",
            [](Draft& d) {
                d.summary = "Nueva";
                // Start and end move by the same 3,600 seconds, so the length of the event doesn't
                // change.
                d.start.seconds_of_day += 3600;
                d.end.seconds_of_day += 3600;
            },
            { { at(2, 9), "Nueva" }, { at(16, 13), "Semanal movida" }, { at(23, 9), "Nueva" } }, "Nueva" },
    };
    for (auto const& c : cases) {
        auto outcome = imported(document("", weekly_with_exceptions("weekly")));
        ASSERT_EQ(outcome.events.size(), 1u) << c.name;
        // Without the source the event would be made from the draft's fields alone, and the
        // override, the exception date and the unknown property would be lost.
        ASSERT_TRUE(outcome.events[0].source) << c.name;
        c.edit(outcome.events[0]);

        auto batch = core::engine::create_events(*engine, with_sources(outcome.events));
        ASSERT_FALSE(batch.error) << c.name << ": " << batch.error->to_string();
        ASSERT_EQ(batch.created.size(), 1u) << c.name;
        EXPECT_EQ(june("weekly"), c.expected) << c.name;
        auto row = store().object(batch.created[0].object_id);
        ASSERT_TRUE(row && *row) << c.name;
        auto parsed = core::model::parse((*row)->ics);
        ASSERT_TRUE(parsed) << c.name;
        // The master and its override. The 9 June week is an exception date in the master and not
        // an event.
        ASSERT_EQ(parsed->events.size(), 2u) << c.name;
        EXPECT_EQ(parsed->events[0].summary, c.master_summary) << c.name;
        EXPECT_EQ(parsed->events[0].properties.size(), 1u) << c.name << ": the unknown property stays";
        EXPECT_FALSE(parsed->method) << c.name;

        // Also clears the calendar for the next case. If the object stayed, the next copy would be
        // given a new UID and june("weekly") would still show this one.
        ASSERT_TRUE(core::engine::undo(*engine, batch.created[0].journal_id)) << c.name;
        EXPECT_TRUE(objects("local:personal").empty()) << c.name;
    }

    // Added twice into one calendar, the second copy becomes an event of its own.
    auto outcome = imported(document("", weekly_with_exceptions("weekly")));
    auto items = with_sources(outcome.events);
    // Both items have the same source and so the same UID, which an object added earlier in the
    // same batch already holds by the time the second is reached.
    items.push_back(items[0]);
    auto batch = core::engine::create_events(*engine, items);
    ASSERT_FALSE(batch.error) << batch.error->to_string();
    auto stored = objects("local:personal");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].uid, "weekly");
    EXPECT_NE(stored[1].uid, "weekly");
    // The same three occurrences as before: 2, 16 and 23 June.
    EXPECT_EQ(june(stored[1].uid).size(), 3u) << "the copy keeps its exceptions under its new UID";
}

TEST_F(ImportTest, BatchStopsAtTheFirstFailingEventAndKeepsTheOnesBefore)
{
    auto outcome = imported(document("", { "UID:uno\r\nDTSTART:20250620T080000Z\r\nDURATION:PT1H\r\nSUMMARY:Uno\r\n" }));
    ASSERT_EQ(outcome.events.size(), 1u);
    auto sourced = outcome.events[0];
    // Outside text may carry any bytes: the stored object is valid UTF-8.
    std::string const bad_bytes = "X-NOTA:Caf\xC3 \xFF\r\n";
    // Put in after the import, because importing mends the text and the bad bytes would never
    // reach create_events. The position before SUMMARY places the new line inside the event.
    sourced.source->insert(sourced.source->find("SUMMARY:"), bad_bytes);
    // Copied while the source is still there and then stripped of it, so the two drafts differ
    // only in title and source.
    auto fields_only = sourced;
    fields_only.summary = "Solo campos";
    fields_only.source.reset();

    struct Refused {
        char const* name;
        std::string source;
        char const* code;
    };
    Refused const refused[] = {
        { "not iCalendar", "hola\r\n", "engine/source-unreadable" },
        { "no event", document("", {}), "engine/source-empty" },
        { "two UIDs", document("", { "UID:a\r\nDTSTART:20250620T080000Z\r\n", "UID:b\r\nDTSTART:20250620T080000Z\r\n" }),
            "engine/source-uids" },
    };
    for (auto const& r : refused) {
        // The third item is the one that fails. The two before it must stay, and the fourth, which
        // is good, must not be tried.
        std::vector<core::engine::DraftAndSource> items = { { fields_only, std::nullopt },
            { sourced, sourced.source }, { sourced, r.source }, { sourced, sourced.source } };
        auto batch = core::engine::create_events(*engine, items);
        ASSERT_TRUE(batch.error) << r.name;
        EXPECT_EQ(batch.error->code(), r.code) << r.name;
        ASSERT_EQ(batch.created.size(), 2u) << r.name;
        auto stored = objects("local:personal");
        ASSERT_EQ(stored.size(), 2u) << r.name << ": the events before the failing one stay, nothing after it";

        // The draft without a source is made from its fields alone, under a UID of its own.
        auto from_fields = store().object(batch.created[0].object_id);
        ASSERT_TRUE(from_fields && *from_fields) << r.name;
        // The draft came from the event uno, but without its source that UID is not carried over.
        // This leaves it free for the second item, which does keep it.
        EXPECT_NE((*from_fields)->uid, "uno") << r.name;
        EXPECT_NE((*from_fields)->ics.find("SUMMARY:Solo campos\r\n"), std::string::npos) << r.name;
        EXPECT_EQ((*from_fields)->ics.find("X-NOTA"), std::string::npos) << r.name;
        auto from_source = store().object(batch.created[1].object_id);
        ASSERT_TRUE(from_source && *from_source) << r.name;
        EXPECT_EQ((*from_source)->uid, "uno") << r.name;
        EXPECT_TRUE(zeltocal::text::is_valid_utf8((*from_source)->ics)) << r.name;
        // The byte C3 opens a two-byte character but a space follows it, and FF is not valid
        // anywhere in UTF-8. Each becomes the replacement character U+FFFD, written EF BF BD, and
        // the space between them stays.
        EXPECT_NE((*from_source)->ics.find("X-NOTA:Caf\xEF\xBF\xBD \xEF\xBF\xBD"), std::string::npos) << r.name;

        // Each event has its own journal row: undoing one leaves the other.
        for (auto const& made : batch.created) {
            auto journal = store().peek_journal(made.journal_id);
            ASSERT_TRUE(journal && *journal) << r.name;
            EXPECT_EQ((*journal)->label, "create") << r.name;
        }
        ASSERT_TRUE(core::engine::undo(*engine, batch.created[1].journal_id)) << r.name;
        stored = objects("local:personal");
        ASSERT_EQ(stored.size(), 1u) << r.name;
        EXPECT_EQ(stored[0].id, batch.created[0].object_id) << r.name;
        // Empties the calendar for the next row of the table, which again expects exactly two
        // objects and needs the UID uno to be free.
        ASSERT_TRUE(core::engine::undo(*engine, batch.created[0].journal_id)) << r.name;
    }

    // A read-only calendar refuses the first event: nothing is written.
    add_account("ro", "caldav", true);
    // The batch takes the calendar from the draft, so this alone sends the event to the read-only
    // account.
    sourced.calendar_id = "ro:0";
    auto batch = core::engine::create_events(*engine, { { sourced, sourced.source } });
    ASSERT_TRUE(batch.error);
    EXPECT_EQ(batch.error->to_string(), "readonly");
    EXPECT_TRUE(batch.created.empty());
    EXPECT_TRUE(objects("ro:0").empty());
}

// What adding a whole file leaves in the database, pinned byte for byte: data/import/road.ics (zoned,
// UTC, floating and all-day events, a Windows zone name, RDATE, EXDATE, overrides, alarms of every
// kind, guests, unknown properties, an event without UID) added untouched, with a person's edits on two
// drafts, into the local calendar (twice, so the second copy takes fresh UIDs) and into a CalDAV
// calendar (outbox rows, dirty objects). road.expected is every table's rows, with the UIDs drawn from
// the system's randomness numbered in order of appearance. ZC_WRITE_GOLDEN=1 rewrites it.
TEST_F(ImportTest, AddedFileStoresExactlyItsGoldenRows)
{
    add_account("dav", "caldav");
    auto outcome = imported(data_file("import/road.ics"));
    ASSERT_EQ(outcome.kind, "events");
    ASSERT_EQ(outcome.events.size(), 8u);
    auto edited = outcome.events;
    // Drafts are picked by title, so the edits don't depend on the order of events in the file.
    for (auto& draft : edited) {
        if (draft.summary == "Para editar") {
            draft.summary = "Editada";
            draft.start.seconds_of_day += 3600;
            draft.end.seconds_of_day += 3600;
            draft.alarms = { 5 };
            draft.attendees.push_back(core::model::Attendee { .email = "nuevo@example.com", .name = "Nuevo", .partstat = core::model::PartStat::NeedsAction, .role = "", .rsvp = false, .params = {} });
        }
        if (draft.summary == "Congreso")
            draft.free = true;
    }
    // The order is part of the golden rows. The edited drafts come first and keep the UIDs of the
    // file; the untouched ones find those UIDs taken in the same calendar.
    for (auto const& [calendar, drafts] : { std::pair { "local:personal", edited }, std::pair { "local:personal",
                                                outcome.events }, std::pair { "dav:0", edited } }) {
        auto items = with_sources(drafts);
        for (auto& item : items)
            item.draft.calendar_id = calendar;
        auto batch = core::engine::create_events(*engine, items);
        ASSERT_FALSE(batch.error) << batch.error->to_string();
        ASSERT_EQ(batch.created.size(), items.size());
    }

    std::string dump = core::store::testing::RawDb(folder.path() / "calendar.db").dump();
    // Matches only UIDs of the generated form, five groups of hexadecimal digits before the fixed
    // ending. UIDs that come from the file are left as they are and compared literally.
    std::regex const made_uid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}@zelto\\.karvonix\\.com");
    std::map<std::string, std::string> numbered;
    std::string masked;
    // Marks the end of what has been copied so far. Each round adds the text between the previous
    // match and this one, then the number, and moves the mark past the match.
    auto tail = dump.cbegin();
    for (std::sregex_iterator it(dump.begin(), dump.end(), made_uid), end; it != end; ++it) {
        masked.append(tail, (*it)[0].first);
        // The number is worked out before the insertion, so the first UID becomes 1. A UID seen
        // before keeps its entry, so the series A, B, A turns into 1, 2, 1 and rows that belong
        // together still show it.
        auto [at, fresh] = numbered.try_emplace(it->str(), "<uid " + std::to_string(numbered.size() + 1) + ">");
        masked += at->second;
        tail = (*it)[0].second;
    }
    masked.append(tail, dump.cend());

    std::string const golden = std::string(ZC_TEST_DATA_DIR) + "/import/road.expected";
    // The temporary stream is closed at the end of its statement, so the file is complete before
    // it is read for the comparison. With the variable set, the test compares the dump with what
    // it has just written.
    if (char const* write = std::getenv("ZC_WRITE_GOLDEN"); write && std::string(write) == "1")
        std::ofstream(golden, std::ios::binary) << masked;
    EXPECT_EQ(masked, data_file("import/road.expected"));
}

// A schedule exported by a form tool: no VEVENT has a UID.
std::string const without_uids = document("", {
    "DTSTART:20250620T090000Z\r\nDTEND:20250620T100000Z\r\nSUMMARY:Apertura\r\n",
    "DTSTART:20250620T100000Z\r\nDTEND:20250620T110000Z\r\nSUMMARY:Charla\r\n",
    "DTSTART:20250620T110000Z\r\nDTEND:20250620T120000Z\r\nSUMMARY:Cierre\r\n",
});

TEST_F(ImportTest, EventsWithoutUidAreEachAnEventOfTheirOwn)
{
    auto const outcome = imported(without_uids);
    // Events with one UID form a single draft, as the series in the preview test does. Treating a
    // missing UID as an empty one would merge these three.
    ASSERT_EQ(outcome.count, 3u);
    EXPECT_EQ(outcome.events[1].summary, "Charla");
    EXPECT_EQ(outcome.events[2].summary, "Cierre");

    // Committed as one document, they are still three objects, each under a UID of its own.
    auto parsed = core::model::parse(without_uids);
    ASSERT_TRUE(parsed);
    commit("local:personal", {}, parsed.release_value(), "create");
    auto const stored = objects("local:personal");
    ASSERT_EQ(stored.size(), 3u);
    for (auto const& row : stored) {
        EXPECT_TRUE(row.uid.ends_with("@zelto.karvonix.com")) << row.uid;
        // Counts the rows with this UID, the row itself included, so 1 means that no other object
        // shares it.
        EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [&](auto const& r) { return r.uid == row.uid; }), 1);
    }

    // An invitation without UID is given one, and keeps it when it arrives again.
    auto const request = document("REQUEST", { meeting("", "ana@example.com", "ATTENDEE:mailto:yo@example.com\r\n") });
    auto const first = imported(request);
    auto const again = imported(request);
    // The text has an empty UID both times, so the one given must come out the same on each
    // import. A random UID would lead to another id and a second row.
    EXPECT_EQ(first.invite_id, again.invite_id);
    auto const rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].uid.empty());
    auto const kept = core::model::parse(rows[0].ics);
    ASSERT_TRUE(kept);
    // The UID is written into the stored calendar too, so the row and its text agree on it.
    EXPECT_EQ(kept->events[0].uid, rows[0].uid);
}

TEST_F(ImportTest, TextThatIsNotACalendarStoresNothing)
{
    auto outcome = core::engine::import_ics(*engine, "hola\r\n", "file");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "el fichero no es un calendario");
    // The longer form puts a colon and the details after the message.
    EXPECT_NE(outcome.error().to_string().find("el fichero no es un calendario: "), std::string::npos);
    EXPECT_TRUE(invites().empty());
}

// A file of more events than a preview holds is refused before it is read as a calendar: neither the
// events nor an invitation among them are kept, and the count ignores the letters' case.
TEST_F(ImportTest, FileOfMoreEventsThanAPreviewHoldsIsRefused)
{
    std::string const one = "UID:m\r\nDTSTART:20250101T100000Z\r\nSUMMARY:x\r\n";
    // The invitation comes first and is valid by itself. Together with the MAX_IMPORT_EVENTS
    // events added below it makes one event too many.
    std::string text = document("REQUEST", { meeting("big", "ana@example.com", "ATTENDEE:mailto:yo@example.com\r\n") });
    std::string more;
    // The spelling alternates, so half of the 75,000 added lines are in lower case. A count of
    // capitals alone would find about 37,500 and let the file through.
    for (uint64_t i = 0; i < core::engine::MAX_IMPORT_EVENTS; ++i)
        more += (i % 2 ? "BEGIN:VEVENT\r\n" : "begin:vevent\r\n") + one + "END:VEVENT\r\n";
    text.insert(text.find("END:VCALENDAR"), more);
    auto outcome = core::engine::import_ics(*engine, text, "file");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(),
        "el fichero es demasiado grande para importarlo de una vez (más de 75000 eventos): divídelo en ficheros más pequeños");
    EXPECT_EQ(outcome.error().code(), core::engine::import_too_big_code);
    EXPECT_TRUE(invites().empty());
}

// Every spelling of an event's BEGIN line that the reader accepts counts toward the limit, in a text
// and in a file: the same spelling in a document of one event is read as that event.
TEST_F(ImportTest, EverySpellingTheReaderAcceptsCountsTowardTheLimit)
{
    auto const path = folder.path() / "muchos.ics";
    for (auto const& spelling : zeltocal_testing::begin_spellings) {
        // Shows first that the reader takes this spelling as an event. Without that, a refusal of
        // the large document would say nothing about the count matching the reader.
        auto const one = core::engine::import_ics(*engine, zeltocal_testing::events_document(1, spelling.line), "file");
        ASSERT_TRUE(one) << spelling.name << ": " << one.error().to_string();
        EXPECT_EQ(one->events.size(), 1u) << spelling.name;

        auto const text = zeltocal_testing::events_document(core::engine::MAX_IMPORT_EVENTS + 1, spelling.line);
        auto const refused = core::engine::import_ics(*engine, text, "file");
        EXPECT_FALSE(refused && refused->events.size() > core::engine::MAX_IMPORT_EVENTS) << spelling.name;
        // A wrongly accepted document gives an empty string here, which differs from the code and
        // fails the check without calling error() on a success.
        EXPECT_EQ(refused ? std::string() : refused.error().code(), core::engine::import_too_big_code) << spelling.name;
        // The path is used again for every spelling, so the old content is cut off first. The
        // stream closes at the end of the statement, before the file is imported.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        auto const from_file = core::engine::import_ics_file(*engine, path, "file");
        EXPECT_EQ(from_file ? std::string() : from_file.error().code(), core::engine::import_too_big_code) << spelling.name;
    }
}

// A document of more bytes than an import takes is refused whatever it holds, as text and as a file
// (which is not read); one of exactly that many bytes is read.
TEST_F(ImportTest, DocumentsOverTheByteLimitAreRefused)
{
    std::string const one = zeltocal_testing::events_document(1, "BEGIN:VEVENT\r\n");
    // Line breaks after the calendar fill the text up to exactly the limit without adding any
    // content, so size is the only thing tested.
    std::string const at_limit = one + std::string(core::engine::MAX_IMPORT_BYTES - one.size(), '\n');
    auto const read = core::engine::import_ics(*engine, at_limit, "file");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->events.size(), 1u);

    auto const path = folder.path() / "grande.ics";
    // One more byte than the text accepted above, the smallest possible excess.
    std::ofstream(path, std::ios::binary) << at_limit << '\n';
    auto const over = core::engine::import_ics(*engine, at_limit + "\n", "file");
    auto const over_file = core::engine::import_ics_file(*engine, path, "file");
    // Goes through pointers so that both results get the same checks without being copied.
    for (auto const* outcome : { &over, &over_file }) {
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().code(), core::engine::import_too_big_code);
        EXPECT_EQ(outcome->error().to_string(),
            "el fichero es demasiado grande para importarlo de una vez (más de 20 MiB): divídelo en ficheros más pequeños");
    }
}

TEST_F(ImportTest, InvalidUtf8IsMendedBeforeItIsStoredOrShown)
{
    std::string const bad = "Caf\xC3 \xFF";
    auto text = document("REQUEST", { meeting("bad", "ana@example.com", "ATTENDEE:mailto:yo@example.com\r\n") });
    // size() counts bytes, which is what replace needs. In UTF-8 the accented letter takes two, so
    // the word is nine bytes long.
    text.replace(text.find("Revisión"), std::string("Revisión").size(), bad);
    // The source label is outside text as well, so it gets a bad byte of its own.
    auto outcome = imported(text, "li\xFFnk");
    ASSERT_EQ(outcome.kind, "invite");
    auto rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(zeltocal::text::is_valid_utf8(rows[0].ics));
    EXPECT_NE(rows[0].ics.find("Caf\xEF\xBF\xBD \xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(rows[0].source, "li\xEF\xBF\xBDnk");

    // The same title in a plain file, which takes the other way through the import: it is shown as
    // a draft and not stored.
    auto preview = imported(document("", { "UID:p\r\nDTSTART:20250101T100000Z\r\nSUMMARY:" + bad + "\r\n" }));
    ASSERT_EQ(preview.events.size(), 1u);
    EXPECT_EQ(preview.events[0].summary, "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST_F(ImportTest, Files)
{
    // The name has an accented letter, so opening the file also depends on the path being passed
    // on unchanged.
    auto path = folder.path() / "invitación.ics";
    std::ofstream(path, std::ios::binary)
        << document("REQUEST", { meeting("file", "ana@example.com", "ATTENDEE:mailto:yo@example.com\r\n") });
    auto outcome = core::engine::import_ics_file(*engine, path, "file");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->kind, "invite");

    auto missing = core::engine::import_ics_file(*engine, folder.path() / "no.ics", "file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "leer " + (folder.path() / "no.ics").string());
    // The path exists but is a directory, so a check for existence alone would not catch it.
    auto folder_itself = core::engine::import_ics_file(*engine, folder.path(), "file");
    EXPECT_FALSE(folder_itself);
}

} // namespace
} // namespace engine_test
