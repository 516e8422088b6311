// The engine's synchronisation of a Microsoft account through the Graph provider it builds itself,
// against the scripted Graph server: pull, removals, push of a new event, throttling that ends the
// pass without costing the queued change an attempt, writes whose answers are lost, and the changes of
// occurrences that Outlook cannot take (refused) or takes otherwise (a single event's move).
#include "graph_fixture.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/engine/sync.h>

#include "support/scripted_server.h"

#include <algorithm>
#include <set>

namespace core = zeltocal_core;
using graph_test::GraphTest;
using graph_test::json;
using graph_test::new_event;
using graph_test::single_event;

TEST_F(GraphTest, EngineSyncsAMicrosoftAccountThroughGraph)
{
    auto a = server.add_event("cal-1", single_event("a", 20));
    auto b = server.add_event("cal-1", single_event("b", 21));

    auto first = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(first.error) << *first.error;
    EXPECT_EQ(first.pulled, 2u);
    auto stored = objects();
    ASSERT_EQ(stored.size(), 2u);
    for (auto const& o : stored)
        EXPECT_EQ(o.etag, server.event(o.remote_id)->at("@odata.etag").get<std::string>());
    auto calendar = engine->store().calendar("ms-1:0");
    ASSERT_TRUE(calendar && *calendar);
    EXPECT_TRUE(json::parse((*calendar)->sync_state)["deltaLink"].is_string());

    // A removal, and one of an event this account never held: the second is ignored.
    server.remove_event(b);
    auto second = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(second.error) << *second.error;
    stored = objects();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].remote_id, a);

    // A new local event goes out as a create and takes the id Graph gave it.
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));
    auto third = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(third.error) << *third.error;
    EXPECT_EQ(third.pushed, 1u);
    auto posts = server.requests_to("/v1.0/me/calendars/cal-1/events");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json::parse(posts[0].body)["subject"], "Nueva");
    stored = objects();
    ASSERT_EQ(stored.size(), 2u);
    for (auto const& o : stored)
        EXPECT_TRUE(server.event(o.remote_id)) << o.remote_id;
}

TEST_F(GraphTest, ThrottlingEndsThePassWithoutCostingTheChangeAnAttempt)
{
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));

    // More throttled pushes than the attempts after which a change goes to the trash.
    for (int pass = 0; pass < 6; ++pass) {
        server.throttle(pass % 2 ? 503 : 429, "0.5", 1, "POST");
        auto report = core::engine::sync_account(*engine, "ms-1");
        EXPECT_EQ(report.error_kind, "offline") << (report.error ? *report.error : "");
        auto rows = engine->store().outbox("ms-1:0");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].attempts, 0);
    }
    auto report = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(report.pushed, 1u);
}

