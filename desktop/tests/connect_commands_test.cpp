/*
 * Runs the connecting commands on an engine in a folder of the test's own and checks the answers,
 * where a refusal is a code, a bar and a text. One fixture covers browser sign-in, with openers
 * that record or refuse instead of starting a browser and sign-ins that wait on their own threads.
 * The other adds feeds and CalDAV accounts from local servers, then looks behind the answer at the
 * store, the vault and the files. Its engine can be opened again on the same folder and keyring,
 * which is how the vault gets locked.
 */
#include "commands/connect_commands.h"

#include "app_fixture.h"
#include "dav_servers.h"
#include "scripted_server.h"
#include "state/app_handle.h"

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/provider/provider.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_testing/env_var.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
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
    // After the bar comes the error's full text, with a cause joined by a colon: "descubrir"
    // caused by "PROPFIND 404" reads "descubrir: PROPFIND 404". An error built from nothing but
    // text still gets a code, as "could not connect" becomes offline, so rewording a message in
    // the core can change the code the page gets.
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
    // Only prepares the client. It reaches an engine in with_google_client, so a test can first
    // try the commands without it.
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
        // A store in memory takes the place of the system keyring, so a run does not touch the
        // user's own.
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        core::engine::EngineOptions options;
        options.keyring = setup;
        options.local_zone = core::model::utc_zone();
        // The second client stays empty, which is why admin_consent_url gives null even after
        // this.
        auto reopened = core::engine::open(folder.path() / "google", client, std::nullopt, options);
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        app->engine = reopened.release_value();
    }

    commands::OauthStartArgs args(std::string kind) { return { std::move(kind), { "ok", "mal" }, std::nullopt }; }

    // An opener that only records that the browser would have been opened.
    oauth::BrowserOpener recording_opener()
    {
        // This runs while the test's main thread reads urls in wait_for_openings, hence the mutex.
        // Reporting success makes oauth_start go on to wait for an answer that does not come.
        return [this](std::string const& url) -> zeltocal::Result<void> {
            std::lock_guard lock(mutex);
            urls.push_back(url);
            opened.notify_all();
            return {};
        };
    }
    // Blocks until n openings have been recorded since the test began, not n more: the second
    // sign-in is waited for with 2. The condition looks at the size of urls, so an opening
    // recorded before the wait begins is not missed.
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
    // With no client, known and unknown kinds get the same answer. The opener's own message does
    // not appear in it, so the refusal comes before a browser is tried.
    for (auto const* kind : { "google", "Google", "microsoft", "caldav" })
        EXPECT_EQ(answer(commands::oauth_start(*app, args(kind), refusing)),
            "unavailable|esta compilación no trae ese inicio de sesión")
            << kind;
    EXPECT_FALSE(app->signin_cancel); // untouched

    // With a client the same opener is reached; its failure ends the sign-in at once, and its text
    // comes out under the code other.
    with_google_client();
    EXPECT_EQ(answer(commands::oauth_start(*app, args("google"), refusing)), "other|no se encontró xdg-open");
    EXPECT_TRUE(commands::admin_consent_url(*app, {}).value().is_null()); // no Microsoft client
}

TEST_F(SignInCommands, CancelAndASecondStartEndTheWaitingSignIn)
{
    with_google_client();

    // Cancelling with no sign-in running changes nothing.
    EXPECT_TRUE(commands::oauth_cancel(*app, {}).value().is_null());

    // oauth_start returns only when the sign-in ends, so each call needs a thread of its own;
    // called directly, it would block the test here.
    auto first = std::async(std::launch::async, [&] { return answer(commands::oauth_start(*app, args("google"), recording_opener())); });
    // The first sign-in must have reached the browser before the second starts. Otherwise the
    // threads could run in either order and the wrong one be cancelled.
    wait_for_openings(1);
    auto second = std::async(std::launch::async, [&] { return answer(commands::oauth_start(*app, args("google"), recording_opener())); });
    // Nobody has asked for a cancel yet: the first ends because the second start displaces it.
    EXPECT_EQ(first.get(), "cancelled|");
    // A cancel sent before the second sign-in is under way could find nothing to cancel, and
    // second.get() would then not return.
    wait_for_openings(2);
    EXPECT_TRUE(commands::oauth_cancel(*app, {}).value().is_null());
    EXPECT_EQ(second.get(), "cancelled|");
    // The last sign-in to end leaves no cancel handle in the state. Both threads are done by now,
    // so urls is read without the mutex.
    EXPECT_FALSE(app->signin_cancel);
    EXPECT_TRUE(urls[0].starts_with("https://accounts.example/auth?client_id=client&response_type=code")) << urls[0];
}

