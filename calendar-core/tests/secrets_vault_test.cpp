#include "secrets_fixture.h"
#include "support/small_file_system.h"

#include <zeltocal_testing/env_var.h>

#include <zeltocal/clock.h>
#include <zeltocal/log.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_core/share/lock_files.h>
#include <zeltocal_platform/files.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zeltocal_core::secrets;
using namespace std::chrono_literals;
using secrets_test::TempDir;
using zeltocal::log::Level;

namespace {

constexpr char const* target = "zeltocal_core::secrets";

// Waits (without asserting how long it takes) until the condition holds or a generous limit passes.
template<typename Pred>
bool eventually(Pred pred)
{
    auto const give_up = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

MasterKey key_of(uint8_t seed)
{
    MasterKey key {};
    key.fill(seed);
    return key;
}

class VaultTest : public testing::Test {
protected:
    std::filesystem::path folder() const { return m_dir / "data"; }
    std::filesystem::path file(std::string_view name) const { return folder() / name; }

    std::shared_ptr<CredentialStoreSetup const> setup() const
    {
        auto s = std::make_shared<CredentialStoreSetup>();
        s->main_store = store;
        s->extra_stores = probe_keyrings_factory;
        return s;
    }

    // Retries are slow unless a test asks for them, so that a locked vault stays locked until the test
    // retries explicitly.
    VaultOptions options(std::chrono::milliseconds interval = 1h, std::chrono::milliseconds limit = 2h) const
    {
        VaultOptions o;
        o.clock = &clock;
        o.retry_interval = interval;
        o.retry_limit = limit;
        o.lock_wait = 200ms;
        return o;
    }

    std::shared_ptr<Vault> open(std::shared_ptr<CredentialStoreSetup const> with, VaultOptions const& o)
    {
        auto vault = open_vault(folder(), std::move(with), o);
        EXPECT_TRUE(vault.has_value()) << vault.error().to_string();
        return vault.has_value() ? vault.release_value() : nullptr;
    }
    std::shared_ptr<Vault> open() { return open(setup(), options()); }

    // A vault.bin under `key` holding `entries`, written as another process would.
    void plant_vault(MasterKey const& key, Entries const& entries, std::string_view name = "vault.bin")
    {
        std::filesystem::create_directories(folder());
        ASSERT_TRUE(write_vault(file(name), key, entries).has_value());
    }
    void store_key(MasterKey const& key) { ASSERT_TRUE(store->set(key_service, key_user, encode_master_key(key))); }
    void plant_key_file(MasterKey const& key)
    {
        std::filesystem::create_directories(folder());
        secrets_test::write_bytes(file("vault.key"), encode_master_key(key) + "\n");
    }
    MasterKey key_in_store() const { return *decode_master_key(store->peek(key_service, key_user).value_or("")); }
    Entries entries_on_disk(MasterKey const& key, std::string_view name = "vault.bin") const
    {
        auto entries = decrypt_vault(key, secrets_test::read_bytes(file(name)));
        EXPECT_TRUE(entries.has_value()) << entries.error().to_string();
        return entries.has_value() ? *entries : Entries {};
    }
    bool logged(Level level, std::string const& message) const { return log.contains(level, target, message); }

    TempDir m_dir;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    zeltocal::FixedClock clock { 1700000000 };
    zeltocal::log::CaptureSink log;
};

} // namespace

TEST_F(VaultTest, FirstStartPutsANewKeyInTheStore)
{
    auto const old_umask = ::umask(0);
    auto vault = open();
    ::umask(old_umask);
    ASSERT_TRUE(vault);
    EXPECT_EQ(secrets_test::mode_of(folder()), 0700u);
    EXPECT_FALSE(is_locked(*vault));
    ASSERT_TRUE(store->peek(key_service, key_user).has_value());
    EXPECT_FALSE(std::filesystem::exists(file("vault.key")));
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin")));
    EXPECT_FALSE(get_secret(*vault, "acc/a/password"));

    ASSERT_TRUE(set_secret(*vault, "acc/a/password", "s3cret").has_value());
    EXPECT_EQ(secrets_test::mode_of(file("vault.bin")), 0600u);
    EXPECT_FALSE(std::filesystem::exists(file("vault.tmp")));
    EXPECT_TRUE(std::filesystem::exists(file("vault.lock")));
    EXPECT_EQ(entries_on_disk(key_in_store()), (Entries { { "acc/a/password", "s3cret" } }));
    vault.reset();

    auto again = open();
    EXPECT_EQ(get_secret(*again, "acc/a/password"), "s3cret");
    EXPECT_FALSE(logged(Level::Info, "bóveda abierta con la llave de llavero del sistema"));
}

TEST_F(VaultTest, WithoutAStoreTheKeyGoesToAPrivateKeyFile)
{
    ::setenv("ZELTOCAL_KEYRING", "off", 1);
    auto chosen = select_keyring();
    ::unsetenv("ZELTOCAL_KEYRING");
    ASSERT_EQ(chosen, nullptr);

    auto vault = open(chosen, options());
    ASSERT_TRUE(vault);
    EXPECT_EQ(secrets_test::mode_of(file("vault.key")), 0600u);
    auto const key = decode_master_key(secrets_test::read_bytes(file("vault.key")));
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(set_secret(*vault, "acc/x/oauth", "{\"t\":1}").has_value());
    EXPECT_EQ(entries_on_disk(*key).at("acc/x/oauth"), "{\"t\":1}");
    vault.reset();
    EXPECT_EQ(get_secret(*open(nullptr, options()), "acc/x/oauth"), "{\"t\":1}");
    EXPECT_EQ(store->get_calls(), 0);
}

TEST_F(VaultTest, AFailingStoreWithTheRightKeyFileOpens)
{
    plant_vault(key_of(1), { { "k", "v" } });
    plant_key_file(key_of(1));
    store->set_failure("sin bus de sesión");
    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_FALSE(is_locked(*vault));
    EXPECT_EQ(get_secret(*vault, "k"), "v");
    EXPECT_TRUE(logged(Level::Warn, "llavero del sistema no disponible: sin bus de sesión"));
    EXPECT_FALSE(logged(Level::Info, "bóveda abierta con la llave de vault.key"));
    EXPECT_FALSE(retry_running(*vault));
}

TEST_F(VaultTest, AFailingStoreWithoutAKeyLocksUntilARetrySucceeds)
{
    store_key(key_of(2));
    plant_vault(key_of(2), { { "acc/a/password", "p" }, { "acc/b/password", "q" } });
    auto const before = secrets_test::read_bytes(file("vault.bin"));
    store->set_failure("no responde");

    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_TRUE(is_locked(*vault));
    EXPECT_EQ(lock_cause(*vault), LockCause::Keyring);
    EXPECT_TRUE(logged(Level::Warn,
        "bóveda BLOQUEADA hasta que responda el llavero (llavero del sistema: no responde); vault.bin no se toca"));
    EXPECT_TRUE(retry_running(*vault));
    EXPECT_FALSE(get_secret(*vault, "acc/a/password"));

    for (auto result : { set_secret(*vault, "acc/a/password", "new"), remove_prefix(*vault, "acc/") }) {
        ASSERT_TRUE(result.is_error());
        EXPECT_TRUE(VaultLocked::matches(result.error()));
        EXPECT_EQ(result.error().to_string(), "la bóveda está bloqueada: el llavero del sistema no responde");
        auto wrapped = result.error();
        EXPECT_TRUE(VaultLocked::matches(wrapped.context("guardar la cuenta")));
        // Recognised by its code, not by its text.
        EXPECT_FALSE(VaultLocked::matches(zeltocal::fail(VaultLocked::text)));
    }
    EXPECT_EQ(secrets_test::read_bytes(file("vault.bin")), before);
    EXPECT_FALSE(std::filesystem::exists(file("vault.key")));

    EXPECT_TRUE(retry_open(vault));
    EXPECT_TRUE(logged(Level::Info, "la bóveda sigue bloqueada: llavero del sistema: no responde"));

    // A listener that registers another while being called must not deadlock.
    std::vector<bool> calls;
    add_unlock_listener(*vault, [&](bool locked) {
        calls.push_back(locked);
        add_unlock_listener(*vault, [](bool) {});
        EXPECT_FALSE(is_locked(*vault));
    });
    store->set_failure(std::nullopt);
    EXPECT_FALSE(retry_open(vault));
    EXPECT_EQ(calls, std::vector<bool> { false });
    EXPECT_TRUE(logged(Level::Info, "el llavero responde: bóveda abierta"));
    EXPECT_FALSE(is_locked(*vault));
    EXPECT_EQ(get_secret(*vault, "acc/b/password"), "q");

    EXPECT_FALSE(retry_open(vault)); // already open: nothing more happens
    EXPECT_EQ(calls.size(), 1u);
    ASSERT_TRUE(remove_prefix(*vault, "acc/a/").has_value());
    EXPECT_EQ(entries_on_disk(key_of(2)), (Entries { { "acc/b/password", "q" } }));
}

TEST_F(VaultTest, RetryThreadUnlocksWhenTheStoreAnswers)
{
    store_key(key_of(3));
    plant_vault(key_of(3), { { "k", "v" } });
    store->set_failure("todavía no");
    auto vault = open(setup(), options(2ms, 1h));
    ASSERT_TRUE(vault);
    std::atomic<int> unlocked { 0 };
    add_unlock_listener(*vault, [&](bool locked) {
        if (!locked)
            ++unlocked;
    });
    ASSERT_TRUE(eventually([&] { return store->get_calls() >= 3; })); // it keeps trying
    EXPECT_TRUE(is_locked(*vault));
    store->set_failure(std::nullopt);
    ASSERT_TRUE(eventually([&] { return unlocked.load() == 1; }));
    EXPECT_EQ(get_secret(*vault, "k"), "v");
    EXPECT_TRUE(eventually([&] { return !retry_running(*vault); }));
}

TEST_F(VaultTest, RetryThreadGivesUpAndAnExplicitRetryStillUnlocks)
{
    store_key(key_of(4));
    plant_vault(key_of(4), { { "k", "v" } });
    store->set_failure("caído");
    auto vault = open(setup(), options(2ms, 20ms));
    ASSERT_TRUE(vault);
    ASSERT_TRUE(eventually([&] { return !retry_running(*vault); }));
    EXPECT_TRUE(is_locked(*vault));
    int const calls_after_giving_up = store->get_calls();
    EXPECT_GE(calls_after_giving_up, 2);

    bool unlocked = false;
    add_unlock_listener(*vault, [&](bool locked) { unlocked = !locked; });
    store->set_failure(std::nullopt);
    EXPECT_FALSE(retry_open(vault));
    EXPECT_TRUE(unlocked);
    EXPECT_EQ(get_secret(*vault, "k"), "v");
}

// No thread for the background retry: the vault stays locked, says why, and an explicit retry still
// opens it.
TEST_F(VaultTest, ARetryThreadThatCannotStartIsLogged)
{
    store_key(key_of(6));
    plant_vault(key_of(6), { { "k", "v" } });
    store->set_failure("caído");
    auto o = options();
    o.start_retry_thread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "hilo");
    };
    auto vault = open(setup(), o);
    ASSERT_TRUE(vault);
    EXPECT_TRUE(is_locked(*vault));
    EXPECT_FALSE(retry_running(*vault));
    auto const records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](auto const& r) {
        return r.level == Level::Warn && r.target == target
            && r.message.starts_with("no se pudo iniciar el reintento de la bóveda: hilo");
    }));

    store->set_failure(std::nullopt);
    EXPECT_FALSE(retry_open(vault));
    EXPECT_EQ(get_secret(*vault, "k"), "v");
}

