#pragma once

#include "support/google_server.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/oauth/tokens.h>
#include <zeltocal_core/provider/google.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_testing/temp_dir.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace google_test {

namespace core = zeltocal_core;
using nlohmann::json;

// A timed Google event as the API lists it: 2024-01-<day> <hour>:30 for an hour in Madrid.
inline json timed_event(std::string const& summary, int day, int hour = 9)
{
    auto at = [&](int h) {
        char text[40];
        std::snprintf(text, sizeof text, "2024-01-%02dT%02d:30:00+01:00", day, h);
        return json { { "dateTime", text }, { "timeZone", "Europe/Madrid" } };
    };
    return json { { "summary", summary }, { "start", at(hour) }, { "end", at(hour + 1) } };
}

// A weekly series from Wednesday 17 January 2024, 09:30 in Madrid (08:30 UTC).
inline json weekly_series(std::string const& summary)
{
    json event = timed_event(summary, 17);
    event["recurrence"] = json::array({ "RRULE:FREQ=WEEKLY;COUNT=10" });
    return event;
}

// An engine on a temporary folder (in-memory keyring, fixed clock) whose Google client renews tokens
// at the scripted Google server and whose Google API base is that server; one Google account "g-1"
// (ana@example.com) with the calendar "g-1:0" (Google id "ana@example.com"), and valid tokens for it
// in the vault.
class GoogleTest : public ::testing::Test {
protected:
    static constexpr int64_t now = 1'705'000'000; // 2024-01-11T19:06:40Z
    static constexpr char const* calendar_id = "ana@example.com";

    GoogleTest()
    {
        core::oauth::OAuthClient client;
        client.client_id = "client-id";
        client.client_secret = "secret";
        client.token_url = server.token_url();
        client.scopes = { "openid", "email" };
        core::engine::EngineOptions options;
        options.clock = &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        options.keyring = setup;
        options.google_api_base = server.base_url() + "///";
        auto opened = core::engine::open(folder.path(), client, std::nullopt, std::move(options));
        EXPECT_TRUE(opened) << opened.error().to_string();
        engine = opened.release_value();

        core::store::Account account;
        account.id = "g-1";
        account.kind = "google";
        account.email = "ana@example.com";
        account.position = 1;
        EXPECT_TRUE(engine->store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = "g-1:0";
        calendar.account_id = "g-1";
        calendar.remote_id = calendar_id;
        calendar.name = "Ana";
        calendar.enabled = true;
        EXPECT_TRUE(engine->store().upsert_calendar(calendar));
        server.add_calendar(json { { "id", calendar_id }, { "summary", "Ana" }, { "accessRole", "owner" },
            { "primary", true }, { "backgroundColor", "#9fe1e7" } });
        core::oauth::StoredTokens tokens { server.valid_token(), "refresh-0", 4'000'000'000 };
        auto stored = core::oauth::stored_tokens_json(engine->vault(), "acc/g-1/oauth", tokens);
        EXPECT_TRUE(stored) << stored.error().to_string();
    }

    core::store::Account account()
    {
        auto accounts = engine->store().accounts();
        for (auto const& a : accounts ? *accounts : std::vector<core::store::Account> {})
            if (a.id == "g-1")
                return a;
        ADD_FAILURE() << "no account g-1";
        return {};
    }

    // The provider the engine builds for the account.
    std::unique_ptr<core::provider::Provider> provider()
    {
        auto built = core::engine::provider_for(*engine, account());
        EXPECT_TRUE(built) << built.error().to_string();
        if (!built || !*built)
            std::abort(); // every test needs it
        return built.release_value();
    }

    // "/calendar/v3/calendars/ana%40example.com/events".
    static std::string events_path() { return "/calendar/v3/calendars/ana%40example.com/events"; }

    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now };
    zeltocal::SeededRandom random { 11 };
    zeltocal_test::GoogleServer server;
    std::shared_ptr<core::engine::Engine> engine;
};

} // namespace google_test
