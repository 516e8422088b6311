/*
 * Checks what an engine sets up when it opens a folder and how accounts, calendars, settings and
 * vault secrets stay consistent afterwards. Tests act through the engine's functions and then look
 * at the store, the vault or the files on disk; reopen stands for the next start of the process on
 * the same folder. The vault tests depend on order: the keyring's behaviour is set before reopen,
 * because opening is when the vault asks it for the key. The remaining tests cover the choice of
 * default calendar, sync freshness, providers, inks and sync locks.
 */
#include "engine_fixture.h"

#include <zeltocal_core/secrets/vault.h>

namespace engine_test {
namespace {

using core::engine::family_of_kind;
using core::provider::ProviderFamily;

TEST_F(EngineTest, OpeningCreatesTheLocalAccountOnceAndNeverItsCalendarAgain)
{
    // Run after the first opening and again after a reopen, so a second local account or calendar
    // would break the size checks. An ASSERT in here leaves just the lambda, not the test.
    auto check = [&] {
        auto accounts = store().accounts();
        ASSERT_TRUE(accounts);
        ASSERT_EQ(accounts->size(), 1u);
        EXPECT_EQ(accounts->front().id, "local");
        EXPECT_EQ(accounts->front().kind, "local");
        EXPECT_EQ(accounts->front().config, "{}");
        // A high position keeps the local account behind added ones; the first of those gets
        // position 1.
        EXPECT_EQ(accounts->front().position, 1000);
        auto calendars = store().calendars();
        ASSERT_TRUE(calendars);
        ASSERT_EQ(calendars->size(), 1u);
        auto const& c = calendars->front();
        EXPECT_EQ(c.id, "local:personal");
        EXPECT_EQ(c.remote_id, "personal");
        EXPECT_EQ(c.ink, "verde");
        EXPECT_TRUE(c.enabled && c.is_default && !c.readonly);
        EXPECT_EQ(c.position, 0);
    };
    check();
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "calendar.db"));
    reopen();
    check();

    // The account is still there at the next opening, so the calendar the user deleted must not
    // come back with it.
    ASSERT_TRUE(store().delete_calendar("local:personal"));
    reopen();
    EXPECT_TRUE(store().calendars()->empty());
}

TEST_F(EngineTest, ResolveCalendarNamesWhatIsMissing)
{
    auto missing = core::engine::resolve_calendar(*engine, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "calendario nope no existe");
    EXPECT_EQ(resolved("local:personal").account.id, "local");
}

TEST_F(EngineTest, IdentitiesAreLowerCasedSortedAndDistinct)
{
    core::store::Account a;
    a.id = "caldav-1";
    a.kind = "caldav";
    // The same address appears here, in config and in the setting below with different case, and
    // must come out once.
    a.email = "Ana@Ejemplo.ES";
    a.config = R"({"user":"ana@ejemplo.es"})";
    ASSERT_TRUE(store().upsert_account(a));
    core::store::Account b;
    b.id = "caldav-2";
    b.kind = "caldav";
    // Neither this email nor the user name in config contains an @, so neither counts as an
    // identity. The same goes for "solo-nombre" in the setting.
    b.email = "sin-arroba";
    b.config = R"({"user":"nombre"})";
    ASSERT_TRUE(store().upsert_account(b));
    // Commas and line breaks both separate addresses. The É checks that lower-casing reaches
    // beyond ASCII.
    ASSERT_TRUE(store().set_setting("identities", "ana@ejemplo.es, ÉLISE@Ejemplo.es\nsolo-nombre"));

    EXPECT_EQ(core::engine::identities(*engine), (std::vector<std::string> { "ana@ejemplo.es", "élise@ejemplo.es" }));
}

