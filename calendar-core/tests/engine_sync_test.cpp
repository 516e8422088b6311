/*
 * Runs the account synchronisation of the engine against a scripted server and a real store, and
 * checks the report, the stored objects, the outbox, the trash and the account status afterwards.
 * A test queues local changes through the fixture, loads answers into `script`, calls `sync` and
 * reads the store back. One run settles queued puts and deletes first, then refreshes the calendar
 * list, then pulls the enabled calendars, so an answer scripted for an early step decides whether
 * a later one happens. Scripted answers are used up in order, which is why loops load them again
 * each round. Some tests also reach under the engine with a raw database connection, a small disk,
 * a stepping clock or a second process to make a step fail at a chosen point.
 */
#include "engine_fixture.h"
#include "store_fixture.h"
#include "support/small_file_system.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/engine/sync.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace engine_test {
namespace {

using core::engine::SyncReport;
using core::model::VCalendar;
using core::provider::ProviderError;
using core::provider::PutOutcome;
using core::provider::RemoteCalendar;
using core::provider::RemoteChanges;
using core::provider::RemoteObject;
using zeltocal::log::Level;

// The first is the id under which the store keeps the calendar, the second the id the server knows
// it by. Store lookups take `cal`, while the calls recorded by `script` show `cal_remote`.
constexpr char const* cal = "caldav-1:0";
constexpr char const* cal_remote = "/cal/caldav-1/";

// Goes through the model's own writer, so text built here can be compared directly with text the
// engine wrote or stored from the same event.
std::string text_of(std::string const& uid, std::string const& summary, int day = 20)
{
    return core::model::write(VCalendar::from_event(event(uid, summary, day)));
}

// A CalDAV account "caldav-1" with its calendar "caldav-1:0", listed by the server as it is; pulls
// answer "no changes" unless a test says otherwise.
class SyncTest : public EngineTest {
protected:
    SyncTest()
    {
        add_account("caldav-1", "caldav");
        // The fields are remote id, name, colour, read-only and default. The listing has to name
        // this calendar, because a refresh drops a calendar the server no longer lists unless it
        // still has queued changes.
        script->listing = std::vector<RemoteCalendar> { { cal_remote, "Trabajo", std::nullopt, false, true } };
        // Answers pulls for which `syncs` holds nothing. An entry in `syncs` wins while it lasts,
        // so a test can fail one pull and have the next succeed without touching this handler.
        script->on_sync = [](std::string const&, std::string const& state, core::provider::KnownObjects const&)
            -> zeltocal::Result<RemoteChanges, ProviderError> {
            RemoteChanges none;
            // Handing back the state it was given leaves the stored one as it was. A test can
            // therefore tell a state the engine reset from one that merely passed through a pull.
            none.state = state;
            return none;
        };
    }

    SyncReport sync(std::string const& account_id = "caldav-1")
    {
        return core::engine::sync_account(*engine, account_id, { std::chrono::milliseconds(10), std::chrono::milliseconds(300) });
    }

    // Commits a new event stored under `remote_id` and queued for the server.
    core::store::StoredObject create(std::string const& uid, std::string const& remote_id,
        std::string const& calendar_id = cal)
    {
        // The commit takes the remote id of the new object from this list, so it must be set
        // first. Prefixes such as `pending:` stand for objects that have no server id yet.
        new_ids = { remote_id };
        commit(calendar_id, {}, VCalendar::from_event(event(uid, "Cita " + uid)), "create");
        return stored(calendar_id, remote_id).value();
    }

    // An object the server already has, clean with its etag.
    void put_clean(std::string const& remote_id, std::string const& uid, std::string const& etag,
        std::string const& calendar_id = cal)
    {
        // No outbox row goes with the object, so pulls are free to overwrite or delete it. The
        // assertion returns from this helper only, and the calling test carries on after a failure
        // here.
        ASSERT_TRUE(store().upsert_object(calendar_id, remote_id, etag, text_of(uid, "Servidor " + uid),
            core::store::Dirty::No));
    }

    std::optional<core::store::StoredObject> stored(std::string const& calendar_id, std::string const& remote_id)
    {
        auto row = store().object_by_remote(calendar_id, remote_id);
        // Checks that the query worked, not that the object exists. Without it a broken query
        // would look like a missing object and satisfy an `EXPECT_FALSE(stored(...))`.
        EXPECT_TRUE(row);
        return row ? *row : std::nullopt;
    }

    std::vector<std::string> trash_reasons()
    {
        std::vector<std::string> out;
        auto items = store().trash_items();
        for (auto const& item : items.value())
            out.push_back(item.uid + ":" + item.reason);
        // Sorting makes the comparison independent of the order in which the store returns the
        // rows.
        std::sort(out.begin(), out.end());
        return out;
    }

