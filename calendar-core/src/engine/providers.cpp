/*
 * Turns a stored account into a provider object and, for a new account, writes its rows and
 * secret. provider_for decides who builds the provider: nobody for a local account, the engine's
 * factory when one is set, otherwise the built-in choice by kind. Addresses and user names come
 * from the account's JSON config, passwords and tokens from the vault under a key made of the
 * account id and a secret name. add_account takes a provider that is already open, lists its
 * calendars, stores them with the account in one transaction and saves the secret last.
 */
#include <zeltocal_core/engine/engine.h>

#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/provider/google.h>
#include <zeltocal_core/provider/graph.h>
#include <zeltocal_core/provider/ics.h>

#include "engine/engine_util.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zeltocal_core::engine {

using provider::ProviderFamily;
using zeltocal::fail;
using zeltocal::Result;

// The match is exact and case-sensitive. CalDAV, feed, local and unknown kinds share Other, so
// this never fails.
ProviderFamily family_of_kind(std::string_view kind)
{
    if (kind == "microsoft")
        return ProviderFamily::Microsoft;
    if (kind == "google")
        return ProviderFamily::Google;
    return ProviderFamily::Other;
}

namespace {

bool is_caldav_kind(std::string_view kind) { return kind == "caldav" || kind == "icloud" || kind == "fastmail"; }

// A feed added before its user information went to the vault still has it in its address, in the
// account's settings and in its calendar's remote id. On first use the vault takes it, then both are
// rewritten without it in one transaction; a failure before the commit leaves the old address, which
// still works, and the next use tries again.
Result<void> move_feed_user_info(Engine& engine, store::Account const& account, provider::ics::IcsProvider const& feed)
{
    ZC_TRY(secrets::set_secret(engine.vault(), secret_key(account.id, feed_user_info_secret), *feed.user_info()));
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object, so the check below catches both broken JSON and JSON of another shape.
    auto config = nlohmann::json::parse(account.config, nullptr, false);
    if (!config.is_object())
        return fail("ajustes de la cuenta ilegibles");
    config["url"] = feed.url();
    // The caller's account stays as it was; only this copy carries the new config.
    store::Account updated = account;
    updated.config = config.dump();
    auto& store = engine.store();
    auto calendars = ZC_TRY(store.calendars());
    auto txn = ZC_TRY(store::Transaction::begin(store));
    ZC_TRY(store.upsert_account(updated));
    for (auto& calendar : calendars) {
        if (calendar.account_id != account.id)
            continue;
        // The feed's address doubles as the remote id, so it has to change together with the
        // config.
        calendar.remote_id = feed.url();
        ZC_TRY(store.upsert_calendar(calendar));
    }
    return txn.commit();
}

Result<std::unique_ptr<provider::Provider>> open_feed(Engine& engine, store::Account const& account)
{
    auto options = provider::ics::client_options();
    options.ca_file = engine.ca_file();
    auto const url = config_string(account.config, "url").value_or("");
    // User information in the address wins: the vault is read only when the address has none.
    auto const in_address = provider::ics::split_address(url).user_info.has_value();
    std::optional<std::string> user_info;
    if (!in_address)
        user_info = secrets::get_secret(engine.vault(), secret_key(account.id, feed_user_info_secret));
    auto feed = ZC_TRY(provider::ics::IcsProvider::open(url, options, std::move(user_info)));
    // This needs the opened feed, which by now has split the user information from the address. If
    // the move fails the whole open fails, even though the feed itself could be opened.
    if (in_address)
        ZC_TRY_CONTEXT(move_feed_user_info(engine, account, *feed), "guardar la contraseña del calendario en la bóveda");
    return std::unique_ptr<provider::Provider>(std::move(feed));
}

// The built-in providers.
Result<std::unique_ptr<provider::Provider>> builtin_provider(Engine& engine, store::Account const& account)
{
    std::string_view kind = account.kind;
    if (kind == "ics")
        return open_feed(engine, account);
    if (is_caldav_kind(kind)) {
        // A missing password does not stop here; it reaches the provider as an empty string, as do
        // a missing address and user name.
        auto password = secrets::get_secret(engine.vault(), secret_key(account.id, "password"));
        auto options = provider::caldav::client_options();
        options.ca_file = engine.ca_file();
        auto caldav = ZC_TRY(provider::caldav::CalDavProvider::open(config_string(account.config, "url").value_or(""),
            config_string(account.config, "user").value_or(""), password.value_or(""), options, &engine.random()));
        return std::unique_ptr<provider::Provider>(std::move(caldav));
    }
    if (kind == "microsoft") {
        auto tokens = ZC_TRY(token_source_for(engine, account));
        provider::graph::GraphOptions options;
        options.clock = &engine.clock();
        options.random = &engine.random();
        options.listing = engine.listing_limits();
        // The engine may name another base address; without one the provider's default is used.
        auto graph = ZC_TRY(provider::graph::GraphProvider::open(
            engine.microsoft_api_base().value_or(std::string(provider::graph::default_base_url)), std::move(tokens),
            account.email, std::move(options)));
        return std::unique_ptr<provider::Provider>(std::move(graph));
    }
    if (kind == "google") {
        auto tokens = ZC_TRY(token_source_for(engine, account));
        provider::google::GoogleOptions options;
        options.random = &engine.random();
        options.listing = engine.listing_limits();
        auto google = ZC_TRY(provider::google::GoogleProvider::open(
            engine.google_api_base().value_or(std::string(provider::google::default_base_url)), std::move(tokens),
            account.email, std::move(options)));
        return std::unique_ptr<provider::Provider>(std::move(google));
    }
    // A local account also has no branch here; provider_for answers it before this function is
    // reached.
    return fail("tipo de cuenta desconocido: " + account.kind);
}

} // namespace

