// The calendar's side of the link against real peers: requests served against a real engine on disk,
// and outgoing calls to sibling programs (zc-link-peer) running as separate processes.
#include "loops_fixture.h"

#include "../../link/tests/link_env.h"

#include "commands/import_previews.h"
#include "commands/link_commands.h"
#include "link/link.h"
#include "state/app_handle.h"
#include "wire/json_value.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_link/apps.h>
#include <zeltocal_link/handoff.h>
#include <zeltocal_link/manifest.h>
#include <zeltocal_link/transport.h>
#include <zeltocal_testing/begin_spellings.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace loops_test {
namespace {

namespace dlink = zeltocal_desktop_lib::link;
namespace cmd = zeltocal_desktop_lib::commands;
namespace message = zeltocal_link::message;
namespace caller = zeltocal_link::caller;
namespace manifest = zeltocal_link::manifest;
using link_test::PeerProcess;
using nlohmann::json;
using zeltocal::log::Level;

// Reads in binary so that the CRLF line ends of calendar text survive on platforms that would
// translate them.
std::string slurp(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The UID doubles as the summary, so a test can recognise an event by title. `extra` goes after
// SUMMARY and has to be whole lines, each with its own CRLF, because END:VEVENT follows directly.
std::string vevent(std::string const& uid, std::string const& start, std::string const& end, std::string const& extra = {})
{
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end
        + "\r\nSUMMARY:" + uid + "\r\n" + extra + "END:VEVENT\r\n";
}

// An empty `method` leaves the METHOD line out altogether, which makes a plain calendar instead of
// a scheduling message.
std::string vcalendar(std::string const& body, std::string const& method = {})
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n"
        + (method.empty() ? "" : "METHOD:" + method + "\r\n") + body + "END:VCALENDAR\r\n";
}

// Serves requests against the fixture's engine and looks at three results: the reply, what was
// kept in the pending list, and the events sent to the page.
class LinkServeTest : public LoopsTest {
protected:
    link_test::LinkEnv env;
    dlink::PendingList pending;
    lib::EventCapture events;

    LinkServeTest() { cmd::end_all_import_previews(); } // kept process-wide: none waits at first

    // Points at the fixture's own list, so these requests do not land in the process-wide
    // dlink::pending() that the link commands read.
    dlink::ServeTarget target() { return { app, &pending }; }

    // A request line served as it would arrive on the socket from an unidentified caller.
    json serve(std::string const& id, std::string const& from, std::string const& action, json const& payload,
        dlink::ServeTarget const& to)
    {
        // The payload goes in as text inside the message, and the reply below is turned into its
        // line and parsed again, so the tests see what a caller would see on the wire.
        message::Message m { 1, id, from, action, payload.dump() };
        // The channel decides the `verified` flag of a kept request: false for Pipe, true for
        // LinkFile.
        auto const reply = dlink::serve_message(to, message::message_line(m), caller::CallerChannel::Pipe);
        return json::parse(message::reply_line(reply));
    }
    json serve(std::string const& id, std::string const& from, std::string const& action, json const& payload)
    {
        return serve(id, from, action, payload, target());
    }

    // Names in the order of emission, so a comparison with a list checks both the order and the
    // count.
    std::vector<std::string> event_names()
    {
        std::vector<std::string> names;
        for (auto const& e : events.events())
            names.push_back(e.name);
        return names;
    }

    // Counts what has really reached the calendars. Zero after a request shows that it was only
    // kept for the person, not written as an event.
    size_t stored_occurrences() { return core::engine::agenda(*engine, 8, 100)->items.size(); }
};

// The empty `location` and the attendee's empty `name` are there on purpose: the kept request has
// to come out without them.
json const proposal = { { "title", "Café" }, { "start", "2025-06-16T10:00:00Z" }, { "all_day", false },
    { "location", "" }, { "attendees", json::array({ { { "email", "ana@example.com" }, { "name", "" } } }) },
    { "source", { { "kind", "web" }, { "link", "https://example.com/cafe" } } } };

TEST_F(LinkServeTest, ACreateIsKeptOnceForThePersonAndWritesNothing)
{
    auto const first = serve("create-0001", "note", "calendar.create", proposal);
    // The same id with another title, date and all_day. A repeat is recognised by its id alone, so
    // it gets the same answer as the first and its different content is dropped.
    auto const again = serve("create-0001", "note", "calendar.create", json { { "title", "Otro" }, { "start", "2025-06-17" }, { "all_day", true } });
    for (auto const& reply : { first, again }) {
        EXPECT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["re"], "create-0001");
        EXPECT_EQ(reply["result"], json({ { "shown", true } }));
    }
    // The first one stays, re-encoded without its empty fields; both told the page.
    auto const kept = pending.list();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(json(kept[0]),
        json({ { "id", "create-0001" }, { "kind", "create" }, { "fromApp", "note" }, { "verified", false },
            { "payload",
                { { "title", "Café" }, { "start", "2025-06-16T10:00:00Z" }, { "all_day", false },
                    { "attendees", json::array({ { { "email", "ana@example.com" } } }) },
                    { "source", { { "kind", "web" }, { "link", "https://example.com/cafe" } } } } } }));
    EXPECT_EQ(event_names(), (std::vector<std::string> { "link", "link" }));
    // The event carries just the action and the id; the page gets the content when it takes the
    // request.
    EXPECT_EQ(events.events()[0].payload, R"({"action":"calendar.create","id":"create-0001"})");

