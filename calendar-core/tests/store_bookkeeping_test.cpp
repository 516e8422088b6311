/*
 * Covers the store's record of work in progress: the outbox of changes to push, the trash, the
 * undo journal, and the server's version of each object. The tests write through the store and,
 * where its own calls do not show a column or a row count, read the same database file through a
 * second raw connection. Time comes from the fixture's clock, which moves only when a test
 * advances it, so timestamps and age limits are exact. The last tests need no store and check the
 * JSON text in which journal entries are kept.
 */
#include "store_fixture.h"

namespace zeltocal_core::store::testing {
namespace {

TEST_F(StoreTest, OutboxCollapsesToOneEntryPerObject)
{
    ASSERT_TRUE(store->enqueue("cal", "a", "put", "e1"));
    ASSERT_TRUE(store->enqueue("cal2", "b", "put", std::nullopt));
    auto first = store->outbox().value();
    ASSERT_EQ(first.size(), 2u);
    // Each failure adds one to the attempts and replaces the error text, so two calls leave 2 and
    // only the second message.
    ASSERT_TRUE(store->mark_outbox_failed(first[0].id, "sin conexión"));
    ASSERT_TRUE(store->mark_outbox_failed(first[0].id, "otra vez"));
    auto failed = store->outbox("cal").value();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].attempts, 2);
    EXPECT_EQ(failed[0].last_error, std::optional<std::string>("otra vez"));

    // A delete after a put: one entry, at the end, attempts and error gone.
    ASSERT_TRUE(store->enqueue("cal", "a", "delete", std::nullopt));
    auto all = store->outbox().value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].remote_id, "b");
    EXPECT_EQ(all[1], (OutboxEntry { .id = all[1].id, .calendar_id = "cal", .remote_id = "a", .op = "delete",
                          .etag = std::nullopt, .attempts = 0, .last_error = std::nullopt }));
    // The replacement is a new row, not an edit of the old one: its id is above the highest id
    // handed out before, which is what moves it behind "b".
    EXPECT_GT(all[1].id, first[1].id);
    EXPECT_EQ(store->outbox_count().value(), 2);
    EXPECT_EQ(store->pending_remote_ids("cal2").value(), std::vector<std::string> { "b" });

    RawDb raw(db_path());
    // In SQL a NULL joined with || gives NULL, and group_concat skips those, so the leading "|"
    // shows that the payload is stored as empty text and not as NULL.
    EXPECT_EQ(raw.text("SELECT group_concat(payload || '|' || created, ',') FROM outbox"),
        "|" + std::to_string(start_time) + ",|" + std::to_string(start_time));

    ASSERT_TRUE(store->delete_outbox(all[0].id));
    EXPECT_EQ(store->outbox_count().value(), 1);
}

TEST_F(StoreTest, TrashPurgeBoundaryAndTake)
{
    auto text = event_ics("u1", "Borrado", "20240105T100000Z", "20240105T110000Z");
    // The clock still reads `start_time` here, so this row's age equals whatever the clock is
    // advanced by later.
    auto old_id = store->add_trash("cal", text, "deleted").value();
    // Exactly 30 days later: the old item stays.
    clock.advance(2'592'000);
    auto mid_id = store->add_trash("cal", text, "conflict").value();
    auto items = store->trash_items().value();
    ASSERT_EQ(items.size(), 2u);
    // The newest item comes first, and its uid and summary are read out of the calendar text, as
    // the call passes neither.
    EXPECT_EQ(items[0], (TrashItem { .id = mid_id, .calendar_id = "cal", .uid = "u1", .summary = "Borrado",
                            .deleted_at = start_time + 2'592'000, .reason = "conflict" }));
    // One second more: purged on the next add, never on reads.
    clock.advance(1);
    EXPECT_EQ(store->trash_items()->size(), 2u);
    // The first row is now 2,592,001 seconds old, one past the limit of 30 * 86,400 = 2,592,000,
    // and this add drops it. The second row is one second old and stays beside the new one.
    ASSERT_TRUE(store->add_trash("cal", text, "gone"));
    items = store->trash_items().value();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[1].id, old_id);

    auto taken = store->take_trash(mid_id).value();
    EXPECT_EQ(taken, (TakenTrash { "cal", text }));
    // Taking removes the row, and an id that is no longer there is an empty value, not an error.
    EXPECT_EQ(store->take_trash(mid_id).value(), std::nullopt);

    // Text that does not parse is refused before anything is stored: the count below is just the
    // "gone" row, as the other one was taken.
    auto bad = store->add_trash("cal", "garbage", "deleted");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().causes().empty());
    EXPECT_EQ(store->trash_items()->size(), 1u);
}

