#include "cloud_fixture.h"
#include "support/google_server.h"
#include "support/graph_server.h"

#include <zeltocal_core/engine/oauth_account.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_core/secrets/vault_file.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace {

namespace core = zeltocal_core;
namespace oauth = zeltocal_core::oauth;
using nlohmann::json;
using zeltocal_test::FormFields;
using namespace std::chrono_literals;

// Both one of the scopes asked for and the one that must be granted: a grant without it ends the
// sign-in with ScopeMissing.
constexpr char const* events_scope = "https://www.googleapis.com/auth/calendar.events";
oauth::PageTexts const texts { "Ya puedes volver a la aplicación.", "No se pudo iniciar sesión." };

// The person's browser, as far as a sign-in sees it: the opener records the address and, when told
// to follow, loads it on a thread of its own, following the provider's redirect to the loopback
// listener as a browser would.
class StandInBrowser {
public:
    // Ignore records the address but never loads it, which leaves the sign-in waiting until it is
    // cancelled or times out.
    enum class Mode { Follow, Ignore };

    explicit StandInBrowser(Mode mode)
        : m_mode(mode)
    {
    }
    // Joins the visits, which still use the mutex and fields of this object; a std::thread
    // destroyed while joinable would also end the process.
    ~StandInBrowser()
    {
        for (auto& t : m_threads)
            t.join();
    }

    // The returned function holds this object's address, so the browser must outlive every sign-in
    // that uses it. It reports success while the visit is still under way; loading the page inside
    // the call would hold up the sign-in that has to answer it.
    oauth::BrowserOpener opener()
    {
        return [this](std::string const& url) -> zeltocal::Result<void> {
            std::lock_guard lock(m_mutex);
            m_urls.push_back(url);
            m_changed.notify_all();
            if (m_mode == Mode::Follow)
                m_threads.emplace_back([this, url] { visit(url); });
            return {};
        };
    }

    // The address of the n-th opening (from 0), once it has happened.
    std::string url(size_t n = 0)
    {
        // Blocks without a limit until n + 1 addresses are recorded, so url(0) needs one opening.
        // Tests also call it just to know that a sign-in has reached its browser.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_urls.size() > n; });
        return m_urls[n];
    }
    size_t openings() const
    {
        std::lock_guard lock(m_mutex);
        return m_urls.size();
    }
    // The page the listener answered the last visit with, once it came.
    std::string page()
    {
        // With Mode::Ignore no page ever comes and this would not return. The page is not reset
        // between visits, so it is the latest one stored.
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_page.has_value(); });
        return *m_page;
    }

private:
    void visit(std::string const& url)
    {
        core::http::ClientOptions options;
        options.redirects = core::http::RedirectPolicy::Client;
        options.timeout = 60s;
        auto client = core::http::Client::open(options);
        // Some text is stored whatever goes wrong, so that page() wakes up and the failed
        // assertion shows the reason instead of the test hanging.
        std::string page = "<no client>";
        if (client) {
            core::http::Request request;
            request.url = url;
            auto got = client->send(request);
            page = got ? got->status_line() + "\n" + got->body : got.error().to_string();
        }
        // Taken only after the request is over: held during it, the lock would block url() and
        // openings() for as long as the server takes.
        std::lock_guard lock(m_mutex);
        m_page = page;
        m_changed.notify_all();
    }

    Mode m_mode;
    mutable std::mutex m_mutex;
    // Signals two different changes, a new address and a new page, so every waiter checks its own
    // condition and the notifications go to all.
    std::condition_variable m_changed;
    std::vector<std::string> m_urls;
    std::optional<std::string> m_page;
    std::vector<std::thread> m_threads;
};

// Without a '?' find gives npos, npos + 1 wraps to 0 and the whole address comes back.
std::string query_of(std::string const& url) { return url.substr(url.find('?') + 1); }

// Gives the debug form, such as "Cancelled", or the message behind "plain: ", so that a plain
// error cannot be mistaken for a kind with the same text.
std::string error_kind(zeltocal::Error const& error)
{
    auto oauth_error = oauth::OAuthError::from_error(error);
    return oauth_error ? oauth_error->debug_string() : "plain: " + error.to_string();
}

