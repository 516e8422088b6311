#pragma once

#include "support/graph_server.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/oauth/tokens.h>
#include <zeltocal_core/provider/graph.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_testing/temp_dir.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace graph_test {

namespace core = zeltocal_core;
using nlohmann::json;

// A single Graph event as a delta page gives it, times in UTC with seven decimals.
inline json single_event(std::string const& subject, int day, int hour = 8)
{
    auto at = [&](int h) {
        char text[40];
        std::snprintf(text, sizeof text, "2025-06-%02dT%02d:00:00.0000000", day, h);
        return json { { "dateTime", text }, { "timeZone", "UTC" } };
    };
    return json { { "type", "singleInstance" }, { "subject", subject }, { "iCalUId", "uid-" + subject },
        { "start", at(hour) }, { "end", at(hour + 1) }, { "isAllDay", false }, { "showAs", "busy" },
        { "attendees", json::array() } };
}

// An engine on a temporary folder (in-memory keyring, fixed clock) whose Microsoft client renews tokens
// at the scripted Graph server and whose Graph base is that server; one Microsoft account "ms-1" with
// the calendar "ms-1:0" (Graph id "cal-1"), and valid tokens for it in the vault.
class GraphTest : public ::testing::Test {
protected:
    static constexpr int64_t now = 1'750'000'000; // 2025-06-15T15:06:40Z

    GraphTest()
    {
        core::oauth::OAuthClient client;
        client.client_id = "client-id";
        client.token_url = server.token_url();
        client.scopes = { "offline_access", "Calendars.ReadWrite" };
        client.is_microsoft = true;
        core::engine::EngineOptions options;
        options.clock = &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        options.keyring = setup;
        options.microsoft_api_base = server.base_url() + "//";
        auto opened = core::engine::open(folder.path(), std::nullopt, client, std::move(options));
        EXPECT_TRUE(opened) << opened.error().to_string();
        engine = opened.release_value();

        core::store::Account account;
        account.id = "ms-1";
        account.kind = "microsoft";
        account.email = "ana@example.com";
        account.position = 1;
        EXPECT_TRUE(engine->store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = "ms-1:0";
        calendar.account_id = "ms-1";
        calendar.remote_id = "cal-1";
        calendar.name = "Calendario";
        calendar.enabled = true;
        EXPECT_TRUE(engine->store().upsert_calendar(calendar));
        server.add_calendar(json { { "id", "cal-1" }, { "name", "Calendario" }, { "isDefaultCalendar", true } });
        store_token(server.valid_token());
    }

    // Valid (not expired) tokens in the vault with this access token.
    void store_token(std::string const& access_token)
    {
        core::oauth::StoredTokens tokens { access_token, "refresh-0", 4'000'000'000 };
        auto stored = core::oauth::stored_tokens_json(engine->vault(), "acc/ms-1/oauth", tokens);
        ASSERT_TRUE(stored) << stored.error().to_string();
    }

    core::store::Account account()
    {
        auto accounts = engine->store().accounts();
        for (auto const& a : accounts ? *accounts : std::vector<core::store::Account> {})
            if (a.id == "ms-1")
                return a;
        ADD_FAILURE() << "no account ms-1";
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

    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now };
    zeltocal::SeededRandom random { 7 };
    zeltocal_test::GraphServer server;
    std::shared_ptr<core::engine::Engine> engine;
};

} // namespace graph_test
