/*
 * Runs the desktop program's commands through the dispatcher, as the page would, against a real
 * engine and store. A test hands a command name and JSON arguments to the fixture, which blocks
 * until the one answer arrives and sorts it into resolved value or refusal text. Two things are
 * then compared: the answer itself, and the events the command emitted meanwhile, which pile up in
 * a shared capture until a test takes them. Tests therefore empty that capture before a step whose
 * events they count. Some steps also read the store or the disk directly, to check what a command
 * left behind and not just what it said.
 */
#include "app_fixture.h"
#include "commands/event_commands.h"
#include "commands/args.h"
#include "state/app_handle.h"
#include "state/identity.h"
#include "commands/dispatch.h"

#include <zeltocal_link/manifest.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_testing/begin_spellings.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

namespace lib = zeltocal_desktop_lib::lib;
namespace shell = zeltocal_desktop_lib::shell;
using nlohmann::json;
using Outcome = shell::Responder::Outcome;

// What one dispatch came to. The defaults are the result for a name the dispatcher doesn't know:
// not found, no text. `thread` is the thread that ran the answer handler, not the one waiting for
// it, which is how a test tells a pool answer from a direct one.
struct Reply {
    bool found = false;
    Outcome outcome = Outcome::Rejected;
    std::string text;
    std::thread::id thread;

    // Parses the answer as JSON and throws if it isn't. Refusals are plain words such as "evento
    // no encontrado", so call this on resolved replies; `ok` checks the outcome first.
    json value() const { return json::parse(text); }
};

// Calls the dispatcher as the shell does and waits for the one answer (the asynchronous commands answer
// from the pool).
struct DispatchTest : desktop_test::AppFixture {
    // Gathers events from the whole test, across calls. `changes` empties it; a test that reads
    // `events()` directly sees everything since the last emptying.
    lib::EventCapture events;

    // The promise is shared with the handler because an answer may come from another thread, even
    // after the wait below has given up; a promise on this stack frame would be gone by then. It
    // also guards the one-answer rule: a second `set_value` on the same promise throws.
    Reply call(std::string const& name, shell::Payload payload)
    {
        auto answered = std::make_shared<std::promise<Reply>>();
        shell::Invocation invocation { name, std::move(payload), "main",
            shell::Responder::to_handler([answered](Outcome outcome, std::string text) {
                answered->set_value(Reply { true, outcome, std::move(text), std::this_thread::get_id() });
            }) };
        bool const found = lib::invoke_dispatch(app, invocation);
        // An unknown name must leave the responder unanswered, so that the caller can still answer
        // it. Returning here also avoids waiting on a promise that nothing will fulfil.
        if (!found) {
            EXPECT_FALSE(invocation.responder.answered()) << name;
            return Reply {};
        }
        // A synchronous command has already set the value by now. That is fine: the promise keeps
        // it, and the future is ready at once.
        auto future = answered->get_future();
        // The bound turns a lost answer into a named test failure; a plain `get` would hang the
        // whole run.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << name << " was never answered";
            return Reply { true, Outcome::Rejected, "<no answer>", {} };
        }
        return future.get();
    }
    Reply call(std::string const& name, json const& args = json::object())
    {
        return call(name, shell::JsonPayload { args.dump() });
    }
    // Expects success and gives the parsed value. After a refusal it gives a null json, so a
    // following `.at(...)` throws and ends the test. A command with nothing to say also answers
    // null, so it is the expectation on the outcome, not the value, that tells the two apart.
    json ok(std::string const& name, json const& args = json::object())
    {
        auto reply = call(name, args);
        EXPECT_TRUE(reply.found) << name;
        EXPECT_EQ(reply.outcome, Outcome::Resolved) << name << ": " << reply.text;
        return reply.outcome == Outcome::Resolved ? reply.value() : json();
    }
    // Expects a refusal and gives its text. The text comes back even if the command resolved, so
    // the comparison in the test then shows what was answered instead.
    std::string refused(std::string const& name, json const& args = json::object())
    {
        auto reply = call(name, args);
        EXPECT_TRUE(reply.found) << name;
        EXPECT_EQ(reply.outcome, Outcome::Rejected) << name << ": " << reply.text;
        return reply.text;
    }

    // The `changed` reasons emitted since the last look.
    std::vector<std::string> changes()
    {
        // Clearing drops every captured event, including those with other names that the loop
        // skipped. A test interested in another event, such as "settings", has to read `events`
        // itself before calling this.
        std::vector<std::string> out;
        for (auto const& e : events.events())
            if (e.name == "changed")
                out.push_back(json::parse(e.payload).at("why").get<std::string>());
        events.clear();
        return out;
    }

    // Counts stored objects, not what the calendar shows: a series together with its moved
    // occurrence is one object. A store failure gives -1, which can't match an expected count, so
    // it isn't mistaken for an empty calendar.
    int64_t object_count()
    {
        auto objects = app->engine->store().objects_in_calendar("local:personal");
        EXPECT_TRUE(objects);
        return objects ? int64_t(objects->size()) : -1;
    }
};

// The least a new event needs in these tests. Start and end are wall-clock times without an offset
// and `tzid` says how to read them; with UTC, results don't depend on the time zone of the
// machine.
json draft(std::string const& summary, std::string const& start = "2025-03-01T09:30:00",
    std::string const& end = "2025-03-01T10:30:00")
{
    return { { "calendarId", "local:personal" }, { "summary", summary }, { "start", start }, { "end", end },
        { "tzid", "UTC" } };
}

// Binary mode keeps the CRLF line ends of calendar text as they are on disk, so a comparison with
// the stored text is byte for byte. A file that can't be opened reads as empty.
std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- The dispatcher ----

