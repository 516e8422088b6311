/*
 * Covers the store's configuration tables: accounts, the calendars under them, received
 * invitations and settings. The fixture starts each test with an account "acc" that owns the
 * calendars "cal" and "cal2", and the tests build on those rows. They pin which fields a second
 * upsert may change, how lists are ordered, how JSON columns are normalised, and what a deletion
 * takes with it. That last part matters most: the outbox, objects, trash and journal each follow
 * their calendar or account by different rules.
 */
#include "store_fixture.h"

#include <zeltocal_core/model/calendar.h>

namespace zeltocal_core::store::testing {
namespace {

// Reduces a list of any rows with an `id` to those ids in the order given, so one comparison
// checks both membership and order.
std::vector<std::string> ids_of(auto const& list)
{
    std::vector<std::string> out;
    for (auto const& x : list)
        out.push_back(x.id);
    return out;
}

TEST_F(StoreTest, AccountsKeepInsertionOrderAmongEqualPositions)
{
    ASSERT_TRUE(store->upsert_account(Account { .id = "b", .kind = "ics", .name = "B", .position = 1 }));
    ASSERT_TRUE(store->upsert_account(Account { .id = "a", .kind = "ics", .name = "A", .position = 1 }));
    ASSERT_TRUE(store->upsert_account(Account { .id = "z", .kind = "local", .name = "Z", .position = -1 }));
    // Updating keeps the row id, so its place among equals.
    ASSERT_TRUE(store->upsert_account(Account { .id = "b", .kind = "ics", .name = "B2", .position = 1 }));
    // Sorted by position first: z at -1, acc at 0, then b and a, both at 1. Between those two the
    // row written first wins, not the lower id.
    EXPECT_EQ(ids_of(store->accounts().value()), (std::vector<std::string> { "z", "acc", "b", "a" }));
    EXPECT_EQ(store->account("b").value()->name, "B2");
    // Ids are matched case-sensitively.
    EXPECT_EQ(store->account("B").value(), std::nullopt);
}

TEST_F(StoreTest, AccountJsonConfigAndStatus)
{
    Account full { .id = "g", .kind = "google", .name = "G", .email = "g@example.com",
        .config = "{ \"b\": [1, 2],\n \"a\": \"x\" }", .last_sync = 5, .last_error = "caducado", .position = 3 };
    ASSERT_TRUE(store->upsert_account(full));
    RawDb raw(db_path());
    // The JSON is parsed and written again on the way in: spaces and line breaks go, and the keys
    // come out sorted. Code that compares this column as text must expect the normalised form.
    EXPECT_EQ(raw.text("SELECT config FROM accounts WHERE id='g'"), "{\"a\":\"x\",\"b\":[1,2]}");

    // A stored text that is not JSON reads as null, and is written back as null.
    raw.exec("UPDATE accounts SET config='palabra' WHERE id='g'");
    auto g = store->account("g").value().value();
    EXPECT_EQ(g.config, "null");
    ASSERT_TRUE(store->upsert_account(g));
    EXPECT_EQ(raw.text("SELECT config FROM accounts WHERE id='g'"), "null");

    // The two empty arguments mean different things: no sync time keeps the stored 5, while no
    // error clears the stored message. A failed sync can thus record its error without losing the
    // time of the last good one.
    ASSERT_TRUE(store->set_account_status("g", std::nullopt, std::nullopt));
    g = store->account("g").value().value();
    EXPECT_EQ(g.last_sync, std::optional<int64_t>(5));
    EXPECT_EQ(g.last_error, std::nullopt);
    ASSERT_TRUE(store->set_account_status("g", 9, "fallo"));
    g = store->account("g").value().value();
    EXPECT_EQ(g.last_sync, std::optional<int64_t>(9));
    EXPECT_EQ(g.last_error, std::optional<std::string>("fallo"));
}

TEST_F(StoreTest, CalendarsOrderAccountAndUniqueness)
{
    ASSERT_TRUE(store->upsert_account(Account { .id = "second", .kind = "ics", .name = "S", .position = 1 }));
    // Its position of -5 is the lowest of all, yet it is listed last below, because the position
    // of the account is compared before that of the calendar.
    ASSERT_TRUE(store->upsert_calendar(
        Calendar { .id = "s1", .account_id = "second", .remote_id = "x", .name = "Primero", .position = -5 }));
    ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "c3", .account_id = "acc", .remote_id = "r3", .name = "AA" }));
    // By name "0" would come before "AA", so only its position of 9 puts it behind the other
    // calendars of acc. The fields set here differ from their defaults, so a column lost on the
    // way would show in the comparison below.
    ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "c4", .account_id = "acc", .remote_id = "r4", .name = "0",
        .color = "#ff0000", .ink = "rojo", .readonly = true, .enabled = false, .is_default = true,
        .sync_state = "{\"token\":\"t\"}", .position = 9 }));
    // acc (position 0): by position then name; then the account at position 1.
    EXPECT_EQ(ids_of(store->calendars().value()), (std::vector<std::string> { "cal", "c3", "cal2", "c4", "s1" }));
    EXPECT_EQ(*store->calendar("c4").value(),
        (Calendar { .id = "c4", .account_id = "acc", .remote_id = "r4", .name = "0", .color = "#ff0000", .ink = "rojo",
            .readonly = true, .enabled = false, .is_default = true, .sync_state = "{\"token\":\"t\"}", .position = 9 }));

    // A calendar never changes account; its remote id follows.
    ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "c4", .account_id = "second", .remote_id = "r5", .name = "0" }));
    auto c4 = store->calendar("c4").value().value();
    EXPECT_EQ(c4.account_id, "acc");
    EXPECT_EQ(c4.remote_id, "r5");

    // A calendar of acc already holds the remote id r1. The upsert resolves a clash on `id` alone,
    // so this second unique key fails, and SQLite's message reaches the caller unchanged.
    auto clash = store->upsert_calendar(Calendar { .id = "new", .account_id = "acc", .remote_id = "r1", .name = "N" });
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().to_string(), "UNIQUE constraint failed: calendars.account_id, calendars.remote_id");

    // The sync state goes through the same JSON normalising as an account's config.
    ASSERT_TRUE(store->set_sync_state("cal", "{ \"ctag\" : 3 }"));
    EXPECT_EQ(store->calendar("cal").value()->sync_state, "{\"ctag\":3}");
}