// An engine whose Google and Microsoft clients sign in at the scripted server (the fixture's account
// "<kind>-old" for ana@example.com stays from an earlier sign-in), and the sign-in's helpers.
template <class Server>
class SignInTest : public cloud_test::CloudTest<Server> {
protected:
    using Base = cloud_test::CloudTest<Server>;
    // kind() is static, so it can be called here before the base is constructed; the account
    // already present becomes "google-old" or "microsoft-old".
    SignInTest()
        : Base(std::string(kind()) + "-old", 1'705'000'000, 5)
    {
        auto options = this->engine_options();
        // Kept before the options are moved into the engine, because vault_keys() needs the same
        // keyring to open the vault file by itself.
        m_keyring = options.keyring;
        // Only the provider under test gets its API base set to the scripted server; the other
        // keeps what engine_options() gave.
        if (is_google())
            options.google_api_base = this->server.base_url();
        else
            options.microsoft_api_base = this->server.base_url();
        this->open_engine(google_client(), microsoft_client(), std::move(options), kind(), "old-remote", "Antiguo");
    }

    // A constant expression, as the if constexpr in add_server_calendar needs one.
    static constexpr bool is_google() { return std::is_same_v<Server, zeltocal_test::GoogleServer>; }
    static constexpr char const* kind() { return is_google() ? "google" : "microsoft"; }

    // Reads the addresses of the server, so it can be called only once the base is constructed.
    // The order of the extra parameters matters: the first test expects them at the end of the
    // address as written here, before the login hint.
    oauth::OAuthClient google_client() const
    {
        oauth::OAuthClient c;
        c.client_id = "google-client.apps.example";
        c.auth_url = this->server.authorize_url();
        c.token_url = this->server.token_url();
        c.scopes = { "openid", "email", events_scope, "https://www.googleapis.com/auth/calendar.calendarlist.readonly" };
        c.redirect_host = "127.0.0.1";
        c.extra_params = { { "access_type", "offline" }, { "prompt", "consent" } };
        c.client_secret = "google-secret";
        c.required_scope = events_scope;
        return c;
    }
    // Has no client secret and sets is_microsoft; the form expected for it ends with the scopes
    // where Google's ends with the secret.
    oauth::OAuthClient microsoft_client() const
    {
        oauth::OAuthClient c;
        c.client_id = "0000-ms-client";
        c.auth_url = this->server.authorize_url();
        c.token_url = this->server.token_url();
        c.scopes = { "openid", "email", "profile", "offline_access", "https://graph.microsoft.com/Calendars.ReadWrite" };
        c.redirect_host = "localhost";
        c.extra_params = { { "prompt", "select_account" } };
        c.is_microsoft = true;
        return c;
    }
    oauth::OAuthClient client() const { return is_google() ? google_client() : microsoft_client(); }

    void add_server_calendar()
    {
        // The providers describe a calendar with different JSON fields. The Google id is the one
        // the first test looks for as remote_id once the account is added.
        if constexpr (is_google())
            this->server.add_calendar(json { { "id", "bea@example.com" }, { "summary", "Bea" }, { "accessRole", "owner" },
                { "primary", true } });
        else
            this->server.add_calendar(json { { "id", "cal-b" }, { "name", "Calendario" }, { "isDefaultCalendar", true } });
    }

    // No hint and an empty hint differ: the first leaves login_hint out of the address, the second
    // sends it empty. The default limit of 120 s is longer than the 60 s a visit may take, so a
    // stuck visit fails before the wait does.
    zeltocal::Result<oauth::SignInResult> sign_in(StandInBrowser& browser,
        std::optional<std::string> hint = std::nullopt, oauth::CancelReceiver const& cancel
        = oauth::CancelReceiver::never_cancelled(), std::chrono::milliseconds limit = 120s)
    {
        oauth::SignInOptions options;
        options.wait_limit = limit;
        return oauth::sign_in(client(), texts, hint, browser.opener(), cancel, options);
    }

    // Every key in the vault file.
    std::vector<std::string> vault_keys()
    {
        // Reads the file from disk instead of asking the engine's vault, so the keys are those
        // that were really written.
        core::secrets::VaultOptions options;
        options.clock = &this->clock;
        auto loaded = core::secrets::load_vault(this->folder.path(),
            this->folder.path() / core::secrets::vault_file_name, m_keyring, options);
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        std::vector<std::string> keys;
        // The conditional yields a temporary that the loop keeps alive, and a failed load gives an
        // empty list after its failure was recorded above.
        for (auto const& [key, value] : loaded ? loaded->entries : core::secrets::Entries {})
            keys.push_back(key);
        return keys;
    }
    std::vector<core::store::Account> accounts() { return this->engine->store().accounts().value(); }
    std::optional<oauth::StoredTokens> tokens_of(std::string const& account_id)
    {
        // For "google-old" the key is "acc/google-old/oauth". No secret under the key gives
        // nullopt, which is how a test sees that an account has no tokens.
        auto text = core::secrets::get_secret(this->engine->vault(), core::engine::secret_key(account_id, "oauth"));
        if (!text)
            return std::nullopt;
        return oauth::parse_stored_tokens(*text).value();
    }

    // The same keyring the engine was opened with.
    std::shared_ptr<core::secrets::CredentialStoreSetup const> m_keyring;
};

using GoogleSignIn = SignInTest<zeltocal_test::GoogleServer>;
using MicrosoftSignIn = SignInTest<zeltocal_test::GraphServer>;

} // namespace

