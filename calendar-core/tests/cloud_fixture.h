#pragma once

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/oauth/tokens.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_testing/temp_dir.h>

#include "support/scripted_server.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cloud_test {

// `bytes` of UTF-8 text, all "é": read as windows-1252, each of its bytes becomes two.
inline std::string accented(size_t bytes)
{
    std::string out;
    for (size_t i = 0; i + 1 < bytes; i += 2)
        out += "\xC3\xA9";
    return out;
}

namespace core = zeltocal_core;

// What the Google and Graph fixtures share: an engine on a temporary folder (in-memory keyring, fixed
// clock, seeded random, Madrid as the local zone) whose cloud client renews tokens at the scripted
// `Server`, with one account of that kind holding one calendar "<account>:0", and valid tokens for
// the account in the vault.
template <class Server>
class CloudTest : public ::testing::Test {
protected:
    CloudTest(std::string account_id, int64_t now, uint64_t seed)
        : m_account_id(std::move(account_id))
        , clock(now)
        , random(seed)
    {
    }

    // The port of a "http://127.0.0.1:<port>/..." base URL, for a proxy put in front of the server.
    static uint16_t port_of(std::string const& base_url)
    {
        auto const host = base_url.substr(base_url.find("//") + 2);
        return uint16_t(std::stoi(host.substr(host.find(':') + 1)));
    }

    // The options every test engine opens with; the caller adds its API base.
    core::engine::EngineOptions engine_options()
    {
        core::engine::EngineOptions options;
        options.clock = &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        options.keyring = setup;
        return options;
    }

    // Opens the engine with the clients and options, then stores the account (ana@example.com) with
    // its calendar "<account_id>:0" and valid tokens for it.
    void open_engine(std::optional<core::oauth::OAuthClient> google, std::optional<core::oauth::OAuthClient> microsoft,
        core::engine::EngineOptions options, std::string const& kind, std::string const& calendar_remote_id,
        std::string const& calendar_name)
    {
        auto opened = core::engine::open(folder.path(), std::move(google), std::move(microsoft), std::move(options));
        EXPECT_TRUE(opened) << opened.error().to_string();
        engine = opened.release_value();

        core::store::Account account;
        account.id = m_account_id;
        account.kind = kind;
        account.email = "ana@example.com";
        account.position = 1;
        EXPECT_TRUE(engine->store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = m_account_id + ":0";
        calendar.account_id = m_account_id;
        calendar.remote_id = calendar_remote_id;
        calendar.name = calendar_name;
        calendar.enabled = true;
        EXPECT_TRUE(engine->store().upsert_calendar(calendar));
        store_token(server.valid_token());
    }

    // Valid (not expired) tokens in the vault with this access token.
    void store_token(std::string const& access_token)
    {
        core::oauth::StoredTokens tokens { access_token, "refresh-0", 4'000'000'000 };
        auto stored = core::oauth::stored_tokens_json(engine->vault(), "acc/" + m_account_id + "/oauth", tokens);
        ASSERT_TRUE(stored) << stored.error().to_string();
    }

    // The objects of the calendar "<account_id>:0", and its sync state.
    std::vector<core::store::StoredObject> objects()
    {
        auto list = engine->store().objects_in_calendar(m_account_id + ":0");
        EXPECT_TRUE(list);
        return list ? *list : std::vector<core::store::StoredObject> {};
    }
    std::string sync_state()
    {
        auto calendar = engine->store().calendar(m_account_id + ":0");
        EXPECT_TRUE(calendar && *calendar);
        return calendar && *calendar ? (*calendar)->sync_state : "";
    }

    core::store::Account account()
    {
        auto accounts = engine->store().accounts();
        for (auto const& a : accounts ? *accounts : std::vector<core::store::Account> {})
            if (a.id == m_account_id)
                return a;
        ADD_FAILURE() << "no account " << m_account_id;
        return {};
    }

    // A pass whose every write is answered by a redirect to another origin (a 307, then a 308): the
    // event's text never reaches that origin, and nothing counts as pushed. Reads go on as usual.
    void expect_writes_never_follow_a_redirect_elsewhere()
    {
        using zeltocal_test::CannedResponse;
        using zeltocal_test::RecordedRequest;
        zeltocal_test::ScriptedServer elsewhere([](RecordedRequest const&) {
            CannedResponse created;
            created.status = 201;
            created.body = "{}";
            return created;
        });
        for (int status : { 307, 308 }) {
            server.script([&](RecordedRequest const& r) -> std::optional<CannedResponse> {
                if (r.method == "GET")
                    return std::nullopt;
                return CannedResponse::redirect(status, elsewhere.base_url() + r.target);
            });
            auto report = core::engine::sync_account(*engine, m_account_id);
            EXPECT_EQ(report.pushed, 0u) << status;
            EXPECT_TRUE(elsewhere.requests().empty()) << status << ": " << elsewhere.requests().front().body;
        }
        server.script({});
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

private:
    std::string m_account_id;

protected:
    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock;
    zeltocal::SeededRandom random;
    Server server;
    std::shared_ptr<core::engine::Engine> engine;
};

} // namespace cloud_test
