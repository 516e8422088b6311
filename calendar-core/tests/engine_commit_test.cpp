/*
 * Drives the engine's commits, batch creation and series split against a store on disk, with fake
 * providers in place of servers, and checks what a change leaves behind. A change turns the old
 * stored objects plus a new document into object rows, outbox entries for the server and a journal
 * entry whose id commit returns. Tests chain several commits, with mark_pushed between them to
 * make an object look known to the server and clear its outbox rows, so later outbox counts depend
 * on that step. The last two tests cover a change that waits for its provider and one that fails
 * midway.
 */
#include "engine_fixture.h"
#include "store_fixture.h"

#include <zeltocal_core/engine/scoped.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace engine_test {
namespace {

using core::model::VCalendar;
using core::model::When;

// A local calendar has no server to push to, so a new object gets a generated id of 32 hex digits,
// is not marked dirty and queues nothing in any calendar's outbox.
TEST_F(EngineTest, LocalCreationIsCleanUnderALocalId)
{
    commit("local:personal", {}, VCalendar::from_event(event("u1@x", "Cita")), "create");
    auto rows = objects("local:personal");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(std::regex_match(rows[0].remote_id, std::regex("local:[0-9a-f]{32}"))) << rows[0].remote_id;
    EXPECT_FALSE(rows[0].dirty);
    EXPECT_TRUE(store().outbox()->empty());
}

TEST_F(EngineTest, UnchangedTextWritesNothingButStillJournals)
{
    add_account("caldav-1", "caldav");
    // Must be set before the commit: the provider factory hands this list to the fake it builds
    // and empties it.
    new_ids = { "/cal/caldav-1/u1.ics" };
    commit("caldav-1:0", {}, VCalendar::from_event(event("u1@x", "Cita")), "create");
    auto stored = objects("caldav-1:0").at(0);
    EXPECT_TRUE(stored.dirty);
    ASSERT_EQ(outbox("caldav-1:0").size(), 1u);
    // Clears the queued creation as well as setting the etag, so an empty outbox after the next
    // commit shows that this commit queued nothing.
    mark_pushed(stored, "\"e1\"");
    // Read again because mark_pushed changed the row; the earlier copy would no longer match what
    // the store holds.
    stored = objects("caldav-1:0").at(0);

    int64_t id = commit("caldav-1:0", { stored }, VCalendar::from_event(event("u1@x", "Cita")));
    EXPECT_TRUE(outbox("caldav-1:0").empty());
    // Compares whole rows, so a change to the etag or the dirty flag would show up too, not just a
    // change of text.
    EXPECT_EQ(objects("caldav-1:0").at(0), stored);
    auto journal = store().take_journal(id);
    // Two checks in one: the first tells whether the store could be read, the second whether there
    // was a journal entry under that id.
    ASSERT_TRUE(journal && *journal);
    ASSERT_EQ((*journal)->entries.size(), 1u);
    EXPECT_EQ((*journal)->entries[0].before, stored.ics);
}

TEST_F(EngineTest, DeletingWhatTheServerNeverSawQueuesNothing)
{
    // A CalDAV object never pushed: its queued creation is withdrawn.
    add_account("caldav-1", "caldav");
    new_ids = { "/cal/caldav-1/u1.ics" };
    commit("caldav-1:0", {}, VCalendar::from_event(event("u1@x", "Cita")), "create");
    auto stored = objects("caldav-1:0").at(0);
    EXPECT_EQ(stored.remote_id, "/cal/caldav-1/u1.ics");
    // Old objects together with an empty document make a deletion: nothing in the new document
    // takes the place of the stored row.
    commit("caldav-1:0", { stored }, VCalendar {}, "delete");
    EXPECT_TRUE(objects("caldav-1:0").empty());
    EXPECT_TRUE(outbox("caldav-1:0").empty());

    // A Microsoft object still under "pending:" queues no deletion even with an etag.
    add_account("microsoft-1", "microsoft");
    new_ids = { "pending:abc" };
    commit("microsoft-1:0", {}, VCalendar::from_event(event("u2@x", "Cita")), "create");
    auto pending = objects("microsoft-1:0").at(0);
    // Calls the store directly instead of the fixture's helper, which would also delete the outbox
    // row. The creation has to stay queued here so that the deletion can withdraw it.
    ASSERT_TRUE(store().mark_pushed(pending.calendar_id, pending.remote_id, pending.remote_id, "\"e\"", std::nullopt));
    pending = objects("microsoft-1:0").at(0);
    ASSERT_EQ(outbox("microsoft-1:0").size(), 1u);
    commit("microsoft-1:0", { pending }, VCalendar {}, "delete");
    EXPECT_TRUE(objects("microsoft-1:0").empty());
    EXPECT_TRUE(outbox("microsoft-1:0").empty());

    // A pushed object is deleted on the server with its etag.
    new_ids = { "/cal/caldav-1/u3.ics" };
    commit("caldav-1:0", {}, VCalendar::from_event(event("u3@x", "Cita")), "create");
    auto pushed = objects("caldav-1:0").at(0);
    mark_pushed(pushed, "\"e3\"");
    pushed = objects("caldav-1:0").at(0);
    commit("caldav-1:0", { pushed }, VCalendar {}, "delete");
    auto queued = outbox("caldav-1:0");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "delete");
    // The etag must travel with the queued deletion, since the object row that held it is gone by
    // then.
    EXPECT_EQ(queued[0].etag, "\"e3\"");
}