TEST_F(StoreTest, DeletingACalendarTakesItsOutboxAndObjectsButNotItsTrash)
{
    auto text = event_ics("u1", "Uno", "20240105T100000Z", "20240105T110000Z");
    // Both calendars hold an object with the same uid, so the deletion has to go by calendar.
    ASSERT_TRUE(store->upsert_object("cal", "o1", std::nullopt, text, Dirty::Yes));
    ASSERT_TRUE(store->upsert_object("cal2", "o2", std::nullopt, text, Dirty::Yes));
    ASSERT_TRUE(store->enqueue("cal", "o1", "put", std::nullopt));
    ASSERT_TRUE(store->enqueue("cal2", "o2", "put", std::nullopt));
    ASSERT_TRUE(store->add_trash("cal", text, "deleted"));

    ASSERT_TRUE(store->delete_calendar("cal"));
    EXPECT_TRUE(store->objects_in_calendar("cal")->empty());
    EXPECT_EQ(store->outbox_count().value(), 1);
    EXPECT_EQ(store->trash_items()->size(), 1u);

    // Takes cal2 with its object and its queued row. The trash row survives because its calendar
    // was deleted earlier and no longer belongs to the account.
    ASSERT_TRUE(store->delete_account("acc"));
    EXPECT_EQ(store->outbox_count().value(), 0);
    EXPECT_TRUE(store->objects_by_uid("u1")->empty());
    EXPECT_EQ(store->trash_items()->size(), 1u);
}

// The trash and undo rows of an account's calendars hold the whole text of its events: they go with the
// account. An undo row that also names another account's calendar goes too, as it can no longer be
// undone whole.
TEST_F(StoreTest, DeletingAnAccountTakesItsTrashAndUndoRows)
{
    ASSERT_TRUE(store->upsert_account(Account { .id = "other", .kind = "caldav", .name = "Otra" }));
    // Ids for the account that stays: its calendar "oc" marks the rows that must still be there at
    // the end.
    ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "oc", .account_id = "other", .remote_id = "r", .name = "O" }));
    auto text = event_ics("u1", "Uno", "20240105T100000Z", "20240105T110000Z");
    ASSERT_TRUE(store->add_trash("cal", text, "deleted"));
    ASSERT_TRUE(store->add_trash("cal2", text, "conflict"));
    int64_t const kept_trash = store->add_trash("oc", text, "deleted").value();
    int64_t const own = store->add_journal("update", { { "cal", "o1", text } }).value();
    // One journal row with entries from both accounts. Deleting acc must remove the whole row, not
    // just its cal2 entry, since half a move cannot be undone.
    int64_t const shared = store->add_journal("move", { { "oc", "o2", std::nullopt }, { "cal2", "o1", text } }).value();
    int64_t const kept = store->add_journal("update", { { "oc", "o3", text } }).value();

    ASSERT_TRUE(store->delete_account("acc"));
    auto trash = store->trash_items().value();
    ASSERT_EQ(trash.size(), 1u);
    // Comparing the id, and not only the count, shows that the row left is the one from the other
    // account.
    EXPECT_EQ(trash[0].id, kept_trash);
    EXPECT_FALSE(store->peek_journal(own).value());
    EXPECT_FALSE(store->peek_journal(shared).value());
    EXPECT_TRUE(store->peek_journal(kept).value());
}

