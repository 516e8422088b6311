/*
 * Checks how the engine takes back journalled calendar changes and brings events back from the
 * trash, using the fixture's store. A typical case writes through commit or delete_event, keeps
 * the returned journal id, and then alters the store to imitate what a synchronisation would have
 * done in between. It next calls undo or restore_from_trash and compares the object rows, the
 * outbox and the trash with what should remain. Error texts are matched literally, so rewording a
 * message in the engine breaks these cases.
 */
#include "engine_fixture.h"

#include <zeltocal_core/engine/restore.h>
#include <zeltocal_core/engine/scoped.h>

#include <algorithm>

namespace engine_test {
namespace {

using core::model::VCalendar;

class UndoTest : public EngineTest {
protected:
    UndoTest() { add_account("caldav-1", "caldav"); }

    // Creates the series in the calendar and returns the creation's journal id.
    int64_t create(std::string const& calendar_id, std::string const& uid, std::string const& remote_id = "")
    {
        // Must be set before the commit, which takes the new row's remote id from here; the tests
        // later find the row under that same id.
        if (!remote_id.empty())
            new_ids = { remote_id };
        // An empty list of previous rows makes this a creation. Deletions do the reverse: they
        // pass the stored row and an empty VCalendar.
        return commit(calendar_id, {}, VCalendar::from_event(event(uid, "Original")), "create");
    }
    // Expects exactly one row in the calendar. ASSERT macros need a void function, so a wrong
    // count is only recorded; with no rows a default object is returned instead of indexing an
    // empty vector.
    core::store::StoredObject only(std::string const& calendar_id)
    {
        auto rows = objects(calendar_id);
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? core::store::StoredObject {} : rows[0];
    }
    // For undos that must succeed. A failed ASSERT leaves only this helper, so the calling test
    // carries on; cases that expect an error call core::engine::undo directly.
    void undo(int64_t id)
    {
        auto r = core::engine::undo(*engine, id);
        ASSERT_TRUE(r) << r.error().to_string();
    }
};

TEST_F(UndoTest, UndoingCreations)
{
    // Local: the object goes, no outbox row is touched.
    int64_t local = create("local:personal", "u1@x");
    undo(local);
    EXPECT_TRUE(objects("local:personal").empty());

    // Not yet on the server: the object and every queued row of it go.
    int64_t unpushed = create("caldav-1:0", "u2@x", "pending:1");
    // Shows that the creation did queue a row, so the empty outbox checked below is the work of
    // the undo.
    ASSERT_EQ(outbox("caldav-1:0").size(), 1u);
    undo(unpushed);
    EXPECT_TRUE(objects("caldav-1:0").empty());
    EXPECT_TRUE(outbox("caldav-1:0").empty());

    // Already on the server: deleted there with its etag.
    int64_t pushed = create("caldav-1:0", "u3@x", "/cal/u3.ics");
    // Imitates a finished upload: the row now carries this etag and its put is no longer queued,
    // so the single delete found below comes from the undo.
    mark_pushed(only("caldav-1:0"), "\"e3\"");
    undo(pushed);
    EXPECT_TRUE(objects("caldav-1:0").empty());
    auto queued = outbox("caldav-1:0");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "delete");
    EXPECT_EQ(queued[0].etag, "\"e3\"");

    // A successful undo uses up its journal row, so the same id cannot be undone twice.
    auto again = core::engine::undo(*engine, pushed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "nada que deshacer");
}

TEST_F(UndoTest, UndoingAnEditPutsTheOldTextBackForTheServer)
{
    create("caldav-1:0", "u1@x", "/cal/u1.ics");
    mark_pushed(only("caldav-1:0"), "\"e1\"");
    auto before = only("caldav-1:0");
    int64_t edit = commit("caldav-1:0", { before }, VCalendar::from_event(event("u1@x", "Cambiado")));
    // The edit reaches the server too, which moves the event from e1 to e2.
    mark_pushed(only("caldav-1:0"), "\"e2\"");

    undo(edit);
    auto after = only("caldav-1:0");
    EXPECT_EQ(after.ics, before.ics);
    EXPECT_TRUE(after.dirty);
    auto queued = outbox("caldav-1:0");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "put");
    // The old text goes out with the server's current etag e2, not the e1 held in the row it was
    // taken from; e1 would no longer match the server's version.
    EXPECT_EQ(queued[0].etag, "\"e2\"");
}

