// The person's edits of a Google account arrive as made when the answers to the writes are lost: a
// proxy in front of the scripted Google server lets a write through and cuts the connection before its
// answer comes back. After each loss the engine syncs until the queue is empty; the server and the
// calendar then hold the person's last edit, and nothing lands in the trash but what the person
// deleted.
#include "google_fixture.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/engine/sync.h>

#include "support/scripted_server.h"

#include <set>

namespace core = zeltocal_core;
using google_test::json;
using google_test::new_event;

namespace {

// The Google test engine reopened with its API reached through an answer-dropping proxy.
class GoogleLostAnswerTest : public google_test::GoogleTest {
protected:
    GoogleLostAnswerTest()
        : proxy(port_of(server.base_url()))
    {
        engine.reset();
        auto options = engine_options();
        options.google_api_base = proxy.base_url() + "/calendar/v3";
        core::oauth::OAuthClient client;
        client.client_id = "client-id";
        client.client_secret = "secret";
        client.token_url = server.token_url();
        open_engine(client, std::nullopt, std::move(options), "google", calendar_id, "Ana");
    }

    // A sync in which the answer to the first request of the method is lost.
    void lose_answer(char const* method)
    {
        proxy.drop_answer_to_next(method);
        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_TRUE(proxy.dropped()) << method;
        EXPECT_EQ(report.error_kind, "offline") << method;
    }

    // The summaries of the events the server holds (deleted ones left out), and of the stored events.
    std::multiset<std::string> on_server()
    {
        std::multiset<std::string> out;
        for (auto const& event : server.events(calendar_id))
            if (event.value("status", "") != "cancelled")
                out.insert(event.value("summary", ""));
        return out;
    }
    std::multiset<std::string> stored_summaries()
    {
        std::multiset<std::string> out;
        for (auto const& o : objects()) {
            EXPECT_FALSE(o.dirty) << o.ics;
            out.insert(core::model::parse(o.ics)->events.at(0).summary);
        }
        return out;
    }

    // One sync that empties the queue, after which server and calendar hold `expected`, and the trash
    // holds nothing the person did not delete.
    void settle(std::multiset<std::string> const& expected)
    {
        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_FALSE(report.error) << *report.error;
        EXPECT_EQ(report.conflicts, 0u);
        EXPECT_TRUE(engine->store().outbox("g-1:0")->empty());
        EXPECT_EQ(on_server(), expected);
        EXPECT_EQ(stored_summaries(), expected);
        auto const trash = engine->store().trash_items();
        ASSERT_TRUE(trash);
        for (auto const& item : *trash)
            EXPECT_EQ(item.reason, "deleted") << item.summary;
    }

    int64_t object_with(std::string const& summary)
    {
        for (auto const& o : objects())
            if (core::model::parse(o.ics)->events.at(0).summary == summary)
                return o.id;
        ADD_FAILURE() << "no object " << summary;
        return 0;
    }

    zeltocal_test::AnswerDroppingProxy proxy;
};

core::engine::EventDraft titled(std::string summary)
{
    auto draft = new_event();
    draft.summary = std::move(summary);
    return draft;
}

} // namespace

// The edit after a lost PATCH answer is refused (412) for the etag our own write changed: the server's
// copy, read on its own, is recognised as ours, and the later edit goes on from it.
TEST_F(GoogleLostAnswerTest, AnEditAfterALostAnswerLands)
{
    server.add_event(calendar_id, google_test::timed_event("Original", 24, 10));
    auto first = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(first.error) << *first.error;

    using core::engine::EditScope;
    ASSERT_TRUE(core::engine::update_event(*engine, object_with("Original"), std::nullopt, EditScope::All,
        titled("Primera edicion")));
    lose_answer("PATCH");
    // No edit since: the text the server holds is the one sent, and nothing more is sent.
    settle({ "Primera edicion" });

    ASSERT_TRUE(core::engine::update_event(*engine, object_with("Primera edicion"), std::nullopt, EditScope::All,
        titled("Segunda edicion")));
    lose_answer("PATCH");
    ASSERT_TRUE(core::engine::update_event(*engine, object_with("Segunda edicion"), std::nullopt, EditScope::All,
        titled("Tercera edicion")));
    settle({ "Tercera edicion" });
}