// The store remembers each deleted account until the engine says its vault entries are gone.
TEST_F(StoreTest, DeletedAccountsAreRememberedUntilForgotten)
{
    ASSERT_TRUE(store->upsert_account(Account { .id = "other", .kind = "google", .name = "Otra" }));
    EXPECT_TRUE(store->removed_accounts()->empty());
    ASSERT_TRUE(store->delete_account("other"));
    ASSERT_TRUE(store->delete_account("acc"));
    // Deleting again, or deleting an id that never existed, succeeds but records nothing: the list
    // below holds each real account once, in order of deletion.
    ASSERT_TRUE(store->delete_account("acc"));
    ASSERT_TRUE(store->delete_account("nobody"));
    EXPECT_EQ(store->removed_accounts().value(), (std::vector<std::string> { "other", "acc" }));
    ASSERT_TRUE(store->forget_removed_account("other"));
    EXPECT_EQ(store->removed_accounts().value(), (std::vector<std::string> { "acc" }));
}

TEST_F(StoreTest, InvitesKeepTheirFirstReceipt)
{
    ASSERT_TRUE(store->upsert_invite(Invite { .id = "i1", .uid = "u1", .ics = "v1", .source = "import", .received = 100 }));
    ASSERT_TRUE(store->upsert_invite(Invite { .id = "i2", .uid = "u2", .ics = "w", .source = "import", .received = 200 }));
    // The second receipt of i1 replaces the text, source, state and answer, but the uid and the
    // received time stay as first stored. The order shows it: newest first puts i2 at 200 ahead of
    // i1, which is still at 100 and not at 300.
    ASSERT_TRUE(store->upsert_invite(Invite { .id = "i1", .uid = "other", .ics = "v2", .source = "mail", .received = 300,
        .state = "cancelled", .responded = "ACCEPTED" }));
    auto list = store->invites().value();
    EXPECT_EQ(ids_of(list), (std::vector<std::string> { "i2", "i1" }));
    EXPECT_EQ(list[1], (Invite { .id = "i1", .uid = "u1", .ics = "v2", .source = "mail", .received = 100,
                           .state = "cancelled", .responded = "ACCEPTED" }));
    // An empty answer clears the stored "ACCEPTED"; it does not mean "leave as it is".
    ASSERT_TRUE(store->set_invite_state("i1", "responded", std::nullopt));
    list = store->invites().value();
    EXPECT_EQ(list[1].state, "responded");
    EXPECT_EQ(list[1].responded, std::nullopt);
}

// An invitation's text is parsed once while it stays the same: a listing reads the cached document, a
// changed text is parsed again, and a text that does not parse gives nothing.
TEST_F(StoreTest, ParsedInvitesAreCachedByTheirText)
{
    auto text = [](std::string const& summary) {
        return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20250620T080000Z\r\nSUMMARY:" + summary
            + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    // This row is never written to the store: the parse works from the row passed in, so changing
    // `ics` below is enough to stand for a changed invitation.
    Invite row { .id = "i1", .uid = "u1", .ics = text("Uno"), .source = "mail", .received = 100 };
    auto first = store->parsed_invite(row);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->events.at(0).summary, "Uno");
    // Compares pointers, so an equal document parsed afresh would fail here.
    EXPECT_EQ(store->parsed_invite(row), first) << "the same text is not parsed again";

    row.ics = text("Dos");
    auto second = store->parsed_invite(row);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->events.at(0).summary, "Dos");
    EXPECT_EQ(store->parsed_invite(row), second);

    // The byte C3 opens a two-byte UTF-8 sequence that the line end cuts short. It is replaced by
    // U+FFFD, the bytes EF BF BD, and the rest of the invitation is still read.
    row.ics = text("Caf\xC3");
    auto mended = store->parsed_invite(row);
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->events.at(0).summary, "Caf\xEF\xBF\xBD");
    row.ics = "no es un calendario";
    EXPECT_EQ(store->parsed_invite(row), nullptr);
}

TEST_F(StoreTest, SettingsRows)
{
    // A key that was never set is a success with no value, so callers can tell it from a failed
    // read. Setting a key again replaces its text.
    EXPECT_EQ(store->setting("ui").value(), std::nullopt);
    ASSERT_TRUE(store->set_setting("ui", "{}"));
    ASSERT_TRUE(store->set_setting("ui", "{\"theme\":\"dark\"}"));
    EXPECT_EQ(store->setting("ui").value(), std::optional<std::string>("{\"theme\":\"dark\"}"));
}

} // namespace
} // namespace zeltocal_core::store::testing