TEST_F(UndoTest, UndoingDeletions)
{
    // The deletion is still queued: its etag comes back and the put replaces it.
    create("caldav-1:0", "u1@x", "/cal/u1.ics");
    mark_pushed(only("caldav-1:0"), "\"e1\"");
    auto stored = only("caldav-1:0");
    int64_t del = commit("caldav-1:0", { stored }, VCalendar {}, "delete");
    ASSERT_EQ(outbox("caldav-1:0").at(0).op, "delete");
    undo(del);
    auto back = only("caldav-1:0");
    EXPECT_EQ(back.ics, stored.ics);
    EXPECT_EQ(back.etag, "\"e1\"");
    auto queued = outbox("caldav-1:0");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "put");
    EXPECT_EQ(queued[0].etag, "\"e1\"");

    // The server already executed it: the text comes back without etag.
    stored = only("caldav-1:0");
    del = commit("caldav-1:0", { stored }, VCalendar {}, "delete");
    // These two calls stand for a delete the server has carried out: the queued row is gone and so
    // is the remembered version, leaving the undo no etag to recover.
    ASSERT_TRUE(store().delete_outbox(outbox("caldav-1:0").at(0).id));
    ASSERT_TRUE(store().forget_server_version("caldav-1:0", "/cal/u1.ics"));
    undo(del);
    back = only("caldav-1:0");
    EXPECT_FALSE(back.etag);
    queued = outbox("caldav-1:0");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op, "put");
    EXPECT_FALSE(queued[0].etag);

    // Local: stored clean, nothing queued.
    create("local:personal", "u2@x");
    auto local = only("local:personal");
    del = commit("local:personal", { local }, VCalendar {}, "delete");
    undo(del);
    EXPECT_EQ(only("local:personal").ics, local.ics);
    EXPECT_FALSE(only("local:personal").dirty);
    EXPECT_TRUE(outbox("local:personal").empty());
}

TEST_F(UndoTest, UndoingADeleteTakesItsTrashRowAway)
{
    // An older row of another event, and one of the same event that a sync set aside, stay. The row
    // goes also when a synchronisation stored the server's copy of the event before the undo.
    int64_t other = *store().add_trash("local:personal", core::model::write(VCalendar::from_event(event("o@x", "Otro"))), "deleted");
    // Four passes share one store. Each must end with only the older trash row and no event, or
    // the counts in the next pass would be wrong.
    for (bool written_back : { false, true }) {
        for (std::string calendar : { "local:personal", "caldav-1:0" }) {
            SCOPED_TRACE(calendar + (written_back ? ", written back" : ""));
            create(calendar, "d1@x", calendar == "caldav-1:0" ? "/cal/d1.ics" : "");
            auto stored = only(calendar);
            // Holds exactly the same text as the event, so the undo cannot pick the row to remove
            // by text alone.
            int64_t aside = *store().add_trash(calendar, stored.ics, "conflict");
            int64_t del = *core::engine::delete_event(*engine, stored.id, std::nullopt, core::engine::EditScope::All);
            // The older row, the one set aside, and the one delete_event has just added.
            ASSERT_EQ(store().trash_items()->size(), 3u);
            if (written_back) {
                ASSERT_TRUE(store().upsert_object(calendar, stored.remote_id, std::optional<std::string_view>("\"s\""),
                    stored.ics, core::store::Dirty::No));
            }

            undo(del);
            EXPECT_EQ(only(calendar).ics, stored.ics);
            std::vector<int64_t> left;
            // Held in a local so that the items outlive the temporary result while the loop runs.
            auto const items = store().trash_items().value();
            for (auto const& item : items)
                left.push_back(item.id);
            // Sorting makes the check independent of the order in which the store lists rows; the
            // older row was added first and so has the lower id.
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<int64_t> { other, aside }));
            ASSERT_TRUE(store().take_trash(aside));
            ASSERT_TRUE(store().delete_object(calendar, stored.remote_id));
        }
    }
}

TEST_F(UndoTest, RestoringAnEventThatIsStillStoredChangesNothingAndSaysSo)
{
    create("caldav-1:0", "u1@x", "/cal/u1.ics");
    mark_pushed(only("caldav-1:0"), "\"e1\"");
    auto stored = only("caldav-1:0");
    // A row left behind by an undo of its deletion: the same event, written again by the engine.
    auto again = core::model::write(*core::model::parse(stored.ics));
    int64_t trash = *store().add_trash("caldav-1:0", again, "deleted");
    // Used as a counter: if this returns 7, the second probe below must return 8, since any
    // journal row written by the restore would have taken 8.
    int64_t journal_before = *store().add_journal("probe", {});

    auto outcome = core::engine::restore_from_trash(*engine, trash);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), core::engine::already_there_code);
    EXPECT_EQ(only("caldav-1:0"), stored);
    EXPECT_TRUE(outbox("caldav-1:0").empty());
    EXPECT_EQ(*store().add_journal("probe", {}), journal_before + 1) << "no journal row was written";
    EXPECT_TRUE(store().trash_items()->empty()) << "the stale row goes";
    EXPECT_EQ(core::engine::restore_from_trash(*engine, trash).error().to_string(), "no está en la papelera");
}