TEST_F(VaultTest, ADiscardedLockedVaultEndsItsRetryThread)
{
    store_key(key_of(5));
    plant_vault(key_of(5), {});
    store->set_failure("caído");
    std::weak_ptr<Vault> weak;
    {
        auto vault = open(setup(), options(1h, 2h));
        ASSERT_TRUE(vault);
        EXPECT_TRUE(retry_running(*vault));
        weak = vault;
    }
    EXPECT_TRUE(weak.expired()); // the sleeping thread holds no reference
}

TEST_F(VaultTest, AVaultNoKeyOpensIsSetAsideAndANewOneBegins)
{
    plant_vault(key_of(6), { { "k", "v" } });
    clock.set(1700000123);
    auto vault = open();
    ASSERT_TRUE(vault);
    auto const aside = file("vault.bin.unreadable-1700000123000");
    EXPECT_TRUE(logged(Level::Warn,
        "ninguna llave abre la bóveda (todos los llaveros responden y no la tienen); se guarda aparte en "
            + aside.string()));
    EXPECT_FALSE(is_locked(*vault));
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin")));
    EXPECT_TRUE(std::filesystem::exists(aside)); // tried again with the new key, and left in place
    EXPECT_EQ(entries_on_disk(key_of(6), "vault.bin.unreadable-1700000123000"), (Entries { { "k", "v" } }));
    EXPECT_FALSE(get_secret(*vault, "k"));
    EXPECT_NE(key_in_store(), key_of(6));
    EXPECT_FALSE(std::filesystem::exists(file("vault.key")));
}

