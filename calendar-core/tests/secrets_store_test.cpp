/*
 * Checks which credential store is chosen and how each kind of store answers. The environment
 * variables that steer the choice are set through EnvVar objects, and select_keyring is then
 * called afresh for each value. The last test goes one step further and opens vaults on a system
 * store that cannot reach its service, to show what the vault makes of that failure.
 */
#include "secrets_fixture.h"

#include <zeltocal_testing/env_var.h>

#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>

#include <cstdlib>

#include <gtest/gtest.h>

using namespace zeltocal_core::secrets;
using secrets_test::TempDir;

namespace {

using zeltocal_testing::EnvVar;

} // namespace

TEST(SelectKeyring, OnlyTheExactWordOffTurnsTheStoreOff)
{
    // A null `value` stands for an unset variable, which is distinct from the empty string;
    // neither turns the store off.
    struct Case { char const* value; bool off; };
    static constexpr Case cases[] = {
        { "off", true }, { nullptr, false }, { "OFF", false }, { "off ", false }, { " off", false },
        { "0", false }, { "", false }, { "\xff", false },
    };
    for (auto const& c : cases) {
        EnvVar const keyring("ZELTOCAL_KEYRING", c.value);
        auto setup = select_keyring();
        // Off is expressed as a null setup, so callers have to check the pointer before using
        // main_store.
        EXPECT_EQ(setup == nullptr, c.off) << (c.value ? c.value : "(unset)");
        if (setup) {
            EXPECT_NE(dynamic_cast<OsCredentialStore*>(setup->main_store.get()), nullptr);
            EXPECT_EQ(setup->main_store->name(), "llavero del sistema");
        }
    }
}

TEST(SelectKeyring, NoExtraStoresWhateverTheProbeSays)
{
    for (char const* probe : { static_cast<char const*>(nullptr), "", "kwallet", "1" }) {
        EnvVar const keyring("ZELTOCAL_KEYRING", nullptr);
        EnvVar const env("ZELTO_SECRET_PROBE", probe);
        EXPECT_TRUE(probe_keyrings().empty());
        auto setup = select_keyring();
        ASSERT_TRUE(setup && setup->extra_stores);
        EXPECT_TRUE(setup->extra_stores().empty());
    }
}

// The override slot is process-wide and fills once, so one test covers it.
TEST(SelectKeyring, TheOverrideSlotFillsOnceAndIsForwardedTo)
{
    EnvVar const keyring("ZELTOCAL_KEYRING", nullptr);
    auto memory = std::make_shared<MemoryCredentialStore>("memoria");
    ASSERT_TRUE(install_override_store(memory));
    // The second store is turned down and the first stays. Nothing here empties the slot again, so
    // it remains filled for whatever runs later in this process.
    EXPECT_FALSE(install_override_store(std::make_shared<MemoryCredentialStore>()));

    auto setup = select_keyring();
    ASSERT_TRUE(setup);
    EXPECT_NE(dynamic_cast<OverrideCredentialStore*>(setup->main_store.get()), nullptr);
    // The name is still that of the system keyring, not "memoria", so log messages read the same
    // with an override in place.
    EXPECT_EQ(setup->main_store->name(), "llavero del sistema");
    ASSERT_TRUE(setup->main_store->set("s", "u", "v").has_value());
    EXPECT_EQ(memory->peek("s", "u"), "v");
    EXPECT_EQ(setup->main_store->get("s", "u")->value(), "v");
    // A missing entry is a successful answer without a value, not an error. The vault depends on
    // this difference.
    EXPECT_FALSE(setup->main_store->get("s", "other")->has_value());
}

TEST(CredentialStore, ReadOnlyPlaceholderHasNothingAndRefusesWrites)
{
    ReadOnlyCredentialStore store("llavero de otro");
    EXPECT_EQ(store.name(), "llavero de otro");
    auto got = store.get(key_service, key_user);
    // Reading succeeds and finds nothing, so the vault counts this store as one that answers and
    // lacks the key; an error would count as a store that is down.
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(store.set(key_service, key_user, "x").error().to_string(), "solo lectura");
}

// Where no Secret Service answers, the system store fails like any store that does not answer: an
// existing vault stays locked, and a new one keeps its key in vault.key.
TEST(CredentialStore, WithoutASecretServiceTheSystemStoreDoesNotAnswer)
{
    EnvVar const bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zeltocal-test-bus");
    EnvVar const display("DISPLAY", nullptr);
    EnvVar const keyring("ZELTOCAL_KEYRING", nullptr);
    // Put together by hand because select_keyring could return the override store if the test
    // above has already run in this process.
    auto setup = std::make_shared<CredentialStoreSetup>();
    setup->main_store = std::make_shared<OsCredentialStore>();

    auto got = setup->main_store->get(key_service, key_user);
    ASSERT_TRUE(got.is_error());
    EXPECT_FALSE(got.error().to_string().empty());

    TempDir dir;
    VaultOptions options;
    options.retry_interval = std::chrono::hours(1);
    // A new folder holds no vault that another key might open, so it is safe to create a key and
    // keep it in a file.
    auto fresh = open_vault(dir / "new", setup, options);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
    EXPECT_FALSE(is_locked(**fresh));
    EXPECT_TRUE(std::filesystem::exists(dir / "new" / "vault.key"));

    std::filesystem::create_directories(dir / "old");
    // Written under a key that is in neither the store nor a vault.key. As the store fails instead
    // of saying it has no key, the right one might still be there, so the vault locks and
    // vault.bin stays in place.
    ASSERT_TRUE(write_vault(dir / "old" / "vault.bin", MasterKey {}, { { "k", "v" } }).has_value());
    auto old = open_vault(dir / "old", setup, options);
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(is_locked(**old));
    EXPECT_TRUE(std::filesystem::exists(dir / "old" / "vault.bin"));
}
