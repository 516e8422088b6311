#pragma once

#include <zeltocal/clock.h>
#include <zeltocal/error.h>
#include <zeltocal/random.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/oauth/client.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/provider/oauth_provider.h>
#include <zeltocal_core/provider/provider.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_core/store.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The calendar engine: the one object through which the desktop, its background loops and its link
// handlers use the calendar core. It owns the store, the secrets vault, the OAuth client settings of
// the build and the per-account synchronisation locks. Every engine call blocks on the caller's thread;
// the desktop runs the slow ones on worker threads. Log target zeltocal_core::engine.
namespace zeltocal_core::engine {

class Engine;

// The built-in account and calendar that need no server.
inline constexpr char const* local_account_id = "local";
inline constexpr char const* local_calendar_id = "local:personal";

// Codes (zeltocal::Error::code()) of the event writers' refusals: a read-only calendar ("readonly")
// and nothing to change ("vacío").
inline constexpr std::string_view readonly_code = "engine/readonly";
inline constexpr std::string_view empty_code = "engine/empty";
// Code of a change the account's server cannot make as asked (the text says which and what can be done).
inline constexpr std::string_view unsupported_change_code = "engine/unsupported-change";

// The colour names of calendars, in the order new calendars take them.
inline constexpr char const* ink_palette[] = { "azul", "indigo", "verde", "ambar", "rojo", "magenta", "naranja",
    "marron", "gris" };

// Builds the provider of an account whose kind has one. Null means "no provider" (the local account).
using ProviderFactory
    = std::function<zeltocal::Result<std::unique_ptr<provider::Provider>>(Engine& engine, store::Account const& account)>;

// What tests and the desktop may set beyond the data folder. Every pointer must outlive the engine.
struct EngineOptions {
    // The clock of every "now" the engine and its store write; the system clock when null.
    zeltocal::Clock const* clock = nullptr;
    // The source of new ids (remote ids, account ids); the system source when null.
    zeltocal::Random* random = nullptr;
    // The local zone of the store; model::system_zone() when absent.
    std::optional<model::Zone> local_zone;
    // The credential stores of the vault; secrets::select_keyring() when null.
    std::shared_ptr<secrets::CredentialStoreSetup const> keyring;
    secrets::VaultOptions vault;
    // When set, builds the providers of every account that is not local in place of the built-in ones.
    ProviderFactory provider_factory;
    // The Microsoft Graph base address in place of Graph v1.0 (tests point it at a local server).
    std::optional<std::string> microsoft_api_base;
    // The Google Calendar API base address in place of Calendar API v3 (tests point it at a local
    // server).
    std::optional<std::string> google_api_base;
    // The bounds of every Google and Graph listing (tests lower them).
    provider::ListingLimits listing_limits;
    // A PEM file of certificates that the HTTP clients of CalDAV servers and subscriptions trust in
    // place of the system's roots (tests serve https with a certificate of their own); empty for none.
    std::string ca_file;
    // The longest one account's synchronisation may talk to its server (the requests of a pass end
    // there, the pass with them), so that a slow or trickling server holds the other accounts back by
    // no more. Long enough for a first pull of a very large calendar on a slow link; one cut short
    // goes on at the next pass from what it stored. Tests shorten it.
    std::chrono::milliseconds sync_pass_limit { std::chrono::minutes(20) };
};

// The engine. Shared by reference counting for the life of the process; every method and every free
// function below may be called from any thread. The engine holds no lock across its steps: the store
// and the vault guard themselves. Lock order: an account's sync lock, then the store's locks.
class Engine {
public:
    Engine(std::optional<oauth::OAuthClient> google, std::optional<oauth::OAuthClient> microsoft,
        std::filesystem::path data_folder, std::shared_ptr<store::Store> store, std::shared_ptr<secrets::Vault> vault,
        EngineOptions options);
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    std::optional<oauth::OAuthClient> const& google_client() const { return m_google; }
    std::optional<oauth::OAuthClient> const& microsoft_client() const { return m_microsoft; }
    std::filesystem::path const& data_folder() const { return m_data_folder; }
    store::Store& store() const { return *m_store; }
    std::shared_ptr<store::Store> const& shared_store() const { return m_store; }
    secrets::Vault& vault() const { return *m_vault; }
    std::shared_ptr<secrets::Vault> const& shared_vault() const { return m_vault; }
    zeltocal::Clock const& clock() const { return *m_clock; }
    zeltocal::Random& random() const { return *m_random; }
    ProviderFactory const& provider_factory() const { return m_provider_factory; }
    std::optional<std::string> const& microsoft_api_base() const { return m_microsoft_api_base; }
    std::optional<std::string> const& google_api_base() const { return m_google_api_base; }
    std::string const& ca_file() const { return m_ca_file; }
    provider::ListingLimits const& listing_limits() const { return m_listing_limits; }
    std::chrono::milliseconds sync_pass_limit() const { return m_sync_pass_limit; }