TEST_F(GoogleSignIn, BrowserCodeExchangeAndNewAccount)
{
    // Capitals on purpose: the claims must keep them as the provider wrote them, while the account
    // made from them is stored in lower case.
    server.set_identity("Bea@Example.com", "Bea Martín");
    // The scope for listing calendars was asked for but is not in this grant; the sign-in must
    // still succeed, since only the required scope counts.
    server.set_granted_scope(std::string("openid ") + events_scope + " email");
    add_server_calendar();
    // Stands for tokens parked by a sign-in that never finished. Its text is no valid record, and
    // it has to be gone once the account is added.
    ASSERT_TRUE(core::secrets::set_secret(engine->vault(), "acc/tmp-left-by-a-crash/oauth", "{\"refresh\":1}"));
    StandInBrowser browser(StandInBrowser::Mode::Follow);

    auto signed_in = sign_in(browser, "bea@example.com");
    ASSERT_TRUE(signed_in) << signed_in.error().to_string();
    EXPECT_EQ(signed_in->claims.email, "Bea@Example.com");
    EXPECT_EQ(signed_in->claims.name, "Bea Martín");
    EXPECT_EQ(signed_in->tokens.access_token, "token-signin-1");
    // page() waits, because the browser's thread may store the page after sign_in has already
    // returned.
    EXPECT_NE(browser.page().find(texts.success), std::string::npos) << browser.page();

    // The authorisation address, in its order, with the login hint last.
    std::string const url = browser.url();
    ASSERT_TRUE(url.starts_with(server.authorize_url() + "?client_id=google-client.apps.example&response_type=code"))
        << url;
    EXPECT_TRUE(url.ends_with("&access_type=offline&prompt=consent&login_hint=bea%40example.com")) << url;
    EXPECT_NE(url.find("&scope=openid+email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events+"),
        std::string::npos);
    auto const query = FormFields::parse(query_of(url));
    EXPECT_EQ(query.names(),
        (std::vector<std::string> { "client_id", "response_type", "redirect_uri", "scope", "state", "code_challenge",
            "code_challenge_method", "access_type", "prompt", "login_hint" }));
    // 16 random bytes in Base64 without padding: 128 bits at 6 per character need 22 characters.
    EXPECT_EQ(query.value("state").size(), 22u);
    // A SHA-256 digest has 32 bytes, and 256 bits at 6 per character need 43 characters.
    EXPECT_EQ(query.value("code_challenge").size(), 43u);
    EXPECT_EQ(query.value("code_challenge_method"), "S256");
    EXPECT_TRUE(query.value("redirect_uri").starts_with("http://127.0.0.1:")) << query.value("redirect_uri");

    // The code grant, field by field; the server checked the verifier against the challenge.
    auto const grants = server.code_grants();
    ASSERT_EQ(grants.size(), 1u);
    auto const& form = grants[0];
    EXPECT_EQ(form.names(),
        (std::vector<std::string> { "grant_type", "code", "redirect_uri", "client_id", "code_verifier", "client_secret" }));
    EXPECT_EQ(form.value("grant_type"), "authorization_code");
    EXPECT_EQ(form.value("code"), "code/1+x"); // "/" and "+" came back escaped and were decoded
    // OAuth requires the exchange to repeat the redirect address of the authorisation request
    // exactly, port included.
    EXPECT_EQ(form.value("redirect_uri"), query.value("redirect_uri"));
    EXPECT_EQ(form.value("client_id"), "google-client.apps.example");
    // Within the 43 to 128 characters that PKCE allows for a verifier.
    EXPECT_EQ(form.value("code_verifier").size(), 64u);
    // Only the challenge may pass through the browser; a verifier in the address would defeat
    // PKCE.
    EXPECT_EQ(url.find(form.value("code_verifier")), std::string::npos);
    EXPECT_EQ(form.value("client_secret"), "google-secret");

    // The account: the lower-cased e-mail as name and address, the person's name in config, the
    // calendars listed with the new tokens, which moved from the parked key to the account's.
    auto account = core::engine::add_oauth_account(*engine, "google", *signed_in);
    ASSERT_TRUE(account) << account.error().to_string();
    EXPECT_TRUE(account->id.starts_with("google-")) << account->id;
    // "google-" has 7 characters, which leaves 10 for the part that tells accounts apart.
    EXPECT_EQ(account->id.size(), 17u);
    EXPECT_EQ(account->name, "bea@example.com");
    EXPECT_EQ(account->email, "bea@example.com");
    EXPECT_EQ(account->config, R"({"name":"Bea Martín"})");
    auto calendars = engine->store().calendars().value();
    EXPECT_TRUE(std::any_of(calendars.begin(), calendars.end(),
        [&](auto const& c) { return c.id == account->id + ":0" && c.remote_id == "bea@example.com"; }));
    ASSERT_TRUE(tokens_of(account->id));
    EXPECT_EQ(tokens_of(account->id)->refresh_token, "refresh-signin-1");
    // Two keys and no more: the planted leftover and the key under which this sign-in parked its
    // tokens are both gone.
    EXPECT_EQ(vault_keys(), (std::vector<std::string> { "acc/" + account->id + "/oauth", "acc/google-old/oauth" }));

    // A sync right after shows that the stored tokens and calendars are usable together.
    auto report = core::engine::sync_account(*engine, account->id);
    EXPECT_FALSE(report.error) << *report.error;
}

