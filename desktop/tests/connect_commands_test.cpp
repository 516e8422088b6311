#include "commands/connect_commands.h"

#include "app_fixture.h"

#include <zeltocal_core/provider/provider.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace {

namespace commands = zeltocal_desktop_lib::commands;
namespace core = zeltocal_core;
namespace oauth = zeltocal_core::oauth;

TEST(ConnectCommands, ClassifiesAccountSetUpErrors)
{
    struct Case {
        zeltocal::Error error;
        std::string answer;
    };
    auto provider = [](core::provider::ProviderError e) { return e.to_error(); };
    std::vector<Case> const cases = {
        { provider(core::provider::ProviderError::auth(zeltocal::Error("401"))), "auth|credenciales rechazadas: 401" },
        { provider(core::provider::ProviderError::offline(zeltocal::Error("dns"))), "offline|sin conexión: dns" },
        { zeltocal::Error("no_calendars"), "no_calendars|no_calendars" },
        { zeltocal::Error("no es un calendario: https://x"), "not_calendar|no es un calendario: https://x" },
        { zeltocal::Error("descubrir").caused_by("PROPFIND 404"), "not_caldav|descubrir: PROPFIND 404" },
        { zeltocal::Error("could not connect"), "offline|could not connect" },
        { zeltocal::Error("la bóveda está bloqueada"), "other|la bóveda está bloqueada" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(commands::classify_error(c.error), c.answer);
}

// A state whose engine has a Google client that no one will answer (the browser is a stand-in).
struct SignInCommands : desktop_test::AppFixture {
    void SetUp() override
    {
        AppFixture::SetUp();
        oauth::OAuthClient google;
        google.client_id = "client";
        google.auth_url = "https://accounts.example/auth";
        google.token_url = "https://accounts.example/token";
        google.redirect_host = "127.0.0.1";
        client = google;
    }

    // The engine opened again, on a folder of its own, with the Google client.
    void with_google_client()
    {
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        core::engine::EngineOptions options;
        options.keyring = setup;
        options.local_zone = core::model::utc_zone();
        auto reopened = core::engine::open(folder.path() / "google", client, std::nullopt, options);
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        app->engine = reopened.release_value();
    }

    commands::OauthStartArgs args(std::string kind) { return { std::move(kind), { "ok", "mal" }, std::nullopt }; }

    // An opener that only records that the browser would have been opened.
    oauth::BrowserOpener recording_opener()
    {
        return [this](std::string const& url) -> zeltocal::Result<void> {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            opened.notify_all();
            return {};
        };
    }
    void wait_for_openings(size_t n)
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return urls.size() >= n; });
    }
    static std::string answer(commands::CommandResult const& result)
    {
        return result ? "ok" : result.error().to_string();
    }

    std::optional<oauth::OAuthClient> client;
    std::mutex mutex;
    std::condition_variable opened;
    std::vector<std::string> urls;
};

TEST_F(SignInCommands, UnavailableKindsAndOpenerFailures)
{
    auto refusing = [](std::string const&) -> zeltocal::Result<void> { return zeltocal::fail("no se encontró xdg-open"); };
    for (auto const* kind : { "google", "Google", "microsoft", "caldav" })
        EXPECT_EQ(answer(commands::oauth_start(*app, args(kind), refusing)),
            "unavailable|esta compilación no trae ese inicio de sesión")
            << kind;
    EXPECT_FALSE(app->signin_cancel); // untouched

    with_google_client();
    EXPECT_EQ(answer(commands::oauth_start(*app, args("google"), refusing)), "other|no se encontró xdg-open");
    EXPECT_TRUE(commands::admin_consent_url(*app, {}).value().is_null()); // no Microsoft client
}

TEST_F(SignInCommands, CancelAndASecondStartEndTheWaitingSignIn)
{
    with_google_client();

    // Cancelling with no sign-in running changes nothing.
    EXPECT_TRUE(commands::oauth_cancel(*app, {}).value().is_null());

    auto first = std::async(std::launch::async, [&] { return answer(commands::oauth_start(*app, args("google"), recording_opener())); });
    wait_for_openings(1);
    auto second = std::async(std::launch::async, [&] { return answer(commands::oauth_start(*app, args("google"), recording_opener())); });
    EXPECT_EQ(first.get(), "cancelled|");
    wait_for_openings(2);
    EXPECT_TRUE(commands::oauth_cancel(*app, {}).value().is_null());
    EXPECT_EQ(second.get(), "cancelled|");
    EXPECT_FALSE(app->signin_cancel);
    EXPECT_TRUE(urls[0].starts_with("https://accounts.example/auth?client_id=client&response_type=code")) << urls[0];
}

} // namespace
