#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/oauth/client.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/oauth/tokens.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The token endpoint's form post, shared by the refresh of a token source and the code exchange of a
// sign-in, and the rules both read the provider's answers by.
namespace zeltocal_core::oauth {

// The fields of a token-endpoint form, sent in this order.
using TokenForm = std::vector<std::pair<std::string, std::string>>;

// Posts the fields as an application/x-www-form-urlencoded body to the token endpoint with a client of
// http_client(options) and reads the reply as Tokens. A time-out, a connection that could not be set
// up or one that broke before a whole answer is OAuthError::Offline under the transport's message, and
// so is a 429 or 5xx answer; any other transport failure comes under "contactar con el proveedor"; a
// refusal (another status outside 2xx) is AdminConsent, Reauth or Denied by its "error" and
// "error_description" (quoted briefly), a 401 never Denied: the endpoint does not take the client or
// its grant, whatever the body says, so Reauth; a 2xx body that is not Tokens gives the reader's
// error. Blocks up to the client's time-out; any thread.
zeltocal::Result<Tokens> post_token_form(
    std::string const& token_url, TokenForm const& fields, TokenClientOptions const& options = {});

// The client's scopes joined by single spaces, as the token endpoint and the authorisation request
// take them.
std::string joined_scopes(OAuthClient const& client);

// Whether a provider's error description names one of the Microsoft identity platform's codes that
// mean an administrator has to consent first (AADSTS65001 and five others).
bool names_admin_consent(std::string_view description);

} // namespace zeltocal_core::oauth