    // The account's synchronisation lock: created on first use, never removed. Takes the map lock only
    // for the look-up.
    std::shared_ptr<std::mutex> account_sync_lock(std::string const& account_id);

    // Held by undo and restore for their whole run, so that two of them never apply the same journal or
    // trash row twice.
    std::mutex& undo_mutex() { return m_undo_mutex; }

private:
    std::optional<oauth::OAuthClient> m_google;
    std::optional<oauth::OAuthClient> m_microsoft;
    std::filesystem::path m_data_folder;
    std::shared_ptr<store::Store> m_store;
    std::shared_ptr<secrets::Vault> m_vault;
    zeltocal::Clock const* m_clock;
    zeltocal::Random* m_random;
    ProviderFactory m_provider_factory;
    std::optional<std::string> m_microsoft_api_base;
    std::optional<std::string> m_google_api_base;
    std::string m_ca_file;
    provider::ListingLimits m_listing_limits;
    std::chrono::milliseconds m_sync_pass_limit;

    std::mutex m_undo_mutex;

    std::mutex m_sync_locks_mutex;
    std::map<std::string, std::shared_ptr<std::mutex>> m_sync_locks; // guarded by m_sync_locks_mutex
};

// ---- Opening and accounts ----

// Opens the engine on the data folder: calendar.db in it with the local zone, the credential stores,
// the vault (creating the folder), then the built-in local account. The first failing step's error is
// returned and nothing stays open. Then, and whenever a locked vault opens later, the vault entries of
// accounts removed while it was locked are removed (a failure is logged, to be tried again then).
zeltocal::Result<std::shared_ptr<Engine>> open(std::filesystem::path const& data_folder,
    std::optional<oauth::OAuthClient> google, std::optional<oauth::OAuthClient> microsoft, EngineOptions options = {});

// Writes the account `local` and its calendar `local:personal` when the account is missing; an existing
// account is left as it is, whether or not its calendar still exists.
zeltocal::Result<void> ensure_local_account(Engine& engine);

// "acc/{account id}/{name}": the vault key of one secret of an account.
std::string secret_key(std::string_view account_id, std::string_view name);
// The name (for secret_key) of an ICS feed's user information, "user:password" as its address wrote it.
inline constexpr std::string_view feed_user_info_secret = "userinfo";

// Stores the account's password in the vault (VaultLocked while locked, the account untouched), then
// clears the account's recorded error.
zeltocal::Result<void> set_password(Engine& engine, std::string_view account_id, std::string const& password);

// Deletes the account with its calendars, objects, queued changes, trash and undo rows, then its vault
// entries. The local account is refused ("el calendario local no se borra"). With the vault locked the
// call succeeds and the store keeps the account among its removed accounts: the engine removes their
// vault entries as soon as the vault opens, in this process or a later one. A failed vault write
// returns its error, the removal to be tried again then too.
zeltocal::Result<void> remove_account(Engine& engine, std::string_view account_id);

struct ResolvedCalendar {
    store::Calendar calendar;
    store::Account account;
};

// The calendar and its account; "calendario {id} no existe" or "cuenta {id} no existe" when missing.
zeltocal::Result<ResolvedCalendar> resolve_calendar(Engine& engine, std::string_view calendar_id);

// The user's own addresses, lower-cased, sorted by bytes, without repeats: account e-mails, config
// users and the "identities" setting. Never fails (unreadable rows count as none).
std::vector<std::string> identities(Engine& engine);

// The calendar new events go to: the "default_calendar" setting when it names a writable calendar,
// else the best writable enabled calendar (accounts other than local first), else "local:personal".
zeltocal::Result<std::string> default_calendar(Engine& engine);

// Whether every account but the local one synced without error less than `max_age_seconds` ago.
// True when there are none, or when the accounts cannot be read.
bool all_accounts_fresh(Engine& engine, int64_t max_age_seconds);

// ---- Providers ----

// 2 for "microsoft", 1 for "google", 0 for every other kind (exact comparison).
provider::ProviderFamily family_of_kind(std::string_view kind);

// The provider of the account, owned by the caller and meant for one operation; null for the local
// account. "tipo de cuenta desconocido: {kind}" for a kind without one.
zeltocal::Result<std::unique_ptr<provider::Provider>> provider_for(Engine& engine, store::Account const& account);

// A new token source for an OAuth account ("google" or "microsoft") over the engine's vault, under the
// key "acc/{id}/oauth"; "esta compilación no tiene cliente OAuth para {kind}" when the build has no
// client settings for the kind.
zeltocal::Result<std::shared_ptr<oauth::TokenSource>> token_source_for(Engine& engine, store::Account const& account);

// The first palette ink no calendar uses; when all are used, the one at (number of calendars mod 9).
// "azul" when the calendars cannot be read.
std::string next_free_ink(Engine& engine);

// Stores a new account with the calendars its provider lists (refusing an empty list with
// "no_calendars") in one transaction, then writes the optional secret under "acc/{id}/{secret name}":
// a failed store write leaves no secret, and a secret that cannot be written (VaultLocked) removes the
// account again. Blocks on Provider::list_calendars.
zeltocal::Result<store::Account> add_account(Engine& engine, provider::Provider& provider, std::string_view kind,
    std::string_view name, std::string_view email, std::string_view config, std::string_view secret_name,
    std::optional<std::string> secret_value);

// ---- Commit ----

// Replaces the stored objects of one series in one calendar (`old_objects`, in the caller's order) with
// the events of `document` (an empty event list deletes the series): writes and deletes object rows,
// queues the changes for the server (accounts other than local) and records one undo journal row under
// `label`, whose id is returned. Texts the same as stored are not written again. A store failure ends
// the commit with that error; earlier writes stay and no journal row is written.
zeltocal::Result<int64_t> commit(Engine& engine, store::Calendar const& calendar, store::Account const& account,
    std::vector<store::StoredObject> const& old_objects, model::VCalendar document, std::string_view label);

// One series of a change that writes several (a split, a move): the arguments of commit.
struct CommitPart {
    store::Calendar const& calendar;
    store::Account const& account;
    std::vector<store::StoredObject> const& old_objects;
    model::VCalendar document;
};

// Commits the parts in order as one change, in one transaction: one journal row (whose id is returned)
// undoes them all, and their outbox rows carry that id, so the push sends them as one change and
// withdraws them together when the server refuses one. Errors as for commit.
zeltocal::Result<int64_t> commit_change(Engine& engine, std::vector<CommitPart> parts, std::string_view label);

// ---- Undo and restore ----

// Puts back every object of the journal row as it was before its action, queuing what the server needs, and
// takes away the trash rows its deletions wrote; then deletes the row, all in one transaction. "nada que
// deshacer" when there is no such row; when a step fails nothing changes, so the undo can be tried again.
// A change of several series (a split, a move) that a later change built upon is refused with code
// `built_upon_code` (engine/restore.h): the later change is undone first.
zeltocal::Result<void> undo(Engine& engine, int64_t journal_id);

// Stores the trash row's text again, journaled "restore", into its calendar (or "local:personal" when that is gone
// or read-only) and deletes the row; a failed restore keeps it. "no está en la papelera": no such row. When the
// calendar holds exactly these events, only the row goes: error code `already_there_code` (engine/restore.h).
zeltocal::Result<void> restore_from_trash(Engine& engine, int64_t trash_id);

// ---- Text at the entry points ----

// The text with every invalid UTF-8 sequence replaced by U+FFFD; valid text comes back unchanged.
std::string valid_text(std::string_view text);

} // namespace zeltocal_core::engine