Result<std::shared_ptr<oauth::TokenSource>> token_source_for(Engine& engine, store::Account const& account)
{
    // Any kind other than these two selects nullopt and so ends in the same refusal as a build
    // without a client.
    auto const& client = account.kind == "google" ? engine.google_client()
        : account.kind == "microsoft"              ? engine.microsoft_client()
                                                   : std::nullopt;
    if (!client)
        return fail("esta compilación no tiene cliente OAuth para " + account.kind);
    return oauth::TokenSource::make(*client, engine.shared_vault(), secret_key(account.id, "oauth"));
}

// For a local account the result is a success holding a null pointer, so callers must test the
// pointer as well as the result.
Result<std::unique_ptr<provider::Provider>> provider_for(Engine& engine, store::Account const& account)
{
    if (account.kind == "local")
        return std::unique_ptr<provider::Provider> {};
    if (engine.provider_factory())
        return engine.provider_factory()(engine, account);
    return builtin_provider(engine, account);
}

// Gives the first palette colour that no stored calendar uses, counting the calendars of every
// account. A failed read is only logged and answered with the first colour, since a colour is not
// worth failing the caller for.
std::string next_free_ink(Engine& engine)
{
    auto calendars = engine.store().calendars();
    if (!calendars)
        warn_dropped("color libre", calendars.error());
    if (!calendars || calendars->empty())
        return ink_palette[0];
    for (char const* ink : ink_palette) {
        bool used = std::any_of(calendars->begin(), calendars->end(), [&](store::Calendar const& c) { return c.ink == ink; });
        if (!used)
            return ink;
    }
    // All colours are taken, so they repeat by the number of calendars: if the palette held 8
    // colours, 10 calendars would give index 10 % 8 = 2, the third one.
    return ink_palette[calendars->size() % std::size(ink_palette)];
}

// The order matters: the provider is asked before anything is written, so an unreachable server or
// an empty listing leaves no trace. secret_name is used only when secret_value is present.
Result<store::Account> add_account(Engine& engine, provider::Provider& provider, std::string_view kind,
    std::string_view name, std::string_view email, std::string_view config, std::string_view secret_name,
    std::optional<std::string> secret_value)
{
    auto listed = provider.list_calendars();
    if (!listed)
        return listed.error().to_error();
    auto remote_calendars = listed.release_value();
    if (remote_calendars.empty())
        return fail("no_calendars");

    std::string id = valid_text(kind) + "-" + zeltocal::uuid_v4_simple(engine.random()).substr(0, 10);
    auto accounts = ZC_TRY(engine.store().accounts());
    // A locked vault refuses the secret before anything is stored.
    if (auto cause = secret_value ? secrets::lock_cause(engine.vault()) : std::nullopt)
        return secrets::VaultLocked::error(*cause);

    store::Account account;
    account.id = id;
    account.kind = valid_text(kind);
    account.name = valid_text(name);
    account.email = valid_text(email);
    account.config = valid_text(config);
    // Existing positions are not read; the count of accounts puts the new one after them, so with
    // three stored it gets 3.
    account.position = int64_t(accounts.size());
    // The account and its calendars are stored together: never an account without its calendars.
    auto txn = ZC_TRY(store::Transaction::begin(engine.store()));
    ZC_TRY(engine.store().upsert_account(account));

    int64_t n = 0;
    for (auto const& remote : remote_calendars) {
        store::Calendar calendar;
        // Calendar ids number the provider's listing from zero, as in "<account id>:0" and
        // "<account id>:1"; the same number is the calendar's position.
        calendar.id = id + ":" + std::to_string(n);
        calendar.account_id = id;
        calendar.remote_id = valid_text(remote.remote_id);
        calendar.name = valid_text(remote.name);
        if (remote.color)
            calendar.color = valid_text(*remote.color);
        // The colour is chosen from the store on each pass, after the previous calendar was
        // written, so the calendars of one account get different colours while free ones remain.
        calendar.ink = next_free_ink(engine);
        calendar.readonly = remote.readonly;
        calendar.is_default = remote.is_default;
        calendar.enabled = true;
        calendar.sync_state = "{}";
        calendar.position = n;
        ZC_TRY(engine.store().upsert_calendar(calendar));
        ++n;
    }
    ZC_TRY(txn.commit());

    // The secret only now: a failed write above leaves no secret of an account that does not exist.
    if (secret_value) {
        // The rows are already committed, so a failed secret is undone by removing the account.
        // The caller gets the vault's error either way; a failure of the removal itself is only
        // logged.
        if (auto stored = secrets::set_secret(engine.vault(), secret_key(id, secret_name), *secret_value); !stored) {
            if (auto withdrawn = remove_account(engine, id); !withdrawn)
                warn_dropped("retirar la cuenta " + id, withdrawn.error());
            return stored.release_error();
        }
    }
    return account;
}

} // namespace zeltocal_core::engine
