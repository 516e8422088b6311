// The engine's synchronisation of a Google account through the Google provider it builds itself,
// against the scripted Google server: full and incremental pulls with series, overrides and cancelled
// occurrences, a push of a new event, a refused sync token, and rate limits that end the pass without
// costing the queued change an attempt.
#include "google_fixture.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/sync.h>

#include <algorithm>

namespace core = zeltocal_core;
using google_test::GoogleTest;
using google_test::json;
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

// "Nueva", 24 January 2024 10:00-11:00 in Madrid, in the Google calendar.
core::engine::EventDraft new_event()
{
    core::engine::EventDraft draft;
    draft.calendar_id = "g-1:0";
    draft.summary = "Nueva";
    draft.start = zeltocal::LocalDateTime::make(2024, 1, 24, 10);
    draft.end = zeltocal::LocalDateTime::make(2024, 1, 24, 11);
    draft.tzid = "Europe/Madrid";
    return draft;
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

    // More refused pushes than the attempts after which a change goes to the trash.
    std::vector<std::pair<int, std::string>> const limits { { 403, "rateLimitExceeded" }, { 429, "rateLimitExceeded" },
        { 403, "userRateLimitExceeded" }, { 503, "backendError" }, { 403, "rateLimitExceeded" }, { 429, "rateLimitExceeded" } };
    for (auto const& [status, reason] : limits) {
        server.refuse(status, reason, 1, "POST");
        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_EQ(report.error_kind, "offline") << status << " " << reason << (report.error ? *report.error : "");
        auto rows = engine->store().outbox("g-1:0");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].attempts, 0);
    }
    // The daily quota is no passing state: it counts.
    server.refuse(403, "quotaExceeded", 1, "POST");
    auto quota = core::engine::sync_account(*engine, "g-1");
    EXPECT_EQ(quota.error_kind, "other");
    auto rows = engine->store().outbox("g-1:0");
    ASSERT_TRUE(rows && rows->size() == 1u);
    EXPECT_EQ((*rows)[0].attempts, 1);

    auto report = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(report.error) << *report.error;
    EXPECT_EQ(report.pushed, 1u);
}