TEST_F(EngineTest, DefaultCalendarChoice)
{
    EXPECT_EQ(*core::engine::default_calendar(*engine), "local:personal");

    add_account("google-1", "google");
    EXPECT_EQ(*core::engine::default_calendar(*engine), "google-1:0") << "accounts other than local come first";

    // The third argument makes the account's calendar read-only, so the setting names a calendar
    // that exists but cannot take new events.
    add_account("ics-1", "ics", true);
    ASSERT_TRUE(store().set_setting("default_calendar", "ics-1:0"));
    EXPECT_EQ(*core::engine::default_calendar(*engine), "google-1:0") << "a read-only choice is ignored";

    auto personal = *store().calendar("local:personal");
    // Disabling it tells an explicit choice from the fallback: with no setting honoured the answer
    // would be google-1:0 again.
    personal->enabled = false;
    ASSERT_TRUE(store().upsert_calendar(*personal));
    ASSERT_TRUE(store().set_setting("default_calendar", "local:personal"));
    EXPECT_EQ(*core::engine::default_calendar(*engine), "local:personal") << "a disabled writable choice holds";

    // The setting names nothing, and with both writable calendars deleted only the read-only one
    // is left. The answer is then the fixed id local:personal, although no such calendar is
    // stored.
    ASSERT_TRUE(store().set_setting("default_calendar", "gone"));
    ASSERT_TRUE(store().delete_calendar("google-1:0"));
    ASSERT_TRUE(store().delete_calendar("local:personal"));
    EXPECT_EQ(*core::engine::default_calendar(*engine), "local:personal");
}