TEST_F(StoreTest, JournalKeepsTheLastTwoHundred)
{
    for (int i = 1; i <= 250; ++i)
        ASSERT_EQ(store->add_journal("create", { { "cal", "o" + std::to_string(i), std::nullopt } }).value(), i);
    RawDb raw(db_path());
    // Ids 1 to 250 were given out and the newest 200 stay, so the oldest left is 250 - 200 + 1 =
    // 51. One more add then pushes out 51.
    EXPECT_EQ(raw.text("SELECT MIN(id) || '-' || MAX(id) || '-' || COUNT(*) FROM journal"), "51-250-200");
    ASSERT_TRUE(store->add_journal("delete", {}));
    EXPECT_EQ(raw.text("SELECT MIN(id) || '-' || MAX(id) || '-' || COUNT(*) FROM journal"), "52-251-200");

    // An entry that was trimmed away reads like one that was already taken.
    EXPECT_EQ(store->take_journal(51).value(), std::nullopt);
    auto taken = store->take_journal(250).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (TakenJournal { "create", { { "cal", "o250", std::nullopt } } }));
    EXPECT_EQ(store->take_journal(250).value(), std::nullopt);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM journal"), 199);
    EXPECT_EQ(raw.integer("SELECT ts FROM journal WHERE id=251"), start_time);
}

// A journal id names one change for good: an id taken or deleted, or still carried by queued rows, is
// never given to a later change.
TEST_F(StoreTest, AJournalIdIsNeverGivenTwice)
{
    RawDb raw(db_path());
    ASSERT_EQ(store->add_journal("create", {}).value(), 1);
    ASSERT_EQ(store->add_journal("create", {}).value(), 2);
    // Leaves 1 as the highest id in the table, so numbering by the highest row plus one would hand
    // out 2 again.
    ASSERT_TRUE(store->take_journal(2));
    EXPECT_EQ(store->add_journal("update", {}).value(), 3) << "after the newest was taken";
    raw.exec("DELETE FROM journal");
    EXPECT_EQ(store->add_journal("update", {}).value(), 4) << "after every row was deleted";
    ASSERT_TRUE(store->enqueue("cal", "a", "put", std::nullopt));
    // No journal row 9 exists; the number is held by the queued row alone, and the next id must
    // still pass it.
    ASSERT_TRUE(store->set_outbox_change("cal", "a", 9));
    EXPECT_EQ(store->add_journal("move", {}).value(), 10) << "past a change of queued rows";
}

// The server's version of an object lives apart from the object and from the queue: deleting the
// object or replacing its queued row keeps it, an object written again under the id takes it, and only
// the server's own word (a deletion taken, a removal pulled) forgets it.
TEST_F(StoreTest, TheServersVersionOutlivesTheObjectAndItsQueuedRows)
{
    std::string const text = event_ics("u", "A", "20240105T100000Z", "20240105T110000Z");
    ASSERT_TRUE(store->upsert_object("cal", "a.ics", "\"e1\"", text, Dirty::No));
    ASSERT_TRUE(store->delete_object("cal", "a.ics"));
    // The put replaces this delete in the queue and carries no etag, and then the put itself is
    // removed. None of these steps may touch the version recorded by the first write.
    ASSERT_TRUE(store->enqueue("cal", "a.ics", "delete", "\"e1\""));
    ASSERT_TRUE(store->enqueue("cal", "a.ics", "put", std::nullopt));
    ASSERT_TRUE(store->delete_outbox(store->outbox().value().at(0).id));
    EXPECT_EQ(store->server_version("cal", "a.ics").value(), "\"e1\"");
    // Written without an etag, the object picks up the remembered "e1".
    ASSERT_TRUE(store->upsert_object("cal", "a.ics", std::nullopt, text, Dirty::Yes));
    EXPECT_EQ(store->object_by_remote("cal", "a.ics").value()->etag, "\"e1\"");
    EXPECT_EQ(store->server_version("cal2", "a.ics").value(), std::nullopt) << "one calendar's alone";

    // Forgetting reaches the stored object too: its etag is cleared along with the separate
    // record.
    ASSERT_TRUE(store->forget_server_version("cal", "a.ics"));
    EXPECT_EQ(store->server_version("cal", "a.ics").value(), std::nullopt);
    EXPECT_EQ(store->object_by_remote("cal", "a.ics").value()->etag, std::nullopt);

    // The push moves the object from a.ics to b.ics, and the version the server answered with is
    // filed under the new id.
    ASSERT_TRUE(store->mark_pushed("cal", "a.ics", "b.ics", "\"e2\"", std::nullopt));
    EXPECT_EQ(store->server_version("cal", "b.ics").value(), "\"e2\"");
    // Unlike `delete_object` above, this drops the version together with the object.
    ASSERT_TRUE(store->delete_removed_object("cal", "b.ics"));
    EXPECT_EQ(store->server_version("cal", "b.ics").value(), std::nullopt);
    EXPECT_EQ(store->object_by_remote("cal", "b.ics").value(), std::nullopt);

    ASSERT_TRUE(store->upsert_object("cal2", "c.ics", "\"e3\"", text, Dirty::No));
    ASSERT_TRUE(store->delete_calendar("cal2"));
    EXPECT_EQ(store->server_version("cal2", "c.ics").value(), std::nullopt);
}

