/*
 * Covers the OAuth token code from single functions up to authorised requests. Reading replies and
 * stored records, the expiry arithmetic, the error forms and the sign-in helpers are tested
 * without a server. The TokenSource tests keep a record in a real vault in a temporary folder and
 * let scripted HTTP servers answer the renewals. There a step returns the stored token while it is
 * valid, and otherwise posts the refresh token and stores the reply. The tests check the token
 * returned, the requests the server saw and the record left behind, which a failed renewal must
 * not change.
 */
#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/oauth/tokens.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>

#include "support/cloud_server.h"
#include "support/scripted_server.h"

#include <zeltocal/base64.h>
#include <zeltocal/text.h>
#include <zeltocal_testing/temp_dir.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace oauth = zeltocal_core::oauth;
namespace provider = zeltocal_core::provider;
namespace secrets = zeltocal_core::secrets;
using provider::ProviderErrorKind;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

// Whole seconds since the epoch, the unit of expires_at in the stored records.
int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The reason phrase tells only 200 from the rest; the tests depend on the status and the body.
CannedResponse json_answer(int status, std::string body)
{
    CannedResponse r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Error";
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

using Form = zeltocal_test::FormFields;

// ---- Token records ----

TEST(OAuthTokens, ReadsRepliesStrictly)
{
    // The text is one reply from a token endpoint; readable says whether parse_tokens must accept
    // it.
    struct Case {
        std::string_view text;
        bool readable;
    };
    // Members that are not known, such as "ext", are passed over, and null counts as absent for an
    // optional one. A lifetime must be written as a plain integer: 1e3 is refused although its
    // value is whole. A name given twice is refused rather than one of its values being picked.
    static constexpr Case cases[] = {
        { R"({"access_token":"a","token_type":"Bearer","ext":{"x":[1,2]},"expires_in":3599})", true },
        { R"({"access_token":"a","refresh_token":null})", true },
        { R"(  {"access_token":"a"}  )", true },
        { R"({"refresh_token":"r"})", false },                    // no access token
        { R"({"access_token":"a","expires_in":3600.5})", false }, // a fraction
        { R"({"access_token":"a","expires_in":"3600"})", false }, // a string
        { R"({"access_token":"a","expires_in":1e3})", false },
        { R"({"access_token":"a","expires_in":99999999999999999999})", false }, // past 64 bits
        { R"({"access_token":"a","access_token":"b"})", false },                // given twice
        { R"({"access_token":"a"} x)", false },                                 // trailing text
        { R"({"access_token":7})", false },
        { R"(["access_token"])", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(oauth::parse_tokens(c.text).has_value(), c.readable) << c.text;

    auto tokens = oauth::parse_tokens(
        R"({"access_token":"a","refresh_token":"r","expires_in":10,"scope":"s t","id_token":"i","x":1})");
    ASSERT_TRUE(tokens.has_value());
    // In the order of the fields: access token, refresh token, lifetime, scope and identity token.
    EXPECT_EQ(*tokens, (oauth::Tokens { "a", "r", 10, "s t", "i" }));
    auto wrong = oauth::parse_tokens(R"({"access_token":"a","expires_in":"1"})");
    ASSERT_TRUE(wrong.is_error());
    // The message has to name the record being read, so that a wrong reply can be told from a
    // wrong stored record.
    EXPECT_NE(wrong.error().to_string().find("struct Tokens"), std::string::npos) << wrong.error().to_string();
}

TEST(OAuthTokens, StoredRecordRoundTripsInItsWrittenForm)
{
    // A quote, a backslash and a line feed in the token make the written form depend on correct
    // escaping, and a negative expiry must be written as it is.
    oauth::StoredTokens tokens { "a\"\\b\n", std::nullopt, -5 };
    // Compared as text because the names, their order and the explicit null are part of the stored
    // form.
    EXPECT_EQ(tokens.serialize(), R"({"accessToken":"a\"\\b\n","refreshToken":null,"expiresAt":-5})");
    tokens.refresh_token = "r";
    EXPECT_EQ(oauth::parse_stored_tokens(tokens.serialize()).value(), tokens);

    // Reading is looser than writing: the members may come in another order, the refresh token may
    // be missing and unknown members are passed over. The expiry is required, as the next check
    // shows.
    EXPECT_TRUE(oauth::parse_stored_tokens(R"({"expiresAt":1,"accessToken":"a","other":[]})").has_value());
    EXPECT_FALSE(oauth::parse_stored_tokens(R"({"accessToken":"a","refreshToken":null})").has_value());
    EXPECT_FALSE(oauth::parse_stored_tokens(R"({"accessToken":"a","expiresAt":1,"expiresAt":2})").has_value());
    auto wrong = oauth::parse_stored_tokens(R"({"accessToken":"a","expiresAt":null})");
    ASSERT_TRUE(wrong.is_error());
    EXPECT_NE(wrong.error().to_string().find("struct StoredTokens"), std::string::npos);
}

TEST(OAuthTokens, ReplyBecomesStoredRecord)
{
    // A fixed clock makes the expiry sums exact; with the real one they would shift between the
    // call and the check.
    int64_t const now = 1'700'000'000;
    // Builds a reply from the two fields that matter here. The last argument is the refresh token
    // that was sent, which is used when the reply brings none.
    auto from = [&](std::optional<int64_t> expires_in, std::optional<std::string> refresh,
                    std::optional<std::string> previous) {
        return oauth::tokens_from_reply_at(oauth::Tokens { "a", refresh, expires_in, {}, {} }, previous, now);
    };
    // A reply without a lifetime is treated like one of 3600 seconds: both give 3600 - 60 = 3540.
    EXPECT_EQ(from(std::nullopt, {}, {})->expires_at, now + 3540);
    // A short lifetime is short, not over before it starts: half of it under two minutes, and a minute
    // at least (taken as expired at once, every request would ask for a token first).
    EXPECT_EQ(from(3600, {}, {})->expires_at, now + 3540);
    // At 120 both rules agree, as 120 - 60 and 120 / 2 are each 60. Below that half is used, so
    // 100 gives 50. From 60 down, zero and negative values included, the result stays at 30, half
    // of the one-minute minimum.
    EXPECT_EQ(from(120, {}, {})->expires_at, now + 60);
    EXPECT_EQ(from(100, {}, {})->expires_at, now + 50);
    for (int64_t short_one : { int64_t(60), int64_t(1), int64_t(0), int64_t(-5) })
        EXPECT_EQ(from(short_one, {}, {})->expires_at, now + 30) << short_one;
    // A provider may leave the refresh token out of a renewal, and the one sent then stays in use;
    // dropping it would force a new sign-in at the next expiry. A new one in the reply wins.
    EXPECT_EQ(from(100, {}, "sent")->refresh_token, "sent");
    EXPECT_EQ(from(100, "new", "sent")->refresh_token, "new");
    EXPECT_EQ(from(100, {}, {})->refresh_token, std::nullopt);

    // A hostile lifetime must not wrap around into a token that never expires or expired long ago.
    auto overflow = from(std::numeric_limits<int64_t>::max(), {}, {});
    // Adding the clock to the largest 64-bit number does not fit, so the result is an error and
    // not a wrapped time.
    ASSERT_TRUE(overflow.is_error());
    EXPECT_EQ(oauth::to_provider_error(overflow.error()).kind, ProviderErrorKind::Other);
    // The smallest number is handled like every other lifetime too short to use and ends at the
    // same 30 seconds.
    EXPECT_EQ(from(std::numeric_limits<int64_t>::min(), {}, {})->expires_at, now + 30);

    oauth::StoredTokens tokens { "a", {}, now };
    // The expiry second itself already counts as expired; one second earlier the token is still
    // valid.
    EXPECT_TRUE(tokens.is_expired_at(now));
    EXPECT_FALSE(tokens.is_expired_at(now - 1));
}

TEST(OAuthErrors, DisplayAndDebugForms)
{
    EXPECT_EQ(oauth::OAuthError::reauth("x").to_string(), "hay que volver a iniciar sesión: x");
    // The debug form has the kind and the quoted text, or just the kind when there is no text.
    // Tests compare kinds through it, since the display text is written for people.
    EXPECT_EQ(oauth::OAuthError::reauth("x").debug_string(), "Reauth(\"x\")");
    EXPECT_EQ(oauth::OAuthError::offline().to_string(), "sin conexión");
    EXPECT_EQ(oauth::OAuthError::offline().debug_string(), "Offline");
    EXPECT_EQ((oauth::OAuthError { oauth::OAuthErrorKind::ScopeMissing, {} }).to_string(), "falta el permiso del calendario");

    // The kind survives a context message, and so does the carried text.
    auto wrapped = oauth::OAuthError::reauth("invalid_grant: ").to_error();
    // Adds an outer message, as callers do on the way up; the kind must still be found beneath it.
    wrapped.context("capa de fuera");
    EXPECT_EQ(oauth::OAuthError::from_error(wrapped), oauth::OAuthError::reauth("invalid_grant: "));
    auto mapped = oauth::to_provider_error(wrapped);
    EXPECT_EQ(mapped.kind, ProviderErrorKind::Auth);
    // The provider error carries only the text of the OAuth error: the outer message and the
    // prefix of the display form are both gone.
    EXPECT_EQ(mapped.error.to_string(), "invalid_grant: ");
}

// ---- Token source ----

class TokenSourceTest : public testing::Test {
protected:
    // gtest does not run the test body after a fatal failure in SetUp, so the tests can use
    // m_vault without checking it.
    void SetUp() override
    {
        auto setup = std::make_shared<secrets::CredentialStoreSetup>();
        // An in-memory store as the main credential store keeps the tests away from the keyring of
        // the machine they run on.
        setup->main_store = m_store;
        auto vault = secrets::open_vault(m_dir.path() / "data", setup);
        ASSERT_TRUE(vault.has_value()) << vault.error().to_string();
        m_vault = vault.release_value();
    }

    // Has no secret and sets is_microsoft, so its renewal form ends with the scopes.
    static oauth::OAuthClient microsoft(std::string token_url)
    {
        oauth::OAuthClient client;
        client.client_id = "00000000-0000-0000-0000-00000000abcd";
        client.token_url = std::move(token_url);
        client.scopes = { "openid", "email", "profile", "offline_access", "https://graph.example/Calendars.ReadWrite" };
        client.is_microsoft = true;
        return client;
    }
    // Has a secret, which its renewal form sends in the place where the Microsoft one has the
    // scopes.
    static oauth::OAuthClient google(std::string token_url)
    {
        oauth::OAuthClient client;
        client.client_id = "123-abc.apps.example";
        client.client_secret = "secreto";
        client.token_url = std::move(token_url);
        client.scopes = { "openid", "email" };
        return client;
    }

    // Sources made here share one vault and one key, so a test can make a new one at any point and
    // it works on the same record.
    std::shared_ptr<oauth::TokenSource> source(oauth::OAuthClient client, std::chrono::milliseconds timeout = 30s)
    {
        return oauth::TokenSource::make(std::move(client), m_vault, key, oauth::TokenClientOptions { timeout, {} });
    }
    void store(oauth::StoredTokens const& tokens)
    {
        // A fatal failure here leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(oauth::stored_tokens_json(*m_vault, key, tokens).has_value());
    }
    // Both a missing and an unreadable record give nullopt, so a test that must tell them apart
    // has to read the vault itself.
    std::optional<oauth::StoredTokens> stored() const
    {
        auto text = secrets::get_secret(*m_vault, key);
        if (!text)
            return std::nullopt;
        auto tokens = oauth::parse_stored_tokens(*text);
        return tokens ? std::optional(*tokens) : std::nullopt;
    }
    // Runs one token step and maps its failure as the providers do.
    static zeltocal::Result<std::string, provider::ProviderError> step(oauth::TokenSource& source, oauth::Force force)
    {
        auto token = source.access_token(force);
        if (token.is_error())
            return oauth::to_provider_error(token.error());
        return token.release_value();
    }

    // The single vault key that sources and helpers use, so each test deals with one record.
    static constexpr char const* key = "acc/a1/oauth";
    // Declared before the vault and so destroyed after it: the folder must still exist while the
    // vault that works in it is closed.
    zeltocal_testing::TempDir m_dir;
    std::shared_ptr<secrets::MemoryCredentialStore> m_store = std::make_shared<secrets::MemoryCredentialStore>();
    std::shared_ptr<secrets::Vault> m_vault;
};

TEST_F(TokenSourceTest, ValidTokenNeedsNoRequestUnlessForced)
{
    ScriptedServer server([](RecordedRequest const&) {
        return json_answer(200, R"({"access_token":"nuevo","expires_in":3600,"token_type":"Bearer"})");
    });
    // Ten minutes from expiry, far enough that Force::No has no reason to renew.
    store({ "viejo", "refresco", unix_now() + 600 });
    auto tokens = source(microsoft(server.base_url() + "/token"));

    EXPECT_EQ(tokens->access_token(oauth::Force::No).value(), "viejo");
    EXPECT_TRUE(server.requests().empty());

    // Force::Yes renews although the stored token is still valid, which a caller needs when the
    // server has refused it.
    EXPECT_EQ(tokens->access_token(oauth::Force::Yes).value(), "nuevo");
    ASSERT_EQ(server.requests().size(), 1u);
    // Held in a local so that the reference taken below stays valid through the checks.
    auto const requests = server.requests();
    auto const& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/token");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    auto form = Form::parse(sent.body);
    EXPECT_EQ(form.names(), (std::vector<std::string> { "grant_type", "refresh_token", "client_id", "scope" }));
    EXPECT_EQ(form.value("grant_type"), "refresh_token");
    EXPECT_EQ(form.value("refresh_token"), "refresco");
    EXPECT_EQ(form.value("scope"), "openid email profile offline_access https://graph.example/Calendars.ReadWrite");

    // The reply had no refresh token: the one sent stays stored.
    auto now = stored();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->access_token, "nuevo");
    EXPECT_EQ(now->refresh_token, "refresco");
    // 3600 less the margin of 60 gives 3540; the 5 seconds allow for the time that passes between
    // the renewal and this check.
    EXPECT_GE(now->expires_at, unix_now() + 3540 - 5);
}

TEST_F(TokenSourceTest, ExpiredTokenIsRenewedWithTheGoogleForm)
{
    ScriptedServer server([](RecordedRequest const&) {
        return json_answer(200, R"({"access_token":"nuevo","refresh_token":"otro","expires_in":60})");
    });
    store({ "viejo", "refresco", unix_now() }); // expiring this very second counts as expired
    auto tokens = source(google(server.base_url() + "/token"));

    EXPECT_EQ(tokens->access_token(oauth::Force::No).value(), "nuevo");
    ASSERT_EQ(server.requests().size(), 1u);
    auto form = Form::parse(server.requests()[0].body);
    // The secret is sent instead of the scopes; the order is compared as well as the names.
    EXPECT_EQ(form.names(), (std::vector<std::string> { "grant_type", "refresh_token", "client_id", "client_secret" }));
    EXPECT_EQ(form.value("client_secret"), "secreto");
    // This reply did bring a refresh token, so it replaces the one sent.
    EXPECT_EQ(stored()->refresh_token, "otro");
    // expires_in 60 still leaves the token half a minute: the next step uses it.
    EXPECT_EQ(tokens->access_token(oauth::Force::No).value(), "nuevo");
    // Still one request in all. Had the margin of 60 seconds been taken off a lifetime of 60, the
    // token would have been stored as expired and this step would have renewed again.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(TokenSourceTest, RefusedRenewalsAreClassified)
{
    // One answer of the token endpoint, with the kind and text the provider error must have after
    // step() has mapped it.
    struct Case {
        int status;
        std::string body;
        // Decides how the failure is treated: Auth asks for a new sign-in, Offline means try again
        // later, and Other shows the text.
        ProviderErrorKind kind;
        std::string text;
    };
    // The text is the error code, a colon and the description; without a description it ends after
    // the colon, as in "invalid_grant: ". A missing code, or one that is not a string, reads as
    // "error". A description that asks for an administrator outranks the code, even invalid_grant.
    // For 5xx and 429 the status alone decides, whatever the body says. A description of 100,000
    // characters is cut to 200 and an ellipsis.
    std::vector<Case> const cases = {
        { 400, R"({"error":"invalid_grant"})", ProviderErrorKind::Auth, "invalid_grant: " },
        { 400, R"({"error":"interaction_required","error_description":"vuelve"})", ProviderErrorKind::Auth,
            "interaction_required: vuelve" },
        { 400, R"({"error":"invalid_grant","error_description":"AADSTS65001: The user or administrator has not consented"})",
            ProviderErrorKind::Other,
            "hace falta el permiso del administrador: AADSTS65001: The user or administrator has not consented" },
        { 400, R"({"error":"x","error_description":"AADSTS900941: admin"})", ProviderErrorKind::Other,
            "hace falta el permiso del administrador: AADSTS900941: admin" },
        // The endpoint does not take the client or its grant: only signing in again may help.
        { 401, R"({"error":"invalid_client","error_description":"bad secret"})", ProviderErrorKind::Auth,
            "invalid_client: bad secret" },
        { 401, "", ProviderErrorKind::Auth, "error: " },
        // An endpoint that fails on its side or limits the rate refuses nothing: try later.
        { 502, "<html><body>Bad gateway</body></html>", ProviderErrorKind::Offline, "oauth" },
        { 500, "", ProviderErrorKind::Offline, "oauth" },
        { 429, R"({"error":"slow_down"})", ProviderErrorKind::Offline, "oauth" },
        // Texts from the endpoint are quoted briefly.
        { 400, R"({"error":"invalid_grant","error_description":")" + std::string(100'000, 'd') + R"("})",
            ProviderErrorKind::Auth, "invalid_grant: " + std::string(200, 'd') + "…" },
        { 400, R"({"error":7,"error_description":["no"]})", ProviderErrorKind::Other, "el proveedor dijo: error: " },
    };
    for (auto const& c : cases) {
        ScriptedServer server([&](RecordedRequest const&) { return json_answer(c.status, c.body); });
        // An expiry of 0 is long past, so Force::No has to renew and meets the refusal.
        store({ "viejo", "refresco", 0 });
        // The temporary shared pointer lives until the end of the full expression, so the source
        // exists for the whole step.
        auto result = step(*source(microsoft(server.base_url() + "/token")), oauth::Force::No);
        ASSERT_TRUE(result.is_error()) << c.body;
        EXPECT_EQ(result.error().kind, c.kind) << c.body;
        EXPECT_EQ(result.error().error.to_string(), c.text) << c.body;
        // The old refresh token has to stay stored: after an outage the next renewal still needs
        // it.
        EXPECT_EQ(stored()->access_token, "viejo") << "a refusal leaves the record";
    }
}

TEST_F(TokenSourceTest, FailuresBeforeAnyAnswer)
{
    // Nothing listens: Offline.
    store({ "viejo", "refresco", 0 });
    // A port that nothing listens on makes the connection fail at once, without waiting for a
    // time-out.
    auto refused = step(*source(google("http://127.0.0.1:" + std::to_string(zeltocal_test::closed_port()) + "/t")),
        oauth::Force::No);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::Offline);
    EXPECT_EQ(refused.error().error.to_string(), "oauth");

    // An endpoint slower than the time-out: Offline as well.
    ScriptedServer slow([](RecordedRequest const&) {
        auto r = json_answer(200, R"({"access_token":"tarde"})");
        // Ten times the 300 ms that the client below is given, so the time-out is sure to come
        // first.
        r.delay = 3s;
        return r;
    });
    auto late = step(*source(google(slow.base_url() + "/t"), 300ms), oauth::Force::No);
    ASSERT_TRUE(late.is_error());
    EXPECT_EQ(late.error().kind, ProviderErrorKind::Offline);

    // A connection cut before the answer was whole: the endpoint cannot be reached as it is, Offline.
    ScriptedServer hang([](RecordedRequest const&) {
        CannedResponse r;
        // The server takes the request and closes the connection without an answer.
        r.hang_up = true;
        return r;
    });
    auto broken = step(*source(google(hang.base_url() + "/t")), oauth::Force::No);
    ASSERT_TRUE(broken.is_error());
    EXPECT_EQ(broken.error().kind, ProviderErrorKind::Offline);
    // Checked once for the three failures so far: none of them touched the record.
    EXPECT_EQ(stored()->access_token, "viejo");

    // A request that cannot be made is a fault worth showing as it is.
    auto unusable = step(*source(google("ftp://127.0.0.1/t")), oauth::Force::No);
    ASSERT_TRUE(unusable.is_error());
    // Not Offline: trying again later cannot help with an address whose scheme is not accepted, so
    // the cause has to be shown.
    EXPECT_EQ(unusable.error().kind, ProviderErrorKind::Other);
    EXPECT_TRUE(unusable.error().error.to_string().starts_with("contactar con el proveedor: "))
        << unusable.error().error.to_string();
}

TEST_F(TokenSourceTest, RecordProblemsNeedNoNetwork)
{
    // Would answer a renewal successfully, so a request sent by mistake shows up both in the
    // results and in the request list checked at the end.
    ScriptedServer server([](RecordedRequest const&) { return json_answer(200, R"({"access_token":"n"})"); });
    auto tokens = source(google(server.base_url() + "/t"));

    auto none = step(*tokens, oauth::Force::No);
    ASSERT_TRUE(none.is_error());
    // No record at all means nobody has signed in, which only a sign-in can change, hence Auth.
    EXPECT_EQ(none.error(), provider::ProviderError::auth(zeltocal::Error("sin tokens")));

    // Expired and without a refresh token: nothing can be sent to the endpoint, so this is Auth as
    // well.
    store({ "viejo", std::nullopt, 0 });
    auto no_refresh = step(*tokens, oauth::Force::No);
    ASSERT_TRUE(no_refresh.is_error());
    EXPECT_EQ(no_refresh.error(), provider::ProviderError::auth(zeltocal::Error("sin token de refresco")));

    // Written straight into the vault, because store() could not produce a record without an
    // expiry. It is reported as Other: the record is there but cannot be read.
    ASSERT_TRUE(secrets::set_secret(*m_vault, key, "{\"accessToken\":\"a\"}").has_value());
    auto unreadable = step(*tokens, oauth::Force::No);
    ASSERT_TRUE(unreadable.is_error());
    EXPECT_EQ(unreadable.error().kind, ProviderErrorKind::Other);
    EXPECT_TRUE(server.requests().empty());
}

// A token past libcurl's length limit would leave every request without its Authorization header, and
// signing in again would bring the same token: it is refused where it arrives, with a clear error.
TEST_F(TokenSourceTest, ATokenOfMegabytesIsRefusedWhereItArrives)
{
    // Both tokens are tried, since each of them is stored and sent again later.
    for (char const* field : { "access_token", "refresh_token" }) {
        std::string const big(10'000'000, 't');
        ScriptedServer server([&](RecordedRequest const&) {
            nlohmann::json reply { { "access_token", "a" }, { "expires_in", 3600 } };
            // Replaces the short access token in the first round and adds a refresh token in the
            // second, so only one field is too long at a time.
            reply[field] = big;
            return json_answer(200, reply.dump());
        });
        store({ "viejo", "refresco", 0 });
        auto result = step(*source(google(server.base_url() + "/t")), oauth::Force::No);
        ASSERT_TRUE(result.is_error()) << field;
        EXPECT_EQ(result.error().kind, ProviderErrorKind::Other) << field;
        // The message is cut to 300 characters, so that a failure which quotes the token does not
        // flood the output with megabytes.
        EXPECT_TRUE(result.error().error.to_string().find("token demasiado largo") != std::string::npos)
            << result.error().error.to_string().substr(0, 300);
        EXPECT_EQ(stored()->access_token, "viejo") << field;
    }
    // The limit is inclusive: a token of exactly max_token_bytes is accepted and comes back whole.
    std::string const longest(oauth::max_token_bytes, 't');
    auto parsed = oauth::parse_tokens(R"({"access_token":")" + longest + R"("})");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->access_token, longest);
}