TEST_F(VaultTest, AnEmptyVaultIsRefilledFromTheSetAsideFileAnOldKeyOpens)
{
    store_key(key_of(7));
    plant_vault(key_of(7), {});
    plant_vault(key_of(8), { { "old/a", "1" }, { "old/b", "2" } }, "vault.bin.unreadable-100");
    plant_key_file(key_of(8));
    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_EQ(get_secret(*vault, "old/b"), "2");
    EXPECT_EQ(entries_on_disk(key_of(7)), (Entries { { "old/a", "1" }, { "old/b", "2" } }));
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin.unreadable-100")));
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin.recovered-100")));
    EXPECT_TRUE(logged(Level::Info,
        "bóveda recuperada de " + file("vault.bin.unreadable-100").string() + " (2 entradas); se borra "
            + file("vault.bin.unreadable-100").string()));
}

// Set-aside files are merged newest first: a value already taken (from the current vault or a newer
// file) stays, and every file that gave entries is deleted, with the old values it held.
TEST_F(VaultTest, SetAsideFilesAreMergedNewestFirst)
{
    store_key(key_of(9));
    plant_vault(key_of(9), { { "shared", "newest" }, { "new", "1" } }, "vault.bin.unreadable-+5");
    plant_vault(key_of(9), { { "shared", "older" }, { "old", "1" } }, "vault.bin.unreadable--3");
    plant_vault(key_of(9), {}, "vault.bin.unreadable--7"); // opens, but holds nothing to restore
    plant_vault(key_of(10), { { "unopenable", "1" } }, "vault.bin.unreadable--9");
    auto vault = open();
    ASSERT_TRUE(vault);
    Entries const merged { { "new", "1" }, { "old", "1" }, { "shared", "newest" } };
    EXPECT_EQ(get_secret(*vault, "shared"), "newest");
    EXPECT_EQ(get_secret(*vault, "old"), "1");
    EXPECT_EQ(entries_on_disk(key_of(9)), merged);
    for (auto const* gone : { "vault.bin.unreadable-+5", "vault.bin.recovered-+5", "vault.bin.unreadable--3",
             "vault.bin.recovered--3" })
        EXPECT_FALSE(std::filesystem::exists(file(gone))) << gone;
    EXPECT_TRUE(std::filesystem::exists(file("vault.bin.unreadable--7")));
    EXPECT_TRUE(std::filesystem::exists(file("vault.bin.unreadable--9")));
}

// What an earlier start with the keyring switched off left behind: passwords entered since then in a
// vault under vault.key, the earlier ones set aside under the keyring's key. Both end up in the vault.
TEST_F(VaultTest, AVaultWithEntriesTakesInWhatTheSetAsideFilesHold)
{
    store_key(key_of(11));
    plant_key_file(key_of(12));
    plant_vault(key_of(12), { { "current", "1" }, { "shared", "current" } });
    plant_vault(key_of(11), { { "old", "1" }, { "shared", "old" } }, "vault.bin.unreadable-1");
    auto vault = open();
    ASSERT_TRUE(vault);
    Entries const merged { { "current", "1" }, { "old", "1" }, { "shared", "current" } };
    EXPECT_EQ(get_secret(*vault, "old"), "1");
    EXPECT_EQ(get_secret(*vault, "shared"), "current");
    EXPECT_EQ(entries_on_disk(key_of(12)), merged);
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin.unreadable-1")));
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin.recovered-1")));
    vault.reset();
    EXPECT_EQ(get_secret(*open(), "old"), "1");
}

