#include "app/oauth_clients.h"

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
    client.scopes = { "openid", "email", "profile", "offline_access", "https://graph.microsoft.com/Calendars.ReadWrite" };
    client.redirect_host = "localhost";
    client.extra_params = { { "prompt", "select_account" } };
    client.is_microsoft = true;
    return client;
}

OAuthClients oauth_clients()
{
    OAuthClients clients;
    std::string const google_id = ZC_GOOGLE_CLIENT_ID;
    if (!google_id.empty())
        clients.google = google_client(google_id, ZC_GOOGLE_CLIENT_SECRET);
    std::string const microsoft_id = ZC_MICROSOFT_CLIENT_ID;
    if (!microsoft_id.empty())
        clients.microsoft = microsoft_client(microsoft_id);
    return clients;
}

} // namespace zeltocal_desktop_lib::lib
