/*
 * Turns the client ids built into the program into filled-in OAuth clients, and prepares the
 * engine's options. oauth_clients takes each id, lets a test build's environment variable replace
 * it, and makes a client only when the result is not empty. Test endpoints come last, since they
 * overwrite the URLs of a client that already exists. Without ZC_TEST_ENDPOINTS the environment is
 * not read here.
 */
#include "app/oauth_clients.h"

#include <cstdlib>

#ifndef ZC_GOOGLE_CLIENT_ID
#define ZC_GOOGLE_CLIENT_ID ""
#endif
#ifndef ZC_GOOGLE_CLIENT_SECRET
#define ZC_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef ZC_MICROSOFT_CLIENT_ID
#define ZC_MICROSOFT_CLIENT_ID ""
#endif

namespace zeltocal_desktop_lib::lib {

namespace {

// Used twice in google_client, as a requested scope and as required_scope, so that both stay the
// same text.
constexpr char const* GOOGLE_EVENTS_SCOPE = "https://www.googleapis.com/auth/calendar.events";

} // namespace

zeltocal_core::oauth::OAuthClient google_client(std::string client_id, std::string client_secret)
{
    zeltocal_core::oauth::OAuthClient client;
    client.client_id = std::move(client_id);
    client.auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
    client.token_url = "https://oauth2.googleapis.com/token";
    client.scopes = { "openid", "email", GOOGLE_EVENTS_SCOPE, "https://www.googleapis.com/auth/calendar.calendarlist.readonly" };
    client.redirect_host = "127.0.0.1";
    // Google gives a refresh token only for offline access, and asking for consent makes it give
    // one again when the same account signs in a second time.
    client.extra_params = { { "access_type", "offline" }, { "prompt", "consent" } };
    if (!client_secret.empty())
        client.client_secret = std::move(client_secret);
    client.required_scope = GOOGLE_EVENTS_SCOPE;
    client.is_microsoft = false;
    return client;
}

zeltocal_core::oauth::OAuthClient microsoft_client(std::string application_id)
{
    zeltocal_core::oauth::OAuthClient client;
    client.client_id = std::move(application_id);
    client.auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    client.token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    // offline_access is how Microsoft is asked for a refresh token; Google takes a parameter for
    // it instead.
    client.scopes = { "openid", "email", "profile", "offline_access", "https://graph.microsoft.com/Calendars.ReadWrite" };
    client.redirect_host = "localhost";
    // Shows the account picker even when the browser is already signed in.
    client.extra_params = { { "prompt", "select_account" } };
    client.is_microsoft = true;
    return client;
}

namespace {

// A test build's replacement for a setting: the variable's value when it is set and not empty.
[[maybe_unused]] void from_test_variable(std::string& setting, char const* variable)
{
#ifdef ZC_TEST_ENDPOINTS
    if (char const* value = std::getenv(variable); value && *value)
        setting = value;
#else
    (void)setting;
    (void)variable;
#endif
}

// Each URL is replaced on its own: with just the token variable set, the authorization URL stays
// as built.
void test_endpoints(std::optional<zeltocal_core::oauth::OAuthClient>& client, char const* auth_variable,
    char const* token_variable)
{
    if (!client)
        return;
    from_test_variable(client->auth_url, auth_variable);
    from_test_variable(client->token_url, token_variable);
}

} // namespace

OAuthClients oauth_clients()
{
    OAuthClients clients;
    std::string google_id = ZC_GOOGLE_CLIENT_ID;
    // Must come before the emptiness check, so that a test build without a built-in id can still
    // get a client.
    from_test_variable(google_id, "ZELTOCAL_TEST_GOOGLE_CLIENT_ID");
    if (!google_id.empty())
        clients.google = google_client(google_id, ZC_GOOGLE_CLIENT_SECRET);
    std::string microsoft_id = ZC_MICROSOFT_CLIENT_ID;
    from_test_variable(microsoft_id, "ZELTOCAL_TEST_MICROSOFT_CLIENT_ID");
    if (!microsoft_id.empty())
        clients.microsoft = microsoft_client(microsoft_id);
    test_endpoints(clients.google, "ZELTOCAL_TEST_GOOGLE_AUTH_URL", "ZELTOCAL_TEST_GOOGLE_TOKEN_URL");
    test_endpoints(clients.microsoft, "ZELTOCAL_TEST_MICROSOFT_AUTH_URL", "ZELTOCAL_TEST_MICROSOFT_TOKEN_URL");
    return clients;
}

zeltocal_core::engine::EngineOptions engine_options()
{
    zeltocal_core::engine::EngineOptions options;
    // Left empty unless a variable fills them, in which case the engine's default base is
    // replaced.
    std::string google_api;
    std::string microsoft_api;
    from_test_variable(google_api, "ZELTOCAL_TEST_GOOGLE_API");
    from_test_variable(microsoft_api, "ZELTOCAL_TEST_MICROSOFT_API");
    if (!google_api.empty())
        options.google_api_base = google_api;
    if (!microsoft_api.empty())
        options.microsoft_api_base = microsoft_api;
    return options;
}

} // namespace zeltocal_desktop_lib::lib