// With the keyring switched off, a vault whose key is in the keyring stays locked and untouched, and the
// log says that the keyring was not asked; with the keyring back every password is there.
TEST_F(VaultTest, SwitchingTheKeyringOffAndOnLosesNoPassword)
{
    ASSERT_TRUE(set_secret(*open(), "acc/a/password", "primera").has_value());
    auto const before = secrets_test::read_bytes(file("vault.bin"));

    {
        zeltocal_testing::EnvVar off("ZELTOCAL_KEYRING", "off");
        auto vault = open(select_keyring(), options());
        ASSERT_TRUE(vault);
        EXPECT_TRUE(is_locked(*vault));
        EXPECT_TRUE(logged(Level::Warn,
            "bóveda BLOQUEADA hasta que responda el llavero (llavero del sistema: desactivado con "
            "ZELTOCAL_KEYRING=off); vault.bin no se toca"));
        auto const records = log.records();
        EXPECT_FALSE(std::any_of(records.begin(), records.end(),
            [](auto const& r) { return r.message.find("todos los llaveros responden") != std::string::npos; }));
        auto written = set_secret(*vault, "acc/b/password", "segunda");
        ASSERT_TRUE(written.is_error());
        EXPECT_TRUE(VaultLocked::matches(written.error()));
    }
    EXPECT_EQ(secrets_test::read_bytes(file("vault.bin")), before);
    EXPECT_FALSE(std::filesystem::exists(file("vault.key")));

    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_EQ(get_secret(*vault, "acc/a/password"), "primera");
    ASSERT_TRUE(set_secret(*vault, "acc/b/password", "segunda").has_value());
    EXPECT_EQ(entries_on_disk(key_in_store()),
        (Entries { { "acc/a/password", "primera" }, { "acc/b/password", "segunda" } }));
    for (auto const& entry : std::filesystem::directory_iterator(folder()))
        EXPECT_FALSE(is_quarantine_name(entry.path())) << entry.path();
}

// A set-aside file is never renamed over another: neither with the clock at 0 nor for two set-asides in
// one millisecond, nor onto a number a file that an earlier version kept as recovered still holds (such
// files go once the vault opens).
TEST_F(VaultTest, SetAsideNeverReplacesAnEarlierFile)
{
    for (int64_t const seconds : { int64_t(0), int64_t(1700000000) }) {
        SCOPED_TRACE(seconds);
        std::filesystem::remove_all(folder());
        store->erase(key_service, key_user);
        clock.set(seconds);
        std::string const first = quarantine_name(seconds * 1000);
        std::string const second = quarantine_name(seconds * 1000 + 1);
        std::string const third = quarantine_name(seconds * 1000 + 2);
        plant_vault(key_of(30), { { "k", "first" } });
        open();
        plant_vault(key_of(31), { { "k", "second" } });
        open();
        EXPECT_EQ(entries_on_disk(key_of(30), first), (Entries { { "k", "first" } }));
        EXPECT_EQ(entries_on_disk(key_of(31), second), (Entries { { "k", "second" } }));

        // Recovered files keep their numbers taken.
        std::filesystem::rename(file(first), recovered_path(file(first)));
        std::filesystem::rename(file(second), recovered_path(file(second)));
        plant_vault(key_of(32), { { "k", "third" } });
        open();
        EXPECT_EQ(entries_on_disk(key_of(32), third), (Entries { { "k", "third" } }));
        EXPECT_FALSE(std::filesystem::exists(recovered_path(file(first))));
        EXPECT_FALSE(std::filesystem::exists(recovered_path(file(second))));
    }
}

TEST_F(VaultTest, ReloadsWhatAnotherWriterLeft)
{
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(set_secret(*first, "mine", "1").has_value());

    // Another process with the same key rewrites the file.
    plant_vault(key_in_store(), { { "mine", "1" }, { "theirs", "2" } });
    EXPECT_EQ(get_secret(*first, "theirs"), "2");

    // A second vault on the same folder: each write starts from what the other left.
    auto second = open();
    ASSERT_TRUE(set_secret(*second, "second", "3").has_value());
    ASSERT_TRUE(set_secret(*first, "first", "4").has_value());
    EXPECT_EQ(entries_on_disk(key_in_store()),
        (Entries { { "first", "4" }, { "mine", "1" }, { "second", "3" }, { "theirs", "2" } }));
    EXPECT_EQ(get_secret(*second, "first"), "4");

    // A file this process cannot decrypt is not taken; what is in memory stays.
    plant_vault(key_of(12), { { "foreign", "x" } });
    EXPECT_EQ(get_secret(*first, "mine"), "1");
    EXPECT_FALSE(get_secret(*first, "foreign"));
    EXPECT_TRUE(logged(Level::Warn, "releer la bóveda: no se pudo descifrar la bóveda"));
}

// A vault.bin that another process wrote under a key this process does not hold is never written over:
// the write is refused and the file keeps its bytes.
TEST_F(VaultTest, AWriteNeverReplacesAVaultThisProcessCannotRead)
{
    auto vault = open();
    ASSERT_TRUE(vault);
    ASSERT_TRUE(set_secret(*vault, "mine", "1").has_value());
    plant_vault(key_of(12), { { "theirs", "2" } });
    auto const before = secrets_test::read_bytes(file("vault.bin"));
    for (auto result : { set_secret(*vault, "mine", "3"), remove_prefix(*vault, "mine") }) {
        ASSERT_TRUE(result.is_error());
        EXPECT_FALSE(VaultLocked::matches(result.error()));
        EXPECT_EQ(result.error().to_string(),
            "no se sobrescribe una bóveda que esta sesión no puede leer: no se pudo descifrar la bóveda");
    }
    EXPECT_EQ(secrets_test::read_bytes(file("vault.bin")), before);
    EXPECT_EQ(get_secret(*vault, "mine"), "1");
}

namespace {

// The main store as another process shares it: right after this process first asks (and finds
// nothing), the other one stores its own new key.
class StoreRacedByAnotherProcess final : public CredentialStore {
public:
    StoreRacedByAnotherProcess(std::shared_ptr<MemoryCredentialStore> shared, MasterKey theirs)
        : m_shared(std::move(shared))
        , m_theirs(theirs)
    {
    }
    zeltocal::Result<std::optional<std::string>> get(std::string const& service, std::string const& user) override
    {
        auto answer = m_shared->get(service, user);
        if (!m_raced.exchange(true))
            (void)m_shared->set(service, user, encode_master_key(m_theirs));
        return answer;
    }
    zeltocal::Result<void> set(std::string const& service, std::string const& user, std::string const& value) override
    {
        return m_shared->set(service, user, value);
    }
    std::string name() const override { return "llavero del sistema"; }

private:
    std::shared_ptr<MemoryCredentialStore> m_shared;
    MasterKey m_theirs;
    std::atomic<bool> m_raced { false };
};

} // namespace