    // A request from a hand-off file counts as verified, and is kept exactly the same way: no request
    // writes to the calendars, whoever sends it.
    message::Message m { 1, "create-0002", "note", "calendar.create", proposal.dump() };
    auto const verified = dlink::serve_message(target(), message::message_line(m), caller::CallerChannel::LinkFile);
    EXPECT_TRUE(verified.ok);
    auto const both = pending.list();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["verified"], true);
    // Only the two members that should differ are changed in the copy, so the comparison below
    // proves that all the others are equal.
    auto unverified = both[0];
    unverified["verified"] = true;
    unverified["id"] = "create-0002";
    EXPECT_EQ(both[1], unverified);
    EXPECT_EQ(stored_occurrences(), 0u);
}

TEST_F(LinkServeTest, TakingKeepsTheOthersInOrderAndTheListIsCapped)
{
    for (auto const* id : { "request-1", "request-2", "request-3" })
        ASSERT_EQ(serve(id, "note", "calendar.create", proposal)["ok"], true);
    // An unknown id gives nullopt and leaves the list alone. Taking also works once per id, as the
    // second take of request-2 shows.
    EXPECT_EQ(pending.take("request-9"), std::nullopt);
    EXPECT_EQ(pending.take("request-2").value()["id"], "request-2");
    EXPECT_EQ(pending.take("request-2"), std::nullopt);
    auto const left = pending.list();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["id"], "request-1");
    EXPECT_EQ(left[1]["id"], "request-3");

    // Two requests are left, so MAX_PENDING - 2 fillers fill the list exactly. They are pushed
    // straight into it, without going through serve.
    for (size_t i = left.size(); i < dlink::MAX_PENDING; ++i)
        ASSERT_EQ(pending.push(json { { "id", "filler-" + std::to_string(i) } }), dlink::PushOutcome::Added);
    // Drops the events of the three creates above, so that the last check counts only what happens
    // on the full list.
    events.clear();
    // A full list answers an error and shows nothing, for a create as for an import; a request already
    // kept is still answered as shown.
    auto const refused = serve("request-4", "note", "calendar.create", proposal);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"]["code"], "transport");
    auto const import = serve("request-5", "mail", "calendar.import_ics",
        json { { "ics", vcalendar(vevent("x", "20250616T100000Z", "20250616T110000Z")) } });
    EXPECT_EQ(import["error"]["code"], "transport");
    // A known id has to be looked up before the list's bound is applied, or a sibling that repeats
    // its request would be refused while the request is still waiting.
    EXPECT_EQ(serve("request-1", "note", "calendar.create", proposal)["ok"], true);
    EXPECT_EQ(pending.list().size(), dlink::MAX_PENDING);
    // The one event left comes from the repeated request-1; neither refusal told the page.
    EXPECT_EQ(event_names(), std::vector<std::string> { "link" });
}

