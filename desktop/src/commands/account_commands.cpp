#include "commands/account_commands.h"

namespace zeltocal_desktop_lib::commands {

namespace {

CommandResult not_built() { return zeltocal::fail("orden aún no construida"); }

} // namespace

CommandResult accounts(lib::AppState const&, AccountsArgs const&) { return not_built(); }
CommandResult add_local_calendar(lib::AppState const&, AddLocalCalendarArgs const&) { return not_built(); }
CommandResult calendar_update(lib::AppState const&, CalendarUpdateArgs const&) { return not_built(); }
CommandResult remove_account(lib::AppState const&, RemoveAccountArgs const&) { return not_built(); }
CommandResult sync_now(lib::AppState const&, SyncNowArgs const&) { return not_built(); }
CommandResult set_password(lib::AppState const&, SetPasswordArgs const&) { return not_built(); }
CommandResult vault_retry(lib::AppState const&, VaultRetryArgs const&) { return not_built(); }

} // namespace zeltocal_desktop_lib::commands