TEST_F(DispatchTest, NamesAreMatchedExactly)
{
    for (auto const* name : { "Undo", "und", "update_install_now1", "settings_gex", "", "ui_ready " })
        EXPECT_FALSE(call(name).found) << name;
    // The page may announce itself more than once, as it does when it starts again; the second
    // call must resolve just like the first.
    EXPECT_EQ(ok("ui_ready"), json(nullptr));
    EXPECT_EQ(ok("ui_ready"), json(nullptr));

    // The argument here is valid, so the missing state is the one possible reason for the refusal.
    // The name still counts as found, and the handler has run by the time `invoke_dispatch`
    // returns, which is why `text` can be read at once and captured by reference.
    std::string text;
    shell::Invocation without_state { "undo", shell::JsonPayload { R"({"journal":1})" }, "main",
        shell::Responder::to_handler([&](Outcome, std::string answer) { text = std::move(answer); }) };
    EXPECT_TRUE(lib::invoke_dispatch(nullptr, without_state));
    EXPECT_EQ(text,
        "state not managed for field `st` on command `undo`. You must call `.manage()` before using this command");
}

TEST_F(DispatchTest, RefusedArgumentsAreAnsweredAsOneText)
{
    struct Case {
        char const* command;
        json args;
        char const* text;
    };
    // One case for each way an argument can fail: key missing, wrong type, unknown variant. The
    // journal is 3.0 and not 3 because it is written out as `3.0`, and a float is refused for an
    // integer even when its value is whole.
    Case const cases[] = {
        { "detail", json::object(),
            "invalid args `objectId` for command `detail`: command detail missing required key objectId" },
        { "undo", { { "journal", 3.0 } },
            "invalid args `journal` for command `undo`: invalid type: floating point `3.0`, expected i64" },
        // The first bad argument ends the reading: the bad draft after the bad scope is not looked at.
        { "event_update", { { "objectId", 1 }, { "scope", "todo" }, { "draft", 5 } },
            "invalid args `scope` for command `event_update`: unknown variant `todo`, expected one of `this`, "
            "`following`, `all`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refused(c.command, c.args), c.text) << c.command;

    // detail with only objectId and with rid null read the same (and fail the same in the engine).
    EXPECT_EQ(refused("detail", { { "objectId", 99 } }), "evento no encontrado");
    EXPECT_EQ(refused("detail", { { "objectId", 99 }, { "rid", nullptr } }), "evento no encontrado");

    // A bytes payload has no keys to look up, so the first argument the command wants is the one
    // named in the refusal.
    auto bytes = call("undo", shell::BytesPayload { "\x01\x02" });
    EXPECT_EQ(bytes.outcome, Outcome::Rejected);
    EXPECT_EQ(bytes.text,
        "invalid args `journal` for command `undo`: command undo expected a value for key journal but the IPC "
        "call used a bytes payload");
    // A command without JSON arguments ignores the payload.
    EXPECT_EQ(call("trash_list", shell::BytesPayload { "x" }).outcome, Outcome::Resolved);
}

TEST_F(DispatchTest, AsynchronousCommandsAnswerFromTheirTask)
{
    // `respond` without `comment`: refused by the task, on a pool thread, after the dispatcher returned.
    auto missing = call("respond", { { "inviteId", "inv:1" }, { "partstat", "accepted" } });
    // Must stop the test when it fails: the reply for an unknown command carries a default thread
    // id, which also differs from this thread, so the thread check below would pass without
    // proving anything.
    ASSERT_TRUE(missing.found);
    EXPECT_EQ(missing.text,
        "invalid args `comment` for command `respond`: command respond missing required key comment");
    EXPECT_NE(missing.thread, std::this_thread::get_id());

    // With an empty comment the body runs (and the engine knows no such invitation).
    EXPECT_EQ(refused("respond", { { "inviteId", "inv:nada" }, { "partstat", "accepted" }, { "comment", "" } }),
        "invitación no encontrada");
    // `respond_event` gets as far as the engine with no `comment` at all, unlike `respond`, where
    // the key is required even if its text is empty.
    EXPECT_EQ(refused("respond_event", { { "objectId", 42 }, { "partstat", "declined" } }), "evento no encontrado");
    EXPECT_TRUE(changes().empty());
}

TEST_F(DispatchTest, SuggestionCommandsReachTheOutbox)
{
    auto const info = ok("suggest_info");
    EXPECT_EQ(info.at("version"), std::string(lib::VERSION));
    EXPECT_FALSE(info.at("os").get<std::string>().empty());

    // Refused before anything is stored; a missing lang or email is none.
    EXPECT_EQ(refused("suggest_send", { { "req", { { "kind", "fallo" }, { "text", " t " } } } }), "too_short");
    // The text is long enough here, so the refusal is about the kind alone.
    EXPECT_EQ(refused("suggest_send", { { "req", { { "kind", "idea" }, { "text", "Una idea" } } } }), "bad_kind");
    auto const outbox = app->data_folder / "suggestions" / "outbox.json";
    EXPECT_FALSE(std::filesystem::exists(outbox));

    // No service on that port: kept for the background sender.
    zeltocal_testing::EnvVar url("ZELTO_SUGGEST_URL", "http://127.0.0.1:9/api/app/v1/sugerencias");
    // The command resolves although nothing could be delivered: "queued" means the suggestion is
    // on disk, and the outbox file is there to be read as soon as the answer arrives.
    EXPECT_EQ(ok("suggest_send", { { "req", { { "kind", "fallo" }, { "text", "No abre" }, { "email", nullptr } } } }),
        "queued");
    std::ifstream in(outbox);
    auto const stored = json::parse(in);
    ASSERT_EQ(stored.size(), 1u);
    // The two absent values are stored differently: a missing lang still has its `idioma` key,
    // while a null email leaves no `correo` key at all.
    EXPECT_EQ(stored[0].at("idioma"), "");
    EXPECT_FALSE(stored[0].contains("correo"));
    EXPECT_EQ(stored[0].at("version"), std::string(lib::VERSION));
    EXPECT_TRUE(events.events().empty());

    // The sign-in commands are built: a build without clients answers them as such.
    EXPECT_EQ(refused("oauth_start", { { "kind", "google" }, { "texts", { "a", "b" } } }),
        "unavailable|esta compilación no trae ese inicio de sesión");
    // Cancelling with no sign-in under way is not an error, and a null email gives no consent
    // address instead of a refusal.
    EXPECT_TRUE(ok("oauth_cancel", json::object()).is_null());
    EXPECT_TRUE(ok("admin_consent_url", { { "email", nullptr } }).is_null());
}

// ---- Event bodies against a real engine ----

TEST_F(DispatchTest, CreateUpdateDeleteAndUndoRoundTrip)
{
    // Creating answers an object with exactly two keys, the new event's id and the journal row
    // that undoes it. Updating and deleting, further down, answer the bare journal number, since
    // the caller already has the id.
    auto created = ok("event_create", { { "draft", draft("Cita") } });
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created.size(), 2u);
    auto const object_id = created.at("objectId").get<int64_t>();
    auto const create_journal = created.at("journal").get<int64_t>();
    EXPECT_EQ(changes(), std::vector<std::string> { "local" });

    // The two bounds are spelled differently, one with milliseconds and one without; both forms
    // have to be read.
    auto const month = json { { "from", "2025-03-01T00:00:00Z" }, { "to", "2025-04-01T00:00:00.000Z" } };
    auto listed = ok("instances", month);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("summary"), "Cita");
    EXPECT_EQ(ok("detail", { { "objectId", object_id } }).at("draft").at("summary"), "Cita");

    auto const update_journal
        = ok("event_update", { { "objectId", object_id }, { "scope", "all" }, { "draft", draft("Cita nueva") } });
    ASSERT_TRUE(update_journal.is_number_integer());
    EXPECT_EQ(ok("instances", month)[0].at("summary"), "Cita nueva");

    auto const delete_journal = ok("event_delete", { { "objectId", object_id }, { "scope", "all" } });
    ASSERT_TRUE(delete_journal.is_number_integer());
    EXPECT_TRUE(ok("instances", month).empty());
    EXPECT_EQ(ok("trash_list").size(), 1u);
    // Two reasons for two writes: the update and the deletion. The `instances` and `trash_list`
    // calls made in between are reads and emit nothing.
    EXPECT_EQ(changes(), (std::vector<std::string> { "local", "local" }));

    // Undo walks back: the deletion, then the change, then the creation.
    EXPECT_EQ(ok("undo", { { "journal", delete_journal } }), json(nullptr));
    EXPECT_EQ(ok("instances", month)[0].at("summary"), "Cita nueva");
    EXPECT_TRUE(ok("trash_list").empty()) << "the deletion's trash row went with its undo";
    EXPECT_EQ(ok("undo", { { "journal", update_journal } }), json(nullptr));
    EXPECT_EQ(ok("instances", month)[0].at("summary"), "Cita");
    EXPECT_EQ(ok("undo", { { "journal", create_journal } }), json(nullptr));
    EXPECT_TRUE(ok("instances", month).empty());
    EXPECT_EQ(changes(), (std::vector<std::string> { "local", "local", "local" }));

    // A journal row undoes once; a failed command emits nothing.
    EXPECT_EQ(refused("undo", { { "journal", create_journal } }), "nada que deshacer");
    EXPECT_TRUE(changes().empty());
}