// The key of a new vault is chosen from what the store holds once vault.lock is held: a key another
// process stored meanwhile is taken, never replaced.
TEST_F(VaultTest, ANewVaultTakesTheKeyAnotherProcessStoredMeanwhile)
{
    auto raced = std::make_shared<CredentialStoreSetup>();
    raced->main_store = std::make_shared<StoreRacedByAnotherProcess>(store, key_of(40));
    auto vault = open(raced, options());
    ASSERT_TRUE(vault);
    EXPECT_EQ(key_in_store(), key_of(40));
    ASSERT_TRUE(set_secret(*vault, "k", "v").has_value());
    EXPECT_EQ(entries_on_disk(key_of(40)), (Entries { { "k", "v" } }));
}

namespace {

// A key store kept in one file that several processes share the way they share the system's keyring:
// each get and each set is atomic, and nothing holds from one call to the next.
class SharedFileStore final : public CredentialStore {
public:
    explicit SharedFileStore(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    zeltocal::Result<std::optional<std::string>> get(std::string const&, std::string const&) override
    {
        return zeltocal_platform::read_file(m_path);
    }
    zeltocal::Result<void> set(std::string const&, std::string const&, std::string const& value) override
    {
        auto temporary = m_path;
        temporary += "." + std::to_string(::getpid());
        return zeltocal_platform::write_file_atomic(m_path, temporary, value, zeltocal_platform::FileMode::Private);
    }
    std::string name() const override { return "llavero del sistema"; }

private:
    std::filesystem::path m_path;
};

std::shared_ptr<CredentialStoreSetup const> shared_setup(std::optional<std::filesystem::path> const& store_file)
{
    if (!store_file)
        return nullptr;
    auto setup = std::make_shared<CredentialStoreSetup>();
    setup->main_store = std::make_shared<SharedFileStore>(*store_file);
    return setup;
}

// Two processes open the vault of one new folder at the same moment and store one password each; the
// answer says whether a later opening finds both. With a store file the key goes through it, else
// through vault.key.
bool both_passwords_kept(std::filesystem::path const& folder, std::optional<std::filesystem::path> const& store_file)
{
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0)
        return false;
    pid_t children[2] {};
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        if (children[i] == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            char c = 'r';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1); // the end of the pipe lets both go at once
            VaultOptions o;
            o.retry_interval = 1h;
            auto vault = open_vault(folder, shared_setup(store_file), o);
            if (!vault)
                ::_exit(2);
            auto const n = std::to_string(i);
            ::_exit(set_secret(**vault, "acc/" + n + "/password", "clave-" + n).has_value() ? 0 : 3);
        }
    }
    ::close(ready[1]);
    ::close(go[0]);
    char seen[2];
    size_t got = 0;
    while (got < 2) {
        auto const n = ::read(ready[0], seen + got, 2 - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(go[1]);
    ::close(ready[0]);
    bool exited_well = true;
    for (pid_t const child : children) {
        int status = 0;
        if (child <= 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            exited_well = false;
    }
    VaultOptions o;
    o.retry_interval = 1h;
    auto vault = open_vault(folder, shared_setup(store_file), o);
    return exited_well && vault && get_secret(**vault, "acc/0/password") == "clave-0"
        && get_secret(**vault, "acc/1/password") == "clave-1";
}

} // namespace

// In memory where the system offers it: every opening writes and flushes files, and a hundred of them
// on a busy disk take far longer than the race they show.
std::filesystem::path race_parent()
{
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

TEST(VaultProcesses, TwoProcessesOnANewFolderKeepBothPasswords)
{
    constexpr int runs = 50;
    for (bool const through_store : { false, true }) {
        SCOPED_TRACE(through_store ? "key in a shared store" : "key in vault.key");
        int kept = 0;
        for (int run = 0; run < runs; ++run) {
            TempDir dir(race_parent(), "zc-vault-race-");
            auto const store_file = through_store ? std::optional(dir / "store") : std::nullopt;
            if (both_passwords_kept(dir / "data", store_file))
                ++kept;
        }
        std::printf("%s: %d of %d runs kept both passwords\n", through_store ? "shared store" : "vault.key", kept, runs);
        EXPECT_EQ(kept, runs);
    }
}

// A write that fails changes nothing: what get_secret answers is what the file holds, before and after
// room comes back, a later write of another entry keeps the earlier ones, and the same write tried again
// stores the value. Failing for real on a full disk where a small tmpfs can be mounted, and through a
// folder in place of vault.tmp.
TEST_F(VaultTest, AFailedWriteLeavesTheEntriesAsTheFileHoldsThem)
{
    enum class Failure { FullDisk, BlockedTemporary };
    for (auto const failure : { Failure::FullDisk, Failure::BlockedTemporary }) {
        SCOPED_TRACE(failure == Failure::FullDisk ? "full disk" : "folder in place of vault.tmp");
        std::filesystem::create_directories(folder());
        std::optional<zeltocal_test::SmallFileSystem> disk;
        if (failure == Failure::FullDisk) {
            disk.emplace(folder(), "1m");
            if (!disk->refusal.empty()) {
                std::printf("sin tmpfs de prueba (%s): solo el caso de vault.tmp\n", disk->refusal.c_str());
                continue;
            }
        }
        store->erase(key_service, key_user);
        auto vault = open();
        ASSERT_TRUE(vault);
        ASSERT_TRUE(set_secret(*vault, "a", "1").has_value());
        ASSERT_TRUE(set_secret(*vault, "b", "vieja").has_value());
        auto const key = key_in_store();
        auto const before = entries_on_disk(key);

        auto const filler = file("relleno");
        if (failure == Failure::FullDisk)
            secrets_test::fill_disk(filler);
        else
            std::filesystem::create_directories(file("vault.tmp") / "blocker");
        for (auto const& write : { std::function([&] { return set_secret(*vault, "b", std::string(4096, 'n')); }),
                 std::function([&] { return remove_prefix(*vault, "a"); }) }) {
            auto result = write();
            ASSERT_TRUE(result.is_error());
            EXPECT_FALSE(VaultLocked::matches(result.error()));
            EXPECT_EQ(entries_on_disk(key), before);
            EXPECT_EQ(get_secret(*vault, "a"), "1");
            EXPECT_EQ(get_secret(*vault, "b"), "vieja");
            // What the write left is gone with it: it would keep the little room there is.
            if (failure == Failure::FullDisk) {
                EXPECT_FALSE(std::filesystem::exists(file("vault.tmp")));
            }
        }

        std::filesystem::remove_all(failure == Failure::FullDisk ? filler : file("vault.tmp"));
        EXPECT_EQ(get_secret(*vault, "b"), "vieja");
        ASSERT_TRUE(set_secret(*vault, "c", "3").has_value());
        EXPECT_EQ(get_secret(*vault, "b"), "vieja");
        ASSERT_TRUE(set_secret(*vault, "b", "nueva").has_value());
        EXPECT_EQ(entries_on_disk(key), (Entries { { "a", "1" }, { "b", "nueva" }, { "c", "3" } }));
        vault.reset();
        disk.reset();
        std::filesystem::remove_all(folder());
    }
}

// vault.lock held elsewhere for as long as the test likes (a process stopped while it writes the vault):
// an opening that needs no lock opens at once; one that must write vault.key or set vault.bin aside waits
// a bounded time, comes up locked, and opens on the first retry once the lock is free.
TEST_F(VaultTest, AHeldVaultLockNeverHoldsTheOpening)
{
    struct Case {
        char const* name;
        bool keyring;
        std::function<void()> plant;
        bool opens;
        char const* held = "vault.lock";
    };
    Case const cases[] = {
        { "new folder, keyring answers", true, [] {}, true },
        { "key in the keyring, no vault.bin", true, [&] { store_key(key_of(40)); }, true },
        { "key in vault.key, keyring off", false, [&] { plant_key_file(key_of(41)); }, true },
        { "new folder, keyring off", false, [] {}, false },
        { "vault.bin that no key opens", true, [&] { plant_vault(key_of(42), { { "k", "v" } }); }, false },
        { "new folder, another start choosing the key", true, [] {}, false, "vault.key.lock" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        std::filesystem::create_directories(folder());
        store->erase(key_service, key_user);
        c.plant();
        auto lock = zeltocal_core::share::lock_exclusive(file(c.held));
        ASSERT_TRUE(lock.has_value());
        std::optional<zeltocal_core::share::HeldLock> held(lock.release_value());

        std::shared_ptr<Vault> vault;
        std::atomic<bool> done { false };
        std::thread opening([&] {
            vault = open(c.keyring ? setup() : nullptr, options());
            done = true;
        });
        bool const came_up = eventually([&] { return done.load(); });
        EXPECT_TRUE(came_up) << "the opening waits for vault.lock";
        if (!came_up)
            held.reset();
        opening.join();
        ASSERT_TRUE(vault);
        EXPECT_EQ(is_locked(*vault), !c.opens);
        EXPECT_EQ(lock_cause(*vault), c.opens ? std::nullopt : std::optional(LockCause::Busy));
        held.reset();
        EXPECT_FALSE(retry_open(vault));
        EXPECT_FALSE(is_locked(*vault));
        ASSERT_TRUE(set_secret(*vault, "acc/x/password", "clave").has_value());
        vault.reset();
        EXPECT_EQ(get_secret(*open(c.keyring ? setup() : nullptr, options()), "acc/x/password"), "clave");
    }
}

// A vault.bin or vault.key that is there but cannot be read (here: a folder in its place) keeps the
// vault locked: neither file may be set aside or replaced by a new vault.
TEST_F(VaultTest, AnUnreadableFileKeepsTheVaultLocked)
{
    struct Case { char const* unreadable; bool with_vault_file; };
    for (auto const& c : { Case { "vault.bin", false }, Case { "vault.key", false }, Case { "vault.key", true } }) {
        SCOPED_TRACE(std::string(c.unreadable) + (c.with_vault_file ? " with vault.bin" : ""));
        std::filesystem::remove_all(folder());
        store->erase(key_service, key_user);
        std::filesystem::create_directories(file(c.unreadable) / "x");
        if (c.with_vault_file)
            plant_vault(key_of(13), { { "k", "v" } });
        auto vault = open();
        ASSERT_TRUE(vault);
        EXPECT_TRUE(is_locked(*vault));
        EXPECT_EQ(lock_cause(*vault), std::string(c.unreadable) == "vault.bin" ? LockCause::VaultFile : LockCause::KeyFile);
        EXPECT_TRUE(std::filesystem::is_directory(file(c.unreadable) / "x"));
        EXPECT_FALSE(store->peek(key_service, key_user).has_value());
        if (c.with_vault_file) {
            EXPECT_EQ(entries_on_disk(key_of(13)), (Entries { { "k", "v" } }));
        }
        auto written = set_secret(*vault, "k", "w");
        ASSERT_TRUE(written.is_error());
        EXPECT_TRUE(VaultLocked::matches(written.error()));
    }
}

TEST_F(VaultTest, AStoreThatRefusesTheNewKeySendsItToTheKeyFile)
{
    store->set_write_failure("acceso denegado");
    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_TRUE(logged(Level::Warn, "no se pudo guardar la llave en el llavero (acceso denegado); va a vault.key (0600)"));
    EXPECT_EQ(secrets_test::mode_of(file("vault.key")), 0600u);
    ASSERT_TRUE(set_secret(*vault, "k", "v").has_value());
    auto const key = decode_master_key(secrets_test::read_bytes(file("vault.key")));
    EXPECT_EQ(entries_on_disk(*key).at("k"), "v");
}

// A key that is there but does not decode may be the only key of this vault or of a set-aside one: the
// vault stays locked, the log says why, and neither the key nor vault.bin is touched. A byte-order mark
// and white space around a key are read as the key they wrap.
TEST_F(VaultTest, AKeyThatDoesNotDecodeIsNeverReplaced)
{
    std::string const text = encode_master_key(key_of(20));
    std::string const bom = "\xEF\xBB\xBF";
    struct Case {
        char const* name;
        bool in_store; // else in vault.key
        std::string stored;
        bool opens;
    };
    Case const cases[] = {
        { "vault.key with a byte-order mark", false, bom + text, true },
        { "vault.key with white space", false, " " + text + " \r\n\t", true },
        { "vault.key without its fill", false, text.substr(0, 43), false },
        { "vault.key with a trailing NUL", false, text + std::string(1, '\0'), false },
        { "vault.key that is not UTF-8", false, text + "\xFF", false },
        { "store entry with a byte-order mark", true, bom + text, true },
        { "store entry without its fill", true, text.substr(0, 43), false },
    };
    for (bool const with_vault : { true, false }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_vault ? ", with vault.bin" : ", new vault"));
            std::filesystem::remove_all(folder());
            std::filesystem::create_directories(folder());
            store->erase(key_service, key_user);
            log.clear();
            if (with_vault)
                plant_vault(key_of(20), { { "k", "v" } });
            if (c.in_store)
                ASSERT_TRUE(store->set(key_service, key_user, c.stored));
            else
                secrets_test::write_bytes(file("vault.key"), c.stored);
            std::string const vault_before = with_vault ? secrets_test::read_bytes(file("vault.bin")) : "";

            auto vault = open();
            ASSERT_TRUE(vault);
            EXPECT_EQ(is_locked(*vault), !c.opens);
            if (c.opens && with_vault) {
                EXPECT_EQ(get_secret(*vault, "k"), "v");
            }
            if (!c.opens) {
                // Which key could not be read, whatever else the load found.
                EXPECT_EQ(lock_cause(*vault), c.in_store ? LockCause::KeyringKey : LockCause::KeyFile);
                EXPECT_TRUE(VaultLocked::matches(set_secret(*vault, "k", "w").error()));
                std::string const why = c.in_store ? "la llave del llavero del sistema no es válida; no se sustituye"
                                                   : "vault.key no contiene una llave válida; no se sustituye";
                EXPECT_TRUE(logged(Level::Warn, why));
            }
            vault.reset();
            if (c.in_store) {
                EXPECT_EQ(store->peek(key_service, key_user), c.stored);
                EXPECT_FALSE(std::filesystem::exists(file("vault.key")));
            } else {
                EXPECT_EQ(secrets_test::read_bytes(file("vault.key")), c.stored);
                EXPECT_EQ(store->peek(key_service, key_user), std::nullopt);
            }
            EXPECT_EQ(with_vault ? secrets_test::read_bytes(file("vault.bin")) : "", vault_before);
            EXPECT_FALSE(std::filesystem::exists(file("vault.bin.unreadable-1700000000000")));
        }
    }
}