// Graph may give several occurrences of a series one iCalUId (seen on real tenants and in calendar
// views); each is stored as an object of its own and each stays in the lists.
TEST_F(GraphTest, OccurrencesSharingAnICalUIdAreAllListed)
{
    for (int day : { 16, 23 }) {
        auto item = single_event("semanal", day);
        item["type"] = "occurrence";
        item["seriesMasterId"] = "master-1";
        item["iCalUId"] = "shared-uid";
        server.add_event("cal-1", item);
    }
    server.add_event("cal-1", single_event("suelta", 18));

    auto report = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(report.error) << *report.error;
    ASSERT_EQ(objects().size(), 3u);
    auto listed = core::engine::instances(*engine, zeltocal::Instant::from_unix(now - 86'400 * 5),
        zeltocal::Instant::from_unix(now + 86'400 * 14));
    ASSERT_TRUE(listed) << listed.error().to_string();
    std::vector<std::pair<std::string, int64_t>> seen;
    for (auto const& i : *listed)
        seen.emplace_back(i.summary, i.start.seconds);
    std::vector<std::pair<std::string, int64_t>> const expected {
        { "semanal", 1'750'060'800 }, // 16 June 08:00 UTC
        { "suelta", 1'750'233'600 },
        { "semanal", 1'750'665'600 },
    };
    EXPECT_EQ(seen, expected);
}

namespace {

// The Graph test engine reopened with its API reached through a proxy that can lose the answer to a
// write after Graph applied it.
class GraphLostAnswerTest : public GraphTest {
protected:
    GraphLostAnswerTest()
        : proxy(port_of(server.base_url()))
    {
        engine.reset();
        auto options = engine_options();
        options.microsoft_api_base = proxy.base_url() + "/v1.0";
        core::oauth::OAuthClient client;
        client.client_id = "client-id";
        client.token_url = server.token_url();
        client.is_microsoft = true;
        open_engine(std::nullopt, client, std::move(options), "microsoft", "cal-1", "Calendario");
    }

    std::multiset<std::string> subjects()
    {
        std::multiset<std::string> out;
        for (auto const& e : server.events("cal-1"))
            out.insert(e.value("subject", ""));
        return out;
    }
    void lose_answer(char const* method)
    {
        proxy.drop_answer_to_next(method);
        auto report = core::engine::sync_account(*engine, "ms-1");
        EXPECT_TRUE(proxy.dropped()) << method;
        EXPECT_EQ(report.error_kind, "offline") << method;
    }
    // One sync that empties the queue, after which server and calendar hold `expected`, and the trash
    // holds nothing the person did not delete.
    void settle(std::multiset<std::string> const& expected)
    {
        auto report = core::engine::sync_account(*engine, "ms-1");
        EXPECT_FALSE(report.error) << *report.error;
        EXPECT_EQ(report.conflicts, 0u);
        EXPECT_EQ(subjects(), expected);
        std::multiset<std::string> local;
        for (auto const& o : objects()) {
            EXPECT_FALSE(o.dirty) << o.ics;
            EXPECT_TRUE(server.event(o.remote_id)) << o.remote_id;
            local.insert(core::model::parse(o.ics)->events.at(0).summary);
        }
        EXPECT_EQ(local, expected);
        EXPECT_TRUE(engine->store().outbox("ms-1:0")->empty());
        auto const trash = engine->store().trash_items();
        ASSERT_TRUE(trash);
        for (auto const& item : *trash)
            EXPECT_EQ(item.reason, "deleted") << item.summary;
    }

    zeltocal_test::AnswerDroppingProxy proxy;
};

} // namespace

// Writes whose answer a proxy drops after Graph applied them are not applied twice: a create sent again
// carries the same transactionId and Graph answers with the event it made; an edit made before the
// create was sent again goes to that event; an update refused for the etag it changed itself is
// recognised as ours by the fields it sent, not taken for a conflict.
TEST_F(GraphLostAnswerTest, WritesWhoseAnswerWasLostAreNotRepeated)
{
    // (a) A create whose answer was lost, sent again: one event.
    auto draft = new_event();
    auto created = core::engine::create_event(*engine, draft);
    ASSERT_TRUE(created);
    lose_answer("POST");
    EXPECT_EQ(subjects(), (std::multiset<std::string> { "Nueva" }));
    settle({ "Nueva" });
    auto posts = server.requests_to("/v1.0/me/calendars/cal-1/events");
    ASSERT_EQ(posts.size(), 2u);
    auto const transaction = json::parse(posts[0].body).value("transactionId", "");
    EXPECT_FALSE(transaction.empty());
    EXPECT_EQ(json::parse(posts[1].body).value("transactionId", ""), transaction);

    // (b) Edited before the create was sent again: the one event takes the edit.
    draft.summary = "Otra";
    created = core::engine::create_event(*engine, draft);
    ASSERT_TRUE(created);
    lose_answer("POST");
    draft.summary = "Otra, cambiada";
    ASSERT_TRUE(core::engine::update_event(*engine, created->object_id, std::nullopt, core::engine::EditScope::All, draft));
    settle({ "Nueva", "Otra, cambiada" });

    // (c) An update whose answer was lost: the refusal of the next one is our own change.
    int64_t nueva = 0;
    for (auto const& o : objects())
        if (core::model::parse(o.ics)->events.at(0).summary == "Nueva")
            nueva = o.id;
    draft.summary = "Nueva, movida";
    draft.start = zeltocal::LocalDateTime::make(2025, 6, 25, 10);
    draft.end = zeltocal::LocalDateTime::make(2025, 6, 25, 11);
    ASSERT_TRUE(core::engine::update_event(*engine, nueva, std::nullopt, core::engine::EditScope::All, draft));
    lose_answer("PATCH");
    draft.summary = "Nueva, movida y cambiada";
    ASSERT_TRUE(core::engine::update_event(*engine, nueva, std::nullopt, core::engine::EditScope::All, draft));
    settle({ "Nueva, movida y cambiada", "Otra, cambiada" });
}

// An event whose create answer was lost, deleted by the person before the next pass (or its creation
// undone): the create is sent again with its transactionId, which names the event the first one made,
// and that event is deleted, so no pull brings it back.
TEST_F(GraphLostAnswerTest, ADeletedEventWhoseCreateAnswerWasLostStaysDeleted)
{
    enum class Withdrawal { Delete, Undo };
    for (auto withdrawal : { Withdrawal::Delete, Withdrawal::Undo }) {
        SCOPED_TRACE(withdrawal == Withdrawal::Delete ? "delete" : "undo");
        auto created = core::engine::create_event(*engine, new_event());
        ASSERT_TRUE(created);
        lose_answer("POST");
        ASSERT_EQ(subjects(), (std::multiset<std::string> { "Nueva" }));
        if (withdrawal == Withdrawal::Delete)
            ASSERT_TRUE(core::engine::delete_event(*engine, created->object_id, std::nullopt, core::engine::EditScope::All));
        else
            ASSERT_TRUE(core::engine::undo(*engine, created->journal_id));
        settle({});
        settle({});
    }
}

// A create with a guest whose answer was lost, deleted by the person before the next pass: what the
// create made is found and deleted without a create that invites anybody, whether the lost create made
// the event (its guest had the invitation, and hears of the deletion) or made nothing (nobody hears).
TEST_F(GraphLostAnswerTest, TakingBackALostCreateInvitesNobody)
{
    for (bool const made : { true, false }) {
        SCOPED_TRACE(made ? "the lost create made the event" : "the lost create made nothing");
        auto draft = new_event();
        core::model::Attendee guest;
        guest.email = "luis@example.com";
        guest.name = "Luis";
        draft.attendees.push_back(guest);
        auto created = core::engine::create_event(*engine, draft);
        ASSERT_TRUE(created);
        if (!made) {
            server.script([](zeltocal_test::RecordedRequest const& request) -> std::optional<zeltocal_test::CannedResponse> {
                if (request.method == "POST")
                    return zeltocal_test::text_response(503, R"({"error": {"code": "ServiceUnavailable"}})");
                return std::nullopt;
            });
        }
        size_t const posts_before = server.requests_to("/v1.0/me/calendars/cal-1/events").size();
        lose_answer("POST");
        server.script({});
        ASSERT_EQ(subjects().size(), made ? 1u : 0u);
        ASSERT_TRUE(core::engine::delete_event(*engine, created->object_id, std::nullopt, core::engine::EditScope::All));
        settle({});
        settle({});
        auto const posts = server.requests_to("/v1.0/me/calendars/cal-1/events");
        ASSERT_GT(posts.size(), posts_before + 1);
        EXPECT_FALSE(json::parse(posts[posts_before].body).value("attendees", json::array()).empty());
        for (size_t i = posts_before + 1; i < posts.size(); ++i)
            EXPECT_TRUE(json::parse(posts[i].body).value("attendees", json::array()).empty()) << posts[i].body;
    }
}

// A series of Outlook occurrences pulled as objects of their own: 16, 23 and 30 June 2025, 08:00 UTC.
class GraphSeriesTest : public GraphTest {
protected:
    GraphSeriesTest()
    {
        for (int day : { 16, 23, 30 }) {
            auto item = single_event("semanal", day);
            item["type"] = "occurrence";
            item["seriesMasterId"] = "master-1";
            item["iCalUId"] = "uid-semanal";
            item["id"] = "occ-" + std::to_string(day);
            server.add_event("cal-1", item);
        }
        auto report = core::engine::sync_account(*engine, "ms-1");
        EXPECT_FALSE(report.error) << *report.error;
    }

    std::optional<core::store::StoredObject> occurrence(int day)
    {
        auto object = engine->store().object_by_remote("ms-1:0", "occ-" + std::to_string(day));
        EXPECT_TRUE(object && *object);
        return object ? *object : std::nullopt;
    }

    // What the interface sends for the occurrence of that day, with a new title and time.
    core::engine::EventDraft changed(int day)
    {
        auto draft = new_event();
        draft.summary = "cambiada";
        draft.start = zeltocal::LocalDateTime::make(2025, 6, day, 14);
        draft.end = zeltocal::LocalDateTime::make(2025, 6, day, 15);
        return draft;
    }
};

// "This and following" cannot be written to Outlook without renaming the earlier occurrences: it is
// refused with a message that says so, and the series stays as it was, here and at the server.
TEST_F(GraphSeriesTest, AChangeOfAnOccurrenceAndTheFollowingOnesIsRefused)
{
    auto const before = objects();
    auto const at = core::model::When::make_utc(zeltocal::Instant::from_unix(1'750'665'600)); // 23 June 08:00 UTC
    auto refused = core::engine::update_event(*engine, occurrence(23)->id, at, core::engine::EditScope::Following,
        changed(23));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::unsupported_change_code);
    EXPECT_EQ(objects(), before);
    EXPECT_TRUE(engine->store().outbox("ms-1:0")->empty());
    auto report = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(report.error) << *report.error;
    for (auto const& request : server.requests())
        EXPECT_TRUE(request.method == "GET" || request.method == "POST") << request.method << " " << request.target;
    for (int day : { 16, 23, 30 })
        EXPECT_EQ(server.event("occ-" + std::to_string(day))->value("subject", ""), "semanal");
}

// A move to another calendar is made, or refused: a single event is created in the other calendar and
// deleted from its own; an occurrence, which Outlook keeps in its series' calendar, is refused.
TEST_F(GraphSeriesTest, AMoveToAnotherCalendarIsMadeOrRefused)
{
    server.add_calendar(json { { "id", "cal-2" }, { "name", "Trabajo" } });
    auto single = server.add_event("cal-1", single_event("suelta", 18));
    ASSERT_FALSE(core::engine::sync_account(*engine, "ms-1").error);
    std::string work;
    auto const calendars = engine->store().calendars();
    ASSERT_TRUE(calendars);
    for (auto const& calendar : *calendars)
        if (calendar.remote_id == "cal-2")
            work = calendar.id;
    ASSERT_FALSE(work.empty());

    auto moved_occurrence = changed(23);
    moved_occurrence.calendar_id = work;
    auto const at = core::model::When::make_utc(zeltocal::Instant::from_unix(1'750'665'600));
    for (auto scope : { core::engine::EditScope::This, core::engine::EditScope::All }) {
        auto refused = core::engine::update_event(*engine, occurrence(23)->id, at, scope, moved_occurrence);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), core::engine::unsupported_change_code);
    }

    auto draft = changed(18);
    draft.summary = "suelta, movida";
    draft.calendar_id = work;
    auto stored = engine->store().object_by_remote("ms-1:0", single);
    ASSERT_TRUE(stored && *stored);
    ASSERT_TRUE(core::engine::update_event(*engine, (*stored)->id, std::nullopt, core::engine::EditScope::All, draft));
    auto report = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_FALSE(server.event(single));
    auto in_work = server.events("cal-2");
    ASSERT_EQ(in_work.size(), 1u);
    EXPECT_EQ(in_work[0].value("subject", ""), "suelta, movida");
    auto local = engine->store().objects_in_calendar(work);
    ASSERT_TRUE(local && local->size() == 1u);
    EXPECT_EQ((*local)[0].remote_id, in_work[0].value("id", ""));
    auto gone = engine->store().object_by_remote("ms-1:0", single);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

namespace {

// The master "master-1" of the series, as Graph holds it, with its subject.
json series_master(std::string const& subject)
{
    auto master = single_event(subject, 16);
    master["id"] = "master-1";
    master["type"] = "seriesMaster";
    master["iCalUId"] = "uid-semanal";
    return master;
}

} // namespace

// A change of the whole series that moves its time is refused, as the editor and a drag send it (a new
// time of day, a new day, all day): Outlook's series keeps its times in its master, which is not written
// from here; so are a change of its guests and of its free/busy state, which the master's write leaves
// out. The series stays as it was, here and at the server.
TEST_F(GraphSeriesTest, AChangeOfTheWholeSeriesThatOutlookCannotTakeIsRefused)
{
    server.add_event("cal-1", series_master("semanal"));
    auto const at = core::model::When::make_utc(zeltocal::Instant::from_unix(1'750'665'600)); // 23 June 08:00 UTC
    auto const shown = core::engine::detail(*engine, occurrence(23)->id, at);
    ASSERT_TRUE(shown) << shown.error().to_string();
    struct Case {
        char const* road;
        core::engine::EventDraft draft;
    };
    auto later = shown->draft; // a drag: one hour later, the texts as they are
    later.start = zeltocal::LocalDateTime::make(2025, 6, 23, 11);
    later.end = zeltocal::LocalDateTime::make(2025, 6, 23, 12);
    later.tzid = "Europe/Madrid";
    auto next_day = shown->draft;
    next_day.start.date = zeltocal::make_date(2025, 6, 24);
    next_day.end.date = zeltocal::make_date(2025, 6, 24);
    auto all_day = shown->draft;
    all_day.all_day = true;
    all_day.end = all_day.start;
    auto with_guest = shown->draft;
    core::model::Attendee guest;
    guest.email = "luis@example.com";
    with_guest.attendees.push_back(guest);
    auto free = shown->draft;
    free.free = !free.free;
    auto const before = objects();
    for (auto const& c : { Case { "editor: new title and time", changed(23) }, Case { "drag: an hour later", later },
             Case { "drag: the next day", next_day }, Case { "editor: all day", all_day },
             Case { "editor: a new guest", with_guest }, Case { "editor: free instead of busy", free } }) {
        SCOPED_TRACE(c.road);
        auto refused = core::engine::update_event(*engine, occurrence(23)->id, at, core::engine::EditScope::All, c.draft);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), core::engine::unsupported_change_code);
        EXPECT_EQ(objects(), before);
        EXPECT_TRUE(engine->store().outbox("ms-1:0")->empty());
    }
    ASSERT_FALSE(core::engine::sync_account(*engine, "ms-1").error);
    for (auto const& request : server.requests())
        EXPECT_TRUE(request.method == "GET" || request.method == "POST") << request.method << " " << request.target;
}

// A change of the whole series' texts is written to its master; undone before the sync, nothing goes
// out; undone after it, the master gets its old texts back. Its time, shown in Madrid, is the same
// instant as the occurrence's in UTC: no change of time.
TEST_F(GraphSeriesTest, UndoingAChangeOfTheWholeSeriesTakesItBack)
{
    server.add_event("cal-1", series_master("semanal"));
    auto const at = core::model::When::make_utc(zeltocal::Instant::from_unix(1'750'665'600)); // 23 June 08:00 UTC
    auto renamed = new_event();
    renamed.summary = "renombrada";
    renamed.start = zeltocal::LocalDateTime::make(2025, 6, 23, 10);
    renamed.end = zeltocal::LocalDateTime::make(2025, 6, 23, 11);
    auto master_patches = [&] {
        auto const sent = server.requests_to("/v1.0/me/events/master-1");
        return size_t(std::count_if(sent.begin(), sent.end(),
            [](zeltocal_test::RecordedRequest const& r) { return r.method == "PATCH"; }));
    };

    for (bool const synced_first : { false, true }) {
        SCOPED_TRACE(synced_first ? "undone after the sync" : "undone before the sync");
        auto const patches_before = master_patches();
        auto journal = core::engine::update_event(*engine, occurrence(23)->id, at, core::engine::EditScope::All, renamed);
        ASSERT_TRUE(journal) << journal.error().to_string();
        if (synced_first) {
            ASSERT_FALSE(core::engine::sync_account(*engine, "ms-1").error);
            ASSERT_EQ(server.event("master-1")->value("subject", ""), "renombrada");
        }
        ASSERT_TRUE(core::engine::undo(*engine, *journal));
        auto report = core::engine::sync_account(*engine, "ms-1");
        EXPECT_FALSE(report.error) << *report.error;
        EXPECT_EQ(report.conflicts, 0u);
        EXPECT_TRUE(engine->store().outbox()->empty());
        EXPECT_EQ(server.event("master-1")->value("subject", ""), "semanal");
        EXPECT_EQ(master_patches() - patches_before, synced_first ? 2u : 0u);
        EXPECT_TRUE(engine->store().trash_items()->empty());
        EXPECT_FALSE(core::engine::undo(*engine, *journal));
    }
}

// The deletion of a whole series, undone before the sync, sends nothing: the occurrences come back
// from the server and the trash gives back their copies. Once the deletion has gone out, Outlook has
// deleted the series with its guests told, and the undo is refused with a message.
TEST_F(GraphSeriesTest, UndoingTheDeletionOfTheWholeSeries)
{
    server.add_event("cal-1", series_master("semanal"));
    auto const at = core::model::When::make_utc(zeltocal::Instant::from_unix(1'750'665'600)); // 23 June 08:00 UTC
    auto deleted = core::engine::delete_event(*engine, occurrence(23)->id, at, core::engine::EditScope::All);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    ASSERT_TRUE(objects().empty());
    ASSERT_TRUE(core::engine::undo(*engine, *deleted));
    auto report = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(report.error) << *report.error;
    for (auto const& request : server.requests())
        EXPECT_NE(request.method, "DELETE") << request.target;
    EXPECT_TRUE(server.event("master-1"));
    EXPECT_EQ(objects().size(), 3u);
    EXPECT_TRUE(engine->store().trash_items()->empty());
    EXPECT_TRUE(engine->store().outbox()->empty());

    deleted = core::engine::delete_event(*engine, occurrence(23)->id, at, core::engine::EditScope::All);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    ASSERT_FALSE(core::engine::sync_account(*engine, "ms-1").error);
    ASSERT_FALSE(server.event("master-1"));
    auto refused = core::engine::undo(*engine, *deleted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), core::engine::unsupported_change_code);
    EXPECT_EQ(engine->store().trash_items()->size(), 3u);
    EXPECT_TRUE(engine->store().outbox()->empty());
}
