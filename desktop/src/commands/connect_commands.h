#pragma once

// The bodies of the commands that connect an account: a subscription (add_ics), a CalDAV server
// (add_caldav, with the iCloud and Fastmail presets), a browser sign-in (oauth_start, oauth_cancel) and
// the Microsoft administrator-consent address. A failure is answered as a code, "|" and a message.

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "state/app_state.h"

#include <zeltocal/error.h>
#include <zeltocal_core/oauth/signin.h>

#include <string>

namespace zeltocal_desktop_lib::commands {

// "{code}|{the error's text with its causes}": not_found, auth and offline for provider errors of those
// kinds, else by the text: no_calendars, not_calendar, not_caldav (no server, or a PROPFIND answered
// 4xx), offline (dns, connect, "error sending request"), other.
std::string classify_error(zeltocal::Error const& error);

// The CalDAV address of a preset kind ("icloud", "fastmail"); empty for every other kind.
std::string caldav_preset(std::string_view kind);

// ---- Asynchronous: blocking functions for the dispatcher's worker pool ----

// Subscribes to the feed, names the account and its calendar, syncs once; {account, report}.
CommandResult add_ics(lib::AppState const& state, AddIcsArgs const& args);
// Connects the CalDAV server (a preset's own address for icloud and fastmail), stores the password in
// the vault, syncs once; {account, report}.
CommandResult add_caldav(lib::AppState const& state, AddCaldavArgs const& args);
// Signs in through the browser (opened with `open_browser`), stores or renews the account, syncs once;
// {account, report}. Replaces the state's cancel sender, which ends a sign-in still waiting.
CommandResult oauth_start(
    lib::AppState const& state, OauthStartArgs const& args, zeltocal_core::oauth::BrowserOpener const& open_browser);

// ---- Synchronous ----

// Ends a sign-in that waits for the browser; null whether or not one was running.
CommandResult oauth_cancel(lib::AppState const& state, OauthCancelArgs const& args);
// The administrator-consent address for the Microsoft client and the e-mail's domain; null without a
// Microsoft client.
CommandResult admin_consent_url(lib::AppState const& state, AdminConsentUrlArgs const& args);

} // namespace zeltocal_desktop_lib::commands
