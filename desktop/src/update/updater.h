#pragma once

// Room update/: the updater, its feed, package and install kind, the installers (the window's, and
// in root_step.h the root step of a deb install: the one part of the program that runs as root), the
// command-line update, and the suggestion sender. It includes no other room of desktop/src/: what it
// tells the page goes through the notifier its caller passes in.
//
// The update machinery's shared object: where the feed is, which version runs, how the program was
// installed, the state the interface shows and the last feed that passed verification. Every change
// of state is announced through the notifier.
//
// Locks: `check_guard` is held across one whole check or one whole package download (network and
// disk work); `install_lock` across one whole install (download, second verification, launch). The
// state and the cached check each have a short mutex of their own, held only to copy or replace the
// value, never both at once and never across other work. Order: install_lock, then check_guard.

#include "update/feed.h"
#include "update/update_state.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::update {

// Called without arguments after every change of state, on the thread that made it, with no lock
// of the updater held.
using Notifier = std::function<void()>;

// "https://<maker's host>/calendar/updates/v1/stable.json".
std::string_view default_feed_url();
// The feed address for a value of ZELTOCAL_UPDATE_FEED: the value itself when link's url_allowed
// accepts it (https, or any scheme on 127.0.0.1 or localhost), else the default.
std::string choose_feed_url(std::optional<std::string_view> variable);

// The keys this program trusts: the built-in table; in a build with the test seam compiled in
// (ZC_UPDATE_TEST_KEY), a Base64 key in ZELTOCAL_UPDATE_TEST_KEY takes the place of "c1".
KeyTable keys_of_this_build();

// What tests shorten or replace; the program uses the defaults.
struct UpdaterOptions {
    KeyTable keys = keys_of_this_build();
    std::chrono::milliseconds feed_timeout { std::chrono::seconds(20) };
    std::chrono::milliseconds package_timeout { std::chrono::seconds(1800) };
    std::chrono::milliseconds progress_interval { 250 };
    // A PEM file of certificates to trust instead of the system's (tests' own TLS server).
    std::string ca_file;
};

// The install kind as it becomes known: the program learns it on a thread of its own while it starts
// (asking the package manager takes a while), so the updater holds the answer still to come.
using PendingInstallKind = std::shared_future<std::optional<std::string>>;

// An install kind already known.
PendingInstallKind known_install_kind(std::optional<std::string> kind);

class Updater {
public:
    // A new updater in state Idle, with no cached check; the feed address from ZELTOCAL_UPDATE_FEED
    // (choose_feed_url). Never fails, logs nothing.
    static std::shared_ptr<Updater> create(std::filesystem::path data_folder, std::string version,
        PendingInstallKind install_kind, Notifier notifier, UpdaterOptions options = {});
    // The same with a feed address of the caller's, taken as it is.
    Updater(std::filesystem::path data_folder, std::string feed_url, std::string version,
        std::optional<std::string> install_kind, Notifier notifier, UpdaterOptions options);
    Updater(std::filesystem::path data_folder, std::string feed_url, std::string version,
        PendingInstallKind install_kind, Notifier notifier, UpdaterOptions options);

    Updater(Updater const&) = delete;
    Updater& operator=(Updater const&) = delete;

    // A copy of the current state. Any thread.
    UpdateState state() const;
    // Replaces the state, then calls the notifier outside the lock. Any thread.
    void set_state(UpdateState state);

    // A copy of the last verified feed, or nothing before the first. Any thread.
    std::optional<UpdateCheck> last_check() const;
    // The bytes of that feed as they were fetched and verified, envelope and signature included (what
    // root's install step checks again); empty before the first. Any thread.
    std::string last_signed_feed() const;
    // Replaces both whole. Any thread.
    void set_last_check(UpdateCheck check, std::string signed_feed);

    std::filesystem::path const& data_folder() const { return m_data_folder; }
    std::string const& feed_url() const { return m_feed_url; }
    std::string const& version() const { return m_version; }
    // Waits for the install kind while it is still being learnt (only just after start). Any thread.
    std::optional<std::string> const& install_kind() const { return m_install_kind.get(); }
    UpdaterOptions const& options() const { return m_options; }

    // One check or one download at a time (see the lock order above).
    std::mutex& check_guard() { return m_check_guard; }
    // One install at a time, whole.
    std::mutex& install_lock() { return m_install_lock; }

private:
    std::filesystem::path const m_data_folder;
    std::string const m_feed_url;
    std::string const m_version;
    PendingInstallKind const m_install_kind;
    Notifier const m_notifier;
    UpdaterOptions const m_options;

    std::mutex m_install_lock;
    std::mutex m_check_guard;

    mutable std::mutex m_state_mutex;
    UpdateState m_state; // guarded by m_state_mutex

    mutable std::mutex m_check_mutex;
    std::optional<UpdateCheck> m_last_check; // guarded by m_check_mutex
    std::string m_last_signed_feed;          // guarded by m_check_mutex
};

// The update check: unless a download is running or done, or another check runs, sets Checking,
// fetches the feed (20 s, user agent "ZeltoCalendar/0.1.11", at most FEED_MAX_BYTES read), verifies
// it, caches it and sets UpToDate or Available; any failure sets Failed and logs the warning
// "actualizaciones: {}". Answers the state it set, or the current one when it set none; never
// fails. Blocks for the network: call it on a worker thread.
UpdateState check(Updater& updater, std::string const& lang);

// The package kind this installation can install from `check`: the install kind when it is nsis,
// rpm, deb or appimage and the check has both a download and an address for it; else nothing.
std::optional<std::string> package_kind(std::optional<std::string> const& install_kind, UpdateCheck const& check);

// "ZeltoCalendar/0.1.11": the user agent of the feed and package requests.
inline constexpr char const* UPDATE_USER_AGENT = "ZeltoCalendar/0.1.11";

} // namespace zeltocal_desktop_lib::update
