/*
 * Turns a person's connection details into a stored account with its first sync. The subscription
 * and CalDAV paths open a provider with the engine's CA file, let engine::add_account take it in,
 * and hand the stored account to connected(); the browser path gets its account from a completed
 * sign-in and ends in the same place. Failures become a code, "|" and a text, chosen by error kind
 * where there is one and otherwise by words in the text. The cancel sender in the application
 * state, guarded by its mutex, is shared by oauth_start, which waits, and oauth_cancel, which must
 * reach it from another call.
 */
#include "commands/connect_commands.h"

#include "state/app_handle.h"
#include "state/change_tail.h"
#include "wire/results.h"

#include <zeltocal/text.h>
#include <zeltocal_core/engine/oauth_account.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/provider/ics.h>

#include <array>
#include <cstdlib>
#include <utility>

#ifndef ZC_ICLOUD_CALDAV_URL
#define ZC_ICLOUD_CALDAV_URL "https://caldav.icloud.com/"
#endif
#ifndef ZC_FASTMAIL_CALDAV_URL
#define ZC_FASTMAIL_CALDAV_URL "https://caldav.fastmail.com/"
#endif

namespace zeltocal_desktop_lib::commands {

namespace {

namespace core = zeltocal_core;
namespace engine = zeltocal_core::engine;
namespace oauth = zeltocal_core::oauth;
using core::provider::ProviderErrorKind;

// The code goes first so that the page can split at the first "|", even when the message holds
// another one.
zeltocal::Error coded(std::string code, std::string const& message) { return zeltocal::Error(code + "|" + message); }

std::string trimmed(std::string_view text) { return std::string(zeltocal::text::trim(text)); }

// The end every connecting command shares: tell the page, sync once, the change tail, the answer.
CommandResult connected(lib::AppState const& state, core::store::Account const& account)
{
    // Runs once the account is stored, so a page that reloads on this event already finds it,
    // before the first sync has brought its events.
    lib::emit("changed", R"({"why":"account"})");
    // The sync's outcome travels inside the answer as a report and is not tested here: the command
    // still succeeds, because the account exists whatever the sync met.
    auto const report = engine::sync_account(*state.engine, account.id);
    after_local_change(state);
    nlohmann::ordered_json answer;
    answer["account"] = account_json(account);
    answer["report"] = sync_report_json(report);
    return answer;
}

// Test builds may point the presets at local servers (ZELTOCAL_TEST_ICLOUD_URL, ..._FASTMAIL_URL).
std::string preset_setting(char const* built_in, [[maybe_unused]] char const* variable)
{
#ifdef ZC_TEST_ENDPOINTS
    // A variable that is set but empty counts as unset, so the built-in address is used.
    if (char const* value = std::getenv(variable); value && *value)
        return value;
#endif
    return built_in;
}

// The answer text of a sign-in failure, by the OAuth kind found in the error's chain.
std::string sign_in_failure(zeltocal::Error const& error)
{
    auto const kind = oauth::OAuthError::from_error(error);
    if (kind) {
        // A kind that says everything leaves the part after "|" empty; administrator consent
        // carries the error's own text along. Kinds not named here fall through to "other" with
        // the whole error text.
        switch (kind->kind) {
        case oauth::OAuthErrorKind::Cancelled:
            return "cancelled|";
        case oauth::OAuthErrorKind::ScopeMissing:
            return "scope|";
        case oauth::OAuthErrorKind::AdminConsent:
            return "admin|" + kind->text;
        case oauth::OAuthErrorKind::Timeout:
            return "timeout|";
        case oauth::OAuthErrorKind::Offline:
            return "offline|";
        default:
            break;
        }
    }
    return "other|" + error.to_string();
}

} // namespace

std::string classify_error(zeltocal::Error const& error)
{
    std::string const text = error.to_string();
    // The typed kind goes before the text search because it is more certain: an Auth error whose
    // text also holds "connect" is answered as auth, not offline. A provider error of another kind
    // still goes through the text table.
    if (auto kind = core::provider::error_kind_of(error)) {
        if (*kind == ProviderErrorKind::NotFound)
            return "not_found|" + text;
        if (*kind == ProviderErrorKind::Auth)
            return "auth|" + text;
        if (*kind == ProviderErrorKind::Offline)
            return "offline|" + text;
    }
    // Searched from the top, case-sensitively, and the first hit wins, so the order decides for a
    // text with two needles: "PROPFIND 404 ... connect" gives not_caldav. "PROPFIND 4" has no
    // closing digit so that it covers 400 to 499.
    static constexpr std::array<std::pair<char const*, char const*>, 7> by_text = { {
        { "no_calendars", "no_calendars" },
        { "no es un calendario", "not_calendar" },
        { "no se encontró el servidor", "not_caldav" },
        { "PROPFIND 4", "not_caldav" },
        { "dns", "offline" },
        { "connect", "offline" },
        { "error sending request", "offline" },
    } };
    for (auto const& [needle, code] : by_text)
        if (text.find(needle) != std::string::npos)
            return std::string(code) + "|" + text;
    return "other|" + text;
}

std::string caldav_preset(std::string_view kind)
{
    if (kind == "icloud")
        return preset_setting(ZC_ICLOUD_CALDAV_URL, "ZELTOCAL_TEST_ICLOUD_URL");
    if (kind == "fastmail")
        return preset_setting(ZC_FASTMAIL_CALDAV_URL, "ZELTOCAL_TEST_FASTMAIL_URL");
    return {};
}

CommandResult add_ics(lib::AppState const& state, AddIcsArgs const& args)
{
    auto& eng = *state.engine;
    auto options = core::provider::ics::client_options();
    options.ca_file = eng.ca_file();
    auto opened = core::provider::ics::IcsProvider::open(args.url, options);
    // Failing to open is answered as "other" without classification; errors from listing the
    // calendars onwards go through classify_error.
    if (!opened)
        return coded("other", opened.error().to_string());
    auto& feed = **opened;
    auto listed = feed.list_calendars();
    if (!listed)
        return zeltocal::Error(classify_error(listed.error().to_error()));
    // A blank name falls back to that of the first calendar listed; with no calendar listed it
    // stays empty.
    std::string name = trimmed(args.name);
    if (name.empty() && !listed->empty())
        name = listed->front().name;
    // The address goes into the settings without its user information, which the vault keeps.
    std::string config = "{\"url\":";
    // Quotes and escapes the address, so that a quote or backslash in it cannot break the
    // hand-built JSON.
    zeltocal::text::append_json_string(config, feed.url());
    config += "}";
    auto added = engine::add_account(
        eng, feed, "ics", name, "", config, std::string(engine::feed_user_info_secret), feed.user_info());
    if (!added)
        return zeltocal::Error(classify_error(added.error()));
    auto calendars = eng.store().calendars();
    if (!calendars)
        return zeltocal::Error(classify_error(calendars.error()));
    // Each calendar is a copy, so the new name counts only once upsert_calendar stores it. The
    // loop stops at the first calendar of this account, and those of other accounts are passed
    // over.
    for (auto calendar : *calendars) {
        if (calendar.account_id != added->id)
            continue;
        calendar.name = name;
        if (auto stored = eng.store().upsert_calendar(calendar); !stored)
            return zeltocal::Error(classify_error(stored.error()));
        break;
    }
    return connected(state, *added);
}

CommandResult add_caldav(lib::AppState const& state, AddCaldavArgs const& args)
{
    auto& eng = *state.engine;
    std::string const preset = caldav_preset(args.kind);
    // For a preset kind the address in the arguments is ignored; for other kinds it is used
    // without surrounding blanks.
    std::string const url = preset.empty() ? trimmed(args.url) : preset;
    std::string const user = trimmed(args.user);
    auto options = core::provider::caldav::client_options();
    options.ca_file = eng.ca_file();
    // The user name is trimmed but the password is passed exactly as typed, since blanks may
    // belong to it.
    auto opened = core::provider::caldav::CalDavProvider::open(url, user, args.password, options, &eng.random());
    if (!opened)
        return zeltocal::Error(classify_error(opened.error()));
    auto& server = **opened;
    std::string name = trimmed(args.name);
    if (name.empty())
        name = user;
    std::string const email = user.find('@') != std::string::npos ? user : std::string();
    std::string config = "{\"url\":";
    zeltocal::text::append_json_string(config, server.base_url());
    config += ",\"user\":";
    zeltocal::text::append_json_string(config, user);
    config += "}";
    auto added = engine::add_account(eng, server, args.kind, name, email, config, "password", args.password);
    if (!added)
        return zeltocal::Error(classify_error(added.error()));
    return connected(state, *added);
}

CommandResult oauth_start(
    lib::AppState const& state, OauthStartArgs const& args, oauth::BrowserOpener const& open_browser)
{
    auto& eng = *state.engine;
    // A kind other than these two gives an empty optional, refused below just like a client the
    // engine does not have. The reference is bound to a temporary and keeps it alive to the end of
    // the function.
    auto const& client = args.kind == "google" ? eng.google_client()
        : args.kind == "microsoft"             ? eng.microsoft_client()
                                               : std::nullopt;
    if (!client)
        return zeltocal::Error("unavailable|esta compilación no trae ese inicio de sesión");

    auto [sender, receiver] = oauth::cancel_channel();
    {
        // Replacing the sender drops the one there, which ends an earlier sign-in still waiting.
        std::lock_guard lock(state.signin_cancel_mutex);
        state.signin_cancel = std::move(sender);
    }
    // Called after the lock is released: sign_in can wait long for the browser, and oauth_cancel
    // needs the same mutex to end that wait.
    auto signed_in = oauth::sign_in(*client, { args.texts.first, args.texts.second }, args.login_hint,
        open_browser, receiver);
    if (!signed_in)
        return zeltocal::Error(sign_in_failure(signed_in.error()));
    auto account = engine::add_oauth_account(eng, args.kind, *signed_in);
    if (!account)
        return zeltocal::Error(classify_error(account.error()));
    return connected(state, *account);
}

CommandResult oauth_cancel(lib::AppState const& state, OauthCancelArgs const&)
{
    std::optional<oauth::CancelSender> taken;
    {
        std::lock_guard lock(state.signin_cancel_mutex);
        // The sender is taken out under the lock and used after it, so the mutex is held only for
        // the swap, and a second cancel finds nothing to send to.
        taken.swap(state.signin_cancel);
    }
    if (taken)
        taken->send();
    return nullptr;
}

CommandResult admin_consent_url(lib::AppState const& state, AdminConsentUrlArgs const& args)
{
    auto const& client = state.engine->microsoft_client();
    if (!client)
        return nullptr;
    // A view into the arguments' own string, which outlives the call below; without an e-mail it
    // stays empty and the address is built from the client alone.
    std::optional<std::string_view> email;
    if (args.email)
        email = *args.email;
    return oauth::admin_consent_url(client->client_id, email);
}

} // namespace zeltocal_desktop_lib::commands