TEST_F(EngineTest, AccountsAreFreshOnlyWhenEverySyncIsRecentAndClean)
{
    // The local account has no sync to wait for, so on its own it counts as fresh.
    EXPECT_TRUE(core::engine::all_accounts_fresh(*engine, 240));
    add_account("caldav-1", "caldav");
    EXPECT_FALSE(core::engine::all_accounts_fresh(*engine, 240)) << "never synced";
    // An age of 239 seconds is below the limit of 240; the next step shows that 240 itself is
    // already stale.
    ASSERT_TRUE(store().set_account_status("caldav-1", now - 239, std::nullopt));
    EXPECT_TRUE(core::engine::all_accounts_fresh(*engine, 240));
    ASSERT_TRUE(store().set_account_status("caldav-1", now - 240, std::nullopt));
    EXPECT_FALSE(core::engine::all_accounts_fresh(*engine, 240)) << "exactly the maximum age";
    // Synced one second ago, but the recorded error is enough to make the account stale.
    ASSERT_TRUE(store().set_account_status("caldav-1", now - 1, "offline"));
    EXPECT_FALSE(core::engine::all_accounts_fresh(*engine, 240));
    // A last sync after now means the clock was turned back: its age is unknown, so it is stale.
    for (int64_t ahead : { int64_t(1), int64_t(3'600), int64_t(10) * 365 * 86'400 }) {
        ASSERT_TRUE(store().set_account_status("caldav-1", now + ahead, std::nullopt));
        EXPECT_FALSE(core::engine::all_accounts_fresh(*engine, 240)) << "last sync " << ahead << " s ahead";
    }
    ASSERT_TRUE(store().set_account_status("caldav-1", now, std::nullopt));
    EXPECT_TRUE(core::engine::all_accounts_fresh(*engine, 240)) << "a sync this second";
}

TEST_F(EngineTest, PasswordsAndAccountRemoval)
{
    EXPECT_EQ(core::engine::remove_account(*engine, "local").error().to_string(), "el calendario local no se borra");
    EXPECT_EQ(store().accounts()->size(), 1u);

    add_account("caldav-1", "caldav");
    // Gives the account a past sync and an error, so the checks below can tell which of the two a
    // new password resets.
    ASSERT_TRUE(store().set_account_status("caldav-1", 100, "auth"));
    ASSERT_TRUE(core::engine::set_password(*engine, "caldav-1", "s3creto"));
    EXPECT_EQ(core::secrets::get_secret(engine->vault(), "acc/caldav-1/password"), "s3creto");
    auto account = *store().account("caldav-1");
    // A new password clears the error but keeps the time of the last sync.
    EXPECT_EQ(account->last_sync, 100);
    EXPECT_FALSE(account->last_error);

    // Removing the account must take its calendar and its secret with it, as the three checks
    // below confirm.
    ASSERT_TRUE(core::engine::remove_account(*engine, "caldav-1"));
    EXPECT_FALSE(*store().account("caldav-1"));
    EXPECT_FALSE(store().calendar("caldav-1:0")->has_value());
    EXPECT_FALSE(core::secrets::get_secret(engine->vault(), "acc/caldav-1/password"));
}

// The vault cannot remove an account's secrets while it is locked: they go as soon as it opens, in this
// process (when the keyring answers again) or in the next one.
TEST_F(EngineTest, AnAccountRemovedWhileTheVaultIsLockedLeavesNoSecret)
{
    using core::secrets::get_secret;
    // Each account has its own part: the first is cleaned up in the same process, the second at
    // the next start, and the third is never removed and must keep its password.
    for (auto const* id : { "caldav-1", "caldav-2", "caldav-3" }) {
        add_account(id, "caldav");
        ASSERT_TRUE(core::engine::set_password(*engine, id, std::string("clave de ") + id));
    }
    // A second secret of the same account, so that cleaning up the password alone would not be
    // enough.
    ASSERT_TRUE(core::secrets::set_secret(engine->vault(), "acc/caldav-1/oauth", "{}"));

    // No background retry: the test opens the vault itself.
    vault_options.retry_interval = std::chrono::hours(1);
    vault_options.retry_limit = std::chrono::hours(2);
    // Set before reopen, so the new engine finds the keyring failing and its vault stays locked.
    keyring->set_failure("no responde");
    reopen();
    ASSERT_TRUE(core::secrets::is_locked(engine->vault()));
    auto removed = core::engine::remove_account(*engine, "caldav-1");
    // The removal itself succeeds while the vault is locked; just the deletion of the secrets has
    // to wait.
    EXPECT_TRUE(removed) << removed.error().to_string();
    EXPECT_FALSE(*store().account("caldav-1"));
    keyring->set_failure(std::nullopt);
    // The keyring answers again, and this call opens the vault of the running engine, so the
    // pending deletion happens without a restart.
    EXPECT_FALSE(core::secrets::retry_open(engine->shared_vault()));
    EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-1/password"));
    EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-1/oauth"));

    keyring->set_failure("no responde");
    reopen();
    ASSERT_TRUE(core::secrets::is_locked(engine->vault()));
    removed = core::engine::remove_account(*engine, "caldav-2");
    EXPECT_TRUE(removed) << removed.error().to_string();
    // The keyring recovers while this engine still has a locked vault, and the reopen that follows
    // is the next start that has to do the deletion.
    keyring->set_failure(std::nullopt);
    reopen();
    EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-2/password"));

    // One more start shows that the deletions were written to disk and not just made in memory.
    reopen();
    EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-1/password"));
    EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-1/oauth"));
    EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-2/password"));
    EXPECT_EQ(get_secret(engine->vault(), "acc/caldav-3/password"), "clave de caldav-3");
}

// Whether some file of the folder holds `secret`: in its bytes, or among the entries one of `keys` opens.
bool some_file_holds(std::filesystem::path const& folder, std::vector<core::secrets::MasterKey> const& keys,
    std::string const& secret)
{
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes(std::istreambuf_iterator<char>(in), {});
        // Finds a secret that lies in a file unencrypted, also as part of a longer text.
        if (bytes.find(secret) != std::string::npos)
            return true;
        for (auto const& key : keys) {
            // A file that is no vault, or that belongs to another key, gives no entries and is
            // passed over. In an opened vault the value must equal the secret exactly.
            auto entries = core::secrets::decrypt_vault(key, bytes);
            if (entries && std::any_of(entries->begin(), entries->end(), [&](auto const& e) { return e.second == secret; }))
                return true;
        }
    }
    return false;
}

