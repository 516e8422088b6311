/*
 * Opens the store and the vault, joins them in one shared Engine, and answers questions about
 * accounts and calendars from them. Opening goes store first, then vault, then engine, because the
 * vault may ask the store which accounts exist. Deleting an account spans both: the store
 * remembers the removed id, its vault entries are erased, and only then is the id forgotten.
 * Opening, unlocking and removing an account all run that same cleanup, so a locked vault merely
 * postpones it. The other functions read the store afresh at each call.
 */
#include <zeltocal_core/engine/engine.h>

#include "engine/engine_util.h"

#include <zeltocal/text.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace zeltocal_core::engine {

using zeltocal::fail;
using zeltocal::Result;

namespace {

// Removes the vault entries of the accounts the store deleted, forgetting each account once its entries
// are gone. While the vault is locked they wait for it to open.
Result<void> remove_secrets_of_removed_accounts(store::Store& store, secrets::Vault& vault)
{
    // Still a success: the ids stay in the store's list, and a later call picks them up.
    if (secrets::is_locked(vault))
        return {};
    for (auto const& id : ZC_TRY(store.removed_accounts())) {
        // The closing slash keeps one id from matching another that begins with it: "acc/a1/" does
        // not cover "acc/a12/password".
        auto removed = secrets::remove_prefix(vault, "acc/" + id + "/");
        // The vault can become locked during the loop. That ends the pass quietly, with this id
        // and the ones after it still listed; other errors go to the caller.
        if (!removed)
            return secrets::VaultLocked::matches(removed.error()) ? Result<void>() : removed.release_error();
        // Must come after the erasing: if the order were reversed, an interruption between the two
        // would leave secrets that no list mentions.
        ZC_TRY(store.forget_removed_account(id));
    }
    return {};
}

// The accounts of the store, for the vault's merge of set-aside files: the secrets of an account removed
// since a file was set aside are not taken back. The vault keeps the store only weakly.
secrets::KnownAccounts known_accounts_of(std::shared_ptr<store::Store> const& store)
{
    return [weak = std::weak_ptr<store::Store>(store)]() -> Result<std::set<std::string>> {
        auto shared = weak.lock();
        // An error rather than an empty set, which would read as if no account existed.
        if (!shared)
            return fail("el calendario está cerrado");
        std::set<std::string> ids;
        for (auto const& account : ZC_TRY(shared->accounts()))
            ids.insert(account.id);
        return ids;
    };
}

// Runs the removal whenever the vault leaves the locked state. The listener lives in the vault, so it
// holds neither the vault nor the store.
void remove_secrets_when_unlocked(Engine& engine)
{
    std::weak_ptr<store::Store> weak_store = engine.shared_store();
    std::weak_ptr<secrets::Vault> weak_vault = engine.shared_vault();
    secrets::add_unlock_listener(engine.vault(), [weak_store, weak_vault](bool locked) {
        // The two locked pointers keep the store and the vault alive until the cleanup returns,
        // even if the engine is released meanwhile.
        auto store = weak_store.lock();
        auto vault = weak_vault.lock();
        if (locked || !store || !vault)
            return;
        if (auto removed = remove_secrets_of_removed_accounts(*store, *vault); !removed)
            warn_dropped("claves de cuentas borradas", removed.error());
    });
}

} // namespace

// A clock or random source given in the options is borrowed through its pointer, so it has to
// outlive the engine; a null one falls back to the system's.
Engine::Engine(std::optional<oauth::OAuthClient> google, std::optional<oauth::OAuthClient> microsoft,
    std::filesystem::path data_folder, std::shared_ptr<store::Store> store, std::shared_ptr<secrets::Vault> vault,
    EngineOptions options)
    : m_google(std::move(google))
    , m_microsoft(std::move(microsoft))
    , m_data_folder(std::move(data_folder))
    , m_store(std::move(store))
    , m_vault(std::move(vault))
    , m_clock(options.clock ? options.clock : &zeltocal::system_clock())
    , m_random(options.random ? options.random : &zeltocal::system_random())
    , m_provider_factory(std::move(options.provider_factory))
    , m_microsoft_api_base(std::move(options.microsoft_api_base))
    , m_google_api_base(std::move(options.google_api_base))
    , m_ca_file(std::move(options.ca_file))
    , m_listing_limits(options.listing_limits)
    , m_sync_pass_limit(options.sync_pass_limit)
{
}