TEST_F(GoogleSignIn, SigningInAgainInOtherCapitalsRenewsTheAccount)
{
    server.set_identity("ANA@Example.COM", std::nullopt);
    // Starts the account with an error, so that the renewal has something to clear in the store.
    ASSERT_TRUE(engine->store().set_account_status("google-old", std::nullopt, std::string("credenciales rechazadas")));
    StandInBrowser browser(StandInBrowser::Mode::Follow);
    auto signed_in = sign_in(browser);
    ASSERT_TRUE(signed_in) << signed_in.error().to_string();
    EXPECT_TRUE(browser.url().ends_with("&prompt=consent")) << browser.url(); // no hint, no login_hint

    auto account = core::engine::add_oauth_account(*engine, "google", *signed_in);
    ASSERT_TRUE(account) << account.error().to_string();
    // The id of the earlier account comes back: the renewal replaced its tokens and added nothing.
    EXPECT_EQ(account->id, "google-old");
    EXPECT_EQ(account->last_error, "credenciales rechazadas"); // as read before it was cleared
    EXPECT_EQ(accounts().size(), 2u);                          // local and this one
    EXPECT_EQ(this->account().last_error, std::nullopt);
    EXPECT_EQ(this->account().name, "");                       // name and calendars left as they were
    EXPECT_EQ(tokens_of("google-old")->access_token, "token-signin-1");
    EXPECT_EQ(tokens_of("google-old")->refresh_token, "refresh-signin-1");
}