// A refusal whose check cannot read the server's copy at all stays what it is, a conflict: the
// server's version comes back and the person's text waits in the trash, after one pass.
TEST_F(GoogleLostAnswerTest, ARefusalWhoseCopyCannotBeReadIsAConflict)
{
    server.add_event(calendar_id, google_test::timed_event("Original", 24, 10));
    ASSERT_FALSE(core::engine::sync_account(*engine, "g-1").error);
    using core::engine::EditScope;
    ASSERT_TRUE(core::engine::update_event(*engine, object_with("Original"), std::nullopt, EditScope::All,
        titled("Mia")));
    lose_answer("PATCH");
    ASSERT_TRUE(core::engine::update_event(*engine, object_with("Mia"), std::nullopt, EditScope::All,
        titled("Mia otra vez")));
    server.script([](zeltocal_test::RecordedRequest const& request) -> std::optional<zeltocal_test::CannedResponse> {
        if (request.method == "GET" && request.target.find("/events/") != std::string::npos)
            return zeltocal_test::text_response(400, R"({"error": {"code": 400, "message": "Bad Request"}})");
        return std::nullopt;
    });
    auto report = core::engine::sync_account(*engine, "g-1");
    EXPECT_EQ(report.conflicts, 1u);
    EXPECT_TRUE(engine->store().outbox("g-1:0")->empty());
    auto trash = engine->store().trash_items();
    ASSERT_TRUE(trash && trash->size() == 1u);
    EXPECT_EQ(trash->front().reason, "conflict");
    EXPECT_EQ(trash->front().summary, "Mia otra vez");
    server.script({});
    EXPECT_FALSE(core::engine::sync_account(*engine, "g-1").error);
    EXPECT_EQ(stored_summaries(), (std::multiset<std::string> { "Mia" }));
}

// An event whose insert answer was lost, deleted by the person before the next pass: the event the
// insert made is found by its UID and deleted, so no pull brings it back.
TEST_F(GoogleLostAnswerTest, ADeletedEventWhoseCreateAnswerWasLostStaysDeleted)
{
    auto created = core::engine::create_event(*engine, titled("Efimera"));
    ASSERT_TRUE(created);
    lose_answer("POST");
    ASSERT_EQ(on_server(), (std::multiset<std::string> { "Efimera" }));
    ASSERT_TRUE(core::engine::delete_event(*engine, created->object_id, std::nullopt, core::engine::EditScope::All));
    settle({});
    // The insert made the event, which is now deleted, and stays so through the next pull.
    auto const all = server.events(calendar_id);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].value("status", ""), "cancelled");
    settle({});
}

// Offline, a weekly series is created, one occurrence changed, then the series changed again: the
// series is queued again behind its occurrence, yet it is created first and the occurrence lands.
TEST_F(GoogleLostAnswerTest, AnOccurrenceQueuedBeforeItsNewSeriesLands)
{
    auto draft = titled("Serie");
    draft.rrule = "FREQ=WEEKLY;COUNT=4";
    auto created = core::engine::create_event(*engine, draft);
    ASSERT_TRUE(created);
    auto const occurrence = core::model::When::make_zoned(zeltocal::LocalDateTime::make(2024, 1, 31, 10), "Europe/Madrid");
    auto only = titled("Solo esta");
    only.start = zeltocal::LocalDateTime::make(2024, 1, 31, 12);
    only.end = zeltocal::LocalDateTime::make(2024, 1, 31, 13);
    ASSERT_TRUE(core::engine::update_event(*engine, created->object_id, occurrence, core::engine::EditScope::This, only));
    draft.summary = "Serie cambiada";
    ASSERT_TRUE(core::engine::update_event(*engine, object_with("Serie"), std::nullopt, core::engine::EditScope::All, draft));

    settle({ "Serie cambiada", "Solo esta" });
    auto stored = objects();
    ASSERT_EQ(stored.size(), 2u);
    for (auto const& o : stored) {
        auto event = server.event(o.remote_id);
        ASSERT_TRUE(event) << o.remote_id;
        EXPECT_EQ(o.etag, event->value("etag", ""));
    }
}