TEST_F(VaultTest, ExtraStoresAreAskedOnlyWhenTheirKeyIsNeeded)
{
    plant_vault(key_of(14), { { "k", "v" } });
    auto extra_setup = std::make_shared<CredentialStoreSetup>();
    extra_setup->main_store = store;
    int asked = 0;
    extra_setup->extra_stores = [&] {
        ++asked;
        std::vector<std::unique_ptr<CredentialStore>> stores;
        auto with_key = std::make_unique<MemoryCredentialStore>("llavero de pruebas");
        (void)with_key->set(key_service, key_user, encode_master_key(key_of(14)));
        auto broken = std::make_unique<MemoryCredentialStore>("llavero roto");
        broken->set_failure("caído");
        stores.push_back(std::make_unique<ReadOnlyCredentialStore>("llavero vacío"));
        stores.push_back(std::move(broken));
        stores.push_back(std::move(with_key));
        return stores;
    };
    auto vault = open(extra_setup, options());
    ASSERT_TRUE(vault);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(get_secret(*vault, "k"), "v");
    EXPECT_TRUE(logged(Level::Info, "llavero vacío responde y no tiene la llave"));
    EXPECT_TRUE(logged(Level::Warn, "llavero roto no responde: caído"));
    EXPECT_TRUE(logged(Level::Info, "bóveda abierta con la llave de llavero de pruebas"));
}

