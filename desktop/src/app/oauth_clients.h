#pragma once

// The OAuth clients this build signs in with. Their ids and the Google secret are settings of the
// build (CMake cache variables ZC_GOOGLE_CLIENT_ID, ZC_GOOGLE_CLIENT_SECRET, ZC_MICROSOFT_CLIENT_ID,
// empty by default); a provider whose id is empty has no client in this build.

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/oauth/client.h>

#include <optional>
#include <string>
#include <utility>

namespace zeltocal_desktop_lib::lib {

// Google Calendar's client: the given id, and the secret unless it is empty.
zeltocal_core::oauth::OAuthClient google_client(std::string client_id, std::string client_secret);
// Microsoft Graph's client for the given application id.
zeltocal_core::oauth::OAuthClient microsoft_client(std::string application_id);

struct OAuthClients {
    std::optional<zeltocal_core::oauth::OAuthClient> google;
    std::optional<zeltocal_core::oauth::OAuthClient> microsoft;
};

// The two clients of this build; each absent when its settings are empty. A build with
// ZC_TEST_ENDPOINTS takes ids and endpoints from ZELTOCAL_TEST_{GOOGLE,MICROSOFT}_{CLIENT_ID,AUTH_URL,
// TOKEN_URL} when set.
OAuthClients oauth_clients();

// The engine's options of this build: the defaults, and in a build with ZC_TEST_ENDPOINTS the Google
// and Graph API bases from ZELTOCAL_TEST_GOOGLE_API and ZELTOCAL_TEST_MICROSOFT_API when set.
zeltocal_core::engine::EngineOptions engine_options();

} // namespace zeltocal_desktop_lib::lib