    // The first `value()` unwraps the query, the second the optional row, so this is only for
    // calendars that must exist. The test for a dropped calendar asks the store directly instead.
    core::store::Calendar calendar(std::string const& id) { return store().calendar(id).value().value(); }
    core::store::Account account(std::string const& id) { return store().account(id).value().value(); }
};

// The disk fills in the middle of a pulled batch: SQLite rolls the batch back, so nothing later of it
// may be written on its own, and the sync state stays where it was, so that the next pass (with room
// again) asks the server for the same changes and stores every object. The server here answers an
// old state with every object and the new state with nothing, as an incremental sync does.
TEST_F(SyncTest, AFullDiskKeepsTheSyncStateUntilEveryObjectIsStored)
{
    // The database must be closed before a file system is mounted over its folder. `reopen` then
    // starts with an empty database on the small disk, which is why the account is added a second
    // time.
    engine.reset();
    zeltocal_test::SmallFileSystem disk(folder.path(), "2m");
    if (!disk.refusal.empty())
        GTEST_SKIP() << "no se puede montar un tmpfs de prueba: " << disk.refusal;
    reopen();
    add_account("caldav-1", "caldav");
    // A state other than the initial `{}` lets the check after the failure tell "kept" from
    // "reset".
    ASSERT_TRUE(store().set_sync_state(cal, R"({"token":"t0"})"));

    // One short of the 250 objects written per batch, so they all share a single transaction. At
    // 400 lines of about 76 bytes an object takes some 30 KB, and 249 of them about 7.5 MB: far
    // too much for the 2 MB disk, and well within 64 MB.
    constexpr int object_count = 249;
    script->on_sync = [](std::string const&, std::string const& state, core::provider::KnownObjects const&)
        -> zeltocal::Result<RemoteChanges, ProviderError> {
        RemoteChanges changes;
        changes.state = R"({"token":"t1"})";
        // If the engine saved `t1` although the batch failed, the second pass would land here,
        // receive nothing and leave the calendar empty for good. The object count at the end would
        // show it.
        if (state == changes.state)
            return changes;
        for (int i = 0; i < object_count; ++i) {
            std::string const uid = "o" + std::to_string(i);
            std::string body = "UID:" + uid + "\r\nDTSTART:20250620T100000Z\r\nDTEND:20250620T110000Z\r\nSUMMARY:"
                + uid + "\r\n";
            // About 30 KB of description per object, in folded lines.
            for (int line = 0; line < 400; ++line)
                body += (line == 0 ? "DESCRIPTION:" : " ") + std::string(73, char('a' + (i + line) % 26)) + "\r\n";
            changes.changed.push_back({ uid, document("", { body }), "\"" + uid + "\"" });
        }
        return changes;
    };

    auto report = sync();
    ASSERT_TRUE(report.error);
    EXPECT_EQ(*report.error, "disco lleno: database or disk is full");
    EXPECT_EQ(calendar(cal).sync_state, R"({"token":"t0"})");

    // Grows the mounted disk in place, so the second pass works on the same database with the old
    // state still in it.
    ASSERT_TRUE(disk.resize("64m"));
    report = sync();
    // The streamed message is evaluated only when the expectation fails, and then the error has a
    // value, so the dereference never meets an empty optional.
    EXPECT_EQ(report.error, std::nullopt) << *report.error;
    EXPECT_EQ(report.pulled, uint64_t(object_count));
    EXPECT_EQ(objects(cal).size(), size_t(object_count));
    EXPECT_EQ(calendar(cal).sync_state, R"({"token":"t1"})");
    // The engine is a fixture member and would outlive the local `disk`. Closing it here releases
    // the database files before the file system under them goes away.
    engine.reset();
}

TEST_F(SyncTest, AcceptedPushesAreStoredAsTheServerKeepsThem)
{
    // The three creations use a server path, a `pending:` id and a `series:` id, because an
    // accepted push has to settle differently for each: keep the id, move to the server's id, or
    // drop the local row.
    create("a@x", "/cal/caldav-1/a.ics");
    create("b@x", "pending:b");
    put_clean("/cal/caldav-1/c.ics", "c@x", "\"c1\"");
    // Queued before the row is deleted, with the etag in the outbox entry itself. The push of a
    // delete cannot read the etag from an object that is already gone.
    ASSERT_TRUE(store().enqueue(cal, "/cal/caldav-1/c.ics", "delete", "\"c1\""));
    ASSERT_TRUE(store().delete_object(cal, "/cal/caldav-1/c.ics"));
    create("d@x", "series:d");
    std::string const server_b = text_of("b@x", "Copia del servidor");

    // One answer per queued put, in the order the changes were created. The first keeps the id and
    // sends an etag, the second renames the object and returns its own text, and the third sets
    // the last flag, after which the object is stored under neither its old id nor the new one.
    script->puts = {
        PutOutcome { "/cal/caldav-1/a.ics", "\"a1\"", std::nullopt, false },
        PutOutcome { "srv-b", "\"b1\"", server_b, false },
        PutOutcome { "srv-d", std::nullopt, std::nullopt, true },
    };
    script->deletes = { zeltocal::Result<void, ProviderError> {} };
    auto report = sync();

    // Four pushed changes: the three puts and the delete. The numbers after the account id are
    // pushed, pulled, removed and conflicts, then come the error and its kind.
    EXPECT_EQ(report, (SyncReport { "caldav-1", 4, 0, 0, 0, std::nullopt, std::nullopt }));
    ASSERT_EQ(script->put_calls.size(), 3u);
    EXPECT_TRUE(script->put_calls[0].is_new);
    EXPECT_EQ(script->put_calls[0].calendar_remote_id, cal_remote);
    EXPECT_TRUE(script->put_calls[1].is_new);
    // A recorded delete reads calendar, object and etag joined by bars. The etag comes from the
    // outbox row.
    EXPECT_EQ(script->delete_calls, std::vector<std::string> { "/cal/caldav-1/|/cal/caldav-1/c.ics|\"c1\"" });

    auto a = stored(cal, "/cal/caldav-1/a.ics");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->dirty);
    EXPECT_EQ(a->etag, "\"a1\"");
    EXPECT_FALSE(stored(cal, "pending:b"));
    auto b = stored(cal, "srv-b");
    ASSERT_TRUE(b);
    // When the server returns what it stored, that text replaces ours, so the local copy matches
    // the etag saved with it.
    EXPECT_EQ(b->ics, server_b);
    EXPECT_EQ(b->etag, "\"b1\"");
    EXPECT_FALSE(b->dirty);
    EXPECT_FALSE(stored(cal, "series:d"));
    EXPECT_FALSE(stored(cal, "srv-d"));
    EXPECT_TRUE(outbox(cal).empty());

    auto after = account("caldav-1");
    EXPECT_EQ(after.last_sync, now);
    EXPECT_EQ(after.last_error, std::nullopt);
}

TEST_F(SyncTest, RefusedPushesGoToTheTrashWithTheirReason)
{
    create("conflict@x", "/cal/caldav-1/1.ics");
    create("gone@x", "/cal/caldav-1/2.ics");
    create("readonly@x", "/cal/caldav-1/3.ics");
    // Queues a delete for an object that was never stored. The outbox row alone is enough for the
    // engine to send it.
    ASSERT_TRUE(store().enqueue(cal, "/cal/caldav-1/4.ics", "delete", "\"e4\""));
    // Gives the calendar a real state, so that the `{}` seen by the pull below can only come from
    // the engine resetting it after the refusals.
    ASSERT_TRUE(store().set_sync_state(cal, R"({"token":"t1"})"));
    std::string const conflicted_text = stored(cal, "/cal/caldav-1/1.ics")->ics;

    // All three refusals settle their row at once instead of leaving it for another attempt. They
    // differ in what stays: the conflicting object is kept, the other two are removed.
    script->puts = { ProviderError::conflict(), ProviderError::not_found(), ProviderError::read_only() };
    script->deletes = { ProviderError::not_found() };
    auto report = sync();

    // The failed row is reported; the others were settled, the refusal counted among the changes taken
    // back.
    EXPECT_EQ(report,
        (SyncReport { "caldav-1", 0, 0, 0, 3, "subir /cal/caldav-1/4.ics: no existe en el servidor", "other", {}, 1 }));
    // The local version is saved in the trash before anything else can replace it, with a reason
    // that tells the three refusals apart.
    EXPECT_EQ(trash_reasons(), (std::vector<std::string> { "conflict@x:conflict", "gone@x:gone", "readonly@x:readonly" }));
    auto conflicted = stored(cal, "/cal/caldav-1/1.ics");
    ASSERT_TRUE(conflicted);
    // The bare word takes the place of the outdated etag. HTTP etags carry quotes, so it cannot be
    // equal to one the server sends.
    EXPECT_EQ(conflicted->etag, "conflict");
    EXPECT_FALSE(conflicted->dirty);
    EXPECT_EQ(conflicted->ics, conflicted_text);
    EXPECT_FALSE(stored(cal, "/cal/caldav-1/2.ics"));
    EXPECT_FALSE(stored(cal, "/cal/caldav-1/3.ics"));
    // The reset state makes the pull that follows a full listing.
    ASSERT_EQ(script->sync_calls.size(), 1u);
    EXPECT_EQ(script->sync_calls[0].state, "{}");

    // NotFound on a delete is an ordinary failure: the row stays with its attempt counted.
    auto rows = outbox(cal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].op, "delete");
    EXPECT_EQ(rows[0].attempts, 1);
    EXPECT_EQ(rows[0].last_error, "no existe en el servidor");
}