// A vault set aside by another start (one without the keyring's key) still holds the password of an
// account removed since, under this vault's key or under an old key that came back as vault.key: the
// merge at the next start takes it in for no account, and from then on no file of the folder holds it.
// A file merged by an earlier version (".recovered-") goes as well.
TEST_F(EngineTest, ARemovedAccountsPasswordStaysGoneThroughEveryMerge)
{
    using core::secrets::get_secret;
    std::string const removed_password = "PASSWORD-OF-A";
    for (bool const under_old_key : { false, true }) {
        SCOPED_TRACE(under_old_key ? "set aside under an old key now in vault.key" : "set aside under this vault's key");
        // The engine is closed before its folder is deleted, and the key is erased from the
        // keyring, so the second round starts with a new vault and shares nothing with the first.
        engine.reset();
        std::filesystem::remove_all(folder.path());
        keyring->erase(core::secrets::key_service, core::secrets::key_user);
        reopen();
        add_account("caldav-a", "caldav");
        add_account("caldav-b", "caldav");
        ASSERT_TRUE(core::engine::set_password(*engine, "caldav-a", removed_password));
        // An old value that is replaced below; the merge must neither restore it nor leave it in a
        // file.
        ASSERT_TRUE(core::engine::set_password(*engine, "caldav-b", "VIEJA-DE-B"));
        // Read from the keyring after the engine has opened, because the test needs the vault's
        // real key to write and open vault files itself.
        auto const key = *core::secrets::decode_master_key(keyring->peek(core::secrets::key_service,
            core::secrets::key_user).value_or(""));
        core::secrets::Entries const old_entries { { "acc/caldav-a/password", removed_password },
            { "acc/caldav-b/password", "VIEJA-DE-B" } };
        auto const old_key = core::secrets::new_master_key();
        if (under_old_key) {
            // Here vault.bin stays in place, and the set-aside file is an extra copy that the
            // current key cannot open. Its key lies in vault.key, where the next start can find
            // it.
            ASSERT_TRUE(core::secrets::write_vault(folder.path() / "vault.bin.unreadable-1700000000000", old_key,
                old_entries));
            std::ofstream(folder.path() / "vault.key") << core::secrets::encode_master_key(old_key);
        } else {
            // Moves the running engine's own file away, so the set-aside vault holds both
            // passwords under the current key and there is no vault.bin until the engine writes
            // again.
            std::filesystem::rename(folder.path() / "vault.bin", folder.path() / "vault.bin.unreadable-1700000000000");
        }
        ASSERT_TRUE(core::secrets::write_vault(folder.path() / "vault.bin.recovered-1600000000000", key, old_entries));

        ASSERT_TRUE(core::engine::remove_account(*engine, "caldav-a"));
        if (!under_old_key) {
            // The removal reaches the set-aside file this vault's key opens at once.
            auto const aside = core::secrets::decrypt_vault(key, [&] {
                std::ifstream in(folder.path() / "vault.bin.unreadable-1700000000000", std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }());
            ASSERT_TRUE(aside);
            // Just the removed account's entry goes; the other account's old password stays in the
            // set-aside file until the merge.
            EXPECT_EQ(*aside, (core::secrets::Entries { { "acc/caldav-b/password", "VIEJA-DE-B" } }));
        }
        // Now the current vault and the set-aside file disagree about this account, and the merge
        // has to keep the newer value.
        ASSERT_TRUE(core::engine::set_password(*engine, "caldav-b", "NUEVA-DE-B"));
        // The first start does the merge. The second shows that nothing is left over that could
        // bring an old secret back.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            reopen();
            EXPECT_FALSE(get_secret(engine->vault(), "acc/caldav-a/password"));
            EXPECT_EQ(get_secret(engine->vault(), "acc/caldav-b/password"), "NUEVA-DE-B");
            // Both keys are tried in either round, so a copy under the old key is found as well as
            // one under the current key.
            EXPECT_FALSE(some_file_holds(folder.path(), { key, old_key }, removed_password));
            EXPECT_FALSE(some_file_holds(folder.path(), { key, old_key }, "VIEJA-DE-B"));
        }
    }
}