TEST_F(VaultTest, OpenFailsWhenTheFolderCannotBeMade)
{
    secrets_test::write_bytes(m_dir / "plain", "x");
    auto vault = open_vault(m_dir / "plain" / "data", setup(), options());
    ASSERT_TRUE(vault.is_error());
    EXPECT_NE(vault.error().to_string().find((m_dir / "plain").string()), std::string::npos);
}

// A start that merges set-aside files while the window removes an account: the removal comes between
// the start's look at the folder and its lock (the gap widened here). What the start merges is what it
// reads under vault.lock, so the removed password ends up in no file, and the other account's stays.
TEST_F(VaultTest, AnAccountRemovedDuringTheMergeStaysRemoved)
{
    std::mutex known_mutex;
    std::set<std::string> known { "a", "b" };
    auto with_accounts = [&](VaultOptions o) {
        o.known_accounts = [&]() -> zeltocal::Result<std::set<std::string>> {
            std::lock_guard lock(known_mutex);
            return known;
        };
        return o;
    };
    auto window = open(setup(), with_accounts(options()));
    ASSERT_TRUE(window);
    ASSERT_TRUE(set_secret(*window, "acc/b/password", "be").has_value());
    // Left by an earlier start whose merge was put off.
    plant_vault(key_in_store(), { { "acc/a/password", "vieja-a" }, { "acc/b/password", "vieja-b" } },
        "vault.bin.unreadable-1");

    auto start_options = with_accounts(options());
    int calls = 0;
    start_options.before_merge_lock = [&] {
        ++calls;
        {
            std::lock_guard lock(known_mutex);
            known.erase("a"); // the account's rows go first, then its secrets
        }
        EXPECT_TRUE(remove_prefix(*window, "acc/a/").has_value());
    };
    auto start = open(setup(), start_options);
    ASSERT_TRUE(start);
    EXPECT_EQ(calls, 1);

    EXPECT_FALSE(get_secret(*start, "acc/a/password"));
    EXPECT_FALSE(get_secret(*window, "acc/a/password"));
    EXPECT_EQ(get_secret(*start, "acc/b/password"), "be");
    for (auto const& entry : std::filesystem::directory_iterator(folder())) {
        auto const name = entry.path().filename().string();
        if (!name.starts_with("vault.bin"))
            continue;
        auto const entries = decrypt_vault(key_in_store(), secrets_test::read_bytes(entry.path()));
        ASSERT_TRUE(entries.has_value()) << name;
        EXPECT_FALSE(entries->contains("acc/a/password")) << name;
    }
}