TEST_F(UndoTest, AFailedUndoKeepsItsRowForALaterTry)
{
    add_account("caldav-2", "caldav");
    create("caldav-2:0", "u1@x", "/cal/u1.ics");
    auto stored = only("caldav-2:0");
    int64_t del = commit("caldav-2:0", { stored }, VCalendar {}, "delete");
    // Read before the calendar is deleted, so that the same calendar can be put back for the last
    // attempt.
    auto calendar = *store().calendar("caldav-2:0");
    ASSERT_TRUE(store().delete_calendar("caldav-2:0"));

    auto failed = core::engine::undo(*engine, del);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "calendario caldav-2:0 no existe");
    // Getting the same error again, and not "nada que deshacer", proves that the failed attempt
    // did not use up the journal row.
    failed = core::engine::undo(*engine, del);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "calendario caldav-2:0 no existe") << "the row is still there";

    ASSERT_TRUE(store().upsert_calendar(*calendar));
    undo(del);
    EXPECT_EQ(only("caldav-2:0").ics, stored.ics);
    EXPECT_EQ(core::engine::undo(*engine, del).error().to_string(), "nada que deshacer");
}

TEST_F(UndoTest, RestoreGoesToPersonalWhenItsCalendarIsGoneOrReadOnly)
{
    std::string text = core::model::write(VCalendar::from_event(event("t1@x", "Papelera")));
    add_account("ics-1", "ics", true);
    int64_t from_readonly = *store().add_trash("ics-1:0", text, "deleted");
    int64_t from_gone = *store().add_trash("gone:0", core::model::write(VCalendar::from_event(event("t2@x", "B"))), "gone");

    ASSERT_TRUE(core::engine::restore_from_trash(*engine, from_readonly));
    ASSERT_TRUE(core::engine::restore_from_trash(*engine, from_gone));
    EXPECT_TRUE(objects("ics-1:0").empty());
    // The two texts have different uids, so the second restore adds a row instead of replacing the
    // first.
    EXPECT_EQ(objects("local:personal").size(), 2u);
    EXPECT_TRUE(store().trash_items()->empty());

    auto again = core::engine::restore_from_trash(*engine, from_gone);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "no está en la papelera");
}

TEST_F(UndoTest, RestoreReplacesTheSeriesOfTheSameUid)
{
    create("caldav-1:0", "u1@x", "/cal/u1.ics");
    mark_pushed(only("caldav-1:0"), "\"e1\"");
    int64_t trash = *store().add_trash("caldav-1:0", core::model::write(VCalendar::from_event(event("u1@x", "Vieja"))), "conflict");
    ASSERT_TRUE(core::engine::restore_from_trash(*engine, trash));
    auto row = only("caldav-1:0");
    EXPECT_EQ(row.remote_id, "/cal/u1.ics");
    EXPECT_NE(row.ics.find("Vieja"), std::string::npos);
    // The restored text overwrites the existing row and is queued with that row's etag, so it
    // updates the event on the server under the same remote id.
    EXPECT_EQ(outbox("caldav-1:0").at(0).etag, "\"e1\"");
}

TEST_F(UndoTest, RestoringATextWithoutUidLeavesOtherEventsAlone)
{
    std::string no_uid = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nDTSTART:20250620T100000Z\r\n"
                         "SUMMARY:Sin UID\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // Neither this row nor the trash text has a UID. If two missing UIDs counted as equal, the
    // restore would overwrite this row and leave one object instead of two.
    ASSERT_TRUE(store().upsert_object("local:personal", "local:other", std::nullopt, no_uid, core::store::Dirty::No));
    int64_t trash = *store().add_trash("local:personal", no_uid, "deleted");
    ASSERT_TRUE(core::engine::restore_from_trash(*engine, trash));
    auto rows = objects("local:personal");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].remote_id == "local:other" || rows[1].remote_id == "local:other");
}

TEST_F(UndoTest, AFailedRestoreKeepsItsTrashRow)
{
    // Here the calendar exists but its account type is unknown, so the restore fails instead of
    // falling back to the personal calendar.
    add_account("bogus-1", "bogus");
    int64_t trash = *store().add_trash("bogus-1:0", core::model::write(VCalendar::from_event(event("u@x", "a"))), "failed");
    auto failed = core::engine::restore_from_trash(*engine, trash);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "tipo de cuenta desconocido: bogus");
    auto items = store().trash_items();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // The same id shows that the row was kept, not removed and added again.
    EXPECT_EQ(items->at(0).id, trash);
}

} // namespace
} // namespace engine_test