// Callers that name the same account get the same mutex, created on first request. The map's own
// mutex is held just for the lookup, so waiting on one account's lock does not block requests for
// another's.
std::shared_ptr<std::mutex> Engine::account_sync_lock(std::string const& account_id)
{
    std::lock_guard lock(m_sync_locks_mutex);
    auto& slot = m_sync_locks[account_id];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

Result<std::shared_ptr<Engine>> open(std::filesystem::path const& data_folder, std::optional<oauth::OAuthClient> google,
    std::optional<oauth::OAuthClient> microsoft, EngineOptions options)
{
    auto db_path = data_folder / "calendar.db";
    model::Zone zone = options.local_zone ? *options.local_zone : model::system_zone();
    // Refers to the clock itself and not to the options, so it stays valid when the options are
    // moved into the engine below.
    zeltocal::Clock const& clock = options.clock ? *options.clock : zeltocal::system_clock();

    auto store = ZC_TRY(store::open(db_path, std::move(zone), clock));
    auto keyring = options.keyring ? options.keyring : secrets::select_keyring();
    auto vault_options = options.vault;
    if (!vault_options.clock)
        vault_options.clock = &clock;
    // A list supplied by the caller takes precedence; otherwise the store opened above answers.
    if (!vault_options.known_accounts)
        vault_options.known_accounts = known_accounts_of(store);
    auto vault = ZC_TRY(secrets::open_vault(data_folder, std::move(keyring), vault_options));

    auto engine = std::make_shared<Engine>(std::move(google), std::move(microsoft), data_folder, std::move(store),
        std::move(vault), std::move(options));
    ZC_TRY(ensure_local_account(*engine));
    // The listener first: a vault that opens in between is seen by the call after it.
    remove_secrets_when_unlocked(*engine);
    // A failure here is only reported: leftover secrets do not keep the calendar from opening, and
    // their ids remain listed.
    if (auto removed = remove_secrets_of_removed_accounts(engine->store(), engine->vault()); !removed)
        warn_dropped("claves de cuentas borradas", removed.error());
    return engine;
}

Result<void> ensure_local_account(Engine& engine)
{
    auto& store = engine.store();
    // An existing account ends the call, so later openings do not overwrite it with the initial
    // values below.
    auto existing = ZC_TRY(store.account(local_account_id));
    if (existing)
        return {};

    store::Account account;
    account.id = local_account_id;
    account.kind = "local";
    account.config = "{}";
    account.position = 1000;
    ZC_TRY(store.upsert_account(account));

    store::Calendar calendar;
    calendar.id = local_calendar_id;
    calendar.account_id = local_account_id;
    calendar.remote_id = "personal";
    calendar.ink = "verde";
    calendar.readonly = false;
    calendar.enabled = true;
    // This does not put it ahead of other accounts' calendars, since default_calendar compares the
    // account before this flag.
    calendar.is_default = true;
    calendar.sync_state = "{}";
    calendar.position = 0;
    ZC_TRY(store.upsert_calendar(calendar));
    return {};
}

// Has to keep the "acc/<id>/" form that the cleanup of removed accounts erases by prefix.
std::string secret_key(std::string_view account_id, std::string_view name)
{
    std::string key = "acc/";
    key += account_id;
    key += '/';
    key += name;
    return key;
}

Result<void> set_password(Engine& engine, std::string_view account_id, std::string const& password)
{
    // Stored first, so that a vault error leaves the account's status untouched.
    ZC_TRY(secrets::set_secret(engine.vault(), secret_key(account_id, "password"), password));
    ZC_TRY(engine.store().set_account_status(account_id, std::nullopt, std::nullopt));
    return {};
}

Result<void> remove_account(Engine& engine, std::string_view account_id)
{
    if (account_id == local_account_id)
        return fail("el calendario local no se borra");
    // The store keeps the account among its removed accounts until its vault entries are gone.
    ZC_TRY(engine.store().delete_account(account_id));
    // With a locked vault this succeeds and the secrets go at the next unlock. Another vault error
    // is returned although the store has already deleted the account.
    return remove_secrets_of_removed_accounts(engine.store(), engine.vault());
}

Result<ResolvedCalendar> resolve_calendar(Engine& engine, std::string_view calendar_id)
{
    auto calendar = ZC_TRY(engine.store().calendar(calendar_id));
    if (!calendar)
        return fail("calendario " + std::string(calendar_id) + " no existe");
    auto account = ZC_TRY(engine.store().account(calendar->account_id));
    if (!account)
        return fail("cuenta " + calendar->account_id + " no existe");
    return ResolvedCalendar { std::move(*calendar), std::move(*account) };
}

// Never fails: a source that cannot be read is reported and skipped, so the list may be
// incomplete.
std::vector<std::string> identities(Engine& engine)
{
    std::vector<std::string> out;
    auto accounts = engine.store().accounts();
    if (!accounts)
        warn_dropped("identidades", accounts.error());
    if (accounts) {
        for (auto const& account : *accounts) {
            if (account.email.find('@') != std::string::npos)
                out.push_back(unicode_lower(account.email));
            auto user = config_string(account.config, "user");
            if (user && user->find('@') != std::string::npos)
                out.push_back(unicode_lower(*user));
        }
    }
    auto row = engine.store().setting("identities");
    if (!row)
        warn_dropped("identidades", row.error());
    if (row && *row) {
        std::string_view text = **row;
        size_t start = 0;
        while (start <= text.size()) {
            // Each separator ends a piece, so "x, y" yields "x", an empty piece and "y"; the empty
            // one has no @ and is dropped.
            size_t end = text.find_first_of(", \n", start);
            if (end == std::string_view::npos)
                end = text.size();
            auto piece = text.substr(start, end - start);
            if (piece.find('@') != std::string_view::npos)
                out.push_back(unicode_lower(zeltocal::text::trim(piece)));
            start = end + 1;
        }
    }
    // Sorting puts equal addresses side by side, which unique needs; lowercasing beforehand lets
    // spellings that differ in case merge.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::string> default_calendar(Engine& engine)
{
    auto calendars = ZC_TRY(engine.store().calendars());
    auto row = ZC_TRY(engine.store().setting("default_calendar"));
    if (row) {
        for (auto const& calendar : calendars) {
            // The chosen calendar must still exist and be writable; unlike in the search below,
            // being disabled does not rule it out.
            if (calendar.id == *row && !calendar.readonly)
                return calendar.id;
        }
    }
    // Smallest key wins: accounts other than local first, then the provider's default, then position;
    // ties keep list order.
    store::Calendar const* best = nullptr;
    // False sorts before true, hence the negated flag: (false, false, 7) beats (false, true, 3),
    // and both beat any key of the local account.
    auto key = [](store::Calendar const& c) {
        return std::make_tuple(c.account_id == local_account_id, !c.is_default, c.position);
    };
    for (auto const& calendar : calendars) {
        if (calendar.readonly || !calendar.enabled)
            continue;
        if (!best || key(calendar) < key(*best))
            best = &calendar;
    }
    if (best)
        return best->id;
    return std::string(local_calendar_id);
}

// True when no account needs a sync, which includes having none besides local ones. An unreadable
// account list also counts as fresh.
bool all_accounts_fresh(Engine& engine, int64_t max_age_seconds)
{
    auto accounts = engine.store().accounts();
    if (!accounts) {
        warn_dropped("cuentas al día", accounts.error());
        return true;
    }
    int64_t now = engine.clock().now().seconds;
    for (auto const& account : *accounts) {
        if (account.kind == "local")
            continue;
        if (!account.last_sync || account.last_error)
            return false;
        // Saturating: a last sync far in the past is simply old. One after now means the clock was
        // turned back since; how old it really is cannot be known, so it counts as stale.
        auto age = zeltocal::checked_sub(now, *account.last_sync);
        // The limit itself is stale: with a maximum of 300, an age of 299 passes and 300 does not.
        // A subtraction that overflows gives no age and counts as stale too.
        if (!age || *age < 0 || *age >= max_age_seconds)
            return false;
    }
    return true;
}

} // namespace zeltocal_core::engine