// A set-aside vault waiting to be merged on a disk with a few pages left: the merge's write fails, the
// vault opens with what vault.bin holds and the file stays for a later start, which merges it once
// there is room. On a disk with no room at all the vault still opens.
TEST_F(VaultTest, ANearlyFullDiskPutsTheMergeOff)
{
    std::filesystem::create_directories(folder());
    zeltocal_test::SmallFileSystem disk(folder(), "1m");
    if (!disk.refusal.empty())
        GTEST_SKIP() << "no test tmpfs: " << disk.refusal;
    store_key(key_of(50));
    plant_vault(key_of(50), { { "acc/a/password", "actual" } });
    // More than the pages left once the disk is filled below.
    Entries old;
    for (int i = 0; i < 64; ++i)
        old.emplace("acc/b/token-" + std::to_string(i), std::string(1024, char('a' + i % 26)));
    plant_vault(key_of(50), old, "vault.bin.unreadable-1");
    auto const before = secrets_test::read_bytes(file("vault.bin"));

    for (int const pages_left : { 4, 0 }) {
        SCOPED_TRACE(std::to_string(pages_left) + " pages left");
        auto const filler = file("relleno");
        secrets_test::fill_disk(filler);
        if (pages_left > 0)
            std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - uintmax_t(pages_left) * 4096);
        auto vault = open();
        ASSERT_TRUE(vault);
        EXPECT_FALSE(is_locked(*vault));
        EXPECT_EQ(get_secret(*vault, "acc/a/password"), "actual");
        EXPECT_EQ(secrets_test::read_bytes(file("vault.bin")), before);
        EXPECT_TRUE(std::filesystem::exists(file("vault.bin.unreadable-1")));
        EXPECT_FALSE(std::filesystem::exists(file("vault.tmp")));
        std::filesystem::remove(filler);
    }
    auto vault = open();
    ASSERT_TRUE(vault);
    EXPECT_EQ(get_secret(*vault, "acc/b/token-3"), std::string(1024, 'd'));
    EXPECT_FALSE(std::filesystem::exists(file("vault.bin.unreadable-1")));
}

// Each cause of a locked vault is named as itself, in the log of the opening and in what a refused
// write says: only a keyring that does not answer is one.
TEST_F(VaultTest, ALockedVaultNamesItsOwnCause)
{
    struct Case {
        char const* name;
        std::function<void()> plant;
        char const* held;
        LockCause cause;
        std::string log;
        std::string refusal;
    };
    Case const cases[] = {
        { "keyring does not answer", [&] { store->set_failure("no responde"); }, nullptr, LockCause::Keyring,
            "bóveda BLOQUEADA hasta que responda el llavero (llavero del sistema: no responde); vault.bin no se toca",
            "la bóveda está bloqueada: el llavero del sistema no responde" },
        { "damaged key in the keyring", [&] { ASSERT_TRUE(store->set(key_service, key_user, "dañada")); }, nullptr,
            LockCause::KeyringKey,
            "bóveda BLOQUEADA hasta que el llavero del sistema tenga una llave válida (llavero del sistema: la llave "
            "guardada no es válida); vault.bin no se toca",
            "la bóveda está bloqueada: la llave del llavero del sistema no es válida" },
        { "vault.lock held elsewhere", [] {}, "vault.lock", LockCause::Busy,
            "bóveda BLOQUEADA hasta que otro proceso suelte los candados de la bóveda (vault.lock: otro proceso lo "
            "tiene tomado); vault.bin no se toca",
            "la bóveda está bloqueada: otro proceso la tiene tomada" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        store->erase(key_service, key_user);
        store->set_failure(std::nullopt);
        log.clear();
        plant_vault(key_of(60), { { "k", "v" } });
        c.plant();
        std::optional<zeltocal_core::share::HeldLock> held;
        if (c.held)
            held.emplace(zeltocal_core::share::lock_exclusive(file(c.held)).release_value());
        auto vault = open();
        ASSERT_TRUE(vault);
        EXPECT_EQ(lock_cause(*vault), c.cause);
        std::string seen;
        for (auto const& record : log.records())
            seen += record.message + "\n";
        EXPECT_TRUE(logged(Level::Warn, c.log)) << seen;
        auto const refused = set_secret(*vault, "k", "w");
        ASSERT_TRUE(refused.is_error());
        EXPECT_TRUE(VaultLocked::matches(refused.error()));
        EXPECT_EQ(refused.error().to_string(), c.refusal);
        EXPECT_EQ(locked_text(*vault), c.refusal);
    }
    store->set_failure(std::nullopt);
}