TEST_F(SyncTest, TheFifthFailureTrashesTheRow)
{
    zeltocal::log::CaptureSink log;
    create("u@x", "/cal/caldav-1/u.ics");
    // A state worth losing: the pull after the fifth failure must start from `{}`, which would
    // prove nothing if the calendar had started there.
    ASSERT_TRUE(store().set_sync_state(cal, R"({"ctag":"c1"})"));
    for (int i = 1; i <= 5; ++i) {
        // A single sync makes a single attempt for the row, so the answer is loaded again each
        // round and the attempt count equals `i` until the fifth round removes the row.
        script->puts = { ProviderError::other(zeltocal::fail("error 500")) };
        auto report = sync();
        EXPECT_EQ(report.error, "subir /cal/caldav-1/u.ics: error 500") << i;
        EXPECT_EQ(report.error_kind, "other") << i;
        auto rows = outbox(cal);
        if (i < 5) {
            ASSERT_EQ(rows.size(), 1u) << i;
            EXPECT_EQ(rows[0].attempts, i);
            EXPECT_EQ(rows[0].last_error, "error 500");
            EXPECT_TRUE(trash_reasons().empty());
        } else {
            EXPECT_TRUE(rows.empty());
        }
    }
    EXPECT_EQ(trash_reasons(), std::vector<std::string> { "u@x:failed" });
    // The given-up change leaves no changed object behind with nothing queued: the object goes, and
    // the pull lists the calendar in full to bring back whatever the server has.
    EXPECT_FALSE(stored(cal, "/cal/caldav-1/u.ics"));
    // Only the last pull matters here, the one of the fifth round, which runs after the row was
    // given up in the same sync.
    EXPECT_EQ(script->sync_calls.back().state, "{}");
    size_t warnings = 0;
    for (auto const& record : log.records()) {
        if (record.level == Level::Warn && record.target == "zeltocal_core::engine"
            && record.message == "subir /cal/caldav-1/u.ics: error 500")
            ++warnings;
    }
    // One warning per failed attempt, five in all, since the sink lives for the whole loop. Giving
    // up on the row does not repeat the message.
    EXPECT_EQ(warnings, 5u);
}

TEST_F(SyncTest, AuthAndOfflineEndTheSyncWithTheirKind)
{
    // `kind` is checked twice, as the report's error kind and as the account's stored
    // `last_error`. The longer `text` appears only in the report and the log.
    struct Case {
        ProviderError answer;
        char const* kind;
        char const* text;
    };
    Case const cases[] = {
        { ProviderError::auth(zeltocal::fail("token caducado")), "auth", "credenciales rechazadas: token caducado" },
        { ProviderError::offline(zeltocal::fail("tiempo agotado")), "offline", "sin conexión: tiempo agotado" },
    };
    create("u@x", "/cal/caldav-1/u.ics");
    // Seeds an earlier success at 100. A failed run must leave that time alone, which could not be
    // seen if it started empty.
    ASSERT_TRUE(store().set_account_status("caldav-1", 100, std::nullopt));
    for (auto const& c : cases) {
        zeltocal::log::CaptureSink log;
        script->puts = { c.answer };
        script->list_calls = 0;
        auto report = sync();
        EXPECT_EQ(report, (SyncReport { "caldav-1", 0, 0, 0, 0, std::string(c.text), std::string(c.kind) }));
        EXPECT_EQ(script->list_calls, 0) << "the calendar list is not read after the failure";
        auto rows = outbox(cal);
        ASSERT_EQ(rows.size(), 1u);
        // Unlike an ordinary failure, a rejected login or a lost connection does not count as an
        // attempt. Otherwise five syncs without a network would send the person's change to the
        // trash.
        EXPECT_EQ(rows[0].attempts, 0);
        auto after = account("caldav-1");
        EXPECT_EQ(after.last_sync, 100);
        EXPECT_EQ(after.last_error, c.kind);
        EXPECT_TRUE(log.contains(Level::Warn, "zeltocal_core::engine", std::string("sincronizar caldav-1: ") + c.text));
    }

    // A failing pull fails its calendar, named, keeping what was pushed.
    script->puts = { PutOutcome { "/cal/caldav-1/u.ics", "\"e\"", std::nullopt, false } };
    // The put before it succeeds, so the run reaches the pull. The report then holds one pushed
    // change along with the error and the name of the failed calendar.
    script->syncs = { ProviderError::offline(zeltocal::fail("red caída")) };
    auto report = sync();
    EXPECT_EQ(report,
        (SyncReport { "caldav-1", 1, 0, 0, 0, "calendario Trabajo: sin conexión: red caída", "offline", {}, 0, { "Trabajo" } }));
}