// The connecting commands against local servers: a feed served over https with the tests' own
// certificate (which the engine is told to trust), and Radicale.
struct ConnectOnServers : ::testing::Test {
    // The members below have their initial values before this body runs, so open finds the folder,
    // keyring and app ready.
    ConnectOnServers() { open(); }

    // Opens the engine on the fixture's folder, or opens it again with what earlier calls left
    // there. It is a void function because ASSERT_TRUE returns from where it stands, which a
    // constructor does not allow.
    void open()
    {
        // The old engine is let go before a new one opens the same folder, so that the two do not
        // work on its files at once.
        app->engine.reset();
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        // Each opening gets the same keyring object, so the next engine can still read a vault
        // that the last one wrote, unless set_failure was called in between.
        setup->main_store = keyring;
        core::engine::EngineOptions options;
        options.keyring = setup;
        options.local_zone = core::model::utc_zone();
        options.vault.retry_interval = std::chrono::hours(1); // retries only when a test asks
        options.ca_file = zeltocal_test::ScriptedServer::certificate_file();
        auto opened = core::engine::open(folder.path(), std::nullopt, std::nullopt, std::move(options));
        ASSERT_TRUE(opened) << opened.error().to_string();
        app->data_folder = folder.path();
        app->engine = opened.release_value();
    }

    // A store that cannot be read counts as 0, a number no test here expects, so such a failure
    // shows.
    size_t account_count() const
    {
        auto const accounts = app->engine->store().accounts();
        return accounts ? accounts->size() : 0;
    }
    std::vector<std::string> calendar_names(std::string const& account_id) const
    {
        std::vector<std::string> out;
        auto const calendars = app->engine->store().calendars();
        EXPECT_TRUE(calendars);
        for (auto const& calendar : calendars.value())
            if (calendar.account_id == account_id)
                out.push_back(calendar.name);
        return out;
    }
    std::string vault_bytes() const
    {
        std::ifstream in(folder.path() / "vault.bin", std::ios::binary);
        return { std::istreambuf_iterator<char>(in), {} };
    }
    static std::string answer(commands::CommandResult const& result)
    {
        return result ? "ok" : result.error().to_string();
    }

    // Members are destroyed in reverse order, so app lets go of the engine before the keyring and
    // the folder go.
    zeltocal_testing::TempDir folder;
    std::shared_ptr<core::secrets::MemoryCredentialStore> keyring = std::make_shared<core::secrets::MemoryCredentialStore>();
    std::shared_ptr<zeltocal_desktop_lib::lib::AppState> app = std::make_shared<zeltocal_desktop_lib::lib::AppState>();
    zeltocal_desktop_lib::lib::EventCapture capture;
};

// A feed named "Festivos de Madrid" with one event at /festivos.ics, and an HTML page anywhere else.
zeltocal_test::CannedResponse feed_or_page(zeltocal_test::RecordedRequest const& request)
{
    zeltocal_test::CannedResponse response;
    if (request.target == "/festivos.ics") {
        response.headers.emplace_back("Content-Type", "text/calendar");
        // X-WR-CALNAME gives the account its name when the user types none, and the single VEVENT
        // is why the tests expect pulled to be 1.
        response.body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prueba//ES\r\nX-WR-CALNAME:Festivos de Madrid\r\n"
                        "BEGIN:VEVENT\r\nUID:reyes@prueba\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20260106\r\n"
                        "SUMMARY:Reyes\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    } else {
        response.headers.emplace_back("Content-Type", "text/html");
        // There is no colon in this page, which is the fault the not_calendar answers name: "línea
        // 1: sin «:»".
        response.body = "<!doctype html><html><body>Hola</body></html>";
    }
    return response;
}