TEST_F(LinkServeTest, AnInvitationFromMailIsStoredPendingAsFromAFile)
{
    // METHOD:REQUEST with an organizer and an attendee gives a preview of kind `invite`. The plain
    // event further down has none of these and gives `events`.
    auto const ics = vcalendar(vevent("inv-1", "20250616T100000Z", "20250616T110000Z",
                                   "ORGANIZER:mailto:boss@example.com\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\n"),
        "REQUEST");
    auto const reply = serve("import-0001", "mail", "calendar.import_ics",
        json { { "ics", ics }, { "source", { { "kind", "email" }, { "link", "zeltomail://m/7" } } } });
    ASSERT_EQ(reply["ok"], true) << reply;
    auto const kept = pending.list();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["kind"], "import");
    EXPECT_EQ(kept[0]["preview"]["kind"], "invite");
    EXPECT_TRUE(kept[0]["preview"]["inviteId"].is_string());
    EXPECT_EQ(json(kept[0]["source"]), json({ { "kind", "email" }, { "link", "zeltomail://m/7" } }));
    // Keeping the request tells the page `link`; an invitation is also stored at once, which adds
    // `changed` after it.
    EXPECT_EQ(event_names(), (std::vector<std::string> { "link", "changed" }));

    auto const invitations = core::engine::invitations(*engine, core::engine::IncludeAnswered::No);
    ASSERT_TRUE(invitations);
    ASSERT_EQ(invitations->size(), 1u);
    // The stored source reads `mail`, like the request's `from`, and not `email`, like the kind
    // inside the payload's source.
    EXPECT_EQ(invitations->front().source, "mail");
    EXPECT_EQ(invitations->front().state, "pending");
    // A pending invitation is held apart from the calendars, so the agenda still has no occurrence
    // of it.
    EXPECT_EQ(stored_occurrences(), 0u);

    // Plain events from any other app only come back as a preview, with no source.
    auto const events_reply = serve("import-0002", "note", "calendar.import_ics",
        json { { "ics", vcalendar(vevent("plain", "20250616T120000Z", "20250616T130000Z")) } });
    ASSERT_EQ(events_reply["ok"], true) << events_reply;
    auto const preview = pending.take("import-0002").value();
    EXPECT_EQ(preview["preview"]["kind"], "events");
    // The member is present with the value null, so the page can read it without first asking
    // whether it exists.
    EXPECT_EQ(preview["source"], nullptr);
    EXPECT_EQ(stored_occurrences(), 0u);
}