// Builds a daily series from 16 to 25 June 2025 at 10:00, with one override for each given day. A
// day outside that range would name no occurrence of the series.
VCalendar google_series(std::vector<int> override_days)
{
    auto master = event("g1@x", "Serie", 16);
    master.rrule = "FREQ=DAILY;COUNT=10";
    VCalendar document = VCalendar::from_event(master);
    for (int day : override_days) {
        auto over = event("g1@x", "Cambiada", day, 12);
        // The recurrence id keeps the original 10:00 start while the override itself runs from
        // 12:00; it is what ties the override to its occurrence, so its hour must match the
        // master's.
        over.recurrence_id = When::make_zoned(zeltocal::LocalDateTime::make(2025, 6, unsigned(day), 10), "Europe/Madrid");
        document.events.push_back(over);
    }
    return document;
}

TEST_F(EngineTest, GoogleSeriesAreOneObjectPerOccurrence)
{
    add_account("google-1", "google");
    new_ids = { "gseries" };
    // The fake appends "Z" to the recurrence text it is given, so the override of 17 June becomes
    // "gseries_20250617T100000Z" although 10:00 is Madrid time.
    instance_id = [](std::string const& series, std::string const& rid) { return series + "_" + rid + "Z"; };
    commit("google-1:0", {}, google_series({ 17 }), "create");
    auto first = objects("google-1:0");
    ASSERT_EQ(first.size(), 2u);
    // Gives each row an etag made from its own id, so the deletion further down can be shown to
    // carry the etag of the right object.
    for (auto const& row : first)
        mark_pushed(row, "\"" + row.remote_id + "\"");
    first = objects("google-1:0");

    commit("google-1:0", first, google_series({ 17, 18 }));
    auto rows = objects("google-1:0");
    std::vector<std::string> ids;
    for (auto const& row : rows)
        ids.push_back(row.remote_id);
    // Sorted so that the comparison does not depend on the order in which the store lists the
    // rows.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string> { "gseries", "gseries_20250617T100000Z", "gseries_20250618T100000Z" }));
    for (auto const& row : rows) {
        auto parsed = core::model::parse(row.ics);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->events.size(), 1u) << row.remote_id;
    }
    auto queued = outbox("google-1:0");
    ASSERT_EQ(queued.size(), 1u) << "the master and the first override are unchanged";
    EXPECT_EQ(queued[0].remote_id, "gseries_20250618T100000Z");

    // Dropping the first override deletes its object on the server.
    rows = objects("google-1:0");
    // The entry for 18 June was not marked as pushed, so it is still first in the outbox and the
    // new deletion comes second.
    commit("google-1:0", rows, google_series({ 18 }));
    queued = outbox("google-1:0");
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].op, "delete");
    EXPECT_EQ(queued[1].remote_id, "gseries_20250617T100000Z");
    EXPECT_EQ(queued[1].etag, "\"gseries_20250617T100000Z\"");
}