TEST_F(ConnectOnServers, AddIcsFollowsAWebcalAddressAndNamesTheAccountAfterTheFeed)
{
    // The feed speaks TLS because a webcal address is asked over https.
    zeltocal_test::ScriptedServer feed(feed_or_page, zeltocal_test::ScriptedServer::Tls::On);
    std::string const https = "https://127.0.0.1:" + std::to_string(feed.port());
    std::string const webcal = "webcal://127.0.0.1:" + std::to_string(feed.port());

    auto added = commands::add_ics(*app, { " " + webcal + "/festivos.ics ", "" });
    ASSERT_TRUE(added) << added.error().to_string();
    auto const& account = (*added)["account"];
    EXPECT_EQ(account["kind"], "ics");
    EXPECT_EQ(account["name"], "Festivos de Madrid");
    EXPECT_EQ(account["config"]["url"], https + "/festivos.ics");
    EXPECT_TRUE(account["lastSync"].is_null()); // as it was before the first sync
    EXPECT_TRUE((*added)["report"]["error"].is_null()) << (*added)["report"].dump();
    EXPECT_EQ((*added)["report"]["pulled"], 1);
    std::string const id = account["id"];
    EXPECT_EQ(calendar_names(id), std::vector<std::string> { "Festivos de Madrid" });
    std::vector<std::string> events;
    for (auto const& event : capture.events())
        events.push_back(event.name + " " + event.payload);
    // front and back need a list that is not empty, and two entries keep them from being the same
    // event. What comes between them is left open.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), R"(changed {"why":"account"})");
    EXPECT_EQ(events.back(), R"(changed {"why":"local"})");

    // A name given names the account and its calendar.
    auto named = commands::add_ics(*app, { https + "/festivos.ics", "  Mis festivos " });
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_EQ((*named)["account"]["name"], "Mis festivos");
    EXPECT_EQ(calendar_names((*named)["account"]["id"]), std::vector<std::string> { "Mis festivos" });

    // A web page is not a calendar, and nothing is stored for it; the feed is named by its scheme and
    // host (a private feed's path is a secret too).
    EXPECT_EQ(answer(commands::add_ics(*app, { webcal + "/portada.html", "" })),
        "not_calendar|no es un calendario: " + https + ": línea 1: sin «:»");
    // One account is in the store before any is added; the two feeds make three, and the refused
    // page adds none.
    EXPECT_EQ(account_count(), 3u);
}

// The user and password written into a feed's address go to the vault: the account's settings, its
// calendar and the database file never hold them, and the feed is still asked with them. Errors show
// neither the password nor the path.
TEST_F(ConnectOnServers, AddIcsKeepsTheFeedPasswordInTheVault)
{
    std::string const basic = "Basic Ym9iOkZlZWRQYXNzdzByZA=="; // bob:FeedPassw0rd
    // The handler refers to basic, which is declared first so that it outlives the server.
    zeltocal_test::ScriptedServer feed(
        [&](zeltocal_test::RecordedRequest const& request) {
            // Any other login gets a 401, so the one event pulled below proves that the password
            // was sent with the request.
            if (request.header("Authorization") != basic) {
                zeltocal_test::CannedResponse refused;
                refused.status = 401;
                return refused;
            }
            return feed_or_page(request);
        },
        zeltocal_test::ScriptedServer::Tls::On);
    std::string const host = "127.0.0.1:" + std::to_string(feed.port());

    auto added = commands::add_ics(*app, { "https://bob:FeedPassw0rd@" + host + "/festivos.ics", "" });
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_TRUE((*added)["report"]["error"].is_null()) << (*added)["report"].dump();
    EXPECT_EQ((*added)["report"]["pulled"], 1);
    std::string const id = (*added)["account"]["id"];
    EXPECT_EQ((*added)["account"]["config"]["url"], "https://" + host + "/festivos.ics");
    // User and password are kept as one secret under the account's id, in the form they had in the
    // address.
    EXPECT_EQ(core::secrets::get_secret(app->engine->vault(), core::engine::secret_key(id, "userinfo")), "bob:FeedPassw0rd");
    auto const calendars = app->engine->store().calendars();
    ASSERT_TRUE(calendars);
    for (auto const& calendar : *calendars)
        EXPECT_EQ(calendar.remote_id.find("FeedPassw0rd"), std::string::npos) << calendar.remote_id;
    // The prefix also takes in files beside the database whose names begin the same way. The
    // search is on raw bytes, so it does not depend on which table or page would hold the
    // password.
    for (auto const& entry : std::filesystem::directory_iterator(folder.path())) {
        if (!entry.path().filename().string().starts_with("calendar.db"))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes { std::istreambuf_iterator<char>(in), {} };
        EXPECT_EQ(bytes.find("FeedPassw0rd"), std::string::npos) << entry.path();
    }

    // The login is right, so the server gives the page and not a 401. The answer names scheme,
    // host and port, but neither the login nor /portada.html.
    std::string const refused = answer(commands::add_ics(*app, { "https://bob:FeedPassw0rd@" + host + "/portada.html", "" }));
    EXPECT_EQ(refused, "not_calendar|no es un calendario: https://" + host + ": línea 1: sin «:»");
}

// Skips the test where Radicale is not available but fails it where it is and did not start, so a
// broken set-up does not pass for a missing one. GTEST_SKIP and FAIL return from the function they
// stand in; in a helper function instead of a macro, the test itself would run on.
#define REQUIRE_RADICALE(server)                                                                       \
    if (!(server).running()) {                                                                         \
        if (!zeltocal_test::Radicale::available())                                                     \
            GTEST_SKIP() << (server).why_not();                                                        \
        FAIL() << (server).why_not();                                                                  \
    }

