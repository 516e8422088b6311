#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/store.h>

#include <string_view>

namespace zeltocal_core::engine {

// Turns a browser sign-in into an account. When an account of that kind has the sign-in's e-mail
// (lower-cased), its tokens are replaced and its last error cleared, and it comes back as read before.
// Otherwise the tokens are parked under "acc/tmp-{uuid}/oauth", a provider lists the calendars with
// them and add_account stores the account (name and e-mail the sign-in's e-mail, config {"name":
// display name}) with its calendars; the parked entries are removed whatever happened, and a failed
// removal is the result even after the account was stored. Parked entries left by an earlier run are
// removed first. Sign-ins of one process run this one at a time. Blocks on the calendar listing.
zeltocal::Result<store::Account> add_oauth_account(
    Engine& engine, std::string_view kind, oauth::SignInResult const& signed_in);

} // namespace zeltocal_core::engine