TEST_F(EngineTest, GoogleOverrideWithoutProviderIdUsesTheRecurrenceIdText)
{
    add_account("google-1", "google");
    new_ids = { "gs" };
    // An empty answer means the provider has no id for the occurrence. The engine then joins the
    // series id and the recurrence text itself, giving "gs_20250617T100000" without the "Z" of the
    // previous test.
    instance_id = [](std::string const&, std::string const&) { return std::string(); };
    commit("google-1:0", {}, google_series({ 17 }), "create");
    std::vector<std::string> ids;
    for (auto const& row : objects("google-1:0"))
        ids.push_back(row.remote_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string> { "gs", "gs_20250617T100000" }));
}

// A document of two UIDs is two series: each becomes an object under the id the provider gives for
// its own UID (the provider here names an object after the UID it is given).
TEST_F(EngineTest, EachSeriesOfADocumentGetsTheIdOfItsOwnUid)
{
    add_account("caldav-1", "caldav");
    VCalendar two = VCalendar::from_event(event("a@x", "Una"));
    two.events.push_back(event("b@x", "Otra", 21));
    commit("caldav-1:0", {}, std::move(two), "create");
    // Keyed by remote id, so the check pairs each object with its own UID whatever the listing
    // order; swapped ids would fail it.
    std::map<std::string, std::string> uid_by_id;
    for (auto const& row : objects("caldav-1:0"))
        uid_by_id[row.remote_id] = row.uid;
    EXPECT_EQ(uid_by_id, (std::map<std::string, std::string> { { "a@x", "a@x" }, { "b@x", "b@x" } }));
    EXPECT_EQ(outbox("caldav-1:0").size(), 2u);
}

// With no old objects and an empty document there is nothing to change, yet the returned id still
// leads to a journal entry, one without entries in it.
TEST_F(EngineTest, EmptyCommitRecordsAnEmptyJournalRow)
{
    int64_t id = commit("local:personal", {}, VCalendar {}, "delete");
    auto journal = store().take_journal(id);
    ASSERT_TRUE(journal && *journal);
    EXPECT_TRUE((*journal)->entries.empty());
    EXPECT_TRUE(objects("local:personal").empty());
}

TEST_F(EngineTest, CommitWithoutProviderWritesNothing)
{
    add_account("bogus-1", "bogus");
    auto r = resolved("bogus-1:0");
    // Called directly because the fixture's commit expects success. The factory refuses the kind
    // "bogus", and its message must come through unchanged with no object stored.
    auto id = core::engine::commit(*engine, r.calendar, r.account, {}, VCalendar::from_event(event("u@x", "a")), "create");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(), "tipo de cuenta desconocido: bogus");
    EXPECT_TRUE(objects("bogus-1:0").empty());
}

