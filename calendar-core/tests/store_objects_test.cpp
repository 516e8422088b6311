/*
 * Pins how the store keeps calendar objects: what an upsert derives from the iCalendar text, which
 * rows the range and text queries return, how the parse cache holds and drops documents, and what
 * a confirmed push does to a row and its outbox entries. Each test starts from the fixture's
 * store, whose two calendars must exist before an object can be written to them. Most steps go
 * through the store; a second SQLite connection reads derived columns directly or plants rows
 * behind its back. Expected times come from the fixed clock or from literal UTC dates, so results
 * do not depend on the day of the run.
 */
#include "store_fixture.h"

#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <cstdio>

namespace zeltocal_core::store::testing {
namespace {

// Sorting lets callers compare which rows came back without depending on their order. Duplicates
// are kept, so a row returned twice still fails the comparison.
std::vector<std::string> remote_ids(std::vector<StoredObject> const& objects)
{
    std::vector<std::string> out;
    for (auto const& o : objects)
        out.push_back(o.remote_id);
    std::sort(out.begin(), out.end());
    return out;
}

// Calendar and remote id together select the row: the second write carries a different uid and
// still lands on the first row.
TEST_F(StoreTest, UpsertKeepsRowIdAndTakesTheNewValues)
{
    auto first = store->upsert_object("cal", "o1", "e1", event_ics("u1", "Antes", "20240105T100000Z", "20240105T110000Z"),
        Dirty::Yes);
    ASSERT_TRUE(first) << first.error().to_string();
    // Moves the clock so that the second write's timestamp can be told from the first one's.
    clock.advance(60);
    auto second_text = event_ics("u2", "Después", "20240110T100000Z", "20240110T120000Z");
    auto second = store->upsert_object("cal", "o1", std::nullopt, second_text, Dirty::No);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);

    // Two layers: value() unwraps the outcome of the query, and the optional inside says whether
    // the row exists.
    auto got = store->object(*first).value();
    ASSERT_TRUE(got);
    // Written without an etag, the object keeps the server's version of its id.
    EXPECT_EQ(*got,
        (StoredObject { .id = *first, .calendar_id = "cal", .remote_id = "o1", .uid = "u2", .etag = "e1",
            .ics = second_text, .dirty = false }));
    // RawDb opens without creating and aborts on failure, so it can only be built once the store
    // has made the file.
    RawDb raw(db_path());
    // Both times come from the second text: 1704880800 is 2024-01-10T10:00:00Z and 1704888000 is
    // two hours later. Had the old text's dates survived, they would fall on the 5th.
    EXPECT_EQ(raw.text("SELECT summary || '|' || first_start || '|' || last_end || '|' || recurring || '|' || updated "
                       "FROM objects"),
        "Después|1704880800|1704888000|0|" + std::to_string(start_time + 60));
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM objects"), 1);
}

TEST_F(StoreTest, UnparsableTextWritesNothing)
{
    auto r = store->upsert_object("cal", "o1", std::nullopt, "not a calendar", Dirty::No);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "objeto iCalendar ilegible");
    EXPECT_EQ(r.error().causes().size(), 1u);
    // The list call itself succeeds and is empty, so the failed upsert left no partial row behind.
    EXPECT_TRUE(store->objects_in_calendar("cal")->empty());
}

TEST_F(StoreTest, UpsertIntoUnknownCalendarIsAForeignKeyError)
{
    auto r = store->upsert_object("nope", "o1", std::nullopt,
        event_ics("u1", "x", "20240105T100000Z", "20240105T110000Z"), Dirty::No);
    ASSERT_FALSE(r);
    // The document is valid, so the failure comes from the insert, and SQLite's message arrives
    // unwrapped. SQLite normally leaves foreign keys unenforced until a connection turns them on,
    // so this also guards that setting on the store's connection.
    EXPECT_EQ(r.error().to_string(), "FOREIGN KEY constraint failed");
}