TEST_F(TokenSourceTest, HostileLifetimeEndsCleanlyAndKeepsTheRecord)
{
    ScriptedServer server([](RecordedRequest const&) {
        // The largest signed 64-bit number, the same lifetime that tokens_from_reply_at refuses in
        // ReplyBecomesStoredRecord; here the refusal has to pass through the whole step.
        return json_answer(200, R"({"access_token":"n","expires_in":9223372036854775807})");
    });
    store({ "viejo", "refresco", 0 });
    auto result = step(*source(google(server.base_url() + "/t")), oauth::Force::No);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().kind, ProviderErrorKind::Other);
    EXPECT_EQ(stored()->access_token, "viejo");
}

TEST_F(TokenSourceTest, ConcurrentCallersRenewOnce)
{
    // Counted in the server's handler and read by the test, hence atomic. The number goes into the
    // token, so a second renewal would also be seen as "nuevo-2".
    std::atomic<int> renewals = 0;
    ScriptedServer server([&](RecordedRequest const&) {
        auto r = json_answer(200,
            R"({"access_token":"nuevo-)" + std::to_string(++renewals) + R"(","expires_in":3600})");
        // Keeps the first renewal open long enough for the other callers to arrive during it; they
        // have to wait for its result instead of starting their own.
        r.delay = 200ms;
        return r;
    });
    store({ "viejo", "refresco", 0 });
    auto tokens = source(microsoft(server.base_url() + "/token"));

    // Sized before the threads start and never resized: each thread writes its own element, so no
    // lock is needed, and the joins come before the reading.
    std::vector<std::string> got(4);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < got.size(); ++i)
        callers.emplace_back([&, i] { got[i] = tokens->access_token(oauth::Force::No).value_or("<fallo>"); });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(renewals.load(), 1);
    for (auto const& token : got)
        EXPECT_EQ(token, "nuevo-1");
}