// Goes from the end of the flow towards its start: a grant that lacks the scope, a refused
// exchange, a refusal in the redirect itself, and a browser that does not open. Each sign-in that
// follows the address gets its own browser, because one keeps its addresses and last page.
TEST_F(GoogleSignIn, RefusalsAfterTheRedirect)
{
    // The calendar scope was not granted.
    server.set_granted_scope("openid email");
    StandInBrowser first(StandInBrowser::Mode::Follow);
    auto refused = sign_in(first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_kind(refused.error()), "ScopeMissing");

    // The token endpoint asks for an administrator.
    server.refuse_code_grant(400, json { { "error", "invalid_client" }, { "error_description", "AADSTS90094: admin" } });
    StandInBrowser second(StandInBrowser::Mode::Follow);
    refused = sign_in(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_kind(refused.error()), R"(AdminConsent("AADSTS90094: admin"))");

    // The provider's page sent the person back with a refusal.
    server.set_authorize_error({ { "error", "access_denied" } });
    StandInBrowser third(StandInBrowser::Mode::Follow);
    refused = sign_in(third);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_kind(refused.error()), "Cancelled");
    EXPECT_NE(third.page().find(texts.failure), std::string::npos);
    // The first two sign-ins reached the token endpoint once each, which makes the count 2; the
    // third must not add to it.
    EXPECT_EQ(server.code_grants().size(), 2u); // no exchange without a code

    // A browser that cannot be opened: its error, and no wait.
    auto no_browser = oauth::sign_in(client(), texts, std::nullopt,
        [](std::string const&) -> zeltocal::Result<void> { return zeltocal::fail("no se encontró xdg-open"); },
        oauth::CancelReceiver::never_cancelled());
    ASSERT_FALSE(no_browser);
    EXPECT_EQ(no_browser.error().to_string(), "no se encontró xdg-open");
}

TEST_F(GoogleSignIn, NoCalendarsLeavesNoAccountAndNoParkedTokens)
{
    server.set_identity("bea@example.com", "Bea");
    StandInBrowser browser(StandInBrowser::Mode::Follow);
    auto signed_in = sign_in(browser);
    ASSERT_TRUE(signed_in) << signed_in.error().to_string();

    // The server was given no calendar, so adding the account fails after the tokens were parked;
    // both the account and the parked key must be taken back.
    auto account = core::engine::add_oauth_account(*engine, "google", *signed_in);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().to_string(), "no_calendars");
    EXPECT_EQ(accounts().size(), 2u);
    EXPECT_EQ(vault_keys(), std::vector<std::string> { "acc/google-old/oauth" });
}

