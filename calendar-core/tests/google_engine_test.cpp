// The engine's synchronisation of a Google account through the Google provider it builds itself,
// against the scripted Google server: full and incremental pulls with series, overrides and cancelled
// occurrences (also listed before their series), a push of a new event, a refused sync token, rate
// limits that end the pass without costing the queued change an attempt, and events on their
// calendar's default reminders.
#include "google_fixture.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/engine/sync.h>

#include <algorithm>

namespace core = zeltocal_core;
using google_test::GoogleTest;
using google_test::json;
using google_test::new_event;
using google_test::timed_event;
using google_test::weekly_series;

namespace {

std::optional<core::store::StoredObject> stored(core::engine::Engine& engine, std::string const& remote_id)
{
    auto object = engine.store().object_by_remote("g-1:0", remote_id);
    EXPECT_TRUE(object);
    return object ? *object : std::nullopt;
}

size_t stored_count(core::engine::Engine& engine)
{
    auto list = engine.store().objects_in_calendar("g-1:0");
    EXPECT_TRUE(list);
    return list ? list->size() : 0;
}


bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST_F(GoogleTest, EngineSyncsAGoogleAccountWithSeriesAndCancelledOccurrences)
{
    auto a = server.add_event(calendar_id, timed_event("a", 20));
    auto series = server.add_event(calendar_id, weekly_series("serie"));
    auto skipped = server.cancel_occurrence(series, "20240124T083000Z");

    auto first = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(first.error) << *first.error;
    EXPECT_EQ(first.pulled, 3u);
    auto single = stored(*engine, a);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->etag, server.event(a)->at("etag").get<std::string>());
    // The cancelled occurrence is kept as a cancelled override of its series, under the series' UID.
    auto cancelled = stored(*engine, skipped);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->uid, series + "@google.com");
    EXPECT_TRUE(has(cancelled->ics, "STATUS:CANCELLED")) << cancelled->ics;
    auto calendar = engine->store().calendar("g-1:0");
    ASSERT_TRUE(calendar && *calendar);
    EXPECT_TRUE(json::parse((*calendar)->sync_state)["syncToken"].is_string());

    // Incremental: a deletion, and an occurrence cancelled without its series coming along, which the
    // engine files under the series' UID all the same.
    server.delete_event(a);
    auto later = server.cancel_occurrence(series, "20240131T083000Z");
    auto second = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(second.error) << *second.error;
    EXPECT_FALSE(stored(*engine, a));
    auto filed = stored(*engine, later);
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->uid, series + "@google.com");
    EXPECT_TRUE(has(server.requests_to(events_path()).back().target, "syncToken="));

    // A new local event goes out as an insert and takes the id Google gave it.
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));
    auto third = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(third.error) << *third.error;
    EXPECT_EQ(third.pushed, 1u);
    auto inserts = server.requests_to(events_path() + "?sendUpdates=");
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(json::parse(inserts[0].body)["summary"], "Nueva");
    auto objects = engine->store().objects_in_calendar("g-1:0");
    ASSERT_TRUE(objects);
    auto created = std::find_if(objects->begin(), objects->end(),
        [](core::store::StoredObject const& o) { return has(o.ics, "SUMMARY:Nueva"); });
    ASSERT_NE(created, objects->end());
    ASSERT_TRUE(server.event(created->remote_id)) << created->remote_id;
    EXPECT_EQ(created->etag, server.event(created->remote_id)->at("etag").get<std::string>());
}

TEST_F(GoogleTest, EngineStartsOverWhenGoogleAsksForAFullSync)
{
    auto a = server.add_event(calendar_id, timed_event("a", 20));
    auto b = server.add_event(calendar_id, timed_event("b", 21));
    auto first = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(first.error) << *first.error;
    ASSERT_EQ(stored_count(*engine), 2u);

    server.expire_sync_tokens();
    server.change_event(a, json { { "summary", "a cambiada" } });
    server.delete_event(b);
    auto again = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(again.error) << *again.error;
    EXPECT_EQ(again.pulled, 1u);
    ASSERT_EQ(stored_count(*engine), 1u);
    EXPECT_TRUE(has(stored(*engine, a)->ics, "SUMMARY:a cambiada"));
    auto calendar = engine->store().calendar("g-1:0");
    ASSERT_TRUE(calendar && *calendar);
    EXPECT_TRUE(json::parse((*calendar)->sync_state)["syncToken"].is_string());
}