TEST_F(SyncTest, AnEditDuringAPushStaysDirtyAndIsPushedNext)
{
    struct Case {
        char const* name;
        std::optional<std::string> server_text;
    };
    Case const cases[] = {
        { "server copy", text_of("u@x", "Copia del servidor") },
        { "no copy", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        create("u@x", "pending:u");
        std::string edited;
        // Runs inside the provider's put, after the engine has read the text it sends and before
        // it stores the answer. The commit therefore changes the object and its queued row while
        // the engine is busy with the older version.
        script->during_put = [&](std::string const&) {
            auto object = stored(cal, "pending:u").value();
            auto document = VCalendar::from_event(event("u@x", "Editada durante la subida"));
            commit(cal, { object }, document);
            // Keeps the text exactly as stored, so later checks compare bytes rather than event
            // fields.
            edited = stored(cal, "pending:u")->ics;
        };
        script->puts = { PutOutcome { "srv-u", "\"e1\"", c.server_text, false } };
        auto first = sync();
        // Without this the second sync would make the edit again and never get a clean object. The
        // handler also refers to `edited`, which ends with this round of the loop.
        script->during_put = nullptr;
        EXPECT_EQ(first.pushed, 1u);

        EXPECT_FALSE(stored(cal, "pending:u"));
        auto object = stored(cal, "srv-u");
        ASSERT_TRUE(object);
        // The edit wins even when the server sent back its own copy, because that copy answers the
        // older text.
        EXPECT_EQ(object->ics, edited);
        EXPECT_TRUE(object->dirty);
        // The etag of the accepted push is kept although the text is newer. The next push then
        // goes out as an update of that version instead of a creation.
        EXPECT_EQ(object->etag, "\"e1\"");
        auto rows = outbox(cal);
        ASSERT_EQ(rows.size(), 1u);
        // The queued row must follow the object from `pending:u` to the server's id, or the second
        // push would look for an object that no longer exists and be dropped.
        EXPECT_EQ(rows[0].remote_id, "srv-u");

        script->put_calls.clear();
        script->puts = { PutOutcome { "srv-u", "\"e2\"", std::nullopt, false } };
        sync();
        ASSERT_EQ(script->put_calls.size(), 1u);
        EXPECT_EQ(script->put_calls[0].remote_id, "srv-u");
        EXPECT_EQ(script->put_calls[0].ics, edited);
        EXPECT_FALSE(script->put_calls[0].is_new);
        EXPECT_FALSE(stored(cal, "srv-u")->dirty);
        EXPECT_TRUE(outbox(cal).empty());
        // The next case creates the same event again, so the calendar must start without it.
        ASSERT_TRUE(store().delete_object(cal, "srv-u"));
    }
}

// After a put whose answer was lost, the next refusal is checked against the server's copy: only the
// text that was sent counts as our own write; anything else is a conflict, and a write that never
// arrived simply succeeds.
TEST_F(SyncTest, AfterALostAnswerOnlyTheTextSentIsTakenAsOurs)
{
    std::string const id = "/cal/caldav-1/u.ics";
    ProviderError lost = ProviderError::offline(zeltocal::fail("la conexión se cortó"));
    // Marks the request as possibly received. This, not the offline kind itself, is what makes the
    // engine remember the write: the plain refusal below has the same kind and leaves no mark.
    lost.delivery = zeltocal_core::http::Delivery::MaybeReceived;
    using Copy = zeltocal::Result<std::optional<RemoteObject>, ProviderError>;
    // `etag` and `conflicts` are what is expected after the last sync. `ours` matters only when
    // the put is refused, since an accepted put never looks at the server's copy.
    struct Case {
        char const* name;
        std::vector<zeltocal::Result<PutOutcome, ProviderError>> puts;
        bool ours; // the server's copy is the text sent
        std::optional<std::string> etag;
        unsigned conflicts;
    };
    Case cases[] = {
        { "applied", { ProviderError::conflict() }, true, "\"e1\"", 0 },
        { "someone else's", { ProviderError::conflict() }, false, "conflict", 1 },
        { "never arrived", { PutOutcome { id, "\"e1\"", std::nullopt, false } }, false, "\"e1\"", 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_clean(id, "u@x", "\"e0\"");
        commit(cal, { *stored(cal, id) }, VCalendar::from_event(event("u@x", "Editada")));
        std::string const sent = stored(cal, id)->ics;

        // A connection refused before anything went out leaves the etag alone; a lost answer marks it.
        ProviderError refused = ProviderError::offline(zeltocal::fail("no se pudo conectar"));
        // Two answers for two syncs, as an offline error ends the run after one attempt. The first
        // proves that a request that never left keeps the etag, the second that a lost answer
        // marks it.
        script->puts = { refused, lost };
        EXPECT_EQ(sync().error_kind, "offline");
        EXPECT_EQ(stored(cal, id)->etag, "\"e0\"");
        EXPECT_EQ(sync().error_kind, "offline");
        // The mark sits where the etag is stored, but the old etag is not lost: the next put still
        // sends `"e0"` as its precondition.
        EXPECT_TRUE(stored(cal, id)->etag.value_or("").starts_with("unanswered:"));
        EXPECT_TRUE(stored(cal, id)->dirty);
        // A check whose own answer is lost leaves the remembered write as it was.
        std::string const marker = stored(cal, id)->etag.value_or("");
        script->puts = { ProviderError::conflict() };
        // The conflict makes the engine fetch the server's copy, and that fetch fails as well. It
        // knows no more than before, so neither a conflict nor a success may be recorded.
        script->gets = { Copy(lost) };
        EXPECT_EQ(sync().error_kind, "offline");
        EXPECT_EQ(stored(cal, id)->etag, marker);

        script->put_calls.clear();
        script->get_calls.clear();
        script->puts.assign(c.puts.begin(), c.puts.end());
        // Either exactly the text sent, or another client's text with the same UID. The same UID
        // alone must not be enough to take the copy for our own.
        std::string const server_text = c.ours ? sent : text_of("u@x", "De otro cliente");
        script->gets = { Copy(std::optional<RemoteObject>(RemoteObject { id, server_text, "\"e1\"" })) };
        auto report = sync();
        EXPECT_EQ(report.conflicts, c.conflicts);
        // Where the server's copy is ours, the put was refused because the earlier one had
        // arrived. Taking the copy's etag settles the row without a second put.
        ASSERT_EQ(script->put_calls.size(), 1u) << "the same text is not sent again";
        EXPECT_EQ(script->put_calls[0].etag, "\"e0\"") << "the marker never reaches the server";
        // `c.puts[0]` is true when the scripted put succeeds, and then there is nothing to check.
        // Each refused put costs exactly one fetch.
        EXPECT_EQ(script->get_calls.size(), c.puts[0] ? 0u : 1u);
        EXPECT_EQ(stored(cal, id)->etag, c.etag);
        EXPECT_FALSE(stored(cal, id)->dirty);
        EXPECT_TRUE(outbox(cal).empty());
        ASSERT_TRUE(store().delete_object(cal, id));
        // In the last case the scripted fetch is never used. Clearing the list keeps an unused
        // answer from reaching a later round.
        script->gets.clear();
    }
}

// A server may accept a write without naming an etag (it changed what it stored). When the pull that
// would learn the etag fails, the object is still on the server: an edit is an update without a
// precondition, and deleting it, or undoing its creation, sends a DELETE without one instead of
// quietly withdrawing it, which a later pull would undo by bringing the event back.
TEST_F(SyncTest, AnObjectAcceptedWithoutAnEtagIsOnTheServer)
{
    std::string const id = "/cal/caldav-1/u.ics";
    PutOutcome const no_etag { id, std::nullopt, std::nullopt, false };
    for (bool const by_undo : { false, true }) {
        SCOPED_TRACE(by_undo ? "undo of the creation" : "delete");
        script->put_calls.clear();
        script->delete_calls.clear();
        new_ids = { id };
        // The commit returns the journal id of the creation, which the undo case needs further
        // down.
        int64_t const created = commit(cal, {}, VCalendar::from_event(event("u@x", "Cita")), "create");
        script->puts = { no_etag };
        // The push is accepted, but the pull that would have brought the etag fails. This leaves
        // the state under test: a clean object on the server with no known etag.
        script->syncs = { ProviderError::offline(zeltocal::fail("no se pudo conectar")) };
        EXPECT_EQ(sync().error_kind, "offline");
        EXPECT_TRUE(outbox(cal).empty());
        EXPECT_FALSE(stored(cal, id)->dirty);

        if (by_undo) {
            ASSERT_TRUE(core::engine::undo(*engine, created));
        } else {
            commit(cal, { *stored(cal, id) }, VCalendar::from_event(event("u@x", "Editada")));
            script->puts = { no_etag };
            EXPECT_EQ(sync().error, std::nullopt);
            ASSERT_EQ(script->put_calls.size(), 2u);
            // The calls were cleared at the start of the round, so index 0 is the creation and
            // index 1 the edit. A missing etag must not be taken to mean that the object is new.
            EXPECT_FALSE(script->put_calls[1].is_new) << "If-None-Match would refuse it";
            EXPECT_EQ(script->put_calls[1].etag, std::nullopt);
            // An empty calendar as the new content is how the commit is told to delete the object.
            commit(cal, { *stored(cal, id) }, VCalendar {}, "delete");
        }
        // Withdrawing is right only for a creation the server never saw. Here the push was
        // accepted, so the server has to be told.
        ASSERT_EQ(outbox(cal).size(), 1u) << "the delete is queued, not withdrawn";
        script->deletes = { zeltocal::Result<void, ProviderError> {} };
        auto report = sync();
        EXPECT_EQ(report.error, std::nullopt);
        // The dash in the last place means that no etag was sent, so the delete goes out without a
        // precondition.
        EXPECT_EQ(script->delete_calls, std::vector<std::string> { std::string(cal_remote) + "|" + id + "|-" });
        EXPECT_TRUE(outbox(cal).empty());
        EXPECT_FALSE(stored(cal, id));
    }
    // No provider ever sees what the engine stores in place of the missing etag.
    for (auto const& call : script->sync_calls)
        for (auto const& [remote_id, etag] : call.known)
            EXPECT_EQ(etag, std::nullopt) << remote_id;
}

TEST_F(SyncTest, APutRowWhoseObjectIsGoneIsDroppedUnsent)
{
    create("u@x", "/cal/caldav-1/u.ics");
    // Removes the object directly in the store, behind the engine's back, which leaves its put row
    // in the outbox with no text to send.
    ASSERT_TRUE(store().delete_object(cal, "/cal/caldav-1/u.ics"));
    auto report = sync();
    // The dropped row counts neither as pushed nor as an error, since there was nothing left to do
    // for it.
    EXPECT_EQ(report, (SyncReport { "caldav-1", 0, 0, 0, 0, std::nullopt, std::nullopt }));
    EXPECT_TRUE(script->put_calls.empty());
    EXPECT_TRUE(outbox(cal).empty());
}

TEST_F(SyncTest, PullsLeaveQueuedObjectsAlone)
{
    zeltocal::log::CaptureSink log;
    // Each object has its own part: `r1` is changed by the server, `r2` is missing from the
    // listing, `r3` has a queued change, and `pending:r4` has no server id yet.
    put_clean("r1", "r1@x", "\"1\"");
    put_clean("r2", "r2@x", "\"2\"");
    create("r3@x", "r3");
    put_clean("pending:r4", "r4@x", "\"4\"");
    // r3's push fails, so its row is still queued when the pull runs.
    script->puts = { ProviderError::other(zeltocal::fail("ocupado")) };
    std::string const r3_text = stored(cal, "r3")->ics;

    RemoteChanges full;
    full.changed = {
        { "r1", text_of("r1@x", "Cambiada"), "\"1b\"" },
        { "r3", text_of("r3@x", "Del servidor"), "\"3b\"" },
        { "r5", text_of("r5@x", "Nueva"), "\"5\"" },
        { "bad", "esto no es iCalendar", "\"6\"" },
        { "r7", text_of("r7@x", "Reuni\xff\xfe"), "\"7\"" },
    };
    // With `present` set, the answer is a full listing and stored objects it does not name are
    // deleted. `r2`, `r3` and `pending:r4` are all left out, but only `r2` may go.
    full.present = std::vector<std::string> { "r1", "r5", "r7" };
    full.state = R"({"ctag":"c1"})";
    script->syncs = { full };
    auto report = sync();

    // Three pulled are `r1`, `r5` and `r7`; `r3` is skipped as queued and `bad` cannot be read.
    // The one removed is `r2`. The error comes from the push, which does not stop the pull.
    EXPECT_EQ(report, (SyncReport { "caldav-1", 0, 3, 1, 0, "subir r3: ocupado", "other" }));
    ASSERT_EQ(script->sync_calls.size(), 1u);
    auto const& known = script->sync_calls[0].known;
    // The provider is told of all four stored objects, the queued and the pending one included.
    // `r3` was never accepted by the server, so it is known without an etag.
    EXPECT_EQ(known.size(), 4u);
    EXPECT_EQ(known.at("r1"), "\"1\"");
    EXPECT_EQ(known.at("r3"), std::nullopt);

    EXPECT_EQ(stored(cal, "r1")->etag, "\"1b\"");
    EXPECT_FALSE(stored(cal, "r2")) << "missing from the full listing";
    EXPECT_EQ(stored(cal, "r3")->ics, r3_text) << "queued: left alone";
    EXPECT_TRUE(stored(cal, "r3")->dirty);
    EXPECT_TRUE(stored(cal, "pending:r4")) << "never on the server yet";
    EXPECT_TRUE(stored(cal, "r5"));
    EXPECT_FALSE(stored(cal, "bad"));
    bool logged = false;
    for (auto const& record : log.records()) {
        // Only the start is compared, because the parser's own explanation follows it.
        logged |= record.level == Level::Warn && record.target == "zeltocal_core::engine"
            && record.message.starts_with("objeto bad ilegible: objeto iCalendar ilegible: ");
    }
    EXPECT_TRUE(logged);
    auto r7 = stored(cal, "r7");
    ASSERT_TRUE(r7);
    // Each of the two bytes that are not valid UTF-8 becomes one replacement character, U+FFFD,
    // written as EF BF BD. The event is kept rather than rejected.
    EXPECT_NE(r7->ics.find("Reuni\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos);
    EXPECT_EQ(calendar(cal).sync_state, R"({"ctag":"c1"})");

    // An incremental pass deletes what it names, still sparing the queued object.
    RemoteChanges incremental;
    // No `present` list this time, so objects not named here, such as `r5`, stay. The last id was
    // never stored and must not make the pass fail.
    incremental.removed = { "r1", "r3", "never-stored" };
    incremental.state = R"({"ctag":"c2"})";
    // The push has to fail again. If it succeeded, `r3` would no longer be queued and the pull
    // could delete it.
    script->puts = { ProviderError::other(zeltocal::fail("ocupado")) };
    script->syncs = { incremental };
    report = sync();
    EXPECT_EQ(report, (SyncReport { "caldav-1", 0, 0, 2, 0, "subir r3: ocupado", "other" }));
    EXPECT_EQ(script->sync_calls.back().state, R"({"ctag":"c1"})");
    EXPECT_FALSE(stored(cal, "r1"));
    EXPECT_TRUE(stored(cal, "r3"));
    EXPECT_TRUE(stored(cal, "r5"));
    EXPECT_EQ(calendar(cal).sync_state, R"({"ctag":"c2"})");
}

// A clock at the fixture's time that runs a step once, the next time it is read, on the thread that
// reads it: a change the person makes at a chosen point of a synchronisation.
class SteppingClock final : public zeltocal::Clock {
public:
    zeltocal::Instant now() const override
    {
        // The step is taken out before it runs. The change it makes reads the clock too, and would
        // otherwise start the same step again without end.
        if (auto run = std::exchange(step, {}))
            run();
        return zeltocal::Instant::from_unix(1'750'000'000);
    }

    // Mutable because `now` is const in the interface and still has to use up the step.
    mutable std::function<void()> step;
};

// The person deletes an event while a long pull is under way, after the pull began but before it
// reaches the event's batch: the pull does not write the server's copy back, and the undo of the
// delete takes the trash row the delete wrote.
TEST_F(SyncTest, AnEventDeletedDuringAPullStaysDeletedAndItsUndoTakesItsTrashRow)
{
    SteppingClock stepping;
    // The clock is handed over when the engine is opened, so it has to be set before `reopen`.
    engine_clock = &stepping;
    reopen();
    put_clean("x", "x@x", "\"x1\"");
    RemoteChanges many;
    // With 250 objects to a batch, these 299 put `x` at position 300, inside the second batch. The
    // delete made during the first batch is thus finished before the pull comes to `x`.
    for (int i = 0; i < 299; ++i)
        many.changed.push_back({ "n" + std::to_string(i), text_of("n" + std::to_string(i) + "@x", "N"), "\"1\"" });
    many.changed.push_back({ "x", text_of("x@x", "Del servidor"), "\"x2\"" }); // in the second batch
    many.state = R"({"ctag":"c2"})";
    int64_t journal = 0;
    script->on_sync = [&](std::string const&, std::string const&, core::provider::KnownObjects const&)
        -> zeltocal::Result<RemoteChanges, ProviderError> {
        // The first object the pull stores reads the clock: the delete comes then.
        stepping.step = [&] {
            auto deleted = core::engine::delete_event(*engine, stored(cal, "x")->id, std::nullopt,
                core::engine::EditScope::All);
            // An assertion in a lambda leaves only the lambda. `journal` would then still be 0,
            // which the check after the sync turns into a failure of the test.
            ASSERT_TRUE(deleted) << deleted.error().to_string();
            journal = *deleted;
        };
        return many;
    };
    EXPECT_EQ(sync().error, std::nullopt);
    ASSERT_NE(journal, 0);
    EXPECT_FALSE(stored(cal, "x")) << "written back after its delete";
    // Pushes come before pulls within a run, so a delete made during the pull stays queued for the
    // next sync.
    EXPECT_EQ(outbox(cal).size(), 1u);
    EXPECT_EQ(trash_reasons(), std::vector<std::string> { "x@x:deleted" });

    ASSERT_TRUE(core::engine::undo(*engine, journal));
    EXPECT_TRUE(stored(cal, "x"));
    // The undo must take back the very row the delete wrote. A second trash entry made by the pull
    // would still be listed here.
    EXPECT_TRUE(trash_reasons().empty());
}

TEST_F(SyncTest, TheCalendarListIsRefreshedByRemoteId)
{
    // Adds calendars straight to the store, as if an earlier refresh had found them. The remote id
    // is what the refresh matches on.
    auto add_calendar = [&](std::string const& id, std::string const& remote_id, bool enabled) {
        core::store::Calendar calendar;
        calendar.id = id;
        calendar.account_id = "caldav-1";
        calendar.remote_id = remote_id;
        calendar.name = id;
        calendar.enabled = enabled;
        calendar.position = 1;
        ASSERT_TRUE(store().upsert_calendar(calendar));
    };
    // The two calendars are both absent from the new listing and differ in one thing that matters:
    // this one has a change waiting. Dropping it would lose that change, while the other can go
    // with its objects.
    add_calendar("caldav-1:queued", "/cal/queued/", false);
    add_calendar("caldav-1:gone", "/cal/gone/", true);
    create("q@x", "/cal/queued/q.ics", "caldav-1:queued");
    put_clean("/cal/gone/g.ics", "g@x", "\"g\"", "caldav-1:gone");
    // Keeps the row queued until the list is refreshed. An accepted push would leave the calendar
    // with nothing to protect it.
    script->puts = { ProviderError::other(zeltocal::fail("ocupado")) };
    script->listing = std::vector<RemoteCalendar> {
        { "/cal/new/", "Nuevo", "#ff0000", false, false },
        { cal_remote, "Renombrado", std::nullopt, true, true },
    };
    auto before = calendar(cal);

    auto report = sync();
    EXPECT_EQ(report.error, "subir /cal/queued/q.ics: ocupado") << "the queued row's failure";

    auto renamed = calendar(cal);
    EXPECT_EQ(renamed.name, "Renombrado");
    EXPECT_TRUE(renamed.readonly);
    EXPECT_TRUE(renamed.is_default);
    EXPECT_EQ(renamed.color, std::nullopt);
    // Ink and position are local choices that the listing does not carry, so a refresh must leave
    // them as they were while it takes over name, colour and flags.
    EXPECT_EQ(renamed.ink, before.ink);
    EXPECT_EQ(renamed.position, before.position);

    EXPECT_FALSE(store().calendar("caldav-1:gone").value());
    EXPECT_FALSE(stored("caldav-1:gone", "/cal/gone/g.ics"));
    EXPECT_TRUE(store().calendar("caldav-1:queued").value()) << "still has a queued change";

    std::optional<core::store::Calendar> added;
    auto calendars = store().calendars();
    for (auto const& c : calendars.value()) {
        if (c.remote_id == "/cal/new/")
            added = c;
    }
    ASSERT_TRUE(added);
    // A calendar found by a refresh gets the account id and eight random-looking hex digits, so
    // tests cannot know its id beforehand and find it by remote id or name.
    EXPECT_TRUE(std::regex_match(added->id, std::regex("caldav-1:[0-9a-f]{8}"))) << added->id;
    EXPECT_EQ(added->name, "Nuevo");
    EXPECT_EQ(added->color, "#ff0000");
    EXPECT_EQ(added->position, 3) << "three calendars were known before the refresh";
    EXPECT_EQ(added->ink, "indigo") << "the first ink no calendar uses";
    EXPECT_TRUE(added->enabled);
    EXPECT_EQ(added->sync_state, "{}");

    // Enabled calendars only are pulled, the new one among them.
    std::vector<std::string> pulled;
    for (auto const& call : script->sync_calls)
        pulled.push_back(call.calendar_remote_id);
    std::sort(pulled.begin(), pulled.end());
    // The queued calendar survives but is disabled, so it is not pulled. Sorting removes any
    // dependence on the order of the pulls.
    EXPECT_EQ(pulled, (std::vector<std::string> { cal_remote, "/cal/new/" }));
}

TEST_F(SyncTest, ASubscriptionKeepsItsOwnName)
{
    add_account("ics-1", "ics", true);
    auto feed = calendar("ics-1:0");
    feed.name = "Festivos";
    ASSERT_TRUE(store().upsert_calendar(feed));
    script->listing = std::vector<RemoteCalendar> { { feed.remote_id, "Holidays feed", "#00ff00", true, false } };
    auto report = sync("ics-1");
    EXPECT_EQ(report.error, std::nullopt);
    // The server calls the feed "Holidays feed", yet the stored name wins, unlike for a CalDAV
    // calendar, which is renamed. The colour is still taken from the listing.
    EXPECT_EQ(calendar("ics-1:0").name, "Festivos");
    EXPECT_EQ(calendar("ics-1:0").color, "#00ff00");
}

TEST_F(SyncTest, LocalMissingAndAllAccounts)
{
    auto local = sync("local");
    // Syncing the local account moves nothing and succeeds, and the time of the sync is still
    // recorded.
    EXPECT_EQ(local, (SyncReport { "local", 0, 0, 0, 0, std::nullopt, std::nullopt }));
    EXPECT_EQ(account("local").last_sync, now);

    auto missing = sync("nadie");
    EXPECT_EQ(missing.error, "cuenta nadie no existe");
    EXPECT_EQ(missing.error_kind, "other");

    add_account("google-1", "google");
    // Starts from a recorded failure, so the test can see a successful sync clear it.
    ASSERT_TRUE(store().set_account_status("google-1", std::nullopt, "auth"));
    // Removes the fixed listing so that the answers in `calendars` are used, one for each account
    // in turn. With one shared listing the second account would be given the first one's calendar.
    script->listing = std::nullopt;
    script->calendars = {
        std::vector<RemoteCalendar> { { cal_remote, "Trabajo", std::nullopt, false, true } },
        std::vector<RemoteCalendar> { { "/cal/google-1/", "Google", std::nullopt, false, true } },
    };
    auto reports = core::engine::sync_all(*engine, { std::chrono::milliseconds(10), std::chrono::milliseconds(300) });
    std::vector<std::string> ids;
    for (auto const& report : reports) {
        ids.push_back(report.account_id);
        EXPECT_EQ(report.error, std::nullopt) << report.account_id;
    }
    // The local account has no report here: only the two remote accounts are synchronised.
    EXPECT_EQ(ids, (std::vector<std::string> { "caldav-1", "google-1" }));
    EXPECT_EQ(account("google-1").last_error, std::nullopt);
    EXPECT_TRUE(core::engine::all_accounts_fresh(*engine, 60));
}

// A long pull commits in batches; the sync state goes in with the last one, so a pull cut short is
// asked for again in full.
TEST_F(SyncTest, APullCutShortKeepsWholeBatchesAndTheOldState)
{
    put_clean("x", "x@x", "\"x\"");
    RemoteChanges many;
    for (int i = 0; i < 300; ++i)
        many.changed.push_back({ "n" + std::to_string(i), text_of("n" + std::to_string(i) + "@x", "N"), "\"1\"" });
    many.removed = { "x" };
    many.state = R"({"ctag":"c2"})";
    // The same answer twice, since the second sync starts from the old state and asks for
    // everything again.
    script->syncs = { many, many };
    core::store::testing::RawDb raw(folder.path() / "calendar.db");
    // Makes the deletion of `x` alone fail, with `no` as the error text. The removal comes in the
    // last batch, so that batch fails after its objects were already written.
    raw.exec("CREATE TRIGGER kept BEFORE DELETE ON objects WHEN old.remote_id='x' BEGIN SELECT RAISE(ABORT, 'no'); END");

    // Written 250 at a time: the second chunk (50 objects and the removal of x) fails whole.
    EXPECT_EQ(sync().error, "no");
    // The first 250 objects were committed and stay. The other 50 are rolled back together with
    // the failed removal, which leaves `x`: 250 + 1 = 251.
    EXPECT_EQ(objects(cal).size(), 251u) << "the first chunk and x";
    EXPECT_EQ(calendar(cal).sync_state, "{}");

    raw.exec("DROP TRIGGER kept");
    EXPECT_EQ(sync().error, std::nullopt);
    // The objects already stored are written over, not doubled, and `x` is gone this time, which
    // leaves the 300 of the answer.
    EXPECT_EQ(objects(cal).size(), 300u);
    EXPECT_EQ(calendar(cal).sync_state, R"({"ctag":"c2"})");
}

// A calendar whose pull fails stops no other: the next calendar is pulled, and the failure, named
// with its calendar, is the run's.
TEST_F(SyncTest, AFailingCalendarStopsNoOther)
{
    script->listing = std::vector<RemoteCalendar> { { cal_remote, "Trabajo", std::nullopt, false, true },
        { "/cal/caldav-1/casa/", "Casa", std::nullopt, false, false } };
    script->on_sync = [](std::string const& calendar, std::string const&, core::provider::KnownObjects const&)
        -> zeltocal::Result<RemoteChanges, ProviderError> {
        // The first calendar in the listing fails, so the other one is pulled only if the engine
        // carries on after an error.
        if (calendar == cal_remote)
            return ProviderError::other(zeltocal::fail("respuesta rota"));
        RemoteChanges changes;
        changes.changed.push_back({ "/cal/caldav-1/casa/c.ics", text_of("c@x", "En casa"), "\"1\"" });
        changes.state = R"({"ctag":"c1"})";
        return changes;
    };
    zeltocal::log::CaptureSink log;
    auto report = sync();
    EXPECT_EQ(report.error, "calendario Trabajo: respuesta rota");
    EXPECT_EQ(report.failed_calendars, std::vector<std::string> { "Trabajo" });
    EXPECT_EQ(report.pulled, 1u);
    EXPECT_TRUE(log.contains(Level::Warn, "zeltocal_core::engine", "calendario Trabajo: respuesta rota"));
    std::string home;
    auto const calendars = store().calendars().value();
    // The second calendar was added by the refresh under a generated id, so it is looked up by
    // name.
    for (auto const& calendar : calendars)
        if (calendar.name == "Casa")
            home = calendar.id;
    ASSERT_FALSE(home.empty());
    EXPECT_TRUE(stored(home, "/cal/caldav-1/casa/c.ics"));
    EXPECT_EQ(calendar(home).sync_state, R"({"ctag":"c1"})");
    // The failed calendar keeps its old state and asks for the same changes next time, whatever
    // the other calendar has saved.
    EXPECT_EQ(calendar(cal).sync_state, "{}");
}

// A large pull gives back the parsed documents it left in the parse cache, which no view asked for;
// a small one keeps them.
TEST_F(SyncTest, ALargePullEmptiesTheParseCache)
{
    // One count well below and one well above the size at which the engine empties the cache. The
    // exact limit is not tested.
    for (int count : { 3, 1'000 }) {
        RemoteChanges pulled;
        for (int i = 0; i < count; ++i) {
            // The count is part of the id, so the second round stores new objects instead of
            // updating those of the first.
            std::string const id = std::to_string(count) + "-" + std::to_string(i);
            pulled.changed.push_back({ id, text_of(id + "@x", "N"), "\"1\"" });
        }
        script->syncs = { pulled };
        EXPECT_EQ(sync().error, std::nullopt);
        if (count < 1'000)
            EXPECT_GT(engine->store().parse_cache_bytes(), 0u);
        else
            EXPECT_EQ(engine->store().parse_cache_bytes(), 0u);
    }
}

// Store errors the synchronisation goes on without are logged, not dropped.
TEST_F(SyncTest, StoreErrorsItGoesOnWithoutAreLogged)
{
    zeltocal::log::CaptureSink log;
    auto warned = [&](std::string const& text) {
        auto const records = log.records();
        return std::any_of(records.begin(), records.end(), [&](auto const& record) {
            return record.level == Level::Warn && record.target == "zeltocal_core::engine" && record.message == text;
        });
    };
    core::store::testing::RawDb raw(folder.path() / "calendar.db");
    // Lets everything succeed except saving the time of the sync. The run is still reported
    // without an error, and the warning is the only trace.
    raw.exec("CREATE TRIGGER frozen BEFORE UPDATE OF last_sync ON accounts BEGIN SELECT RAISE(ABORT, 'congelada'); END");
    EXPECT_EQ(sync().error, std::nullopt);
    EXPECT_TRUE(warned("estado de caldav-1: congelada"));

    // SQLite accepts text in a column meant for numbers, so the write succeeds and it is reading
    // the accounts that fails. The trigger above does not fire, as it watches `last_sync` only.
    raw.exec("UPDATE accounts SET position='x' WHERE id='caldav-1'");
    // Without a readable list of accounts there is nothing to report on, so the result is empty
    // and the cause is found only in the log.
    EXPECT_TRUE(core::engine::sync_all(*engine, { std::chrono::milliseconds(10), std::chrono::milliseconds(300) }).empty());
    EXPECT_TRUE(warned("sincronizar: columna 7 (position): tipo TEXT no válido"));
}

TEST_F(SyncTest, ALockedVaultTouchesNothing)
{
    ASSERT_TRUE(core::engine::set_password(*engine, "caldav-1", "secreto"));
    ASSERT_TRUE(store().set_account_status("caldav-1", 100, std::nullopt));
    create("u@x", "/cal/caldav-1/u.ics");
    // The keyring must fail before the engine is reopened, since the vault is found locked on
    // opening. The password saved earlier gives the vault something to unlock.
    keyring->set_failure("no responde");
    reopen();
    ASSERT_TRUE(core::secrets::is_locked(engine->vault()));

    auto report = sync();
    EXPECT_EQ(report, (SyncReport { "caldav-1", 0, 0, 0, 0,
                          std::string("la bóveda está bloqueada: el llavero del sistema no responde"),
                          std::string("vault-locked") }));
    EXPECT_TRUE(script->put_calls.empty());
    // The change is still queued and the account status untouched, so the sync ended before any
    // step that could alter them.
    EXPECT_EQ(outbox(cal).size(), 1u);
    auto after = account("caldav-1");
    EXPECT_EQ(after.last_sync, 100);
    EXPECT_EQ(after.last_error, std::nullopt);
    keyring->set_failure(std::nullopt);
}

// A vault locked by a key that does not decode says so, not that the keyring does not answer.
TEST_F(SyncTest, ALockedVaultsReportNamesItsCause)
{
    ASSERT_TRUE(core::engine::set_password(*engine, "caldav-1", "secreto"));
    // Replaces the stored key with text that does not decode. The keyring itself answers normally,
    // which separates this cause from the one in the test before.
    ASSERT_TRUE(keyring->set(core::secrets::key_service, core::secrets::key_user, "dañada"));
    reopen();
    ASSERT_EQ(core::secrets::lock_cause(engine->vault()), core::secrets::LockCause::KeyringKey);
    auto const report = sync();
    EXPECT_EQ(report.error, std::string("la bóveda está bloqueada: la llave del llavero del sistema no es válida"));
    EXPECT_EQ(report.error_kind, std::string("vault-locked"));
    auto const refused = core::engine::set_password(*engine, "caldav-1", "otro");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(core::secrets::VaultLocked::matches(refused.error()));
    // Refusing a new password and refusing to sync must explain the lock in the same words, so the
    // person sees one cause.
    EXPECT_EQ(refused.error().to_string(), *report.error);
}

TEST_F(SyncTest, SyncLockHeldByAnotherProcessGivesBusy)
{
    std::string const lock_path = (folder.path() / "sync.lock").string();
    // Through `ready` the child says whether it holds the lock; through `release` the parent tells
    // it to exit. The lock path is built before the fork, since the child may not allocate memory.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        ::close(ready[0]);
        ::close(release[1]);
        // The lock belongs to this open file and is never released explicitly: the kernel drops it
        // when the child exits.
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // Nothing is ever written to this pipe. The read returns at end of file once the parent
        // closes its end, which works only because the child closed its own copy of the write end
        // first.
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    // Waits until the child has tried to take the lock, so the sync below cannot get there first.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    ASSERT_TRUE(store().set_account_status("caldav-1", 100, std::nullopt));
    create("u@x", "/cal/caldav-1/u.ics");
    auto report = sync();
    EXPECT_EQ(report, (SyncReport { "caldav-1", 0, 0, 0, 0, std::string("otra sincronización sigue en marcha"),
                          std::string("busy") }));
    EXPECT_TRUE(script->put_calls.empty());
    auto after = account("caldav-1");
    // A busy lock is no failure of the account, so the earlier success stays recorded and no error
    // is stored.
    EXPECT_EQ(after.last_sync, 100);
    EXPECT_EQ(after.last_error, std::nullopt);

    // Released by the other process: the next sync runs.
    ::close(release[1]);
    int status = 0;
    // Closing the pipe only starts the child's exit. Waiting for it guarantees that the lock is
    // free before the next sync tries to take it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    script->puts = { PutOutcome { "/cal/caldav-1/u.ics", "\"e\"", std::nullopt, false } };
    EXPECT_EQ(sync().pushed, 1u);
}

TEST_F(SyncTest, GoogleOverridesTakeTheirSeriesUid)
{
    put_clean("series1", "series-uid@google.com", "\"s\"");
    auto override_text = [](std::string const& uid, std::string const& series) {
        auto e = event(uid, "Excepción");
        e.recurrence_id = e.dtstart;
        std::string text = core::model::write(VCalendar::from_event(e));
        // Puts the marker into the written text just before the end of the event. The space after
        // the series id is deliberate input: the lookup must find `series1` in spite of it.
        return std::regex_replace(text, std::regex("END:VEVENT"), "X-ZELTO-GOOGLE-SERIES: " + series + " \r\nEND:VEVENT");
    };
    auto uid_of = [](std::string const& text) { return core::model::parse(text).value().events.at(0).uid; };

    // The UID of the override equals its remote id, which is the condition for replacing it. The
    // new UID is that of the stored object whose remote id the marker names.
    auto attached = core::engine::attach_google_override(*engine, cal, "series1_20250620", override_text("series1_20250620", "series1"));
    EXPECT_EQ(uid_of(attached), "series-uid@google.com");

    // Unchanged: no marker, a UID that is not the remote id, a series stored elsewhere or nowhere.
    std::string const plain = text_of("x@x", "Sin marca");
    EXPECT_EQ(core::engine::attach_google_override(*engine, cal, "x@x", plain), plain);
    std::string const other_uid = override_text("otro", "series1");
    // The marker names a stored series, but the UID `otro` differs from the remote id, so the
    // event already has a UID of its own and the text comes back untouched.
    EXPECT_EQ(core::engine::attach_google_override(*engine, cal, "series1_20250620", other_uid), other_uid);
    std::string const unknown = override_text("o2", "nadie");
    EXPECT_EQ(core::engine::attach_google_override(*engine, cal, "o2", unknown), unknown);
    // The same override as in the first call, in another calendar. The series is looked up only in
    // the calendar given, and this one does not hold it.
    EXPECT_EQ(core::engine::attach_google_override(*engine, "local:personal", "series1_20250620",
                  override_text("series1_20250620", "series1")),
        override_text("series1_20250620", "series1"));
}

// A Google series id long enough for the writer to fold its marker line: the pull still finds the
// series by the whole id.
TEST_F(SyncTest, AFoldedGoogleSeriesMarkerStillFindsItsSeries)
{
    // The marker name and its colon take 22 characters, and with 60 more the line has 82, past the
    // 75 octets iCalendar allows before folding.
    std::string const series_id(60, 's');
    put_clean(series_id, "long-series@google.com", "\"s\"");
    auto override_event = event(series_id + "_20250620", "Excepción");
    override_event.recurrence_id = override_event.dtstart;
    override_event.properties.push_back(core::ical::Property("X-ZELTO-GOOGLE-SERIES", series_id));
    std::string const text = core::model::write(VCalendar::from_event(override_event));
    ASSERT_EQ(text.find("X-ZELTO-GOOGLE-SERIES:" + series_id), std::string::npos) << "the marker line is folded";

    script->on_sync = [&](std::string const&, std::string const&, core::provider::KnownObjects const&)
        -> zeltocal::Result<RemoteChanges, ProviderError> {
        RemoteChanges changes;
        // The remote id is the same string as the event's UID, as the replacement requires. This
        // time the whole pull is exercised rather than the helper alone.
        changes.changed = { RemoteObject { series_id + "_20250620", text, "\"o\"" } };
        return changes;
    };
    EXPECT_EQ(sync().pulled, 1u);
    auto stored_override = stored(cal, series_id + "_20250620");
    ASSERT_TRUE(stored_override);
    // Had the marker been read only up to the fold, the shortened id would match no stored series
    // and the override would have kept its own UID.
    EXPECT_EQ(stored_override->uid, "long-series@google.com");
}

} // namespace
} // namespace engine_test