TEST_F(TokenSourceTest, A401IsAnsweredByOneRenewalAndOneResend)
{
    ScriptedServer token_endpoint([](RecordedRequest const&) {
        return json_answer(200, R"({"access_token":"nuevo","expires_in":3600})");
    });
    ScriptedServer api([](RecordedRequest const& r) {
        // Accepts only the renewed token, so a 200 proves that the resend carried it.
        return r.header("Authorization") == "Bearer nuevo" ? json_answer(200, "{}") : json_answer(401, "{}");
    });
    auto client = zeltocal_core::http::Client::open({});
    ASSERT_TRUE(client.has_value());
    zeltocal_core::http::Request request;
    request.url = api.base_url() + "/me/calendars";

    // Still valid by its expiry, refused by the server: renewed once, sent once more.
    store({ "revocado", "refresco", unix_now() + 600 });
    auto tokens = source(microsoft(token_endpoint.base_url() + "/token"));
    auto answer = oauth::send_authorized(*tokens, *client, request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    // The refused request and its resend, each checked for the token it carried.
    ASSERT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer revocado");
    EXPECT_EQ(api.requests()[1].header("Authorization"), "Bearer nuevo");
    EXPECT_EQ(token_endpoint.requests().size(), 1u);

    // A second 401 comes back as it is: no third try.
    ScriptedServer always_401([](RecordedRequest const&) { return json_answer(401, "{}"); });
    // The stored token is now "nuevo" and has most of an hour left, so another renewal can only be
    // caused by the 401.
    request.url = always_401.base_url() + "/me/calendars";
    auto refused = oauth::send_authorized(*tokens, *client, request);
    // The second 401 is an answer and not an error: the caller gets it to judge for itself.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(always_401.requests().size(), 2u);
    // One renewal from the first part and one from this one.
    EXPECT_EQ(token_endpoint.requests().size(), 2u);

    // A renewal refused as needing a new sign-in ends the request as Auth without a resend.
    ScriptedServer refusing([](RecordedRequest const&) { return json_answer(400, R"({"error":"invalid_grant"})"); });
    ScriptedServer api_401([](RecordedRequest const&) { return json_answer(401, "{}"); });
    request.url = api_401.base_url() + "/x";
    // A new source on the same vault key: it finds the token renewed above, sends it, gets the 401
    // and then fails to renew.
    auto auth = oauth::send_authorized(*source(google(refusing.base_url() + "/t")), *client, request);
    ASSERT_TRUE(auth.is_error());
    EXPECT_EQ(auth.error().kind, ProviderErrorKind::Auth);
    // A resend could only repeat the refused token, so there must be a single request.
    EXPECT_EQ(api_401.requests().size(), 1u);
}

// ---- Sign-in helpers ----

TEST(OAuthSignIn, RandomTokensAreUrlSafe)
{
    // Base64 without padding needs a character for every 6 bits, rounded up: 48 bytes give 64, 16
    // give 22 and 1 gives 2.
    for (auto [bytes, length] : { std::pair<size_t, size_t> { 48, 64 }, { 16, 22 }, { 1, 2 } }) {
        auto token = oauth::random_token(bytes);
        EXPECT_EQ(token.size(), length);
        EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
    }
    // Two draws of 128 bits do not repeat in practice, so equal values would mean a generator that
    // is not random.
    EXPECT_NE(oauth::random_token(16), oauth::random_token(16));
}

TEST(OAuthSignIn, PkceChallengeAndState)
{
    // The worked example of the PKCE standard (RFC 7636, appendix B).
    EXPECT_EQ(oauth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    auto state = oauth::random_token(16);
    EXPECT_TRUE(oauth::state_matches(state, state));
    // A prefix or suffix must not be enough; the next check has the right length and the wrong
    // characters.
    EXPECT_FALSE(oauth::state_matches(state, state.substr(1)));
    EXPECT_FALSE(oauth::state_matches(state, std::string(state.size(), 'A')));
    // Equal but empty must not match, or a redirect with an empty state would pass wherever no
    // state had been set.
    EXPECT_FALSE(oauth::state_matches("", ""));
}

// The payload in URL-safe Base64, padded or not.
std::string payload_part(std::string_view payload, bool padded = false)
{
    auto text = zeltocal::base64_encode(
        std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(payload.data()), payload.size()));
    if (!padded)
        while (!text.empty() && text.back() == '=')
            text.pop_back();
    // Turns the standard alphabet into the URL-safe one: '+' becomes '-' and '/' becomes '_'.
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// Puts the payload between a fixed first part and a last part that is plain text, so these cases
// cover the reading of the payload and nothing about signatures.
std::string token_with_payload(std::string_view payload, bool padded = false)
{
    return "eyJhbGciOiJSUzI1NiJ9." + payload_part(payload, padded) + ".firma";
}

TEST(OAuthSignIn, IdentityTokenClaims)
{
    using Claims = oauth::IdTokenClaims;
    struct Case {
        std::string token;
        Claims claims;
    };
    // The outer object counts as a level: 127 arrays inside it make 128 and are accepted, while
    // 128 arrays make 129 and are refused.
    std::string deep_ok = R"({"email":"a@b.c","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    std::string too_deep = R"({"email":"a@b.c","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    // The address is taken from "email" if that is a string, even an empty one, and otherwise from
    // "preferred_username". Values of another type are passed over, so "email":5 falls back.
    // Whatever cannot be read as an object gives empty claims instead of an error.
    std::vector<Case> const cases = {
        { token_with_payload(R"({"email":"ana@example.com","name":"Ana","preferred_username":"u"})"),
            { "ana@example.com", "Ana" } },
        { token_with_payload(R"({"preferred_username":"ana@corp.example"})"), { "ana@corp.example", {} } },
        { token_with_payload(R"({"email":5,"preferred_username":"u","name":null})"), { "u", {} } },
        { token_with_payload(R"({"email":""})"), { "", {} } },
        { token_with_payload(R"({"email":"ñú@ex.com"})", true), { "ñú@ex.com", {} } }, // padding is dropped
        { "cabecera." + payload_part(R"({"email":"e@x.y"})"), { "e@x.y", {} } }, // no second dot
        { token_with_payload(R"(["email"])"), {} },
        { token_with_payload("no es JSON"), {} },
        { token_with_payload(R"({"email":"a@b.c"} x)"), {} },
        { token_with_payload(deep_ok), { "a@b.c", {} } },
        { token_with_payload(too_deep), {} },
        { "sin-puntos", {} },
        { "a.b+c/d.e", {} }, // the standard alphabet's characters are refused
        { "a.!!!.c", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(oauth::id_token_claims(c.token), c.claims) << c.token.substr(0, 80);
}

TEST(OAuthSignIn, AdminConsentAddress)
{
    // Has letters in both cases, which must reach the address unchanged; only the domain is
    // lower-cased.
    std::string const guid = "00000000-aaaa-BBBB-0000-123456789abc";
    std::string const tail = "/adminconsent?client_id=" + guid + "&redirect_uri=http%3A%2F%2Flocalhost";
    struct Case {
        std::optional<std::string_view> email;
        std::string_view tenant;
    };
    // The tenant is the domain after the '@', without surrounding spaces and in lower case. A
    // domain without a dot, or with a character such as '_' or '/', gives "organizations", so what
    // a person typed cannot add a path to the address. No address at all gives the same.
    static constexpr Case cases[] = {
        { "ana@Contoso.Example ", "contoso.example" },
        { "ana@ sub-1.contoso.example", "sub-1.contoso.example" },
        { "ana@localhost", "organizations" },
        { "ana@con_toso.example", "organizations" },
        { "ana@contoso.example/x", "organizations" },
        { "ana.contoso.example", "organizations" },
        { "", "organizations" },
        { std::nullopt, "organizations" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(oauth::admin_consent_url(guid, c.email),
            "https://login.microsoftonline.com/" + std::string(c.tenant) + tail)
            << c.email.value_or("<none>");

    // The client id is escaped too, so '&' and '=' in it cannot start another parameter. The space
    // becomes %20 here, not the '+' used between scopes in the sign-in address.
    EXPECT_EQ(oauth::admin_consent_url("a b&c=d", std::nullopt),
        "https://login.microsoftonline.com/organizations/adminconsent?client_id=a%20b%26c%3Dd"
        "&redirect_uri=http%3A%2F%2Flocalhost");
}

TEST(OAuthSignIn, ResultPageEscapesTheMessage)
{
    auto page = oauth::result_page(false, "<script>x</script> & \"q\"");
    // '<', '>' and '&' are replaced so that the text cannot become markup. The quotes stay: they
    // have no special meaning in the text of an element.
    EXPECT_NE(page.find("<p>&lt;script&gt;x&lt;/script&gt; &amp; \"q\"</p>"), std::string::npos) << page;
    // The heading's colour is what tells a failure page from a success page besides the text; the
    // success page is checked for its own below.
    EXPECT_NE(page.find("h1{color:#C2412A;"), std::string::npos);
    auto ok = oauth::result_page(true, "Listo");
    EXPECT_TRUE(ok.starts_with("<!doctype html><html><head><meta charset=utf-8><title>Zelto Calendar</title>"));
    EXPECT_NE(ok.find("h1{color:#4F46C8;font-size:22px}"), std::string::npos);
    EXPECT_TRUE(ok.ends_with("<h1>Zelto Calendar</h1><p>Listo</p></div></body></html>"));
}

} // namespace