// Building the account's provider may wait (for the vault, without limit): a change waiting for it
// holds nothing of the store, so the week is read meanwhile, and the change goes through afterwards;
// one commit, and a batch of creations in one transaction alike.
TEST_F(EngineTest, AChangeWaitingForItsProviderLetsTheWeekBeRead)
{
    // The cases use different accounts because reopening keeps the same data folder: rows of the
    // first case are still there during the second, and the counts are taken per calendar.
    struct Case {
        char const* road;
        std::string account;
        std::function<void(core::engine::Engine&, core::engine::ResolvedCalendar const&)> change;
        size_t objects;
    };
    std::vector<Case> const cases = {
        { "commit", "caldav-1",
            [](core::engine::Engine& e, core::engine::ResolvedCalendar const& r) {
                auto id = core::engine::commit(
                    e, r.calendar, r.account, {}, VCalendar::from_event(event("u1@x", "Cita")), "create");
                EXPECT_TRUE(id) << id.error().to_string();
            },
            1 },
        { "batch", "caldav-2",
            [](core::engine::Engine& e, core::engine::ResolvedCalendar const& r) {
                std::vector<core::engine::DraftAndSource> items(2);
                items[0].draft = daily_draft(r.calendar.id, 1, "");
                items[1].draft = daily_draft(r.calendar.id, 2, "");
                auto batch = core::engine::create_events(e, items);
                EXPECT_FALSE(batch.error) << batch.error->to_string();
            },
            2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.road);
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = false;
        bool waiting = false;
        bool released = false;
        bool read = false;
        auto scripted = scripted_providers();
        reopen([&](core::engine::Engine& opened, core::store::Account const& account) {
            std::unique_lock lock(mutex);
            if (hold) {
                waiting = true;
                changed.notify_all();
                // Waiting gives up the mutex, which lets the reader thread record its result while
                // the provider is still held back.
                changed.wait(lock, [&] { return released; });
            }
            return scripted(opened, account);
        });
        add_account(c.account, "caldav");
        std::string const cal = c.account + ":0";
        new_ids = { "/cal/" + c.account + "/u1.ics", "/cal/" + c.account + "/u2.ics" };
        auto const target = resolved(cal);
        {
            std::lock_guard lock(mutex);
            // Set only after the account and calendar are ready, so that the setup above cannot
            // block in the factory.
            hold = true;
        }
        std::thread changer([&] { c.change(*engine, target); });
        {
            std::unique_lock lock(mutex);
            // The read must not start before the change is inside the factory, or it could finish
            // early and prove nothing.
            changed.wait(lock, [&] { return waiting; });
        }
        std::thread reader([&] {
            auto week = core::engine::instances(*engine, zeltocal::Instant::from_unix(now), zeltocal::Instant::from_unix(now + 7 * 86'400));
            EXPECT_TRUE(week);
            std::lock_guard lock(mutex);
            read = true;
            changed.notify_all();
        });
        bool read_while_waiting = false;
        {
            std::unique_lock lock(mutex);
            // Generous: the read needs milliseconds; a read that waits for the change never ends by itself.
            read_while_waiting = changed.wait_for(lock, std::chrono::seconds(30), [&] { return read; });
            // Set even when the read timed out; otherwise the change would stay blocked and the
            // joins below would not return.
            released = true;
            changed.notify_all();
        }
        changer.join();
        reader.join();
        EXPECT_TRUE(read_while_waiting) << "the read waited for the change's provider";
        EXPECT_EQ(objects(cal).size(), c.objects);
        EXPECT_EQ(outbox(cal).size(), c.objects);
        // Replaces the engine while this round's mutex and flags still exist, because its provider
        // factory holds references to them.
        reopen();
    }
}

// A change of two series (a split), failing at each statement it runs in turn, leaves every table as
// it was; run without a failure it goes through.
TEST_F(EngineTest, AChangeFailingAtAnyStatementLeavesTheStoreAsItWas)
{
    add_account("cd", "caldav");
    auto created = core::engine::create_event(*engine, daily_draft("cd:0", 1, "FREQ=DAILY;COUNT=10"));
    ASSERT_TRUE(created);
    // Cuts the ten-day series at its fourth day: 1 to 3 January stay in the old series and the
    // draft's COUNT=7 covers the rest, 3 + 7 = 10.
    auto const cut = When::make_zoned(zeltocal::LocalDateTime::make(2026, 1, 4, 9), "Europe/Madrid");
    zeltocal_core::store::testing::RawDb raw(folder.path() / "calendar.db");
    std::string const before = raw.dump();
    // Has no upper bound: it ends when nth exceeds the number of statements the split runs, so
    // that no failure is triggered and the split succeeds.
    for (int nth = 1;; ++nth) {
        store().fail_statement_for_testing(nth);
        auto split = core::engine::update_event(*engine, created->object_id, cut, core::engine::EditScope::Following,
            daily_draft("cd:0", 4, "FREQ=DAILY;COUNT=7"));
        // Disarms the failure so that the store reads that follow are not hit by it.
        store().fail_statement_for_testing(0);
        if (split) {
            // Success at nth = 11 means ten statements were made to fail one after another, the
            // least this check accepts.
            EXPECT_GT(nth, 10) << "the split ran fewer statements than it writes";
            EXPECT_EQ(objects("cd:0").size(), 2u);
            break;
        }
        EXPECT_EQ(split.error().to_string(), "fallo inyectado");
        // Stops at the first difference, since later rounds rely on starting from the same
        // untouched state.
        ASSERT_EQ(raw.dump(), before) << "failing at statement " << nth;
    }
}

} // namespace
} // namespace engine_test