// A change the account's server cannot take reaches the page by its code, which the page words in the
// person's language; the engine's own words follow the code.
TEST_F(DispatchTest, AChangeTheServerCannotTakeIsAnsweredByItsCode)
{
    namespace store = zeltocal_core::store;
    // The rows go in by dependency: the calendar names the account, and the object names the
    // calendar. They are written straight to the store because no command here can make an account
    // without a sign-in.
    auto& db = app->engine->store();
    store::Account account;
    account.id = "ms";
    account.kind = "microsoft";
    account.position = 1;
    ASSERT_TRUE(db.upsert_account(account));
    store::Calendar calendar;
    calendar.id = "ms:0";
    calendar.account_id = "ms";
    calendar.remote_id = "cal-ms";
    ASSERT_TRUE(db.upsert_calendar(calendar));
    // The event has no RRULE of its own; `X-ZELTO-GRAPH-SERIES` is what ties it to a series on the
    // server. It is stored as not dirty, as an event with no local changes waiting to be sent.
    auto const id = db.upsert_object("ms:0", "occ1", std::string("e1"),
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//x//EN\r\nBEGIN:VEVENT\r\nUID:occ1@x\r\n"
        "DTSTAMP:20260101T000000Z\r\nSUMMARY:Ocurrencia\r\nDTSTART:20260105T080000Z\r\n"
        "DTEND:20260105T090000Z\r\nX-ZELTO-GRAPH-SERIES:serie-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        store::Dirty::No);
    ASSERT_TRUE(id) << id.error().to_string();
    json moved = draft("Ocurrencia", "2026-01-05T10:00:00", "2026-01-05T11:00:00");
    moved["calendarId"] = "ms:0";
    // An edit reaching beyond this one occurrence is what gets refused, so the scope "this" is not
    // in the list. `rfind` with position 0 looks at the start alone, so the code has to come first
    // and the engine's own words may go on after it.
    for (auto const* scope : { "following", "all" }) {
        auto const text = refused("event_update", { { "objectId", id.value() }, { "scope", scope }, { "draft", moved } });
        EXPECT_EQ(text.rfind("unsupported|Outlook no admite", 0), 0u) << scope << ": " << text;
    }
    // Any other refusal keeps its words as they are.
    EXPECT_EQ(refused("event_update", { { "objectId", id.value() + 100 }, { "scope", "all" }, { "draft", moved } }),
        "evento no encontrado");
    EXPECT_TRUE(changes().empty());
}

TEST_F(DispatchTest, TrashRestorePutsADeletedSeriesBack)
{
    auto const object_id = ok("event_create", { { "draft", draft("Papelera") } }).at("objectId");
    ok("event_delete", { { "objectId", object_id }, { "scope", "all" } });
    auto trash = ok("trash_list");
    ASSERT_EQ(trash.size(), 1u);
    // Throws away the events of the creation and the deletion, so that the next look shows what
    // the restore alone emitted.
    changes();
    EXPECT_EQ(ok("trash_restore", { { "id", trash[0].at("id") } }), json(nullptr));
    EXPECT_EQ(changes(), std::vector<std::string> { "local" });
    EXPECT_TRUE(ok("trash_list").empty());
    EXPECT_EQ(object_count(), 1);
    // Restoring used up the row, so the same id can't bring the event back a second time.
    EXPECT_EQ(refused("trash_restore", { { "id", trash[0].at("id") } }), "no está en la papelera");

    // A row whose event is in the calendar as it stands restores nothing and says so; only the row goes.
    auto& store = app->engine->store();
    auto const stored = store.objects_in_calendar("local:personal").value();
    ASSERT_EQ(stored.size(), 1u);
    // Makes a trash row by hand with the same text as the live event, a state the commands above
    // don't lead to. The restore then answers "already_there" where a real one answers null, and
    // the page can tell them apart.
    int64_t const stale = store.add_trash("local:personal", stored[0].ics, "deleted").value();
    EXPECT_EQ(ok("trash_restore", { { "id", stale } }), json("already_there"));
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(ok("trash_list").empty());
    EXPECT_EQ(store.objects_in_calendar("local:personal").value(), stored);
}

TEST_F(DispatchTest, SearchNeedsTwoBytes)
{
    ok("event_create", { { "draft", draft("Reunión de équipo") } });
    // The length is measured after trimming: " R " has three bytes but only one that counts, so
    // the answer is an empty list and not a refusal. "Re" has two and is searched for.
    for (auto const* q : { "", "   ", "R", " R " })
        EXPECT_EQ(ok("search", { { "q", q } }), json::array()) << q;
    EXPECT_EQ(ok("search", { { "q", "Re" } }).size(), 1u);
    EXPECT_EQ(ok("search", { { "q", "é" } }).size(), 1u); // one letter of two bytes reaches the engine
}

TEST(ExportFileName, KeepsAsciiLettersDigitsAndDashesUpTo40)
{
    struct Case {
        char const* uid;
        char const* name;
    };
    // In the second case the 36 characters of the identifier are kept, the `@` is dropped, and
    // "exam" fills the name up to 40; the suffix comes on top of that. When no character survives,
    // the name falls back to `evento`.
    Case const cases[] = {
        { "ab c!d@e.f 1", "abcdef1.ics" },
        { "123e4567-e89b-12d3-a456-426614174000@example", "123e4567-e89b-12d3-a456-426614174000exam.ics" },
        { "@ ñ.", "evento.ics" },
        { "", "evento.ics" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(zeltocal_desktop_lib::commands::export_file_name(c.uid), c.name) << c.uid;
}

TEST_F(DispatchTest, ExportWritesTheStoredTextIntoDownloads)
{
    // The expected path below is `Downloads` under this temporary home. Both variables are set so
    // that the export lands there and not in the real home folder of whoever runs the test.
    zeltocal_testing::TempDir home;
    zeltocal_testing::EnvVar set_home("HOME", home.path().c_str());
    zeltocal_testing::EnvVar no_config("XDG_CONFIG_HOME", nullptr);

    auto const object_id = ok("event_create", { { "draft", draft("Exportar") } }).at("objectId").get<int64_t>();
    auto const stored = app->engine->store().object(object_id).value();
    ASSERT_TRUE(stored);

    // The folder is neither created nor checked: a missing one fails with the system's words.
    auto const missing = refused("export_event", { { "objectId", object_id } });
    EXPECT_FALSE(missing.empty());
    // The refusal must not repeat the path it tried to write.
    EXPECT_EQ(missing.find("Downloads"), std::string::npos) << missing;

    std::filesystem::create_directory(home / "Downloads");
    auto const expected = home / "Downloads" / zeltocal_desktop_lib::commands::export_file_name(stored->uid);
    EXPECT_EQ(ok("export_event", { { "objectId", object_id } }), expected.string());
    EXPECT_EQ(read_text(expected), stored->ics);
    // A second export replaces the file.
    std::ofstream(expected) << "viejo";
    EXPECT_EQ(ok("export_event", { { "objectId", object_id } }), expected.string());
    EXPECT_EQ(read_text(expected), stored->ics);
    // Exactly one entry in the folder: the second export wrote over the first, and left neither a
    // numbered copy nor a temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "Downloads"), {}), 1);

    EXPECT_EQ(refused("export_event", { { "objectId", object_id + 100 } }), "no existe");
}

// ---- Import ----

constexpr char const* SERIES = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n"
                               "BEGIN:VEVENT\r\nUID:serie@test\r\nDTSTAMP:20250101T000000Z\r\n"
                               "DTSTART:20250303T090000Z\r\nDTEND:20250303T100000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                               "EXDATE:20250305T090000Z\r\nSUMMARY:Serie\r\nX-PROPIO:se queda\r\nEND:VEVENT\r\n"
                               "BEGIN:VEVENT\r\nUID:serie@test\r\nDTSTAMP:20250101T000000Z\r\n"
                               "RECURRENCE-ID:20250304T090000Z\r\nDTSTART:20250304T150000Z\r\n"
                               "DTEND:20250304T160000Z\r\nSUMMARY:Serie movida\r\nEND:VEVENT\r\n"
                               "BEGIN:VEVENT\r\nUID:suelto@test\r\nDTSTAMP:20250101T000000Z\r\n"
                               "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nSUMMARY:Suelto\r\n"
                               "END:VEVENT\r\nEND:VCALENDAR\r\n";

TEST_F(DispatchTest, ImportAddKeepsTheWholeSourceObject)
{
    // `SERIES` has three VEVENTs but two events: the first two share a UID, one being the series
    // and the other its occurrence of 4 March moved to 15:00. They make one draft, and "Suelto"
    // makes the second.
    auto preview = ok("import_ics_text", { { "text", SERIES }, { "source", "file" } });
    EXPECT_EQ(changes(), std::vector<std::string> { "import" });
    ASSERT_EQ(preview.at("kind"), "events");
    auto drafts = preview.at("events");
    ASSERT_EQ(drafts.size(), 2u);

    // `indexes[i]` says which event of the preview `drafts[i]` stands for. That is how the program
    // finds the whole source object it kept, as the draft from the page doesn't carry it. The
    // answer is the number of events added, and the whole batch emits a single "local".
    EXPECT_EQ(ok("import_add",
                  { { "drafts", drafts }, { "calendarId", "local:personal" }, { "previewId", preview.at("previewId") },
                      { "indexes", json::array({ 0, 1 }) } }),
        json(2));
    EXPECT_EQ(changes(), std::vector<std::string> { "local" });

    auto const month = json { { "from", "2025-03-01T00:00:00Z" }, { "to", "2025-04-01T00:00:00Z" } };
    std::vector<std::string> seen;
    for (auto const& instance : ok("instances", month))
        seen.push_back(instance.at("summary").get<std::string>() + " " + instance.at("start").get<std::string>());
    // Five daily occurrences from 3 March give the 3rd to the 7th. The EXDATE takes out the 5th
    // and the override moves the 4th to 15:00, so four are left, and "Suelto" is the fifth line.
    EXPECT_EQ(seen,
        (std::vector<std::string> { "Serie 2025-03-03T09:00:00Z", "Serie movida 2025-03-04T15:00:00Z",
            "Serie 2025-03-06T09:00:00Z", "Serie 2025-03-07T09:00:00Z", "Suelto 2025-03-10T09:00:00Z" }));
    auto const objects = app->engine->store().objects_by_uid("serie@test").value();
    ASSERT_EQ(objects.size(), 1u);
    // `X-PROPIO` is no part of what the page was sent, so finding it in the store shows that the
    // text came from the kept source and was not rebuilt from the draft.
    EXPECT_NE(objects[0].ics.find("X-PROPIO:se queda"), std::string::npos);
}

TEST_F(DispatchTest, ImportAddStoresUntouchedEventsByteForByte)
{
    // Holiday files carry an empty RRULE; such a draft comes back from the page with the rule as null.
    constexpr char const* holidays = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//festivos//ES\r\n"
                                     "BEGIN:VEVENT\r\nUID:reyes@festivos\r\nDTSTAMP:20240101T000000Z\r\n"
                                     "DTSTART;VALUE=DATE:20260106\r\nDTEND;VALUE=DATE:20260107\r\nRRULE:\r\n"
                                     "SUMMARY:Reyes\r\nEND:VEVENT\r\n"
                                     "BEGIN:VEVENT\r\nUID:misa@festivos\r\nDTSTAMP:20240101T000000Z\r\n"
                                     "DTSTART:20260106T110000Z\r\nDTEND:20260106T120000Z\r\nRRULE:\r\n"
                                     "SUMMARY:Misa\r\nLAST-MODIFIED:20240101T000000Z\r\nEND:VEVENT\r\n"
                                     "END:VCALENDAR\r\n";
    // One all-day and one timed event, since the two kinds spell their dates differently and
    // either could be rewritten on its own way into the store.
    auto const preview = ok("import_ics_text", { { "text", holidays }, { "source", "file" } });
    auto const drafts = preview.at("events");
    ASSERT_EQ(drafts.size(), 2u);
    for (auto const& draft : drafts)
        EXPECT_TRUE(draft.at("rrule").is_null()) << draft.dump();
    ASSERT_EQ(ok("import_add",
                  { { "drafts", drafts }, { "calendarId", "local:personal" }, { "previewId", preview.at("previewId") },
                      { "indexes", json::array({ 0, 1 }) } }),
        json(2));

    // What is stored is the whole object the engine previewed, byte for byte.
    auto const previewed = zeltocal_core::engine::import_ics(*app->engine, holidays, "file");
    ASSERT_TRUE(previewed);
    for (auto const& draft : previewed->events) {
        ASSERT_TRUE(draft.source);
        auto const uid = draft.source->find("reyes@") != std::string::npos ? "reyes@festivos" : "misa@festivos";
        auto const stored = app->engine->store().objects_by_uid(uid).value();
        ASSERT_EQ(stored.size(), 1u) << uid;
        EXPECT_EQ(stored[0].ics, *draft.source) << uid;
    }
}

// The page gets what it shows of a preview and a name for it, never the events' whole objects: those stay
// in the program while the preview lasts, beside the previews lined up behind it. Adding from a preview
// that ended is refused, and makes nothing.
TEST_F(DispatchTest, APreviewsWholeObjectsStayInTheProgramWhileItLasts)
{
    auto const first = ok("import_ics_text", { { "text", SERIES }, { "source", "file" } });
    ASSERT_TRUE(first.at("previewId").is_number_unsigned()) << first.dump();
    EXPECT_EQ(first.dump().find("BEGIN:VCALENDAR"), std::string::npos) << first.dump();
    EXPECT_EQ(first.dump().find("\"source\""), std::string::npos) << first.dump();
    // Sends one draft, the first, with whatever indexes it is given, and expects a refusal. No use
    // of it may add anything, which the object count at the end confirms.
    auto const add = [&](json const& preview, json const& indexes) {
        return refused("import_add",
            { { "drafts", json::array({ preview.at("events")[0] }) }, { "calendarId", "local:personal" },
                { "previewId", preview.at("previewId") }, { "indexes", indexes } });
    };
    // The preview holds events 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(add(first, json::array({ 2 })), "no hay evento 2 en la vista previa");
    EXPECT_EQ(refused("import_add",
                  { { "drafts", first.at("events") }, { "calendarId", "local:personal" },
                      { "previewId", first.at("previewId") }, { "indexes", json::array({ 0 }) } }),
        "los eventos no corresponden a la vista previa");

    auto const second = ok("import_ics_text", { { "text", SERIES }, { "source", "file" } });
    EXPECT_NE(second.at("previewId"), first.at("previewId"));
    // Index 2 works as a probe: being refused for the index means the preview was found, so it is
    // still open, and nothing is added by asking. After `import_end` the valid index 0 is used, so
    // that the closed preview is the one reason left for the refusal.
    EXPECT_EQ(add(first, json::array({ 2 })), "no hay evento 2 en la vista previa") << "still kept";
    EXPECT_EQ(ok("import_end", { { "previewId", first.at("previewId") } }), json(nullptr));
    EXPECT_EQ(add(first, json::array({ 0 })), "la vista previa ya no está abierta");
    EXPECT_EQ(ok("import_end", { { "previewId", second.at("previewId") } }), json(nullptr));
    EXPECT_EQ(add(second, json::array({ 0 })), "la vista previa ya no está abierta");
    EXPECT_EQ(object_count(), 0);

    // An invitation has no preview to keep.
    EXPECT_TRUE(ok("import_ics_text", { { "text", "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:r\r\n"
                                                    "DTSTART:20250101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" },
                           { "source", "file" } })
                    .at("previewId")
                    .is_null());
}

// Files opened one after another are previewed one after another: each preview waits with its objects
// kept until the page ends it. Past the bound the next is refused by its code, and the page says so;
// ending one makes room, and a page that starts again ends every one the last page lined up.
TEST_F(DispatchTest, PreviewsWaitInTurnUpToABound)
{
    std::vector<json> kept;
    for (size_t i = 0; i < zeltocal_desktop_lib::commands::max_kept_import_previews; ++i)
        kept.push_back(ok("import_ics_text", { { "text", SERIES }, { "source", "file" } }));
    auto const over = refused("import_ics_text", { { "text", SERIES }, { "source", "file" } });
    EXPECT_TRUE(over.starts_with("too_many|")) << over;
    // Asks the kept previews directly for the source of event 0. This gives a value while the
    // preview is kept and nothing once it has ended, without going through a command that could
    // change anything.
    auto const sources = [](json const& preview) {
        return zeltocal_desktop_lib::commands::import_preview_sources(preview.at("previewId").get<uint64_t>(),
            std::vector<int64_t> { 0 });
    };
    for (auto const& preview : kept)
        EXPECT_TRUE(sources(preview)) << preview.at("previewId");

    EXPECT_EQ(ok("import_end", { { "previewId", kept.front().at("previewId") } }), json(nullptr));
    auto const next = ok("import_ics_text", { { "text", SERIES }, { "source", "file" } });
    EXPECT_TRUE(sources(next));

    // The last kept preview and the new one are both open up to this call, so finding them gone
    // afterwards is the work of `ui_ready`.
    zeltocal_desktop_lib::lib::ui_ready(*app);
    EXPECT_FALSE(sources(next));
    EXPECT_FALSE(sources(kept.back()));
}

// A calendar without events, from the page or handed over, opens no preview: the one on screen stays
// open. And each event of a preview is added once, however often the page names it.
TEST_F(DispatchTest, AnEmptyImportLeavesTheOpenPreviewAndEachEventIsAddedOnce)
{
    auto const open = ok("import_ics_text", { { "text", SERIES }, { "source", "file" } });
    auto const empty = ok("import_ics_text",
        { { "text", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nEND:VCALENDAR\r\n" },
            { "source", "file" } });
    EXPECT_EQ(empty.at("events").size(), 0u) << empty.dump();
    EXPECT_TRUE(empty.at("previewId").is_null()) << empty.dump();

    // Builds the drafts from the indexes, repeats included, so both lists have the same length.
    // Otherwise the call would be refused for the mismatch before the repeated index was looked
    // at.
    auto const add = [&](json const& indexes) {
        json drafts = json::array();
        for (auto const& index : indexes)
            drafts.push_back(open.at("events")[index.get<size_t>()]);
        return json { { "drafts", drafts }, { "calendarId", "local:personal" }, { "previewId", open.at("previewId") },
            { "indexes", indexes } };
    };
    EXPECT_EQ(refused("import_add", add(json::array({ 1, 1, 1 }))),
        "el evento 1 de la vista previa se nombra dos veces");
    EXPECT_EQ(refused("import_add", add(json::array({ 0, 1, 0 }))),
        "el evento 0 de la vista previa se nombra dos veces");
    // In 0, 1, 0 the repeat comes last, yet neither of the first two events was added: the list is
    // checked as a whole before the first write.
    EXPECT_EQ(object_count(), 0);
    // The order of the indexes is free as long as the drafts follow it.
    EXPECT_EQ(ok("import_add", add(json::array({ 1, 0 }))), json(2));
    EXPECT_EQ(object_count(), 2);
}

TEST_F(DispatchTest, ImportAddThatFailsPartWayStillTellsOfTheEventsItMade)
{
    auto good = draft("Primero");
    auto bad = draft("Segundo");
    // The drafts here come without a preview, so their own `source` is read. Text that is no
    // calendar makes the second draft fail after the first one has been stored.
    bad["source"] = "esto no es un calendario";
    auto const text = refused("import_add", { { "drafts", { good, bad } }, { "calendarId", "local:personal" } });
    EXPECT_FALSE(text.empty());
    // The first event stays: a failure part way does not take back what was already added. The
    // page has to hear of it although the command was refused, hence the "local" below.
    EXPECT_EQ(object_count(), 1);
    EXPECT_EQ(changes(), std::vector<std::string> { "local" });

    // Nothing made: no tail. An empty list makes nothing but still runs it.
    EXPECT_FALSE(refused("import_add", { { "drafts", { bad } }, { "calendarId", "local:personal" } }).empty());
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(ok("import_add", { { "drafts", json::array() }, { "calendarId", "local:personal" } }), json(0));
    EXPECT_EQ(changes(), std::vector<std::string> { "local" });

    // A read-only calendar refuses the first draft: nothing made, nothing emitted.
    auto calendar = app->engine->store().calendar("local:personal").value().value();
    calendar.readonly = true;
    ASSERT_TRUE(app->engine->store().upsert_calendar(calendar));
    EXPECT_EQ(refused("import_add", { { "drafts", { good } }, { "calendarId", "local:personal" } }), "readonly");
    EXPECT_TRUE(changes().empty());
}

TEST_F(DispatchTest, ImportIcsFileLimitsAndReadsLossily)
{
    zeltocal_testing::TempDir files;
    auto const big = files / "grande.ics";
    std::ofstream(big).close();
    // The limit is 20 MiB, 20 × 1,048,576 = 20,971,520 bytes, and this file has one byte more. It
    // holds nothing but zeros, so the answer about its size shows that the size is checked before
    // the contents are read as a calendar.
    std::filesystem::resize_file(big, 20'971'521);
    EXPECT_EQ(refused("import_ics_file", { { "path", big.string() } }),
        "too_big|el fichero es demasiado grande para importarlo de una vez (más de 20 MiB): divídelo en ficheros más pequeños");
    // A file of exactly the limit is read: the calendar padded with a long property to that size.
    auto const at_limit = files / "justo.ics";
    {
        std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\n"
                           "UID:justo@test\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\n"
                           "SUMMARY:Justo\r\nX-RELLENO:";
        std::string const tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        // The padding is the limit less the text before and after it, so the file comes to exactly
        // 20,971,520 bytes. Binary mode below keeps that count, with no line end rewritten.
        head.append(20'971'520 - head.size() - tail.size(), 'x');
        std::ofstream(at_limit, std::ios::binary) << head << tail;
    }
    ASSERT_EQ(std::filesystem::file_size(at_limit), 20'971'520u);
    EXPECT_EQ(ok("import_ics_file", { { "path", at_limit.string() } }).at("events")[0].at("summary"), "Justo");
    EXPECT_EQ(changes(), std::vector<std::string> { "import" });

    auto const bad_utf8 = files / "latin1.ics";
    std::string text = SERIES;
    // The search finds the summary, as the UID spells `suelto` in lower case. The byte E9 followed
    // by a plain letter is not valid UTF-8; the reader puts U+FFFD (EF BF BD) in its place and
    // keeps the rest of the name, instead of refusing the file.
    text.replace(text.find("Suelto"), 6, "Su\xe9lto");
    std::ofstream(bad_utf8, std::ios::binary) << text;
    auto preview = ok("import_ics_file", { { "path", bad_utf8.string() } });
    ASSERT_EQ(preview.at("events").size(), 2u);
    EXPECT_EQ(preview.at("events")[1].at("summary"), "Su\xef\xbf\xbdlto");
    EXPECT_EQ(changes(), std::vector<std::string> { "import" });

    EXPECT_FALSE(refused("import_ics_file", { { "path", (files / "falta.ics").string() } }).empty());
    EXPECT_EQ(refused("import_ics_text", { { "text", "hola" }, { "source", "file" } }).rfind(
                  "el fichero no es un calendario", 0),
        0u);
    EXPECT_TRUE(changes().empty());
}

// The page's file and text commands refuse a document of more events than a preview holds, however its
// events are opened, with the code the page reads: "too_big", then the reason.
TEST_F(DispatchTest, ImportCommandsRefuseTooManyEventsInEverySpellingByCode)
{
    zeltocal_testing::TempDir files;
    auto const path = files / "muchos.ics";
    for (auto const& spelling : zeltocal_testing::begin_spellings) {
        // One event over the limit, so the refusal is for the count. The document is built anew
        // for each spelling of the line that opens an event, as a count that knows just one
        // spelling would let the others through.
        auto const text = zeltocal_testing::events_document(zeltocal_core::engine::MAX_IMPORT_EVENTS + 1, spelling.line);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        for (auto const& [name, args] : { std::pair { "import_ics_text", json { { "text", text }, { "source", "file" } } },
                 std::pair { "import_ics_file", json { { "path", path.string() } } } }) {
            // Uses `call` and not `refused`, so that a failure can name the spelling as well as
            // the command.
            auto const reply = call(name, args);
            EXPECT_EQ(reply.outcome, Outcome::Rejected) << name << ", " << spelling.name;
            EXPECT_TRUE(reply.text.starts_with("too_big|el fichero es demasiado grande")) << name << ", " << spelling.name;
        }
    }
    EXPECT_TRUE(changes().empty());
}

// ---- Invitations ----

constexpr char const* INVITATION = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nMETHOD:REQUEST\r\n"
                                   "BEGIN:VEVENT\r\nUID:invita@test\r\nDTSTAMP:20250101T000000Z\r\n"
                                   "DTSTART:20990310T090000Z\r\nDTEND:20990310T100000Z\r\nSUMMARY:Comida\r\n"
                                   "ORGANIZER:mailto:jefa@example.com\r\n"
                                   "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@example.com\r\n"
                                   "END:VEVENT\r\nEND:VCALENDAR\r\n";

TEST_F(DispatchTest, RespondAnswersTheOutcomeAndWhetherMailCanComposeIt)
{
    // An empty folder of its own keeps a mail application installed on the machine from changing
    // the answers; the manifests found are the ones written below. The identity set next is the
    // address on the invitation's ATTENDEE line.
    zeltocal_testing::TempDir link_dir;
    zeltocal_testing::EnvVar set_link("KARVONIX_LINK_DIR", link_dir.path().c_str());
    ASSERT_TRUE(app->engine->store().set_setting("identities", "yo@example.com"));

    // Imports the same invitation anew and answers it. `respond` takes the id with an "inv:"
    // prefix, while `dismiss_invite` further down takes it bare. The `changes` call in the middle
    // drops what the import emitted, so the "local" that follows belongs to the answer.
    auto answer = [&](char const* partstat) {
        auto imported = ok("import_ics_text", { { "text", INVITATION }, { "source", "mail" } });
        EXPECT_EQ(imported.at("kind"), "invite");
        auto const id = "inv:" + imported.at("inviteId").get<std::string>();
        changes();
        auto reply = ok("respond", { { "inviteId", id }, { "partstat", partstat }, { "comment", "" }, { "addTo", nullptr } });
        EXPECT_EQ(changes(), std::vector<std::string> { "local" });
        return reply;
    };

    // No manifest of the mail application: no mail. (Later answers find the event the first one added
    // to the calendar, and answer that.)
    auto const first = answer("accepted");
    EXPECT_EQ(first.at("mailInstalled"), false);
    EXPECT_EQ(first.at("outcome").at("organizer"), "jefa@example.com");
    EXPECT_NE(first.at("outcome").at("replyIcs").get<std::string>().find("PARTSTAT=ACCEPTED"), std::string::npos);
    EXPECT_TRUE(ok("invitations", { { "includeAnswered", false } }).empty());

    // A manifest whose program exists and that lists mail.compose.
    zeltocal_link::manifest::Manifest mail;
    mail.app = "mail";
    mail.version = "1.0.0";
    mail.actions = { "mail.unread", "mail.compose" };
    mail.exe = "/bin/true";
    ASSERT_TRUE(zeltocal_link::manifest::write(mail, link_dir / "apps"));
    // The same running program now says yes, so the manifest is looked up at each answer and not
    // once at the start.
    EXPECT_EQ(answer("tentative").at("mailInstalled"), true);

    // Without the action, or with a program that is gone, it cannot.
    mail.actions = { "mail.unread" };
    ASSERT_TRUE(zeltocal_link::manifest::write(mail, link_dir / "apps"));
    EXPECT_EQ(answer("declined").at("mailInstalled"), false);
    mail.actions = { "mail.compose" };
    mail.exe = (link_dir / "no-existe").string();
    ASSERT_TRUE(zeltocal_link::manifest::write(mail, link_dir / "apps"));
    EXPECT_EQ(answer("accepted").at("mailInstalled"), false);

    // Dismissing hides an imported invitation and runs the tail.
    auto imported = ok("import_ics_text", { { "text", INVITATION }, { "source", "mail" } });
    changes();
    EXPECT_EQ(ok("dismiss_invite", { { "inviteId", imported.at("inviteId") } }), json(nullptr));
    EXPECT_EQ(changes(), std::vector<std::string> { "local" });
    auto all = ok("invitations", { { "includeAnswered", true } });
    // Five imports of one UID leave a single entry, and dismissing it wins over the answers given
    // before.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("state"), "dismissed");
}

// ---- Settings ----

TEST_F(DispatchTest, SettingsSetStoresEmitsAndAnswersTheMergedObject)
{
    // The patch names two keys that already exist, so the merged object keeps its 17 and the
    // settings not named keep their values.
    auto defaults = ok("settings_get");
    EXPECT_EQ(defaults.size(), 17u);
    auto merged = ok("settings_set", { { "patch", { { "theme", "dark" }, { "dockShare", false } } } });
    EXPECT_EQ(merged.at("theme"), "dark");
    EXPECT_EQ(merged.size(), 17u);
    // Read from `events` directly, because `changes` passes over events of other names and then
    // clears them. The emitted payload has to equal the answer, so a page that listens and the
    // page that asked end up with the same settings.
    auto emitted = events.events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "settings");
    EXPECT_EQ(json::parse(emitted[0].payload), merged);
    EXPECT_EQ(ok("settings_get"), merged);
    EXPECT_FALSE(std::filesystem::exists(folder / "agenda.ics"));
    // Turning `dockShare` on writes the agenda file before the command answers, so it can be
    // looked for straight away.
    ok("settings_set", { { "patch", { { "dockShare", true } } } });
    EXPECT_TRUE(std::filesystem::exists(folder / "agenda.ics"));
}

} // namespace
