/*
 * Holds the update state that several threads share, and carries one feed check from request to
 * outcome. `check` looks at the state, takes the check guard without waiting, collects the feed in
 * memory, hands the bytes to `verify_feed`, compares versions and publishes the result through
 * `set_state`. The state and the cached feed sit behind separate mutexes, and a successful check
 * fills the cache before it announces its outcome. The settings are const members fixed at
 * construction, so they are read without a lock.
 */
#include "update/updater.h"

#include <zeltocal/log.h>
#include <zeltocal_core/http.h>
#include <zeltocal_link/url.h>

#include <cstdlib>

namespace zeltocal_desktop_lib::update {

namespace http = zeltocal_core::http;
using zeltocal::Result;

std::string_view default_feed_url() { return "https://karvonix.com/calendar/updates/v1/stable.json"; }

std::string choose_feed_url(std::optional<std::string_view> variable)
{
    // A value that is set but refused falls back to the default just as an unset one does, with no
    // error and no log line.
    if (variable && zeltocal_link::url_allowed(*variable))
        return std::string(*variable);
    return std::string(default_feed_url());
}

KeyTable keys_of_this_build()
{
    KeyTable keys = trusted_keys();
#ifdef ZC_UPDATE_TEST_KEY
    // Tests of the whole program sign their feeds with a key of their own. Release builds leave
    // this switch out, so no variable can change whom the program trusts.
    if (char const* key = std::getenv("ZELTOCAL_UPDATE_TEST_KEY"); key && *key)
        keys["c1"] = key;
#endif
    return keys;
}

PendingInstallKind known_install_kind(std::optional<std::string> kind)
{
    // The promise is fulfilled before its future is handed out, so a wait on the result returns at
    // once. The shared state outlives this local promise.
    std::promise<std::optional<std::string>> known;
    known.set_value(std::move(kind));
    return known.get_future().share();
}

std::shared_ptr<Updater> Updater::create(std::filesystem::path data_folder, std::string version,
    PendingInstallKind install_kind, Notifier notifier, UpdaterOptions options)
{
    // `getenv` gives null for an unset variable, and a string_view must not be built from null,
    // hence the optional. A variable set to empty text still counts as present and is left to
    // `choose_feed_url` to judge.
    char const* variable = std::getenv("ZELTOCAL_UPDATE_FEED");
    return std::make_shared<Updater>(std::move(data_folder),
        choose_feed_url(variable ? std::optional<std::string_view>(variable) : std::nullopt), std::move(version),
        std::move(install_kind), std::move(notifier), std::move(options));
}

Updater::Updater(std::filesystem::path data_folder, std::string feed_url, std::string version,
    std::optional<std::string> install_kind, Notifier notifier, UpdaterOptions options)
    : Updater(std::move(data_folder), std::move(feed_url), std::move(version),
          known_install_kind(std::move(install_kind)), std::move(notifier), std::move(options))
{
}

Updater::Updater(std::filesystem::path data_folder, std::string feed_url, std::string version,
    PendingInstallKind install_kind, Notifier notifier, UpdaterOptions options)
    : m_data_folder(std::move(data_folder))
    , m_feed_url(std::move(feed_url))
    , m_version(std::move(version))
    , m_install_kind(std::move(install_kind))
    , m_notifier(std::move(notifier))
    , m_options(std::move(options))
{
}

UpdateState Updater::state() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state;
}

void Updater::set_state(UpdateState state)
{
    {
        // The inner block ends the lock before the notifier runs. A notifier that calls `state()`
        // would otherwise wait for a mutex its own thread holds.
        std::lock_guard lock(m_state_mutex);
        m_state = std::move(state);
    }
    // Calling an empty std::function throws, so an updater may be built without a notifier.
    if (m_notifier)
        m_notifier();
}

std::optional<UpdateCheck> Updater::last_check() const
{
    std::lock_guard lock(m_check_mutex);
    return m_last_check;
}

std::string Updater::last_signed_feed() const
{
    std::lock_guard lock(m_check_mutex);
    return m_last_signed_feed;
}

void Updater::set_last_check(UpdateCheck check, std::string signed_feed)
{
    // One lock covers both assignments, so neither getter can run between them. Each getter takes
    // the lock by itself.
    std::lock_guard lock(m_check_mutex);
    m_last_check = std::move(check);
    m_last_signed_feed = std::move(signed_feed);
}