// What the page reads when it takes a kept request, as text: the same members in the same order
// whatever form the request is kept in meanwhile.
TEST_F(LinkServeTest, TakingAKeptRequestGivesThePageTheSameText)
{
    // link_take and link_pending work on the process-wide list, so these requests have to be
    // served into that one. Both are taken again below, which leaves nothing of them for later
    // tests.
    dlink::ServeTarget const global { app, &dlink::pending() };
    ASSERT_EQ(serve("golden-create", "note", "calendar.create", proposal, global)["ok"], true);
    // A weekly rule with two occurrences: the preview counts one event and keeps the rule as text
    // instead of expanding it.
    auto const ics = vcalendar(vevent("golden-1", "20250616T100000Z", "20250616T110000Z", "RRULE:FREQ=WEEKLY;COUNT=2\r\n"));
    // The source is sent with `link` before `kind` and has to come out the other way round,
    // because the page's text has its members in alphabetical order.
    ASSERT_EQ(serve("golden-import", "mail", "calendar.import_ics",
                  json { { "ics", ics }, { "source", { { "link", "zeltomail://m/7" }, { "kind", "email" } } } }, global)["ok"],
        true);

    auto const create = cmd::link_take({ "golden-create" });
    ASSERT_TRUE(create);
    EXPECT_EQ(cmd::json_text(create.value()),
        R"({"fromApp":"note","id":"golden-create","kind":"create","payload":{"all_day":false,"attendees":[{"email":"ana@example.com"}],"source":{"kind":"web","link":"https://example.com/cafe"},"start":"2025-06-16T10:00:00Z","title":"Café"},"verified":false})");
    // The list of kept requests never carries an import's whole objects.
    auto const listed = cmd::link_pending({});
    ASSERT_TRUE(listed);
    EXPECT_EQ(cmd::json_text(listed.value()).find("BEGIN:VCALENDAR"), std::string::npos);
    auto const import = cmd::link_take({ "golden-import" });
    ASSERT_TRUE(import);
    // The page gets what it shows and the preview's id; the whole object stays in the program under it.
    auto const preview_id = import.value()["preview"]["previewId"].get<uint64_t>();
    // The preview id is given out at run time, so it is spliced into the expected text; everything
    // around it is fixed.
    EXPECT_EQ(cmd::json_text(import.value()),
        R"({"fromApp":"mail","id":"golden-import","kind":"import","preview":{"count":1,"events":[{"alarms":[],"allDay":false,"attendees":[],"calendarId":"local:personal","description":"","end":"2025-06-16T11:00:00","free":false,"location":"","rrule":"FREQ=WEEKLY;COUNT=2","start":"2025-06-16T10:00:00","summary":"golden-1","tzid":"UTC"}],"inviteId":null,"kind":"events","previewId":)"
            + std::to_string(preview_id) + R"(},"source":{"kind":"email","link":"zeltomail://m/7"},"verified":false})");
    // Events within a preview are named by their position, so 0 is its only event here.
    auto const kept = cmd::import_preview_sources(preview_id, std::vector<int64_t> { 0 });
    ASSERT_TRUE(kept);
    // The object is written anew and not copied: it has the program's own PRODID, a CALSCALE line,
    // and RRULE before SUMMARY, where vevent puts it after.
    EXPECT_EQ(kept.value(), (std::vector<std::optional<std::string>> { "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Karvonix//Zelto Calendar//EN\r\nCALSCALE:GREGORIAN\r\nBEGIN:VEVENT\r\nUID:golden-1\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250616T100000Z\r\nDTEND:20250616T110000Z\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nSUMMARY:golden-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" }));
    // A request taken a second time gives null as a successful result, not an error.
    EXPECT_EQ(cmd::json_text(cmd::link_take({ "golden-import" }).value()), "null");
}

// The kept requests are bounded in bytes as well as in number: past the bound the sibling is told so
// and nothing is shown, while one import, however large, is always kept on an empty list. The list the
// page reads first copies no preview.
TEST_F(LinkServeTest, KeptRequestsAreBoundedInBytes)
{
    // About 132 bytes an event, so 200 of them come to some 26 KB of calendar text. What is kept
    // also holds the preview and is larger; the size check below makes sure that it passes 64 KiB.
    std::string body;
    for (int i = 0; i < 200; ++i)
        body += vevent("big-" + std::to_string(i), "20250616T100000Z", "20250616T110000Z");
    json const big { { "ics", vcalendar(body) } };
    dlink::PendingList small(64 * 1024);
    dlink::ServeTarget const to { app, &small };

    ASSERT_EQ(serve("bytes-big-1", "mail", "calendar.import_ics", big, to)["ok"], true);
    ASSERT_GT(dlink::text_bytes(small.list().at(0)), 64u * 1024) << "one import over the bound is still kept";
    events.clear();
    // Even the small create is refused, because the one kept import already passes the bound: what
    // counts is what the list holds, not just the size of the newcomer.
    for (auto const& [id, action, payload] : { std::tuple { "bytes-big-2", "calendar.import_ics", big },
             std::tuple { "bytes-small-1", "calendar.create", proposal } }) {
        auto const refused = serve(id, "mail", action, payload, to);
        EXPECT_EQ(refused["ok"], false) << id;
        EXPECT_EQ(refused["error"]["code"], "transport") << id;
        // A list full by number answers with the same code, so the message is checked to show that
        // the bytes were the reason.
        EXPECT_NE(refused["error"]["msg"].get<std::string>().find("ocupan demasiado"), std::string::npos) << refused;
    }
    EXPECT_TRUE(event_names().empty());
    ASSERT_EQ(small.list().size(), 1u);

    auto const listed = small.summaries();
    ASSERT_EQ(listed.size(), 1u);
    // The summary has the members that identify the request but no `preview`, the part that makes
    // an import large.
    EXPECT_EQ(json(listed[0]),
        json({ { "fromApp", "mail" }, { "id", "bytes-big-1" }, { "kind", "import" }, { "source", nullptr }, { "verified", false } }));

    // Taking the request makes room again.
    ASSERT_TRUE(small.take("bytes-big-1"));
    // On the emptied list the large import fits again, as the first one did, and the create after
    // it is refused again.
    EXPECT_EQ(serve("bytes-big-2", "mail", "calendar.import_ics", big, to)["ok"], true);
    EXPECT_EQ(serve("bytes-small-1", "note", "calendar.create", proposal, to)["ok"], false);
}

// A sibling's calendar without events opens no preview when the page takes it: the preview on screen
// stays open and its events can still be added.
TEST_F(LinkServeTest, AnEmptyImportLeavesThePreviewOnScreenOpen)
{
    // Served into the process-wide list, as link_take reads from there.
    dlink::ServeTarget const global { app, &dlink::pending() };
    auto const ics = vcalendar(vevent("shown-1", "20250616T100000Z", "20250616T110000Z"));
    ASSERT_EQ(serve("shown-import", "mail", "calendar.import_ics", json { { "ics", ics } }, global)["ok"], true);
    auto const shown = cmd::link_take({ "shown-import" });
    ASSERT_TRUE(shown);
    auto const preview_id = shown.value()["preview"]["previewId"].get<uint64_t>();

    // A calendar without events is still accepted and kept; the difference shows only when the
    // page takes it.
    ASSERT_EQ(serve("empty-import", "mail", "calendar.import_ics", json { { "ics", vcalendar("") } }, global)["ok"], true);
    auto const empty = cmd::link_take({ "empty-import" });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value()["preview"]["previewId"].is_null()) << cmd::json_text(empty.value());
    // If taking the empty import had opened a preview of its own, this older id might no longer
    // give its sources.
    EXPECT_TRUE(cmd::import_preview_sources(preview_id, std::vector<int64_t> { 0 }));
    // Previews are kept process-wide, so this one is ended here and does not wait into the next
    // test.
    cmd::end_import_preview(preview_id);
}

TEST_F(LinkServeTest, RefusedRequestsKeepNothingAndSayWhy)
{
    struct Case {
        std::string action;
        json payload;
        std::string code;
        std::string msg;
    };
    // A real file with a valid event, so the refusal can only come from where it lies and not from
    // its content.
    auto outside = env.root / "outside.ics";
    std::ofstream(outside) << vcalendar(vevent("x", "20250616T100000Z", "20250616T110000Z"));
    // In order: a file given by `uri` without a path, a path outside the hand-off folder, text
    // that is no calendar, and an action this program does not serve. An empty `msg` means that
    // only the code is compared.
    Case const cases[] = {
        { "calendar.import_ics", { { "file", { { "name", "a.ics" }, { "mime", "text/calendar" }, { "uri", "content://mail/a.ics" } } } },
            "bad_payload", "payload no válido: sin path" },
        { "calendar.import_ics", { { "file", { { "name", "a.ics" }, { "mime", "text/calendar" }, { "path", outside.string() } } } },
            "denied", "denegado: el adjunto no está en la carpeta de paso" },
        { "calendar.import_ics", { { "ics", "no es un calendario" } }, "bad_payload", "" },
        { "calendar.respond", json::object(), "not_served", "la app no atiende calendar.respond" },
    };
    for (auto const& c : cases) {
        // The cases can share one id because none of them is kept; a kept id would be answered as
        // shown, whatever the payload.
        auto const reply = serve("refused-01", "mail", c.action, c.payload);
        EXPECT_EQ(reply["ok"], false) << c.action;
        EXPECT_EQ(reply["re"], "refused-01");
        EXPECT_EQ(reply["error"]["code"], c.code) << reply;
        if (!c.msg.empty()) {
            EXPECT_EQ(reply["error"]["msg"], c.msg);
        }
    }
    // While the program is starting there is no engine to import with or read the agenda from.
    dlink::ServeTarget starting { nullptr, &pending };
    // A valid calendar, so the refusals below come from the null app alone. The pending list is
    // present, yet nothing may reach it.
    auto const ics = json { { "ics", vcalendar(vevent("x", "20250616T100000Z", "20250616T110000Z")) } };
    EXPECT_EQ(serve("refused-02", "mail", "calendar.import_ics", ics, starting)["error"]["msg"], "E/S: arrancando");
    EXPECT_EQ(serve("refused-03", "dock", "calendar.agenda", json::object(), starting)["error"]["msg"], "E/S: arrancando");
    EXPECT_TRUE(pending.list().empty());
    EXPECT_TRUE(events.events().empty());
}

// A sibling's file is held to the same limits as any import: more bytes than an import takes are
// refused unread, and more events, however they are opened, after reading; both with the code too_big,
// and nothing is kept or shown.
TEST_F(LinkServeTest, AnAttachmentOverTheImportLimitsIsRefusedAsTooBig)
{
    // stage_attachment puts the bytes into the hand-off folder, so the file passes the check on
    // its place and only the limits can refuse it.
    auto const import_file = [&](std::string const& id, std::string const& bytes) {
        auto const staged = zeltocal_link::handoff::stage_attachment(id, "a.ics", bytes);
        EXPECT_TRUE(staged) << staged.error().message();
        return serve(id, "mail", "calendar.import_ics",
            json { { "file", { { "name", "a.ics" }, { "mime", "text/calendar" }, { "path", staged.value().string() } } } });
    };
    auto const one = zeltocal_testing::events_document(1, "BEGIN:VEVENT\r\n");
    // Newlines after the calendar bring the file to exactly MAX_IMPORT_BYTES, which is still
    // accepted. The next file has one newline more and is refused, so the two pin the limit from
    // both sides.
    auto const at_limit = import_file("limit-at", one + std::string(core::engine::MAX_IMPORT_BYTES - one.size(), '\n'));
    ASSERT_EQ(at_limit["ok"], true) << at_limit;
    ASSERT_TRUE(pending.take("limit-at"));
    events.clear();

    auto const over = import_file("limit-bytes", one + std::string(core::engine::MAX_IMPORT_BYTES - one.size() + 1, '\n'));
    EXPECT_EQ(over["ok"], false);
    EXPECT_EQ(over["error"]["code"], "too_big") << over;
    size_t n = 0;
    // One event over the limit, written once with each spelling of the BEGIN line, so that no
    // spelling slips past the count. The counter gives every file and request its own id.
    for (auto const& spelling : zeltocal_testing::begin_spellings) {
        auto const reply = import_file("limit-events-" + std::to_string(n++),
            zeltocal_testing::events_document(core::engine::MAX_IMPORT_EVENTS + 1, spelling.line));
        EXPECT_EQ(reply["ok"], false) << spelling.name;
        EXPECT_EQ(reply["error"]["code"], "too_big") << spelling.name << ": " << reply;
        // The limit is written out as a literal, so this text has to follow if the number in the
        // message changes.
        EXPECT_EQ(reply["error"]["msg"],
            "el fichero es demasiado grande para importarlo de una vez (más de 75000 eventos): divídelo en ficheros más pequeños")
            << spelling.name;
    }
    EXPECT_TRUE(pending.list().empty());
    EXPECT_TRUE(event_names().empty());
}

TEST_F(LinkServeTest, TheAgendaListsTheFirstFortyOccurrencesInUtc)
{
    // now is 2025-06-15T15:06:40Z (17:06 in Madrid): 55 coming hourly occurrences, one that already
    // ended and one declined.
    for (int i = 0; i < 55; ++i) {
        // Hours run on past 24 and are split into day and hour: i = 0 gives the 15th at 16:00, i =
        // 8 makes hour 24 and so the 16th at 00:00, and i = 54 makes hour 70, the 17th at 22:00.
        // The days stay within June, so no month has to change.
        auto const hour = 16 + i;
        char start[32], end[32];
        std::snprintf(start, sizeof start, "202506%02dT%02d0000Z", 15 + hour / 24, hour % 24);
        std::snprintf(end, sizeof end, "202506%02dT%02d3000Z", 15 + hour / 24, hour % 24);
        // Starting at 100 keeps the names at three digits, from e100 to e154, and ties each name
        // to its place in time.
        auto const uid = "e" + std::to_string(100 + i);
        ASSERT_TRUE(store().upsert_object("local:personal", uid, std::nullopt, vcalendar(vevent(uid, start, end)),
            core::store::Dirty::No));
    }
    // Ended at 15:00 UTC, six minutes and forty seconds before now. Were it listed, it would come
    // first in place of e100.
    ASSERT_TRUE(store().upsert_object("local:personal", "done", std::nullopt,
        vcalendar(vevent("done", "20250615T140000Z", "20250615T150000Z")), core::store::Dirty::No));

    auto const reply = serve("agenda-001", "dock", "calendar.agenda", json::object());
    ASSERT_EQ(reply["ok"], true) << reply;
    auto const& agenda = reply["result"];
    EXPECT_EQ(agenda["generated"], "2025-06-15T15:06:40+00:00");
    EXPECT_EQ(agenda["days"], 7);
    EXPECT_EQ(agenda["pending_invites"], 0);
    ASSERT_EQ(agenda["items"].size(), 40u);
    auto const& first = agenda["items"][0];
    EXPECT_EQ(first["title"], "e100");
    EXPECT_EQ(first["start"], "2025-06-15T16:00:00+00:00");
    EXPECT_EQ(first["end"], "2025-06-15T16:30:00+00:00");
    // An event with nothing to join has no `join` member at all, rather than an empty one.
    EXPECT_FALSE(first.contains("join"));
    // The link names the event by its UID, as the reminders do.
    EXPECT_EQ(first["link"], "zeltocal://event/e100");
    // The list is cut at 40 of the 55, from the earliest on: index 39 is e100 plus 39.
    EXPECT_EQ(agenda["items"][39]["title"], "e139");

    // The setting that removes the dock's file also turns off this live answer, so a dock cannot
    // get by request what the person chose not to share.
    set_ui(R"({"dockShare":false})");
    auto const off = serve("agenda-002", "dock", "calendar.agenda", json::object());
    EXPECT_EQ(off["error"]["code"], "disabled");
}

TEST_F(LinkServeTest, AppOpenForwardsZeltocalLinksOnly)
{
    dlink::flush_queued_links(); // the interface of this process is ready
    for (auto const& payload : { json { { "link", "zeltocal://day/2026-03-01/?x=1" } }, json { { "link", "https://example.com" } },
             json::object() })
        EXPECT_EQ(serve("open-0001", "note", "app.open", payload)["result"], json({ { "shown", true } }));
    // All three requests are answered as shown, but only the zeltocal link reaches the page; the
    // web link and the empty payload are dropped without telling the caller.
    ASSERT_EQ(event_names(), std::vector<std::string> { "open-link" });
    // The link is passed on unchanged, while `day` is cut down to the date, without the slash and
    // the query after it.
    EXPECT_EQ(events.events()[0].payload, R"({"link":"zeltocal://day/2026-03-01/?x=1","day":"2026-03-01"})");
}

TEST_F(LinkServeTest, ALinkFileInsideTheHandOffFolderIsServedAndDeletedOutsideRefused)
{
    zeltocal::log::CaptureSink log;
    auto const request = message::Message { 1, "handoff-001", "note", "calendar.create", proposal.dump() };
    auto const inside = zeltocal_link::handoff::write_message(request);
    ASSERT_TRUE(inside) << inside.error().message();
    // handle_link_arg takes no target, so the request ends up in the process-wide list and is
    // looked for there.
    dlink::handle_link_arg({ "zeltocalendar", "--link=" + inside.value().string() });
    EXPECT_FALSE(std::filesystem::exists(inside.value()));
    auto const kept = dlink::pending().take("handoff-001");
    ASSERT_TRUE(kept);
    // Coming from a file inside the hand-off folder is what makes it verified; the served line
    // itself says nothing about that.
    EXPECT_EQ((*kept)["verified"], true);
    EXPECT_TRUE(log.contains(Level::Info, dlink::LOG_TARGET, "link: --link handoff-001 → ok=true"));

    auto const outside = env.root / "handoff-002.json";
    // The same request text as before, id included, so only the folder differs. The first copy was
    // already taken, which means that anything in the list afterwards would have come from this
    // file.
    std::ofstream(outside) << message::message_line(request);
    // The option in its two-argument form, followed by a second one. The refused file stays where
    // it is: only files inside the folder are deleted.
    dlink::handle_link_arg({ "zeltocalendar", "--link", outside.string(), "--link=ignored" });
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(log.contains(Level::Warn, dlink::LOG_TARGET, "link: --link rechazado (denied)"));
    EXPECT_TRUE(dlink::pending().list().empty());

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> value;
    };
    // The first option wins in either form. `--link=` gives an empty value, which is not the same
    // as no value, while a final `--link` with nothing after it gives none.
    Case const cases[] = {
        { { "p", "--link", "a", "--link=b" }, "a" },
        { { "p", "--link=b", "--link", "a" }, "b" },
        { { "p", "--link=" }, "" },
        { { "p", "x", "--link" }, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dlink::link_arg(c.args), c.value);
}

// ---- Outgoing calls to sibling programs ----

class LinkCallTest : public ::testing::Test {
protected:
    link_test::LinkEnv env;

    // Publishes a manifest for the app whose program is the peer, started with `args`.
    void install(std::string const& app, std::vector<std::string> args = {}, std::string exe = link_test::peer_program())
    {
        auto const* row = zeltocal_link::apps::by_code(app);
        ASSERT_TRUE(row);
        // The manifest lists every action that the table of apps has for this code, so the calls
        // under test are not refused for an action left out.
        auto built = manifest::build(app, "1.0", std::vector<std::string>(row->actions.begin(), row->actions.end()));
        ASSERT_TRUE(built);
        // Replaces the program that build filled in, so that starting the sibling runs the test's
        // peer, or whatever path the test passes.
        built.value().exe = exe;
        built.value().args = std::move(args);
        ASSERT_TRUE(manifest::write(built.value(), env.link_dir / "apps"));
    }

    // The request line the serving peer printed, as JSON.
    static json served(PeerProcess& peer) { return json::parse(peer.first_line()); }
};

TEST_F(LinkCallTest, TheCommandsSendTheirPayloadsToTheRunningSiblings)
{
    install("note");
    install("mail");
    PeerProcess note({ "serve", "--print", "note" });
    PeerProcess mail({ "serve", "--print", "mail" });
    // Sending before the peers are ready could find no sibling running, and the command would then
    // try to start one instead of using these.
    ASSERT_EQ(note.first_line(), "ready");
    ASSERT_EQ(mail.first_line(), "ready");

    auto sent = cmd::send_to_note({ "Reunión", "# Notas", "zeltocal://event/a%40b", "Reunión, 16 jun" });
    ASSERT_TRUE(sent) << sent.error().to_string();
    // The command succeeds with a null value: the page needs to know only that the request was
    // taken.
    EXPECT_EQ(sent.value(), nullptr);
    auto request = served(note);
    EXPECT_EQ(request["from"], "calendar");
    EXPECT_EQ(request["action"], "note.create");
    // json keeps object members in alphabetical order, so the dumped text is stable and can be
    // compared whole. The escaped %40 in the link has to arrive as it was given.
    EXPECT_EQ(request["payload"].dump(),
        R"({"body_md":"# Notas","source":{"kind":"event","label":"Reunión, 16 jun","link":"zeltocal://event/a%40b"},"title":"Reunión"})");

    auto const to = nlohmann::ordered_json::parse(R"([{"email":"ana@example.com","name":"Ana"}])");
    ASSERT_TRUE(cmd::mail_attendees({ to, "Cena", "zeltocal://event/x" }));
    // No label was given, so the source has no `label` member.
    EXPECT_EQ(served(mail)["payload"].dump(),
        R"({"source":{"kind":"event","link":"zeltocal://event/x"},"subject":"Cena","to":[{"email":"ana@example.com","name":"Ana"}]})");

    std::string const ics = "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n";
    // The calendar text does not travel inside the request. It is staged as a file in the hand-off
    // folder, and the request carries its path, its size and a mime type that names the method.
    ASSERT_TRUE(cmd::reply_via_mail({ "boss@example.com", "Aceptado: Cena", "Allí estaré", ics }));
    auto const reply = served(mail)["payload"];
    ASSERT_EQ(reply["attachments"].size(), 1u);
    auto const& file = reply["attachments"][0];
    EXPECT_EQ(file["name"], "respuesta.ics");
    EXPECT_EQ(file["mime"], "text/calendar; method=REPLY");
    EXPECT_EQ(file["size"], ics.size());
    EXPECT_EQ(slurp(file["path"].get<std::string>()), ics);
    EXPECT_TRUE(zeltocal_link::handoff::contains(file["path"].get<std::string>()));
    // The staged path differs from run to run, so the attachment is checked on its own above and
    // the rest is compared as text without it.
    auto rest = reply;
    rest.erase("attachments");
    EXPECT_EQ(rest.dump(),
        R"({"body_text":"Allí estaré","source":{"kind":"event"},"subject":"Aceptado: Cena","to":[{"email":"boss@example.com"}]})");

    ASSERT_TRUE(cmd::link_open({ "note" }));
    EXPECT_EQ(served(note)["action"], "app.open");
}

TEST_F(LinkCallTest, ASiblingNotRunningIsStartedWithTheRequestOrRefused)
{
    auto const record = env.root / "record.txt";
    // In this mode the peer writes the arguments it was started with to the file. Both siblings
    // share one record, so a start of either would show.
    install("note", { "record", record.string() });
    install("mail", { "record", record.string() });

    auto const sent = cmd::send_to_note({ "t", "b", "zeltocal://event/x", "x" });
    ASSERT_TRUE(sent) << sent.error().to_string();
    // The launched program writes what it was given; wait for it to finish writing.
    for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(5ms);
    auto const args = slurp(record);
    auto const lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(args);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }();
    // The option and the path arrive as two separate arguments, one of the two forms that link_arg
    // reads.
    ASSERT_EQ(lines.size(), 2u) << args;
    EXPECT_EQ(lines[0], "--link");
    // The second argument is the path of a hand-off file, which holds the whole request as JSON.
    auto const handoff = json::parse(slurp(lines[1]));
    EXPECT_EQ(handoff["action"], "note.create");
    EXPECT_EQ(handoff["payload"]["title"], "t");

    // An action that needs the sibling running starts nothing.
    std::filesystem::remove(record);
    // mail has a manifest and a program that could be started, so a record file here would mean
    // that this action had launched it.
    auto const unread = dlink::call_app("mail", "mail.unread", json::object());
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().to_string(), "transport: transporte: no está en marcha");
    EXPECT_FALSE(std::filesystem::exists(record));

    // A sibling without a manifest is named as not installed.
    auto const talk = cmd::link_open({ "talk" });
    ASSERT_FALSE(talk);
    EXPECT_EQ(talk.error().to_string(), "not_installed: no instalada: talk");
}

TEST_F(LinkCallTest, TheAppsListFollowsTheMakersOrderAndSkipsMissingPrograms)
{
    // With no manifest written yet the calendar still lists itself, with the actions that it
    // serves.
    EXPECT_EQ(dlink::linked_apps().dump(),
        R"([{"app":"calendar","name":"Zelto Calendar","actions":["calendar.create","calendar.import_ics","calendar.agenda","app.open"]}])");

    // Written in another order than the expected one, so the result cannot pass by following the
    // order of installation.
    install("terminal");
    install("dock");
    install("note");
    // A valid manifest whose program does not exist: the app is left out of the list, and
    // app_serves says no for it as well.
    install("mail", {}, (env.root / "gone").string());
    std::vector<std::string> order;
    auto const listed = cmd::link_apps({});
    for (auto const& entry : listed.value())
        order.push_back(entry["app"]);
    EXPECT_EQ(order, (std::vector<std::string> { "calendar", "note", "dock", "terminal" }));
    EXPECT_FALSE(dlink::app_serves("mail", "mail.compose"));
    EXPECT_TRUE(dlink::app_serves("note", "note.create"));
}

} // namespace
} // namespace loops_test