TEST_F(StoreTest, UnreadableJournalRowIsAnErrorAndIsGone)
{
    RawDb raw(db_path());
    // The column holds valid JSON of the wrong shape: an entry must be an object or an array, and
    // this one is a string.
    raw.exec("INSERT INTO journal(id,ts,label,entries) VALUES(7,0,'edit','[\"x\"]')");
    auto taken = store->take_journal(7);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().to_string().find("struct JournalEntry"), std::string::npos);
    // The row goes even though reading it failed, so the same bad row cannot fail a second time.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM journal"), 0);
}

TEST(JournalJson, WritesTheCompactForm)
{
    std::vector<JournalEntry> entries = {
        { "cal", "o1", "BEGIN:VCALENDAR\r\nSUMMARY:\"ñ\" \\ \x01\r\nEND:VCALENDAR\r\n" },
        { "cal", "o2", std::nullopt },
    };
    auto text = write_journal_entries(entries);
    EXPECT_EQ(text,
        "[{\"calendarId\":\"cal\",\"remoteId\":\"o1\",\"before\":\"BEGIN:VCALENDAR\\r\\nSUMMARY:\\\"ñ\\\" \\\\ "
        "\\u0001\\r\\nEND:VCALENDAR\\r\\n\"},{\"calendarId\":\"cal\",\"remoteId\":\"o2\",\"before\":null}]");
    EXPECT_EQ(read_journal_entries(text).value(), entries);
    EXPECT_EQ(write_journal_entries({}), "[]");
}

TEST(JournalJson, AcceptedAndRefusedVariants)
{
    struct Case {
        std::string text;
        std::optional<std::vector<JournalEntry>> expected; // nothing: refused
    };
    using V = std::vector<JournalEntry>;
    // 128 nested arrays stay within the depth limit, so this text is refused for its shape and not
    // for its depth.
    std::string deep = std::string(128, '[') + std::string(128, ']');
    // The outer array and the object are levels 1 and 2, and 127 more arrays reach 129, one past
    // the limit.
    std::string too_deep = "[{\"calendarId\":\"c\",\"remoteId\":\"r\",\"x\":" + std::string(127, '[')
        + std::string(127, ']') + "}]";
    // Entries may be objects, with keys in any order, unknown keys ignored and `before` optional,
    // or arrays of exactly three values. A repeated key is refused even when the key is unknown,
    // and one bad entry refuses the whole list.
    std::vector<Case> cases = {
        { " [ { \"calendarId\" : \"c\" ,\n\"remoteId\":\"r\", \"before\":\"t\" } ] \n", V { { "c", "r", "t" } } },
        { "[{\"remoteId\":\"r\",\"calendarId\":\"c\",\"extra\":{\"a\":[1,2]}}]", V { { "c", "r", std::nullopt } } },
        { "[[\"c\",\"r\",null],[\"c\",\"s\",\"t\"]]", V { { "c", "r", std::nullopt }, { "c", "s", "t" } } },
        { "[]", V {} },
        { "[{\"calendarId\":\"c\"}]", std::nullopt },
        { "[{\"remoteId\":\"r\"}]", std::nullopt },
        { "[{\"calendarId\":\"c\",\"remoteId\":\"r\"},{\"calendarId\":\"c\"}]", std::nullopt },
        { "[{\"calendarId\":\"c\",\"remoteId\":\"r\",\"calendarId\":\"d\"}]", std::nullopt },
        { "[{\"calendarId\":\"c\",\"remoteId\":\"r\",\"x\":1,\"x\":2}]", std::nullopt },
        { "[{\"calendarId\":1,\"remoteId\":\"r\"}]", std::nullopt },
        { "[{\"calendarId\":\"c\",\"remoteId\":\"r\",\"before\":5}]", std::nullopt },
        { "[[\"c\",\"r\"]]", std::nullopt },
        { "[[\"c\",\"r\",null,null]]", std::nullopt },
        { "[\"c\"]", std::nullopt },
        { "{\"calendarId\":\"c\",\"remoteId\":\"r\"}", std::nullopt },
        { "[] x", std::nullopt },
        { "[]]", std::nullopt },
        { "", std::nullopt },
        { deep, std::nullopt }, // an entry that is an array of arrays
        { too_deep, std::nullopt },
    };
    for (auto const& c : cases) {
        auto got = read_journal_entries(c.text);
        if (c.expected) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
    // 128 levels are still read (the ignored value sits at levels 3 to 128).
    std::string at_limit = "[{\"calendarId\":\"c\",\"remoteId\":\"r\",\"x\":" + std::string(126, '[')
        + std::string(126, ']') + "}]";
    EXPECT_TRUE(read_journal_entries(at_limit)) << "128 levels";
}

} // namespace
} // namespace zeltocal_core::store::testing