TEST_F(GoogleTest, RateLimitsEndThePassWithoutCostingTheChangeAnAttempt)
{
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));

    // More refused pushes than the attempts after which a change goes to the trash. Quotas pass with
    // time as rate limits do.
    std::vector<std::pair<int, std::string>> const limits { { 403, "rateLimitExceeded" }, { 429, "rateLimitExceeded" },
        { 403, "userRateLimitExceeded" }, { 503, "backendError" }, { 403, "quotaExceeded" }, { 403, "dailyLimitExceeded" },
        { 429, "rateLimitExceeded" } };
    for (auto const& [status, reason] : limits) {
        server.refuse(status, reason, 1, "POST");
        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_EQ(report.error_kind, "offline") << status << " " << reason << (report.error ? *report.error : "");
        auto rows = engine->store().outbox("g-1:0");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].attempts, 0);
    }
    // Any other 403 refuses the change: it counts.
    server.refuse(403, "forbidden", 1, "POST");
    auto quota = core::engine::sync_account(*engine, "g-1");
    EXPECT_EQ(quota.error_kind, "other");
    auto rows = engine->store().outbox("g-1:0");
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ((*rows)[0].attempts, 1);

    auto report = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(report.pushed, 1u);
}

// Google lists events in no set order, and a cancelled occurrence carries no iCalUID: one listed
// before its series, in the same page or an earlier one, must still hide its occurrence, then and
// after later incremental syncs.
class GoogleOrderTest : public GoogleTest {
protected:
    // Every start of the series "serie" from now for 30 days.
    std::vector<int64_t> series_starts()
    {
        std::vector<int64_t> out;
        auto listed = core::engine::instances(*engine, zeltocal::Instant::from_unix(now),
            zeltocal::Instant::from_unix(now + 30 * 86'400));
        EXPECT_TRUE(listed);
        for (auto const& o : listed ? *listed : std::vector<core::engine::Instance> {})
            if (o.summary == "serie")
                out.push_back(o.start.seconds);
        return out;
    }

    void cancelled_occurrence_listed_first(size_t page_cap)
    {
        server.set_page_cap(page_cap);
        server.set_newest_first(true);
        auto series = server.add_event(calendar_id, weekly_series("serie"));
        auto skipped = server.cancel_occurrence(series, "20240124T083000Z");

        auto first = core::engine::sync_account(*engine, "g-1");
        ASSERT_FALSE(first.error) << *first.error;
        auto cancelled = stored(*engine, skipped);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->uid, series + "@google.com");
        // 17 and 31 January 2024 and 7 February, 08:30 UTC; not 24 January.
        std::vector<int64_t> const expected { 1'705'480'200, 1'706'689'800, 1'707'294'600 };
        EXPECT_EQ(series_starts(), expected);

        server.add_event(calendar_id, timed_event("otra", 22));
        auto second = core::engine::sync_account(*engine, "g-1");
        ASSERT_FALSE(second.error) << *second.error;
        EXPECT_TRUE(has(server.requests_to(events_path()).back().target, "syncToken="));
        EXPECT_EQ(series_starts(), expected);
    }
};

TEST_F(GoogleOrderTest, ACancelledOccurrenceListedBeforeItsSeriesInOnePageHidesIt)
{
    cancelled_occurrence_listed_first(250);
}

TEST_F(GoogleOrderTest, ACancelledOccurrenceListedPagesBeforeItsSeriesHidesIt)
{
    cancelled_occurrence_listed_first(1);
}

// An event that uses its calendar's default reminders reminds as that calendar's defaults say; its
// stored text gains no alarm, so writing it back still asks Google for the defaults.
TEST_F(GoogleTest, AnEventOnDefaultRemindersRemindsPerItsCalendar)
{
    server.add_calendar(json { { "id", "equipo@example.com" }, { "summary", "Equipo" }, { "accessRole", "owner" },
        { "defaultReminders", json::array({ json { { "method", "popup" }, { "minutes", 30 } },
                                  json { { "method", "email" }, { "minutes", 60 } }, json { { "method", "popup" }, { "minutes", 10 } } }) } });
    auto on_defaults = [](std::string summary, int day) {
        json event = timed_event(std::move(summary), day);
        event["reminders"] = json { { "useDefault", true } };
        return event;
    };
    server.add_event("equipo@example.com", on_defaults("con avisos", 12));
    // The primary calendar has no defaults: its event on defaults stays silent.
    server.add_event(calendar_id, on_defaults("sin avisos", 12));
    json own = timed_event("propio", 12, 11);
    own["reminders"] = json { { "useDefault", false }, { "overrides", json::array({ json { { "method", "popup" }, { "minutes", 5 } } }) } };
    server.add_event("equipo@example.com", own);

    auto report = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(report.error) << *report.error;

    // 12 January 2024, 09:30 in Madrid is 08:30 UTC; "propio" starts at 10:30 UTC.
    int64_t const start = 1'705'048'200;
    auto due = core::engine::due_reminders(*engine, zeltocal::Instant::from_unix(start - 86'400),
        zeltocal::Instant::from_unix(start + 86'400));
    ASSERT_TRUE(due) << due.error().to_string();
    std::vector<std::pair<std::string, int64_t>> got;
    for (auto const& r : *due)
        got.emplace_back(r.summary, r.at.seconds);
    std::vector<std::pair<std::string, int64_t>> const expected {
        { "con avisos", start - 30 * 60 }, { "con avisos", start - 10 * 60 }, { "propio", start + 7'200 - 5 * 60 } };
    EXPECT_EQ(got, expected);

    auto found = engine->store().search("con avisos", 10);
    ASSERT_TRUE(found && found->size() == 1u);
    EXPECT_FALSE(has(found->front().ics, "BEGIN:VALARM")) << found->front().ics;
    EXPECT_TRUE(has(found->front().ics, "X-ZELTO-GOOGLE-DEFAULT-REMINDERS:TRUE")) << found->front().ics;
}

// A second calendar "otro" of the Google account beside "g-1:0", known to the engine after a sync:
// its local id. An event with a guest is stored in "g-1:0" on the server and locally.
class GoogleMoveTest : public GoogleTest {
protected:
    void SetUp() override
    {
        server.add_calendar(json { { "id", "otro" }, { "summary", "Otro" }, { "accessRole", "owner" } });
        json event = timed_event("Con invitado", 20);
        event["organizer"] = json { { "email", calendar_id }, { "self", true } };
        event["attendees"] = json::array({ json { { "email", "luis@example.com" } } });
        event["reminders"] = json { { "useDefault", false } };
        event_id = server.add_event(calendar_id, event);
        auto first = core::engine::sync_account(*engine, "g-1");
        ASSERT_FALSE(first.error) << *first.error;
        auto const calendars = engine->store().calendars().value();
        for (auto const& calendar : calendars) {
            if (calendar.remote_id == "otro")
                other = calendar.id;
        }
        ASSERT_FALSE(other.empty());
    }

    // Moves the event to "otro" as the editor does: its own fields with the other calendar.
    void move()
    {
        auto object = stored(*engine, event_id);
        ASSERT_TRUE(object);
        auto shown = core::engine::detail(*engine, object->id, std::nullopt);
        ASSERT_TRUE(shown) << shown.error().to_string();
        auto draft = shown->draft;
        draft.calendar_id = other;
        auto moved = core::engine::update_event(*engine, object->id, std::nullopt, core::engine::EditScope::All, draft);
        ASSERT_TRUE(moved) << moved.error().to_string();
    }

    size_t count_in(std::string const& calendar)
    {
        auto list = engine->store().objects_in_calendar(calendar);
        EXPECT_TRUE(list);
        return list ? list->size() : 0;
    }

    std::string event_id;
    std::string other;
};

// Within one account the move is Google's own: the event keeps its id in the other calendar, and no
// request tells the guest anything.
TEST_F(GoogleMoveTest, AMoveWithinTheAccountIsGooglesMoveAndTellsTheGuestsNothing)
{
    move();
    auto report = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(server.calendar_of(event_id), "otro");
    EXPECT_EQ(server.event(event_id)->value("status", ""), "confirmed");
    std::vector<std::string> writes;
    for (auto const& request : server.requests()) {
        if (request.method != "GET")
            writes.push_back(request.method + " " + request.target);
    }
    EXPECT_EQ(writes, std::vector<std::string> { "POST " + events_path() + "/" + event_id + "/move?destination=otro&sendUpdates=none" });
    EXPECT_EQ(count_in("g-1:0"), 0u);
    auto moved = engine->store().object_by_remote(other, event_id);
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ((*moved)->etag, server.event(event_id)->at("etag").get<std::string>());
    EXPECT_TRUE(engine->store().outbox().value().empty());
}

// The move refused five times: the change is given up whole, so the event stays in its source, on the
// server and in the calendar, and the copy meant for the other calendar waits in the trash.
TEST_F(GoogleMoveTest, AMoveRefusedFiveTimesLeavesTheEventInItsSource)
{
    move();
    server.refuse(403, "forbidden", 5, "POST");
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_EQ(report.error_kind, "other") << attempt;
    }
    for (auto const& request : server.requests())
        EXPECT_NE(request.method, "DELETE") << request.target;
    EXPECT_EQ(server.calendar_of(event_id), calendar_id);
    EXPECT_EQ(server.event(event_id)->value("status", ""), "confirmed");
    EXPECT_TRUE(stored(*engine, event_id)) << "brought back by the pull of the same pass";
    EXPECT_EQ(count_in(other), 0u);
    EXPECT_TRUE(engine->store().outbox().value().empty());
    auto const trash = engine->store().trash_items().value();
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].reason, "failed");
    EXPECT_EQ(trash[0].calendar_id, other);
}

// A new time for a whole Google series reaches its event on the server, and its undo puts the old time
// back there: Google keeps the series in one event, written whole.
TEST_F(GoogleTest, ANewTimeForTheWholeSeriesLandsAndItsUndoTakesItBack)
{
    auto const id = server.add_event(calendar_id, weekly_series("Semanal"));
    ASSERT_FALSE(core::engine::sync_account(*engine, "g-1").error);
    auto object = stored(*engine, id);
    ASSERT_TRUE(object);
    // The occurrence of Wednesday 24 January 2024, 09:30 in Madrid, moved to 11:30-12:30 for the series.
    auto const at = core::model::When::make_zoned(zeltocal::LocalDateTime::make(2024, 1, 24, 9, 30), "Europe/Madrid");
    auto shown = core::engine::detail(*engine, object->id, at);
    ASSERT_TRUE(shown) << shown.error().to_string();
    auto draft = shown->draft;
    draft.start = zeltocal::LocalDateTime::make(2024, 1, 24, 11, 30);
    draft.end = zeltocal::LocalDateTime::make(2024, 1, 24, 12, 30);
    draft.tzid = "Europe/Madrid";
    auto journal = core::engine::update_event(*engine, object->id, at, core::engine::EditScope::All, draft);
    ASSERT_TRUE(journal) << journal.error().to_string();
    auto const start_on_server = [&] { return server.event(id)->at("start").value("dateTime", ""); };
    auto report = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(start_on_server(), "2024-01-17T10:30:00+00:00"); // 11:30 in Madrid

    ASSERT_TRUE(core::engine::undo(*engine, *journal));
    report = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(report.conflicts, 0u);
    EXPECT_EQ(start_on_server(), "2024-01-17T08:30:00+00:00"); // 09:30 in Madrid
    EXPECT_TRUE(engine->store().outbox().value().empty());
}
