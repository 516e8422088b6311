#include <zeltocal_core/engine/oauth_account.h>

#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/oauth/tokens.h>

#include "engine/engine_util.h"

#include <zeltocal/text.h>

#include <mutex>

namespace zeltocal_core::engine {

namespace {

using zeltocal::fail;
using zeltocal::Result;

constexpr std::string_view temporary_prefix = "acc/tmp-";

// Sign-ins store their accounts one at a time, so the removal of parked tokens that an earlier run
// left behind can never take those of a sign-in still listing its calendars.
std::mutex g_signin_accounts;

// The first account of that kind and (non-empty) e-mail, in the store's order.
std::optional<store::Account> find_account(
    std::vector<store::Account> const& accounts, std::string_view kind, std::string const& email)
{
    if (email.empty())
        return std::nullopt;
    for (auto const& account : accounts)
        if (account.kind == kind && account.email == email)
            return account;
    return std::nullopt;
}

Result<store::Account> renew_account(Engine& engine, store::Account const& account, oauth::StoredTokens const& tokens)
{
    ZC_TRY(oauth::stored_tokens_json(engine.vault(), secret_key(account.id, "oauth"), tokens));
    ZC_TRY(engine.store().set_account_status(account.id, std::nullopt, std::nullopt));
    return account;
}

// Parks the tokens under a temporary id, lists the calendars with them and stores the account; the
// parked entries are removed whatever the outcome.
Result<store::Account> create_account(Engine& engine, std::string_view kind, std::string const& email,
    std::string const& display_name, oauth::StoredTokens const& tokens)
{
    std::string const temporary_id = "tmp-" + zeltocal::uuid_v4(engine.random());
    ZC_TRY(oauth::stored_tokens_json(engine.vault(), secret_key(temporary_id, "oauth"), tokens));

    auto created = [&]() -> Result<store::Account> {
        store::Account parked;
        parked.id = temporary_id;
        parked.kind = std::string(kind);
        parked.email = email;
        auto provider = ZC_TRY(provider_for(engine, parked));
        if (!provider)
            return fail("sin proveedor");
        std::string const secret = secrets::get_secret(engine.vault(), secret_key(temporary_id, "oauth")).value_or("");
        std::string config = "{\"name\":";
        zeltocal::text::append_json_string(config, valid_text(display_name));
        config += "}";
        return add_account(engine, *provider, kind, email, email, config, "oauth", secret);
    }();

    ZC_TRY(secrets::remove_prefix(engine.vault(), "acc/" + temporary_id + "/"));
    return created;
}

} // namespace

Result<store::Account> add_oauth_account(Engine& engine, std::string_view kind, oauth::SignInResult const& signed_in)
{
    std::lock_guard lock(g_signin_accounts);
    // A sign-in that ended between parking its tokens and removing them (the process was killed) left
    // a refresh token behind; nothing else uses these keys.
    if (auto removed = secrets::remove_prefix(engine.vault(), std::string(temporary_prefix)); removed.is_error())
        warn_dropped("quitar tokens aparcados", removed.error());

    std::string const email = unicode_lower(signed_in.claims.email.value_or(""));
    auto const accounts = ZC_TRY(engine.store().accounts());
    auto const tokens = ZC_TRY(oauth::tokens_from_reply(signed_in.tokens, std::nullopt));
    if (auto existing = find_account(accounts, kind, email))
        return renew_account(engine, *existing, tokens);
    return create_account(engine, kind, email, signed_in.claims.name.value_or(email), tokens);
}

} // namespace zeltocal_core::engine