TEST_F(GoogleSignIn, CancelTimeoutAndASecondStart)
{
    // Cancelled while waiting: the browser was opened, the wait ends at once.
    {
        auto [sender, receiver] = oauth::cancel_channel();
        StandInBrowser browser(StandInBrowser::Mode::Ignore);
        // The task gets its own copy of the receiver, while the browser is used by reference and
        // is declared first, so it outlives the future.
        auto waiting = std::async(std::launch::async, [&, r = receiver] { return sign_in(browser, std::nullopt, r); });
        // Waits until the address was opened, so the cancel below reaches a sign-in that is under
        // way.
        browser.url();
        sender.send();
        auto result = waiting.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(error_kind(result.error()), "Cancelled");
    }
    // A cancel that came before the wait began ends it as soon as it begins.
    {
        auto [sender, receiver] = oauth::cancel_channel();
        sender.send();
        StandInBrowser browser(StandInBrowser::Mode::Ignore);
        auto result = sign_in(browser, std::nullopt, receiver);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_kind(result.error()), "Cancelled");
        // The browser is opened even so: an early cancel is noticed by the wait and does not stop
        // the opening before it.
        EXPECT_EQ(browser.openings(), 1u);
    }
    // A second start replaces the first one's sender, which ends the first; the second goes on.
    {
        server.set_identity("bea@example.com", "Bea");
        // Plays the place where an application keeps the sender of the sign-in in progress.
        std::optional<oauth::CancelSender> slot;
        auto [first_sender, first_receiver] = oauth::cancel_channel();
        slot.emplace(std::move(first_sender));
        StandInBrowser ignored(StandInBrowser::Mode::Ignore);
        auto first = std::async(std::launch::async, [&, r = first_receiver] { return sign_in(ignored, std::nullopt, r); });
        ignored.url();
        auto [second_sender, second_receiver] = oauth::cancel_channel();
        // Nothing calls send() here: losing its sender is enough to cancel the first sign-in.
        slot = std::move(second_sender);
        auto first_result = first.get();
        ASSERT_FALSE(first_result);
        EXPECT_EQ(error_kind(first_result.error()), "Cancelled");
        StandInBrowser followed(StandInBrowser::Mode::Follow);
        auto second = sign_in(followed, std::nullopt, second_receiver);
        EXPECT_TRUE(second) << second.error().to_string();
    }
    // No redirect within the limit: Timeout, and the port is closed afterwards.
    {
        StandInBrowser browser(StandInBrowser::Mode::Ignore);
        auto result = sign_in(browser, std::nullopt, oauth::CancelReceiver::never_cancelled(), 200ms);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_kind(result.error()), "Timeout");
        // The port is known only from the redirect address inside the authorisation address that
        // the browser was given.
        auto const redirect = FormFields::parse(query_of(browser.url())).value("redirect_uri");
        auto client = core::http::Client::open({});
        ASSERT_TRUE(client);
        core::http::Request request;
        request.url = redirect + "?state=x&code=late";
        auto late = client->send(request);
        ASSERT_FALSE(late) << late->status_line();
        // The connection itself has to fail; any HTTP answer, even a 404, would mean that the
        // listener was still open.
        EXPECT_EQ(late.error().kind, core::http::FailureKind::Connect);
    }
}

TEST_F(MicrosoftSignIn, LocalhostRedirectAndTheMicrosoftForm)
{
    // The server then sends no identity, so the claims come back empty and the sign-in still
    // succeeds.
    server.set_identity(std::nullopt, std::nullopt); // no id_token at all
    add_server_calendar();
    StandInBrowser browser(StandInBrowser::Mode::Follow);
    auto signed_in = sign_in(browser, "");
    ASSERT_TRUE(signed_in) << signed_in.error().to_string();
    EXPECT_EQ(signed_in->claims, oauth::IdTokenClaims {});

    std::string const url = browser.url();
    EXPECT_TRUE(url.ends_with("&prompt=select_account&login_hint=")) << url; // an empty hint is still sent
    auto const query = FormFields::parse(query_of(url));
    EXPECT_TRUE(query.value("redirect_uri").starts_with("http://localhost:")) << query.value("redirect_uri");
    auto const form = server.code_grants().at(0);
    // The scopes take the place of the client secret, which this client does not have.
    EXPECT_EQ(form.names(),
        (std::vector<std::string> { "grant_type", "code", "redirect_uri", "client_id", "code_verifier", "scope" }));
    EXPECT_EQ(form.value("redirect_uri"), query.value("redirect_uri"));
    EXPECT_EQ(form.value("scope"), "openid email profile offline_access https://graph.microsoft.com/Calendars.ReadWrite");

    // Without an address the sign-in never matches an account: each one makes a new account.
    for (int round = 0; round < 2; ++round) {
        // The same sign-in result is used in both rounds, so an account matched by its empty
        // address would show up as a missing one in the count below.
        auto account = core::engine::add_oauth_account(*engine, "microsoft", *signed_in);
        ASSERT_TRUE(account) << account.error().to_string();
        EXPECT_TRUE(account->id.starts_with("microsoft-"));
        EXPECT_EQ(account->email, "");
        EXPECT_EQ(account->config, R"({"name":""})");
    }
    // The local account, "microsoft-old" and one from each of the two rounds.
    EXPECT_EQ(accounts().size(), 4u);
}
