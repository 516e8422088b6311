#pragma once

namespace zeltocal_desktop_lib::lib {

// The vault's unlock listener: emits `vault` {locked} (nothing before the application handle is set)
// and, once the vault is open, signals the change notifier so that the accounts it held back sync
// after the loop's short delay. Runs on the thread that retried the vault; only emits and signals.
void on_vault_lock(bool locked);

} // namespace zeltocal_desktop_lib::lib