std::optional<std::string> package_kind(std::optional<std::string> const& install_kind, UpdateCheck const& check)
{
    if (!install_kind)
        return std::nullopt;
    auto const& kind = *install_kind;
    if (kind != "nsis" && kind != "rpm" && kind != "deb" && kind != "appimage")
        return std::nullopt;
    // Both maps must list the kind: a "deb" package with a download entry but no address gives
    // nothing. `offer` relies on this when it looks up the size.
    if (!check.downloads.contains(kind) || !check.urls.contains(kind))
        return std::nullopt;
    return kind;
}

namespace {

// Collects the feed's bytes as they came; the client's limit stops a longer feed while it arrives.
struct FeedSink : http::BodySink {
    std::string bytes;
    // Refuses no answer by its status; `fetch_feed` judges the status once the transfer is over.
    Result<void> begin(http::Response const&) override { return {}; }
    Result<void> write(std::string_view piece) override
    {
        bytes.append(piece);
        return {};
    }
};

Result<std::string> fetch_feed(Updater const& updater)
{
    http::ClientOptions options;
    options.timeout = updater.options().feed_timeout;
    options.user_agent = UPDATE_USER_AGENT;
    options.redirects = http::RedirectPolicy::Client;
    options.max_body_bytes = FEED_MAX_BYTES;
    options.ca_file = updater.options().ca_file;
    auto client = http::Client::open(std::move(options));
    if (!client)
        return client.release_error();
    FeedSink sink;
    auto answer = client->download({ "GET", updater.feed_url(), {}, std::nullopt, {} }, sink);
    if (!answer) {
        auto error = answer.release_error().error;
        // Only the size limit gets a message of its own; other transfer errors pass through
        // unchanged.
        if (error.code() == http::TOO_LARGE_CODE)
            return zeltocal::fail("canal demasiado grande");
        return error;
    }
    // A transfer can succeed and still bring an error status, which is turned into a failure here,
    // before the body reaches verification.
    if (!answer->is_success())
        return zeltocal::fail("HTTP " + answer->status_line());
    return std::move(sink.bytes);
}

states::Available offer(Updater const& updater, UpdateCheck const& check, std::string const& lang)
{
    states::Available available;
    available.version = check.version;
    available.notes = pick_notes(check.notes, lang).value_or("");
    available.kind = package_kind(updater.install_kind(), check);
    available.page = check.page;
    // `at` cannot throw here, since `package_kind` names a kind only when `downloads` has it.
    // Without a kind the size stays empty, while version, notes and page are still offered.
    if (available.kind)
        available.size = check.downloads.at(*available.kind).size;
    return available;
}

} // namespace

UpdateState check(Updater& updater, std::string const& lang)
{
    // Checked before anything is set, so that Checking never replaces a running download or a
    // package that is ready.
    auto const current = updater.state();
    if (current.is<states::Downloading>() || current.is<states::Ready>())
        return updater.state();
    // A second caller does not queue behind the network work; it gets the current state at once.
    // The guard is held until this function returns.
    std::unique_lock guard(updater.check_guard(), std::try_to_lock);
    if (!guard.owns_lock())
        return updater.state();
    // Such an installation fetches nothing: it reports UpToDate with the present time and leaves
    // the cached feed alone.
    if (updater.install_kind() == "msix") {
        UpdateState const up_to_date = states::UpToDate { now_ms() };
        updater.set_state(up_to_date);
        return up_to_date;
    }
    updater.set_state(states::Checking {});

    // Declared outside the lambda because the exact bytes that were verified are needed again for
    // the cache.
    std::string feed;
    auto verified = [&]() -> Result<UpdateCheck> {
        auto fetched = fetch_feed(updater);
        if (!fetched)
            return fetched.release_error();
        feed = fetched.release_value();
        return verify_feed(feed, updater.feed_url(), updater.options().keys);
    }();
    // A failure changes only the state; the last verified feed stays cached.
    if (!verified) {
        std::string const text = verified.error().to_string();
        zeltocal::log::Logger("zeltocal_desktop_lib::update").warn("actualizaciones: " + text);
        UpdateState const failed = states::Failed { text };
        updater.set_state(failed);
        return failed;
    }
    UpdateState outcome;
    // Only a strictly greater version is offered. With 0.1.11 running, a feed that names 0.1.11 or
    // 0.1.10 gives UpToDate.
    if (compare_versions(verified->version, updater.version()) == std::strong_ordering::greater)
        outcome = offer(updater, *verified, lang);
    else
        outcome = states::UpToDate { now_ms() };
    // The cache is filled first, so whoever reacts to the notifier already finds the feed behind
    // the new state. `outcome` must be complete by now, because the check is moved away here.
    updater.set_last_check(verified.release_value(), std::move(feed));
    updater.set_state(outcome);
    return outcome;
}

} // namespace zeltocal_desktop_lib::update