TEST_F(StoreTest, DocumentWithoutEventsIsOpenEndedAtTheTimeOfTheWrite)
{
    std::string journal_only = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\nUID:j\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n";
    ASSERT_TRUE(store->upsert_object("cal", "j", std::nullopt, journal_only, Dirty::No));
    RawDb raw(db_path());
    // The journal has UID j, yet the uid column is empty: uid and summary are taken from events
    // only. With no event to date the row, first_start falls back to the clock and last_end stays
    // NULL.
    EXPECT_EQ(raw.text("SELECT uid || '|' || summary || '|' || first_start || '|' || ifnull(last_end, 'NULL') FROM objects"),
        "||" + std::to_string(start_time) + "|NULL");
    // Open-ended rows come back for every window that starts after them.
    auto hits = store->objects_in_range({ "cal" }, zeltocal::Instant::from_unix(start_time + 10'000'000),
        zeltocal::Instant::from_unix(start_time + 20'000'000));
    // The window opens 10,000,000 seconds, about 115 days, after first_start. That is far beyond
    // the one-day slack, so only the NULL last_end can explain the match.
    EXPECT_EQ(remote_ids(hits.value()), std::vector<std::string> { "j" });
}

TEST_F(StoreTest, RangeQueryBoundariesAndSeriesMasters)
{
    // Window: January 2024. Slack: one day on each side.
    auto from = zeltocal::Instant::from_unix(1'704'067'200); // 2024-01-01T00:00:00Z
    auto to = zeltocal::Instant::from_unix(1'706'745'600);   // 2024-02-01T00:00:00Z
    struct Case {
        std::string remote_id;
        std::string start, end;
        bool listed;
    };
    // A row is listed when last_end is at least from - 86400 and first_start is below to + 86400.
    // Here that means 1703980800 (2023-12-31T00:00:00Z), inclusive, and 1706832000
    // (2024-02-02T00:00:00Z), exclusive. The last case has the same dates as "inside", so only its
    // name, used as remote id and uid, can keep it out.
    std::vector<Case> cases = {
        { "ends-exactly-one-day-before", "20231230T220000Z", "20231231T000000Z", true },
        { "ends-one-second-earlier", "20231230T220000Z", "20231230T235959Z", false },
        { "starts-exactly-one-day-after", "20240202T000000Z", "20240202T010000Z", false },
        { "starts-one-second-earlier", "20240201T235959Z", "20240202T010000Z", true },
        { "inside", "20240115T100000Z", "20240115T110000Z", true },
        { "series:master", "20240115T100000Z", "20240115T110000Z", false },
    };
    for (auto const& c : cases)
        ASSERT_TRUE(store->upsert_object("cal", c.remote_id, std::nullopt,
            event_ics(c.remote_id, "e", c.start, c.end), Dirty::No));
    ASSERT_TRUE(store->upsert_object("cal2", "other-calendar", std::nullopt,
        event_ics("o", "e", "20240115T100000Z", "20240115T110000Z"), Dirty::No));
    // Begins four years before the window and has no COUNT or UNTIL, so it must be found through
    // its missing end, not its start.
    ASSERT_TRUE(store->upsert_object("cal", "open-series", std::nullopt,
        event_ics("s", "e", "20200101T100000Z", "20200101T110000Z", "RRULE:FREQ=WEEKLY\r\n"), Dirty::No));

    auto hits = remote_ids(store->objects_in_range({ "cal" }, from, to).value());
    std::vector<std::string> expected = { "open-series" };
    for (auto const& c : cases)
        if (c.listed)
            expected.push_back(c.remote_id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hits, expected);

    auto both = store->objects_in_range({ "cal", "cal2" }, from, to).value();
    // The three listed cases and the open series make four; adding cal2 brings in exactly one
    // more.
    EXPECT_EQ(both.size(), expected.size() + 1);
    // An empty calendar list selects nothing; it does not mean every calendar.
    EXPECT_TRUE(store->objects_in_range({}, from, to)->empty());
    // Extreme instants saturate instead of overflowing.
    auto all = store->objects_in_range({ "cal" }, zeltocal::Instant::from_unix(INT64_MIN),
        zeltocal::Instant::from_unix(INT64_MAX));
    // Six rows: the five cases other than series:master, plus open-series. The equality with
    // cases.size() holds because one is left out and one added, so a new case may need this count
    // changed. Subtracting the slack from INT64_MIN or adding it to INT64_MAX would overflow if
    // done plainly.
    EXPECT_EQ(all->size(), cases.size());
}

TEST_F(StoreTest, SearchTakesWildcardsLiterally)
{
    struct Row {
        std::string remote_id, summary, start;
    };
    // Each row has its own start and all share one end, so the expected order below can only come
    // from the start.
    std::vector<Row> rows = {
        { "pct", "Oferta 50%_off", "20240103T100000Z" },
        { "plain", "Oferta 50off", "20240104T100000Z" },
        { "under", "plan_b", "20240105T100000Z" },
        { "slash", "a\\b", "20240106T100000Z" },
        { "case", "REUNIÓN anual", "20240107T100000Z" },
    };
    for (auto const& r : rows)
        ASSERT_TRUE(store->upsert_object("cal", r.remote_id, std::nullopt,
            event_ics(r.remote_id, r.summary, r.start, "20240110T000000Z"), Dirty::No));

    struct Case {
        std::string text;
        std::vector<std::string> found; // newest first start first
    };
    // As raw LIKE patterns, % would match all five rows and _ every non-empty summary. Taken
    // literally, % occurs in one summary and _ in two, with plan_b first because it starts on the
    // 5th and the other on the 3rd.
    std::vector<Case> cases = {
        { "50%_off", { "pct" } },
        { "50off", { "plain" } },
        { "%", { "pct" } },
        { "_", { "under", "pct" } },
        { "n_b", { "under" } },
        { "a\\b", { "slash" } },
        { "reunión", {} }, // LIKE folds ASCII letters only
        { "reuniÓn", { "case" } },
        { "", { "case", "slash", "under", "plain", "pct" } },
    };
    for (auto const& c : cases) {
        // The limit of 60 exceeds the five rows, so it never cuts a result here; the check after
        // the loop covers the cut.
        auto found = store->search(c.text, 60);
        ASSERT_TRUE(found) << found.error().to_string();
        std::vector<std::string> ids;
        for (auto const& o : *found)
            ids.push_back(o.remote_id);
        EXPECT_EQ(ids, c.found) << c.text;
    }
    EXPECT_EQ(store->search("", 2)->size(), 2u);
}

TEST_F(StoreTest, ParseCacheHitMissAndEviction)
{
    auto text = event_ics("u1", "Uno", "20240105T100000Z", "20240105T110000Z");
    auto id = store->upsert_object("cal", "o1", std::nullopt, text, Dirty::No).value();
    auto stored = store->object(id).value().value();

    // Filled by the upsert: the first read already hits.
    auto a = store->parsed_object(stored);
    auto b = store->parsed_object(stored);
    ASSERT_TRUE(a);
    // Compares addresses, not contents: a hit hands out the same document, while a fresh parse
    // would give an equal one elsewhere.
    EXPECT_EQ(a.get(), b.get());

    // The text changed behind the store's back: a miss that replaces the entry.
    StoredObject changed = stored;
    // The id stays the same and only the text differs, so a cache that looked at the id alone
    // would return the old summary.
    changed.ics = event_ics("u1", "Cambiado", "20240105T100000Z", "20240105T110000Z");
    auto c = store->parsed_object(changed);
    ASSERT_TRUE(c);
    // The address check is sound because a still holds the old document, so a new one cannot be
    // placed at its address.
    EXPECT_NE(c.get(), a.get());
    EXPECT_EQ(store->parsed_object(changed).get(), c.get());

    // Deleting the object evicts its entry.
    ASSERT_TRUE(store->delete_object("cal", "o1"));
    auto d = store->parsed_object(changed);
    ASSERT_TRUE(d);
    EXPECT_NE(d.get(), c.get());

    // Unparsable text: absent, nothing cached, never an error.
    StoredObject bad = stored;
    // An id of its own keeps this record apart from the entry just cached for the stored object.
    bad.id = 999;
    bad.ics = "garbage";
    EXPECT_EQ(store->parsed_object(bad), nullptr);

    // Deleting a calendar empties the whole cache.
    auto id2 = store->upsert_object("cal2", "o2", std::nullopt, text, Dirty::No).value();
    auto other = store->object(id2).value().value();
    // Held until the last line so that its address cannot be reused by the later parse.
    auto e = store->parsed_object(other);
    ASSERT_TRUE(store->delete_calendar("cal"));
    // The entry belonged to cal2 and the deleted calendar was cal, so a miss here shows that the
    // deletion clears entries of other calendars too.
    EXPECT_NE(store->parsed_object(other).get(), e.get());
}

TEST_F(StoreTest, ParseCacheStaysWithinItsByteBoundLeastRecentlyUsedFirst)
{
    // Objects are handed to the cache as the engine hands them over; rows are not needed for reads.
    auto object = [](int i) {
        char uid[16];
        // Zero padding gives every uid five characters, so the documents have equal lengths and
        // one measured size can stand for them all.
        std::snprintf(uid, sizeof uid, "u%04d", i);
        return StoredObject { .id = 1000 + i, .calendar_id = "cal", .remote_id = uid, .uid = uid, .etag = {},
            .ics = event_ics(uid, std::string("Evento ") + uid, "20240105T100000Z", "20240105T110000Z"), .dirty = false };
    };
    auto const first = object(0);
    auto const kept = store->parsed_object(first);
    ASSERT_TRUE(kept);
    // The cache holds a single document at this point, so the total is the cost of one entry.
    size_t const one = store->parse_cache_bytes();
    ASSERT_GT(one, sizeof(model::VCalendar));
    // The extra half entry absorbs small differences in size without making room for a ninth
    // document.
    size_t const limit = one * 8 + one / 2; // room for eight documents of this size
    store->set_parse_cache_limit(limit);

    auto const second = object(1);
    auto const dropped = store->parsed_object(second);
    for (int i = 2; i < 60; ++i) {
        // With equal sizes, objects 0 to 7 fill the eight places. Object 8 then pushes out object
        // 1, the least recently used, since object 0 is read again in every round.
        ASSERT_TRUE(store->parsed_object(object(i)));
        EXPECT_LE(store->parse_cache_bytes(), limit) << i;
        // Read on every round, the first object stays the most recently used: a hit, the same document.
        EXPECT_EQ(store->parsed_object(first).get(), kept.get()) << i;
    }
    // The lower limit is six and a half entries, which a cache that cleared itself whenever it was
    // full would miss.
    EXPECT_GE(store->parse_cache_bytes(), limit - 2 * one); // bounded, not emptied

    // The second object left long ago: a miss parses again, to the same record. The document the caller
    // already held stays whole.
    auto const again = store->parsed_object(second);
    ASSERT_TRUE(again);
    // dropped is still held, so different addresses prove a second parse and not a reused
    // allocation.
    EXPECT_NE(again.get(), dropped.get());
    EXPECT_EQ(*again, model::parse(second.ics).value());
    EXPECT_EQ(dropped->events.at(0).summary, "Evento u0001");

    // An upsert's document counts against the same bound.
    ASSERT_TRUE(store->upsert_object("cal", "o1", std::nullopt, object(99).ics, Dirty::No));
    EXPECT_LE(store->parse_cache_bytes(), limit);

    // A bound below one document keeps nothing, and reads still answer.
    store->set_parse_cache_limit(one / 2);
    // Lowering the bound evicts at once, without waiting for the next read or write.
    EXPECT_EQ(store->parse_cache_bytes(), 0u);
    auto const uncached = store->parsed_object(first);
    ASSERT_TRUE(uncached);
    EXPECT_EQ(*uncached, *kept);
    EXPECT_NE(store->parsed_object(first).get(), uncached.get());
    EXPECT_EQ(store->parse_cache_bytes(), 0u);
}

TEST_F(StoreTest, MarkPushedDirtyRulesAndOutboxRekey)
{
    auto text = event_ics("u1", "Uno", "20240105T100000Z", "20240105T110000Z");
    auto id = store->upsert_object("cal", "pending:1", std::nullopt, text, Dirty::Yes).value();
    ASSERT_TRUE(store->enqueue("cal", "pending:1", "put", std::nullopt));
    ASSERT_TRUE(store->enqueue("cal2", "pending:1", "put", std::nullopt));

    // Pushed text equals the stored text: clean; new remote id re-keys this calendar's outbox only.
    ASSERT_TRUE(store->mark_pushed("cal", "pending:1", "srv-1", "etag-1", text_hash(text)));
    // The row id survives the change of remote id, so the same id keeps finding the object.
    auto got = store->object(id).value().value();
    EXPECT_EQ(got.remote_id, "srv-1");
    EXPECT_EQ(got.etag, std::optional<std::string>("etag-1"));
    EXPECT_FALSE(got.dirty);
    EXPECT_EQ(store->pending_remote_ids("cal").value(), std::vector<std::string> { "srv-1" });
    EXPECT_EQ(store->pending_remote_ids("cal2").value(), std::vector<std::string> { "pending:1" });

    // Changed locally while the push was under way: stays dirty.
    ASSERT_TRUE(store->upsert_object("cal", "srv-1", "etag-1", text + " ", Dirty::Yes));
    // The hash is of the text that was sent, while the row now ends in an extra space. The two
    // differ, so the local change still has to be pushed.
    ASSERT_TRUE(store->mark_pushed("cal", "srv-1", "srv-1", std::nullopt, text_hash(text)));
    got = store->object(id).value().value();
    EXPECT_TRUE(got.dirty);
    // Here a missing etag clears the stored one, unlike in upsert_object, where it leaves the old
    // etag in place.
    EXPECT_EQ(got.etag, std::nullopt);
    // Without a hash: always clean.
    ASSERT_TRUE(store->mark_pushed("cal", "srv-1", "srv-1", "e2", std::nullopt));
    EXPECT_FALSE(store->object(id).value().value().dirty);

    // Unknown remote id: nothing happens.
    EXPECT_TRUE(store->mark_pushed("cal", "missing", "x", std::nullopt, std::nullopt));

    // A new remote id already taken in the calendar: UNIQUE error, outbox untouched.
    ASSERT_TRUE(store->upsert_object("cal", "srv-2", std::nullopt, text, Dirty::No));
    // A put for srv-1 is already queued from the earlier re-key. The final check expects the id
    // once, so pending_remote_ids must not repeat it.
    ASSERT_TRUE(store->enqueue("cal", "srv-1", "put", std::nullopt));
    auto clash = store->mark_pushed("cal", "srv-1", "srv-2", std::nullopt, std::nullopt);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().to_string(), "UNIQUE constraint failed: objects.calendar_id, objects.remote_id");
    // The row and its outbox entries have to change together: had the outbox moved to srv-2 before
    // the update failed, this would list srv-2.
    EXPECT_EQ(store->pending_remote_ids("cal").value(), std::vector<std::string> { "srv-1" });
}

TEST_F(StoreTest, LookupsByRemoteUidCalendarAndEtags)
{
    ASSERT_TRUE(store->upsert_object("cal", "a", "ea", event_ics("same", "x", "20240105T100000Z", "20240105T110000Z"),
        Dirty::No));
    ASSERT_TRUE(store->upsert_object("cal2", "b", std::nullopt,
        event_ics("same", "y", "20240105T100000Z", "20240105T110000Z"), Dirty::No));
    EXPECT_EQ(store->object_by_remote("cal", "a").value()->uid, "same");
    // Object b exists, but in cal2. A lookup that finds nothing is a success holding nullopt, not
    // an error.
    EXPECT_EQ(store->object_by_remote("cal", "b").value(), std::nullopt);
    EXPECT_EQ(store->object(12345).value(), std::nullopt);
    EXPECT_EQ(remote_ids(store->objects_by_uid("same").value()), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(remote_ids(store->objects_in_calendar("cal2").value()), std::vector<std::string> { "b" });
    auto etags = store->object_etags("cal").value();
    EXPECT_EQ(etags, (std::map<std::string, std::optional<std::string>> { { "a", "ea" } }));
    // at() throws for a missing key, so this shows that an object without an etag is listed with
    // an empty value and not left out.
    EXPECT_EQ(store->object_etags("cal2").value().at("b"), std::nullopt);
}

TEST_F(StoreTest, RowsThatDoNotConvertFailTheWholeList)
{
    ASSERT_TRUE(store->upsert_object("cal", "a", std::nullopt,
        event_ics("u", "x", "20240105T100000Z", "20240105T110000Z"), Dirty::No));
    RawDb raw(db_path());
    // The byte FF cannot occur in UTF-8, and CAST only relabels the bytes as text without checking
    // them. Writing through the raw connection avoids the store's own check.
    raw.exec("INSERT INTO objects(calendar_id,remote_id,uid,ics,first_start) "
             "VALUES('cal','bad','u',CAST(X'FF00' AS TEXT),0)");
    auto list = store->objects_in_calendar("cal");
    ASSERT_FALSE(list);
    // Object a is intact, yet the call returns an error and not a shortened list, so a caller
    // cannot mistake an unreadable row for a deleted one.
    EXPECT_NE(list.error().to_string().find("UTF-8"), std::string::npos);

    raw.exec("UPDATE objects SET ics=X'41' WHERE remote_id='bad'"); // a BLOB where TEXT belongs
    auto one = store->object_by_remote("cal", "bad");
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().to_string().find("BLOB"), std::string::npos);

    // Text that is not UTF-8 never goes in.
    auto in = store->set_setting("k", std::string("\xff", 1));
    ASSERT_FALSE(in);
}

} // namespace
} // namespace zeltocal_core::store::testing