// The insert sent again after its answer was lost is refused as a duplicate and written over the
// event it made: that one write tells the guest, and no second write follows when the texts agree.
TEST_F(GoogleLostAnswerTest, ARecoveredCreateWritesOnceWhenNothingChanged)
{
    auto draft = titled("Con invitado");
    core::model::Attendee guest;
    guest.email = "luis@example.com";
    guest.name = "Luis";
    draft.attendees.push_back(guest);
    ASSERT_TRUE(core::engine::create_event(*engine, draft));
    lose_answer("POST");
    settle({ "Con invitado" });
    auto patches = 0;
    for (auto const& request : server.requests())
        if (request.method == "PATCH")
            ++patches;
    EXPECT_EQ(patches, 1);
}

// A move to another calendar of the account whose answer was lost: sent again, Google answers 404
// (the event has left its source). The event is found in the target, so the move counts as made: the
// person's edit since lands on it, and nothing is taken for a conflict or set aside.
TEST_F(GoogleLostAnswerTest, AMoveWhoseAnswerWasLostKeepsTheLaterEdit)
{
    server.add_calendar(json { { "id", "otro" }, { "summary", "Otro" }, { "accessRole", "owner" } });
    struct Case {
        char const* title;
        std::optional<std::string> edit; // the title given after the lost move, if any
    };
    for (auto const& c : { Case { "Movida", std::nullopt }, Case { "Movida luego", "Editada tras mover" } }) {
        SCOPED_TRACE(c.title);
        auto const event_id = server.add_event(calendar_id, google_test::timed_event(c.title, 24, 10));
        ASSERT_FALSE(core::engine::sync_account(*engine, "g-1").error);
        std::string other;
        auto const calendars = engine->store().calendars().value();
        for (auto const& calendar : calendars)
            if (calendar.remote_id == "otro")
                other = calendar.id;
        ASSERT_FALSE(other.empty());

        auto shown = core::engine::detail(*engine, object_with(c.title), std::nullopt);
        ASSERT_TRUE(shown) << shown.error().to_string();
        auto draft = shown->draft;
        draft.calendar_id = other;
        ASSERT_TRUE(core::engine::update_event(*engine, object_with(c.title), std::nullopt,
            core::engine::EditScope::All, draft));
        lose_answer("POST");
        ASSERT_EQ(server.calendar_of(event_id), "otro");
        if (c.edit) {
            int64_t moved = 0;
            auto const in_other = engine->store().objects_in_calendar(other).value();
            for (auto const& o : in_other)
                if (core::model::parse(o.ics)->events.at(0).summary == c.title)
                    moved = o.id;
            draft.summary = *c.edit;
            ASSERT_TRUE(core::engine::update_event(*engine, moved, std::nullopt, core::engine::EditScope::All, draft));
        }

        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_FALSE(report.error) << *report.error;
        EXPECT_EQ(report.conflicts, 0u);
        EXPECT_TRUE(engine->store().outbox()->empty());
        std::string const expected = c.edit.value_or(c.title);
        EXPECT_EQ(server.calendar_of(event_id), "otro");
        EXPECT_EQ(server.event(event_id)->value("summary", ""), expected);
        auto stored = engine->store().object_by_remote(other, event_id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_FALSE((*stored)->dirty);
        EXPECT_EQ(core::model::parse((*stored)->ics)->events.at(0).summary, expected);
        EXPECT_EQ((*stored)->etag, server.event(event_id)->value("etag", ""));
        EXPECT_FALSE(*engine->store().object_by_remote("g-1:0", event_id));
        EXPECT_TRUE(engine->store().trash_items()->empty());
    }
}
