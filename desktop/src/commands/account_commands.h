#pragma once

// The bodies of the account, calendar, sync and vault commands. Each takes the shared state and the
// command's argument record (already read by the dispatcher) and answers the JSON result or the error
// for the page. Events go out through the process-wide handle (lib::emit); a command that changed
// local data ends with the change tail.

#include "commands/command_args.h"
#include "commands/command_result.h"
#include "state/app_state.h"

namespace zeltocal_desktop_lib::commands {

// ---- Synchronous: run on the main thread inside the dispatcher ----

// {accounts, calendars (each with `pending`, without `syncState`), defaultCalendar, myEmails}. Fails
// with the store's error; nothing partial is answered.
CommandResult accounts(lib::AppState const& state, AccountsArgs const& args);
// Adds a calendar of the built-in account ("local:" and 12 lower-case hex digits, its remote id the
// same); answers the id. Runs the change tail.
CommandResult add_local_calendar(lib::AppState const& state, AddLocalCalendarArgs const& args);
// Applies `ink`, `enabled` and `name` of the patch; "no existe" for an unknown id. Answers null and runs
// the change tail, also when the patch changed nothing.
CommandResult calendar_update(lib::AppState const& state, CalendarUpdateArgs const& args);
// Removes an account with its calendars, objects, outbox rows and secrets; the built-in account is
// refused. Answers null and runs the change tail.
CommandResult remove_account(lib::AppState const& state, RemoveAccountArgs const& args);

// ---- Asynchronous: blocking functions for the dispatcher's worker pool ----

// Syncs one account or every account but the built-in one; answers the array of reports (a failed
// sync is inside its report, never an error). Emits `changed` {why: "sync"} and rewrites the dock
// agenda file; does not wake the sync loop. Blocks for the whole sync; never on the main thread.
CommandResult sync_now(lib::AppState const& state, SyncNowArgs const& args);
// Stores the password in the vault (the vault's error when locked: nothing else happens), syncs the
// account and answers its report; runs the change tail. Blocks; never on the main thread.
CommandResult set_password(lib::AppState const& state, SetPasswordArgs const& args);
// Asks the credential store once more for a locked vault; answers true while it stays locked. Blocks
// while the credential store answers; never on the main thread.
CommandResult vault_retry(lib::AppState const& state, VaultRetryArgs const& args);

} // namespace zeltocal_desktop_lib::commands