// A new account's secret is written only once the account is stored: a store failure at any of its
// statements leaves neither the account nor the secret, and a secret that cannot be written takes the
// account away again.
TEST_F(EngineTest, AFailedAccountWriteLeavesNoSecret)
{
    // calendars holds the server's answers, one per listing; this first one offers two calendars.
    FakeProvider server;
    server.calendars = { std::vector<core::provider::RemoteCalendar> { { "/cal/a/", "A", std::nullopt, false, true },
        { "/cal/b/", "B", std::nullopt, false, false } } };
    auto const vault_file = folder.path() / "vault.bin";
    auto read_vault = [&] {
        std::ifstream in(vault_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Without a vault.bin read_vault would return an empty string, and the comparison below would
    // have nothing to compare.
    ASSERT_TRUE(core::engine::set_password(*engine, "local", "para que exista vault.bin"));

    // There is no upper bound: each round makes a later statement fail, and the loop ends when nth
    // is past the last statement and the account is added.
    for (int nth = 1;; ++nth) {
        std::string const before = read_vault();
        // Queues the same two-calendar answer again, so each attempt sees the same server.
        server.calendars.push_back(server.calendars.front());
        store().fail_statement_for_testing(nth);
        auto added = core::engine::add_account(*engine, server, "caldav", "Trabajo", "ana@example.com",
            R"({"url":"https://dav.example.com/"})", "password", std::string("s3creto"));
        // Switched off before any check, because the checks use the store too and could otherwise
        // hit the injected failure.
        store().fail_statement_for_testing(0);
        if (added) {
            // Success at the fourth attempt or later means that at least three statements were
            // made to fail, which is as many as the rows to store: one account and two calendars.
            EXPECT_GT(nth, 3);
            EXPECT_EQ(core::secrets::get_secret(engine->vault(), "acc/" + added->id + "/password"), "s3creto");
            EXPECT_EQ(store().accounts()->size(), 2u);
            break;
        }
        EXPECT_EQ(added.error().to_string(), "fallo inyectado") << nth;
        // Compared byte for byte, so writing the secret and deleting it again would not go
        // unnoticed if the file changed.
        EXPECT_EQ(read_vault(), before) << "statement " << nth;
        EXPECT_EQ(store().accounts()->size(), 1u) << nth;
    }

    // A locked vault: the account does not stay without its secret.
    vault_options.retry_interval = std::chrono::hours(1);
    vault_options.retry_limit = std::chrono::hours(2);
    keyring->set_failure("no responde");
    reopen();
    server.calendars.push_back(server.calendars.front());
    auto locked = core::engine::add_account(*engine, server, "caldav", "Casa", "", "{}", "password", std::string("x"));
    ASSERT_FALSE(locked);
    EXPECT_TRUE(core::secrets::VaultLocked::matches(locked.error()));
    // Still the local account and "Trabajo"; "Casa" was taken away again when its secret could not
    // be written.
    EXPECT_EQ(store().accounts()->size(), 2u);
}

TEST_F(EngineTest, ProvidersByKind)
{
    EXPECT_EQ(family_of_kind("google"), ProviderFamily::Google);
    EXPECT_EQ(family_of_kind("microsoft"), ProviderFamily::Microsoft);
    // Kinds are compared with their case, so "Google" belongs to no known family.
    EXPECT_EQ(family_of_kind("Google"), ProviderFamily::Other);

    core::store::Account local;
    local.kind = "local";
    auto none = core::engine::provider_for(*engine, local);
    ASSERT_TRUE(none);
    // For a local account the call succeeds with a null provider, which callers must tell apart
    // from an error.
    EXPECT_EQ(none->get(), nullptr);

    // The engine's own providers, without the test factory.
    core::engine::EngineOptions options;
    options.clock = &clock;
    auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
    setup->main_store = keyring;
    options.keyring = setup;
    // The fixture's engine is closed first, since the new one opens the same folder.
    engine.reset();
    auto plain = core::engine::open(folder.path(), std::nullopt, std::nullopt, options);
    ASSERT_TRUE(plain);
    struct Case {
        std::string kind, error;
    };
    // The first kind is unknown because of its capital letter. The other two are known but stop at
    // the missing OAuth client.
    Case const cases[] = {
        { "Google", "tipo de cuenta desconocido: Google" },
        { "google", "esta compilación no tiene cliente OAuth para google" },
        { "microsoft", "esta compilación no tiene cliente OAuth para microsoft" },
    };
    for (auto const& c : cases) {
        core::store::Account account;
        account.kind = c.kind;
        auto r = core::engine::provider_for(**plain, account);
        ASSERT_FALSE(r) << c.kind;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // Four kinds lead to two providers: ics has its own, and the others, icloud and fastmail
    // included, use CalDAV.
    for (std::string kind : { "ics", "caldav", "icloud", "fastmail" }) {
        core::store::Account account;
        account.id = kind + "-1";
        account.kind = kind;
        account.config = R"({"url":"https://dav.example/cal","user":"ana"})";
        auto r = core::engine::provider_for(**plain, account);
        ASSERT_TRUE(r) << kind << ": " << r.error().to_string();
        ASSERT_NE(r->get(), nullptr);
        EXPECT_EQ((*r)->kind(), kind == "ics" ? "ics" : "caldav");
    }
    // A CalDAV account without an address has no provider.
    core::store::Account broken;
    broken.id = "caldav-2";
    broken.kind = "caldav";
    EXPECT_FALSE(core::engine::provider_for(**plain, broken));
}

TEST_F(EngineTest, InksAndNewAccounts)
{
    // local:personal uses verde.
    EXPECT_EQ(core::engine::next_free_ink(*engine), "azul");

    FakeProvider fake;
    // The third calendar is the read-only one, which is checked below through its index 2.
    fake.calendars.push_back(std::vector<core::provider::RemoteCalendar> {
        { "/a/", "Trabajo", "#ff0000", false, true },
        { "/b/", "Casa", std::nullopt, false, false },
        { "/c/", "Festivos", std::nullopt, true, false },
    });
    auto account = core::engine::add_account(*engine, fake, "caldav", "Mi cuenta", "yo@ejemplo.es",
        R"({"url":"https://dav.ejemplo.es","user":"yo"})", "password", std::string("clave"));
    ASSERT_TRUE(account) << account.error().to_string();
    // The id is the kind, a hyphen and ten more characters.
    EXPECT_EQ(account->id.size(), std::string("caldav-").size() + 10);
    EXPECT_EQ(account->position, 1);
    EXPECT_EQ(core::secrets::get_secret(engine->vault(), "acc/" + account->id + "/password"), "clave");
    std::vector<std::string> inks;
    for (int n = 0; n < 3; ++n) {
        // Calendar ids are the account id and the index in the server's answer, so the order of
        // the answer also fixes position and ink.
        auto c = *store().calendar(account->id + ":" + std::to_string(n));
        ASSERT_TRUE(c) << n;
        EXPECT_EQ(c->position, n);
        EXPECT_TRUE(c->enabled);
        inks.push_back(c->ink);
    }
    // Each calendar takes the next free ink, and verde is skipped because local:personal has it.
    // The #ff0000 that came with "Trabajo" does not change that.
    EXPECT_EQ(inks, (std::vector<std::string> { "azul", "indigo", "ambar" }));
    EXPECT_TRUE((*store().calendar(account->id + ":2"))->readonly);

    // A server without calendars is an error, and the count of two below shows that no account was
    // stored for it.
    fake.calendars.push_back(std::vector<core::provider::RemoteCalendar> {});
    auto empty = core::engine::add_account(*engine, fake, "ics", "", "", "{}", "", std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "no_calendars");
    EXPECT_EQ(store().accounts()->size(), 2u);

    fake.calendars.push_back(core::provider::ProviderError::auth(zeltocal::fail("401")));
    auto refused = core::engine::add_account(*engine, fake, "caldav", "", "", "{}", "password", std::string("x"));
    ASSERT_FALSE(refused);
    // The provider's error kind survives the way through add_account, so a caller can tell a
    // refused login from other failures.
    EXPECT_EQ(core::provider::error_kind_of(refused.error()), core::provider::ProviderErrorKind::Auth);
}

TEST_F(EngineTest, InksRepeatOnceThePaletteIsUsedUp)
{
    add_account("caldav-1", "caldav");
    for (int n = 0; n < 9; ++n) {
        core::store::Calendar calendar;
        // For n = 0 this id is that of the calendar add_account already made, so it is overwritten
        // and the account ends up with nine calendars, not ten.
        calendar.id = "caldav-1:" + std::to_string(n);
        calendar.account_id = "caldav-1";
        calendar.remote_id = "/cal/caldav-1/" + std::to_string(n);
        calendar.ink = core::engine::ink_palette[n];
        ASSERT_TRUE(store().upsert_calendar(calendar));
    }
    // Ten calendars with local:personal: index 10 mod 9.
    EXPECT_EQ(core::engine::next_free_ink(*engine), "indigo");
}

TEST_F(EngineTest, OneSyncLockPerAccount)
{
    auto a = engine->account_sync_lock("caldav-1");
    // Two requests for one account must yield the same lock, otherwise two syncs of it could run
    // at once; another account gets its own and does not wait.
    EXPECT_EQ(a, engine->account_sync_lock("caldav-1"));
    EXPECT_NE(a, engine->account_sync_lock("caldav-2"));
}

} // namespace
} // namespace engine_test
