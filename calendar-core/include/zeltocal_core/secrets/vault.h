#pragma once

#include <zeltocal/clock.h>
#include <zeltocal/error.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault_file.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The in-memory side of the secrets vault: opened once on the data folder with a key from a credential
// store or vault.key, shared by reference counting, reloaded when another process rewrote vault.bin,
// and written back at once on every change. When no key opens vault.bin and some store did not answer,
// a key that is there cannot be read, or another process holds the vault's locks past a short wait, the
// vault stays locked, leaves every file alone, says why, and retries in the background. Log target
// zeltocal_core::secrets.
namespace zeltocal_core::secrets {

class Vault;

enum class LockCause;

// The error that writes return while the vault is locked. Callers recognise it with matches(), by its
// code, which outer layers keep when they wrap it. Its text names the cause: `text` is the keyring's,
// text_of() gives each cause's.
struct VaultLocked {
    static constexpr char const* text = "la bóveda está bloqueada: el llavero del sistema no responde";
    static constexpr char const* code = "secrets/vault-locked";
    static zeltocal::Error error();
    static zeltocal::Error error(LockCause cause);
    static std::string text_of(LockCause cause);
    static bool matches(zeltocal::Error const& error);
};

// Why a vault is locked, in the order in which a person is told: what only the person can mend comes
// before what mends itself.
enum class LockCause {
    KeyFile,    // vault.key is there but cannot be read, or holds no valid key
    KeyringKey, // the keyring's entry holds no valid key
    VaultFile,  // vault.bin is there but cannot be read
    Keyring,    // a keyring did not answer, is switched off, or there is none to ask
    Busy,       // another process held vault.lock (or the key's lock) past the wait, or kept rewriting vault.bin
};

// The cause's code for the page: "key-file", "keyring-key", "vault-file", "keyring", "busy".
std::string_view lock_cause_code(LockCause cause);

// The result of one loading attempt.
struct VaultLoad {
    enum class Kind { Opened, Locked };
    Kind kind = Kind::Locked;
    Entries entries;               // Opened
    MasterKey key {};              // Opened
    std::optional<FileTime> stamp; // Opened: vault.bin as the entries were read or written; nothing for no file
    std::string reason;            // Locked: why, for the log
    LockCause cause = LockCause::Keyring; // Locked: the first of the causes found
};

// The ids of the accounts that exist, for the merge of set-aside vaults; an error when they cannot be
// read.
using KnownAccounts = std::function<zeltocal::Result<std::set<std::string>>()>;

struct VaultOptions {
    // The clock that names set-aside files; the system clock when null. Must outlive the vault.
    zeltocal::Clock const* clock = nullptr;
    // The background retry of a locked vault: one attempt per interval, giving up after the first
    // attempt that ends at least `retry_limit` after the retry began.
    std::chrono::milliseconds retry_interval { 5000 };
    std::chrono::milliseconds retry_limit { 120000 };
    // Starts the background retry's thread running `body`, detached; a std::thread when empty. Throws
    // std::system_error when no thread can be started (tests use this to see the vault cope without one).
    std::function<void(std::function<void()> body)> start_retry_thread;
    // How long a load waits for vault.lock (and for the lock under which a new key is chosen) before the
    // vault comes up locked as busy.
    std::chrono::milliseconds lock_wait { 3000 };
    // When set, an entry "acc/<id>/..." of a set-aside vault is merged only when the account <id> is
    // among these: the secrets of an account removed since the file was set aside stay gone. Called
    // under vault.lock. When it fails, no set-aside file is merged by that load. Null: every entry is
    // merged.
    KnownAccounts known_accounts;
    // Called by a load that found set-aside files, just before it takes vault.lock to merge them; tests
    // widen that gap with it. Null: nothing is called.
    std::function<void()> before_merge_lock;
};

// Opens the vault of `data_folder` (created 0700 with its missing parents), loading it on a thread of
// its own and waiting for it. `setup` null means that the keyring is switched off (ZELTOCAL_KEYRING=off):
// a new key goes to vault.key, and a vault that vault.key does not open stays locked, since its key may
// be in the keyring. A vault that no key opens while some store does not answer, or while a key that is
// there cannot be read or decoded, comes back locked, with a retry thread started. An error when the
// folder cannot be created or the load fails.
zeltocal::Result<std::shared_ptr<Vault>> open_vault(std::filesystem::path const& data_folder,
    std::shared_ptr<CredentialStoreSetup const> setup, VaultOptions const& options = {});

// One loading attempt: reads vault.bin, vault.key and the stores without any lock; sets an unreadable
// vault aside (under a name no other file holds); chooses the key of a new vault; merges into the vault
// what the set-aside files a known key opens hold, newest first, and then deletes those files (and any
// file an earlier version kept as recovered). The merge reads the set-aside files, the accounts and
// vault.bin under vault.lock, so that a removal of an account's secrets is never undone by a copy read
// before it; when the merged vault cannot be written (a full disk), the merge waits for a later load and
// the vault opens as vault.bin holds it. Waits at most `options.lock_wait` for vault.lock, which it
// takes only to move, merge or write files, and for vault.key.lock, under which a new key is chosen;
// never asks a store while holding vault.lock. A key that is there but cannot be read or decoded is
// never replaced. `options.clock` null means the system clock.
zeltocal::Result<VaultLoad> load_vault(std::filesystem::path const& data_folder, std::filesystem::path const& vault_file,
    std::shared_ptr<CredentialStoreSetup const> const& setup, VaultOptions const& options);

// Any thread. Takes the state lock.
bool is_locked(Vault& vault);

// Why the vault is locked now; nothing while it is open. Any thread; takes the state lock.
std::optional<LockCause> lock_cause(Vault& vault);
// What a refusal says while the vault is locked (VaultLocked::text_of its cause); nothing while it is
// open. Any thread; takes the state lock.
std::optional<std::string> locked_text(Vault& vault);

// A copy of the entry, after reloading vault.bin if another process changed it; nothing when absent or
// while locked. Takes the state lock for the reload and the lookup.
std::optional<std::string> get_secret(Vault& vault, std::string const& key);

// Sets (or, for remove_prefix, removes every entry beginning with `prefix`) and rewrites vault.bin
// under vault.lock, starting from the entries on disk. The locked error while locked, with no file
// touched; an error, with no file touched and nothing changed, when vault.bin cannot be read or this
// vault's key does not open it; a failed write returns its error and leaves the entries as the file
// holds them, so the caller may try again. remove_prefix also takes the entries out of the set-aside
// files this vault's key opens (deleting a file left empty); a failure there is logged, not returned.
zeltocal::Result<void> set_secret(Vault& vault, std::string const& key, std::string const& value);
zeltocal::Result<void> remove_prefix(Vault& vault, std::string const& prefix);

// Tries to load a locked vault again. True when it is still locked and another attempt makes sense;
// false when it was not locked or is now open, in which case the unlock listeners have been called
// (by this call or the one that opened it). Blocks while the load runs.
bool retry_open(std::shared_ptr<Vault> const& vault);

// A callback called with locked = false when the vault leaves the locked state. Listeners are called
// after every vault lock has been released, so one may register another or use the vault.
using UnlockListener = std::function<void(bool locked)>;
void add_unlock_listener(Vault& vault, UnlockListener listener);

// Whether the background retry thread is alive.
bool retry_running(Vault& vault);

} // namespace zeltocal_core::secrets