namespace zeltocal_core::store::testing {
namespace {

TEST_F(StoreTest, DerivedColumnsFollowTheDocumentsEvents)
{
    // The body must end with its own CRLF, or END:VEVENT would run on from the last property.
    auto vevent = [](std::string const& body) { return "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n"; };
    auto doc = [](std::string const& events) {
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n" + events + "END:VCALENDAR\r\n";
    };
    struct Case {
        std::string name;
        std::string ics;
        std::string columns; // uid|summary|first_start|last_end|recurring
    };
    // In the first case, COUNT=3 gives 1, 8 and 15 January, so last_end is the 15th at 11:00,
    // 1705316400; the move to the 9th changes neither limit. In the second, the first start is the
    // moved 12:00 on the 8th, 1704715200, not the 10:00 in its RECURRENCE-ID. A rule without an
    // end leaves last_end NULL.
    std::vector<Case> cases = {
        { "override before master: summary of the master",
            doc(vevent("UID:s\r\nRECURRENCE-ID:20240108T100000Z\r\nDTSTART:20240109T100000Z\r\n"
                       "DTEND:20240109T110000Z\r\nSUMMARY:Movida\r\n")
                + vevent("UID:s\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nSUMMARY:Serie\r\n"
                         "RRULE:FREQ=WEEKLY;COUNT=3\r\n")),
            "s|Serie|1704103200|1705316400|1" },
        { "only overrides: first summary, not recurring",
            doc(vevent("UID:o\r\nRECURRENCE-ID:20240108T100000Z\r\nDTSTART:20240108T120000Z\r\n"
                       "DTEND:20240108T130000Z\r\nSUMMARY:Primera\r\n")
                + vevent("UID:o\r\nRECURRENCE-ID:20240115T100000Z\r\nDTSTART:20240115T100000Z\r\n"
                         "DTEND:20240115T110000Z\r\nSUMMARY:Segunda\r\n")),
            "o|Primera|1704715200|1705316400|0" },
        { "open weekly series",
            doc(vevent("UID:w\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nRRULE:FREQ=WEEKLY\r\n")),
            "w||1704103200|NULL|1" },
        { "RDATE alone is recurring",
            doc(vevent("UID:r\r\nDTSTART;VALUE=DATE:20240101\r\nRDATE;VALUE=DATE:20240110\r\nSUMMARY:Días\r\n")),
            "r|Días|1704067200|1705017600|1" },
    };
    RawDb raw(db_path());
    for (auto const& c : cases) {
        // The case name serves as remote id, so each case gets its own row and must have a unique
        // name.
        auto id = store->upsert_object("cal", c.name, std::nullopt, c.ics, Dirty::No);
        ASSERT_TRUE(id) << c.name << ": " << id.error().to_string();
        // In SQL, joining NULL with text gives NULL for the whole string, so ifnull keeps the
        // other columns visible when last_end is absent.
        EXPECT_EQ(raw.text("SELECT uid || '|' || summary || '|' || first_start || '|' || ifnull(last_end, 'NULL') || "
                           "'|' || recurring FROM objects WHERE id="
                      + std::to_string(*id)),
            c.columns)
            << c.name;
    }
}

} // namespace
} // namespace zeltocal_core::store::testing