TEST_F(ConnectOnServers, AddCaldavOnRadicaleAndItsRefusals)
{
    zeltocal_test::Radicale server({ { "work", "Trabajo", "#3366CCFF" } });
    REQUIRE_RADICALE(server);
    zeltocal_test::ScriptedServer web_site([](zeltocal_test::RecordedRequest const&) {
        zeltocal_test::CannedResponse response;
        response.status = 404;
        response.reason = "Not Found";
        response.body = "<html>no</html>";
        return response;
    });

    // Refusals first: none of them leaves an account behind.
    struct Refusal {
        std::string url;
        std::string password;
        std::string code;
    };
    // Each row breaks one thing: the password on a good server, a site that answers 404 to
    // everything, and a port where nothing listens. Only the code is compared; the text after it
    // is left open.
    std::vector<Refusal> const refusals = {
        { server.base_url(), "otra", "auth|" },
        { web_site.base_url(), "secreto", "not_caldav|" },
        { "http://127.0.0.1:" + std::to_string(zeltocal_test::closed_port()), "secreto", "offline|" },
    };
    for (auto const& refusal : refusals) {
        auto const refused = answer(commands::add_caldav(*app, { "caldav", refusal.url, "ana", refusal.password, "" }));
        EXPECT_TRUE(refused.starts_with(refusal.code)) << refusal.url << ": " << refused;
    }
    EXPECT_EQ(account_count(), 1u);

    // Spaces around the address and the user are dropped, and with no name given the account takes
    // the user's.
    auto added = commands::add_caldav(*app, { "caldav", " " + server.base_url() + " ", " ana ", "secreto", "" });
    ASSERT_TRUE(added) << added.error().to_string();
    auto const& account = (*added)["account"];
    std::string const id = account["id"];
    EXPECT_EQ(account["name"], "ana");
    EXPECT_EQ(account["email"], ""); // a user name without "@" is no address
    // Only the beginning is checked, as the address kept may go on past the one typed.
    EXPECT_TRUE(std::string(account["config"]["url"]).starts_with(server.base_url())) << account.dump();
    EXPECT_EQ(account["config"]["user"], "ana");
    EXPECT_TRUE((*added)["report"]["error"].is_null()) << (*added)["report"].dump();
    EXPECT_EQ(calendar_names(id), std::vector<std::string> { "Trabajo" });
    // The key is spelled out, so a change to its form, which would leave passwords already stored
    // unfound, fails here.
    EXPECT_EQ(core::secrets::get_secret(app->engine->vault(), "acc/" + id + "/password"), "secreto");
}

TEST_F(ConnectOnServers, IcloudConnectsToItsPresetWhateverTheAddress)
{
#ifndef ZC_TEST_ENDPOINTS
    GTEST_SKIP() << "the preset can be pointed at a local server only in a test build";
#else
    zeltocal_test::Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_RADICALE(server);
    // Has to be set before add_caldav runs. The slash at the end is part of the preset and so of
    // the url compared below.
    zeltocal_testing::EnvVar preset("ZELTOCAL_TEST_ICLOUD_URL", (server.base_url() + "/").c_str());

    // The address typed is not the server's, so success itself shows that the preset was used in
    // its place.
    auto added = commands::add_caldav(*app, { "icloud", "http://127.0.0.1:1/ninguno/", "ana", "secreto", "" });
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ((*added)["account"]["kind"], "icloud");
    EXPECT_EQ((*added)["account"]["config"]["url"], server.base_url() + "/");
#endif
}

TEST_F(ConnectOnServers, ALockedVaultRefusesACaldavAccountButNotASubscription)
{
    zeltocal_test::Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_RADICALE(server);
    zeltocal_test::ScriptedServer feed(feed_or_page, zeltocal_test::ScriptedServer::Tls::On);

    // A vault with a file on disk whose key the store then no longer gives.
    ASSERT_TRUE(core::secrets::set_secret(app->engine->vault(), "otra/clave", "valor"));
    // The failure is set after the secret is written and before the engine opens again: the new
    // engine finds the vault file but gets no key for it.
    keyring->set_failure("no responde");
    open();
    ASSERT_TRUE(core::secrets::is_locked(app->engine->vault()));
    std::string const before = vault_bytes();

    // The refusal must leave nothing behind: no account without its password in the store, and the
    // vault file the same byte for byte.
    EXPECT_EQ(answer(commands::add_caldav(*app, { "caldav", server.base_url(), "ana", "secreto", "" })),
        "other|la bóveda está bloqueada: el llavero del sistema no responde");
    EXPECT_EQ(account_count(), 1u);
    EXPECT_EQ(vault_bytes(), before);

    // This address has no user or password in it, so there is no secret to store and the lock does
    // not stand in the way.
    auto subscribed = commands::add_ics(*app, { "https://127.0.0.1:" + std::to_string(feed.port()) + "/festivos.ics", "" });
    EXPECT_TRUE(subscribed) << subscribed.error().to_string();
}

} // namespace
