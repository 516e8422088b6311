/*
 * Runs the vault against a real Secret Service without touching the user's own keyring. The single
 * test executes twice: the outer run checks that the tools are installed and starts this same
 * program again inside a private D-Bus session, and the inner run, recognised by an environment
 * variable, does the actual checks. The inner run's exit status carries the verdict back, with one
 * value kept for a daemon that did not come up, which skips the test instead of failing it.
 */
#include "secrets_fixture.h"

#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_platform/keyring.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace zeltocal_core::secrets;
using secrets_test::TempDir;

namespace {

constexpr char const* inner_switch = "ZC_SECRET_SERVICE_SESSION";
// The script writes this number out as "exit 77", so the two must change together.
constexpr int daemon_failed = 77;

// Looks through PATH from left to right for an executable of that name. Empty PATH entries are
// passed over, and an unset PATH finds nothing.
bool on_path(std::string const& program)
{
    char const* path = std::getenv("PATH");
    if (!path)
        return false;
    std::string_view rest = path;
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        auto const dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
        // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last directory forever.
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Runs this same test again inside a private session bus with gnome-keyring's Secret Service, its
// keyring unlocked, in a temporary HOME. The exit status of that run (or daemon_failed).
int run_inside_session(TempDir const& home, std::string const& test_name)
{
    // The script gets its paths as arguments, never spliced into its text.
    std::string const script = R"(
set -eu
export HOME="$1"
export XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_CACHE_HOME="$1/cache" XDG_RUNTIME_DIR="$1/run"
mkdir -p -m 700 "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
printf 'zeltocal-test' | gnome-keyring-daemon --unlock --daemonize --components=secrets >/dev/null 2>&1 || exit 77
# The daemon claims its bus name only after --daemonize returns; a call before that would have the bus
# start a second daemon, which races the first for the keyring.
tries=0
until dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  tries=$((tries + 1))
  [ "$tries" -lt 250 ] || exit 77
  sleep 0.02
done
ZC_SECRET_SERVICE_SESSION=1 exec "$2" --gtest_filter="$3"
)";
    // Resolved here, because inside the script /proc/self/exe would name the program reading it,
    // not this test.
    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto const home_path = home.path().string();
    auto const filter = test_name;
    // For sh -c, the word after the script becomes $0, so home_path, self and filter arrive as $1,
    // $2 and $3.
    std::vector<std::string> args { "dbus-run-session", "--", "sh", "-c", script, "sh", home_path, self, filter };
    // These pointers lead into the strings of `args`, which must therefore stay unchanged until
    // the process has been spawned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "dbus-run-session", nullptr, nullptr, argv.data(), environ) != 0)
        return daemon_failed;
    int status = 0;
    // A run ended by a signal has no exit status. It gives -1, which fails the outer test, unlike
    // daemon_failed, which skips it.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

// The vault keeps its key in the real Secret Service, reads it back on the next start, and takes the
// recovery path once the entry is gone.
TEST(SecretService, KeepsTheVaultKeyAndSetsTheVaultAsideWhenTheKeyIsGone)
{
    auto const* info = testing::UnitTest::GetInstance()->current_test_info();
    // The full name serves as the filter, so the inner run executes this test and no other.
    std::string const name = std::string(info->test_suite_name()) + "." + info->name();
    if (!std::getenv(inner_switch)) {
        if (!on_path("dbus-run-session") || !on_path("dbus-send") || !on_path("gnome-keyring-daemon"))
            GTEST_SKIP() << "dbus-run-session, dbus-send or gnome-keyring-daemon is not installed (scripts/setup.sh "
                            "installs them)";
        TempDir home;
        int const status = run_inside_session(home, name);
        if (status == daemon_failed)
            GTEST_SKIP() << "gnome-keyring-daemon did not start or claim its name in a private session bus";
        EXPECT_EQ(status, 0) << "the run inside the session bus failed; its output is above";
        return;
    }

    ::unsetenv("ZELTOCAL_KEYRING");
    auto setup = select_keyring();
    ASSERT_TRUE(setup);
    // Makes sure the inner run really works with the system keyring and not with another kind of
    // store.
    ASSERT_NE(dynamic_cast<OsCredentialStore*>(setup->main_store.get()), nullptr);
    ASSERT_TRUE(zeltocal_platform::keyring::remove(key_service, key_user).has_value());

    TempDir dir;
    auto const folder = dir / "data";
    VaultOptions options;
    // Long enough that no background retry takes part in what the test observes.
    options.retry_interval = std::chrono::hours(1);
    {
        // The vault is closed at the end of this block, so the next opening has to fetch the key
        // from the keyring and cannot profit from what was in memory.
        auto vault = open_vault(folder, setup, options);
        ASSERT_TRUE(vault.has_value()) << vault.error().to_string();
        EXPECT_FALSE(is_locked(**vault));
        ASSERT_TRUE(set_secret(**vault, "acc/caldav-1/password", "contraseña").has_value());
    }
    // The key file is the fallback for a store that does not take the key; its absence shows that
    // the keyring took it.
    EXPECT_FALSE(std::filesystem::exists(folder / "vault.key"));
    auto const stored = zeltocal_platform::keyring::lookup(key_service, key_user);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    ASSERT_TRUE(stored->has_value());
    // Kept for later: once the entry is removed, this copy is the one means left to open the old
    // vault.
    auto const first_key = decode_master_key(**stored);
    ASSERT_TRUE(first_key.has_value());

    {
        auto vault = open_vault(folder, setup, options);
        ASSERT_TRUE(vault.has_value());
        EXPECT_EQ(get_secret(**vault, "acc/caldav-1/password"), "contraseña");
    }

    // The keyring still answers but no longer has the key. That is different from a keyring that
    // fails: the vault is set aside and a new one begins, where a failure would leave it locked.
    ASSERT_TRUE(zeltocal_platform::keyring::remove(key_service, key_user).has_value());
    auto vault = open_vault(folder, setup, options);
    ASSERT_TRUE(vault.has_value());
    EXPECT_FALSE(is_locked(**vault));
    EXPECT_FALSE(get_secret(**vault, "acc/caldav-1/password"));
    EXPECT_FALSE(std::filesystem::exists(folder / "vault.bin"));
    int set_aside = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (auto q = is_quarantine_name(entry.path())) {
            ++set_aside;
            // The set-aside file must still open with the old key, so no password is lost if that
            // key turns up again.
            auto entries = decrypt_vault(*first_key, secrets_test::read_bytes(q->path));
            ASSERT_TRUE(entries.has_value());
            EXPECT_EQ(entries->at("acc/caldav-1/password"), "contraseña");
        }
    }
    EXPECT_EQ(set_aside, 1);
    auto const new_key = zeltocal_platform::keyring::lookup(key_service, key_user);
    ASSERT_TRUE(new_key.has_value() && new_key->has_value());
    // The new vault gets a key of its own, stored in place of the entry that was removed.
    EXPECT_NE(decode_master_key(**new_key), first_key);
}
