/*
 * Checks the settings object that is kept as one JSON text in the store row "ui" and read back
 * merged with the defaults. The tests write through patch_settings or put a text straight into the
 * row, then compare what settings and the typed getters return with the raw row. The direct writes
 * give rows that are damaged, wrongly typed or hold a few keys.
 */
#include "app_fixture.h"
#include "state/settings.h"

#include <zeltocal_core/engine/engine.h>

#include <string>
#include <thread>
#include <vector>

namespace state = zeltocal_desktop_lib::state;
using desktop_test::AppFixture;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Reads the stored text past the settings functions. A failed read fails the test, and both that
// and an absent row give "<missing>", so nothing empty is dereferenced.
std::string row(AppFixture const& f, char const* key)
{
    auto value = f.app->engine->store().setting(key);
    EXPECT_TRUE(value);
    return value && value.value() ? *value.value() : "<missing>";
}

} // namespace

using Settings = AppFixture;

TEST_F(Settings, EmptyStoreAnswersTheDefaultsInOrder)
{
    auto const all = state::settings(*app);
    EXPECT_EQ(all, state::default_settings());
    // The text pins the key order and the spelling too, so a default that is added or moved must
    // also change here.
    EXPECT_EQ(all.dump(),
        R"({"theme":"system","language":"system","weekStart":"auto","timeFormat":"auto","defaultView":"week",)"
        R"("defaultAlarm":10,"defaultDuration":60,"defaultCalendar":null,"dockShare":true,"showWeekNumbers":true,)"
        R"("notifications":true,"titlebar":"auto","reduceMotion":false,"dayStartHour":8,"autoUpdate":true,)"
        R"("lastUpdateCheck":null,"uiLang":null})");
}

TEST_F(Settings, PatchMergesKeysStoresSortedCompactTextAndMirrorsTheDefaultCalendar)
{
    auto merged = state::patch_settings(*app, json::parse(R"({"theme":"dark","extra":{"b":1,"a":[2]},"defaultCalendar":"local:personal"})"));
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ((*merged)["theme"], "dark");
    EXPECT_EQ((*merged)["language"], "system");
    EXPECT_EQ(row(*this, "default_calendar"), "local:personal");
    EXPECT_EQ(zeltocal_core::engine::default_calendar(*app->engine).value(), "local:personal");

    // Keys are sorted at each level: "autoUpdate" leads although "theme" leads the defaults, and
    // the nested b, a comes back as a, b.
    auto const stored = row(*this, "ui");
    EXPECT_EQ(stored.find(' '), std::string::npos);
    EXPECT_TRUE(stored.starts_with(R"({"autoUpdate":true,"dayStartHour":8,"defaultAlarm":10,)")) << stored;
    EXPECT_NE(stored.find(R"("extra":{"a":[2],"b":1})"), std::string::npos) << stored;

    // A later patch keeps the unknown key; a null is stored as null and leaves default_calendar alone.
    ASSERT_TRUE(state::patch_settings(*app, json::parse(R"({"defaultCalendar":null,"uiLang":"es"})")));
    auto const all = state::settings(*app);
    EXPECT_EQ(all["extra"]["b"], 1);
    EXPECT_TRUE(all["defaultCalendar"].is_null());
    EXPECT_EQ(all["uiLang"], "es");
    EXPECT_EQ(row(*this, "default_calendar"), "local:personal");
}

TEST_F(Settings, PatchThatIsNotAnObjectStillWritesTheCurrentObject)
{
    // The row holds one key, so finding 17 afterwards shows that the defaults were filled in and
    // written, while the patch added nothing.
    ASSERT_TRUE(app->engine->store().set_setting("ui", R"({"theme":"dark"})"));
    for (auto const& patch : { json::array({ 1, 2 }), json(3) }) {
        auto merged = state::patch_settings(*app, patch);
        ASSERT_TRUE(merged);
        EXPECT_EQ((*merged)["theme"], "dark");
        EXPECT_EQ(json::parse(row(*this, "ui")).size(), 17u);
    }
}

TEST_F(Settings, CorruptOrWrongTypedRowsGiveTheDefaultsAndTheGettersTheirFallbacks)
{
    // Valid JSON is not enough: an array and a bare string are refused like the broken text.
    for (char const* text : { "[1,2]", "{nope", "\"dark\"" }) {
        ASSERT_TRUE(app->engine->store().set_setting("ui", text));
        EXPECT_EQ(state::settings(*app), state::default_settings()) << text;
    }
    // A wrong type gives the caller's fallback, but an absent key gives its default: reduceMotion
    // answers false although the fallback passed is true.
    ASSERT_TRUE(app->engine->store().set_setting("ui", R"({"dockShare":"no","theme":5,"titlebar":"system"})"));
    EXPECT_TRUE(state::get_bool(*app, "dockShare", true));
    EXPECT_FALSE(state::get_bool(*app, "reduceMotion", true));
    EXPECT_EQ(state::get_string(*app, "theme"), std::nullopt);
    EXPECT_EQ(state::get_string(*app, "titlebar"), "system");
    EXPECT_EQ(state::get_string(*app, "missing"), std::nullopt);
}

TEST_F(Settings, ConcurrentPatchesLoseNoKey)
{
    // Each patch rewrites the whole object, so overlapping ones could drop each other's keys. The
    // names k0_0 to k7_14 are distinct: 17 + 8 * 15 = 137 keys.
    constexpr int threads = 8, each = 15;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                EXPECT_TRUE(state::patch_settings(*app, json { { "k" + std::to_string(t) + "_" + std::to_string(i), i } }));
        });
    for (auto& w : workers)
        w.join();
    auto const all = state::settings(*app);
    EXPECT_EQ(all.size(), 17u + threads * each);
}
