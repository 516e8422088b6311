/*
 * Runs the account, calendar, sync and password commands against an engine opened on a temporary
 * folder. After a call the tests compare the JSON answer, the rows left in the store or the secret
 * left in the vault, and the events the page would receive. Rows that a command needs beforehand
 * are put straight into the store, so they add no events to the capture. The fixture opens the
 * engine while it is built, and the locked vault test opens it a second time on the same folder to
 * make the vault ask for its key again.
 */
#include "commands/account_commands.h"

#include "state/app_handle.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_testing/temp_dir.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace core = zeltocal_core;
namespace commands = zeltocal_desktop_lib::commands;
namespace lib = zeltocal_desktop_lib::lib;
using Json = nlohmann::ordered_json;

// A real engine on a temporary data folder with an in-memory key store, a clock that stands still,
// and accounts other than local whose provider cannot be built, so their syncs fail at once with a
// report.
class AccountCommandsTest : public ::testing::Test {
protected:
    // Unix seconds. The id test multiplies it by 1,000,000,000 to get nanoseconds, which still
    // fits in 64 bits.
    static constexpr int64_t now = 1'750'000'000;

    // The work sits in open() because the ASSERT macros leave their function with a plain return,
    // which a constructor does not allow. A fatal failure there makes gtest skip the test body.
    AccountCommandsTest() { open(); }

    // Can be called again in a test: the folder and the key store stay, so the new engine finds
    // the rows and the vault file of the one before.
    void open()
    {
        // The old engine is let go first, so that the fixture does not hold two engines on one
        // folder.
        app->engine.reset();
        core::engine::EngineOptions options;
        // The engine is given addresses of fixture members here, so the clock and the random
        // source must outlive it.
        options.clock = &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        // Shared with the fixture, so that set_failure on `keyring` also acts on an engine that is
        // already open.
        setup->main_store = keyring;
        options.keyring = setup;
        options.vault.retry_interval = std::chrono::hours(1); // retries only when the test asks
        // The text given here comes back as `error` in the sync reports, with "other" as
        // `errorKind`.
        options.provider_factory = [](core::engine::Engine&, core::store::Account const&)
            -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> { return zeltocal::fail("sin servidor"); };
        auto opened = core::engine::open(folder.path(), std::nullopt, std::nullopt, std::move(options));
        ASSERT_TRUE(opened) << opened.error().to_string();
        app->data_folder = folder.path();
        app->engine = opened.release_value();
    }

    // Goes through `app` each time, since open() replaces the engine and a reference kept from
    // before would point to the old one's store.
    core::store::Store& store() { return app->engine->store(); }

    // An account of the kind "caldav" with one writable calendar "{id}:0".
    void add_account(std::string const& id, int64_t position = 1)
    {
        core::store::Account account;
        account.id = id;
        account.kind = "caldav";
        account.name = id;
        account.email = id + "@ejemplo.org";
        // Orders the listings. A test with two accounts gives the second one position 2, so that
        // the expected order does not rest on a tie.
        account.position = position;
        ASSERT_TRUE(store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = id + ":0";
        calendar.account_id = id;
        calendar.remote_id = "/cal/" + id + "/";
        calendar.name = "Trabajo";
        ASSERT_TRUE(store().upsert_calendar(calendar));
    }

    // Joins name and payload, as in `changed {"why":"local"}`, so that one comparison covers the
    // number, the order and the content of the events.
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> out;
        for (auto const& event : capture.events())
            out.push_back(event.name + " " + event.payload);
        return out;
    }

    // Members are destroyed in reverse order: `app` with its engine goes before the key store, the
    // random source, the clock and the folder it works on. Keep `app` below them.
    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now };
    zeltocal::SeededRandom random { 11 };
    std::shared_ptr<core::secrets::MemoryCredentialStore> keyring = std::make_shared<core::secrets::MemoryCredentialStore>();
    std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
    // Built before the constructor body calls open(), so an event sent while the engine opens
    // would be captured too. Tests that expect an empty list count on there being none.
    lib::EventCapture capture;
};

// Exactly one event: a second reload, or none, makes the comparison fail.
std::vector<std::string> const local_changed = { R"(changed {"why":"local"})" };

TEST_F(AccountCommandsTest, AccountsWithOnlyTheBuiltInAccount)
{
    auto out = commands::accounts(*app, {});
    ASSERT_TRUE(out) << out.error().to_string();
    // On an object, size() counts keys: accounts, calendars, defaultCalendar and myEmails.
    ASSERT_EQ(out->size(), 4u);
    EXPECT_EQ(out->begin().key(), "accounts");
    ASSERT_EQ((*out)["accounts"].size(), 1u);
    EXPECT_EQ((*out)["accounts"][0]["id"], "local");
    ASSERT_EQ((*out)["calendars"].size(), 1u);
    auto const& calendar = (*out)["calendars"][0];
    EXPECT_EQ(calendar["id"], "local:personal");
    EXPECT_EQ(calendar["pending"], 0);
    EXPECT_FALSE(calendar.contains("syncState"));
    // With no other account to choose from, the default falls back to the built-in calendar.
    EXPECT_EQ((*out)["defaultCalendar"], "local:personal");
    // An empty array, not null: the two are different values in the comparison.
    EXPECT_EQ((*out)["myEmails"], Json::array());
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(AccountCommandsTest, AccountsCountsQueuedRowsPerCalendar)
{
    // Three rows wait for the first calendar and one for the second. Puts and deletes count alike,
    // and a calendar without rows answers 0.
    add_account("caldav-a");
    add_account("caldav-b", 2);
    for (auto remote : { "1.ics", "2.ics", "3.ics" })
        ASSERT_TRUE(store().enqueue("caldav-a:0", remote, "put", std::nullopt));
    ASSERT_TRUE(store().enqueue("caldav-b:0", "9.ics", "delete", std::nullopt));

    auto out = commands::accounts(*app, {});
    ASSERT_TRUE(out) << out.error().to_string();
    std::vector<std::pair<std::string, int64_t>> pending;
    for (auto const& calendar : (*out)["calendars"])
        pending.emplace_back(calendar["id"].get<std::string>(), calendar["pending"].get<int64_t>());
    // In the store's order: the built-in account comes last by its position.
    EXPECT_EQ(pending, (std::vector<std::pair<std::string, int64_t>> {
                           { "caldav-a:0", 3 }, { "caldav-b:0", 1 }, { "local:personal", 0 } }));
    // Two strings in braces make a JSON array. The built-in account adds no address to it.
    EXPECT_EQ((*out)["myEmails"], (Json { "caldav-a@ejemplo.org", "caldav-b@ejemplo.org" }));
    // The first writable calendar of an account that is not local.
    EXPECT_EQ((*out)["defaultCalendar"], "caldav-a:0");
}

TEST_F(AccountCommandsTest, AccountsAnswersTheStoreErrorAndNothingElse)
{
    // One failed statement turns the whole answer into the error; no partial listing comes back.
    store().fail_statement_for_testing(1);
    auto out = commands::accounts(*app, {});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("fallo inyectado"), std::string::npos) << out.error().to_string();
}

TEST_F(AccountCommandsTest, AddLocalCalendarMakesTheIdFromTheClockAndTrimsTheName)
{
    auto first = commands::add_local_calendar(*app, { "  Casa \t" });
    ASSERT_TRUE(first) << first.error().to_string();
    // The last 12 of the 32 hexadecimal digits of the nanoseconds since the epoch.
    char hex[33];
    // Padding to 32 digits lets hex + 20 leave exactly 12. The product 1,750,000,000,000,000,000
    // is 18493fba64ef0000 in hexadecimal, so the id is "local:3fba64ef0000". The buffer has 33
    // places for the final zero byte.
    std::snprintf(hex, sizeof hex, "%032llx", static_cast<unsigned long long>(now) * 1'000'000'000ULL);
    std::string const expected_id = std::string("local:") + (hex + 20);
    EXPECT_EQ(*first, expected_id);

    auto stored = store().calendar(expected_id);
    // Two checks: the read worked, and it found a row. That is why the calendar is reached with
    // two asterisks.
    ASSERT_TRUE(stored && *stored);
    auto const& calendar = **stored;
    EXPECT_EQ(calendar.remote_id, expected_id);
    EXPECT_EQ(calendar.account_id, "local");
    EXPECT_EQ(calendar.name, "Casa");
    // The ink changes from one new calendar to the next: ambar, rojo and magenta for positions 1,
    // 2 and 3.
    EXPECT_EQ(calendar.ink, "ambar");
    EXPECT_EQ(calendar.position, 1);
    EXPECT_EQ(calendar.color, std::nullopt);
    EXPECT_TRUE(calendar.enabled);
    EXPECT_FALSE(calendar.readonly);
    EXPECT_FALSE(calendar.is_default);
    EXPECT_EQ(calendar.sync_state, "{}");
    EXPECT_EQ(event_names(), local_changed);

    // The clock has not moved: the second calendar still gets an id of its own and the first stays.
    std::string long_name;
    // Each letter takes two bytes in UTF-8, 200 in all. A limit counted in bytes would leave 40
    // letters instead of 80, so this name tells the two apart.
    for (int i = 0; i < 100; ++i)
        long_name += "ñ";
    auto second = commands::add_local_calendar(*app, { long_name });
    ASSERT_TRUE(second) << second.error().to_string();
    // Just the form is checked, and that it differs from the first id; how the clash is resolved
    // is left open.
    EXPECT_TRUE(std::regex_match(second->get<std::string>(), std::regex("local:[0-9a-f]{12}"))) << *second;
    EXPECT_NE(*second, *first);
    auto again = store().calendar(second->get<std::string>());
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->name, long_name.substr(0, 160)); // 80 characters of two bytes each
    EXPECT_EQ((*again)->ink, "rojo");
    EXPECT_EQ((*again)->position, 2);
    EXPECT_EQ((*store().calendar(expected_id))->name, "Casa");

    // Only calendars of the local account count for the position.
    add_account("caldav-a");
    // A blank name is accepted here and stored empty, whereas calendar_update keeps the old name.
    auto third = commands::add_local_calendar(*app, { "   " });
    ASSERT_TRUE(third);
    auto last = store().calendar(third->get<std::string>());
    EXPECT_EQ((*last)->name, "");
    // Four calendars exist before this call, but the one of caldav-a does not count, so the
    // position is 3 and not 4.
    EXPECT_EQ((*last)->position, 3);
    EXPECT_EQ((*last)->ink, "magenta");
}

TEST_F(AccountCommandsTest, CalendarUpdateHonoursThreeKeysAndAlwaysRewrites)
{
    struct Case {
        char const* patch;
        char const* name;
        char const* ink;
        bool enabled;
    };
    // Each row holds a patch and the name, ink and enabled flag expected after it. A key with a
    // value of the wrong type is ignored and does not fail the command.
    static constexpr Case cases[] = {
        { R"({"name":"  Ocio  ","ink":"verde","enabled":false})", "Ocio", "verde", false },
        { R"({"name":"   "})", "Personal", "azul", true },           // blank name kept
        { R"({"enabled":"false"})", "Personal", "azul", true },      // not a boolean
        { R"({"color":"#ff0000","readonly":true})", "Personal", "azul", true },
        { R"({"ink":"cualquiera"})", "Personal", "cualquiera", true }, // not checked against the palette
        { R"({"name":1,"ink":null})", "Personal", "azul", true },
        { R"(["name","Otro"])", "Personal", "azul", true },            // not an object
        { R"(null)", "Personal", "azul", true },
    };
    auto original = **store().calendar("local:personal");
    original.name = "Personal";
    original.ink = "azul";
    for (auto const& c : cases) {
        // Puts the row back, so that no case starts from what the one before it changed.
        ASSERT_TRUE(store().upsert_calendar(original));
        // Without this the events of earlier cases would pile up and the comparison with a single
        // event would fail.
        capture.clear();
        auto out = commands::calendar_update(*app, { "local:personal", Json::parse(c.patch) });
        ASSERT_TRUE(out) << c.patch << ": " << out.error().to_string();
        EXPECT_EQ(*out, nullptr);
        auto const after = **store().calendar("local:personal");
        EXPECT_EQ(after.name, c.name) << c.patch;
        EXPECT_EQ(after.ink, c.ink) << c.patch;
        EXPECT_EQ(after.enabled, c.enabled) << c.patch;
        EXPECT_EQ(after.color, original.color) << c.patch;
        EXPECT_EQ(after.readonly, original.readonly) << c.patch;
        // Also holds for patches that change nothing: the page is told to reload after each
        // successful call.
        EXPECT_EQ(event_names(), local_changed) << c.patch;
    }
}

TEST_F(AccountCommandsTest, CalendarUpdateOfAnUnknownId)
{
    auto out = commands::calendar_update(*app, { "local:nada", Json::parse(R"({"name":"x"})") });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "no existe");
    // A refused update sends no event, as nothing changed for the page to reload.
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(AccountCommandsTest, RemoveAccountRefusesLocalAndRemovesTheRest)
{
    auto refused = commands::remove_account(*app, { "local" });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "el calendario local no se borra");
    EXPECT_TRUE(capture.events().empty());

    add_account("caldav-a");
    // Set through the engine and not the command, which would also sync and send an event of its
    // own.
    ASSERT_TRUE(core::engine::set_password(*app->engine, "caldav-a", "secreto"));
    ASSERT_TRUE(store().enqueue("caldav-a:0", "1.ics", "put", std::nullopt));
    auto out = commands::remove_account(*app, { "caldav-a" });
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(*out, nullptr);
    // Removal must reach four places: the account, its calendar, the queued row and the password
    // in the vault.
    EXPECT_EQ(*store().account("caldav-a"), std::nullopt);
    EXPECT_EQ(*store().calendar("caldav-a:0"), std::nullopt);
    EXPECT_EQ(*store().outbox_count(), 0);
    EXPECT_EQ(core::secrets::get_secret(app->engine->vault(), "acc/caldav-a/password"), std::nullopt);
    EXPECT_EQ(event_names(), local_changed);
}

TEST_F(AccountCommandsTest, SyncNowReportsFailuresInsideItsAnswer)
{
    // Nothing but the built-in account: nothing to sync.
    auto none = commands::sync_now(*app, {});
    // The built-in account gets no report, yet the event is sent even for an empty answer.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Json::array());
    EXPECT_EQ(event_names(), std::vector<std::string> { R"(changed {"why":"sync"})" });

    add_account("caldav-a");
    add_account("caldav-b", 2);
    capture.clear();
    auto all = commands::sync_now(*app, {});
    // The command succeeds although both accounts failed; callers must look inside each report.
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0]["accountId"], "caldav-a");
    EXPECT_EQ((*all)[1]["accountId"], "caldav-b");
    EXPECT_EQ((*all)[0]["errorKind"], "other");
    EXPECT_EQ((*all)[0]["error"], "sin servidor");
    // No `sync` event and no wake-up of the sync loop: only the page's reload.
    EXPECT_EQ(event_names(), std::vector<std::string> { R"(changed {"why":"sync"})" });

    // An unknown id also gives a report and not a command error.
    auto one = commands::sync_now(*app, { std::string("cuenta-x") });
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["accountId"], "cuenta-x");
    EXPECT_EQ((*one)[0]["errorKind"], "other");
    EXPECT_EQ((*one)[0]["error"], "cuenta cuenta-x no existe");
}

TEST_F(AccountCommandsTest, SetPasswordStoresThenSyncs)
{
    add_account("caldav-a");
    ASSERT_TRUE(store().set_account_status("caldav-a", std::nullopt, "auth"));
    auto out = commands::set_password(*app, { "caldav-a", "nueva" });
    ASSERT_TRUE(out) << out.error().to_string();
    // A single report object, not the array that sync_now gives.
    EXPECT_EQ((*out)["accountId"], "caldav-a");
    EXPECT_EQ((*out)["errorKind"], "other"); // the provider of this test never answers
    // The password stays stored although the sync after it failed.
    EXPECT_EQ(core::secrets::get_secret(app->engine->vault(), "acc/caldav-a/password"), "nueva");
    EXPECT_EQ(event_names(), local_changed);
}

TEST_F(AccountCommandsTest, ALockedVaultRefusesThePasswordAndRetryOpensIt)
{
    add_account("caldav-a");
    auto retried = commands::vault_retry(*app, {});
    ASSERT_TRUE(retried);
    EXPECT_EQ(*retried, false); // not locked

    // A vault with a file on disk, whose key the store then no longer gives.
    ASSERT_TRUE(core::engine::set_password(*app->engine, "caldav-a", "vieja"));
    // Order matters: the password is saved while the key can be read, which leaves a vault file;
    // then the store fails, and reopening forces a new read of the key.
    keyring->set_failure("no responde");
    open();
    ASSERT_TRUE(core::secrets::is_locked(app->engine->vault()));

    auto refused = commands::set_password(*app, { "caldav-a", "nueva" });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "la bóveda está bloqueada: el llavero del sistema no responde");
    EXPECT_TRUE(capture.events().empty());

    auto synced = commands::sync_now(*app, { std::string("caldav-a") });
    ASSERT_TRUE(synced);
    // Not "other", which the provider factory's failure would give: the locked vault is what gets
    // reported.
    EXPECT_EQ((*synced)[0]["errorKind"], "vault-locked");

    // Answers whether the vault is still locked. While the key store fails it stays so; once it
    // works, a retry opens the vault without reopening the engine.
    EXPECT_EQ(*commands::vault_retry(*app, {}), true);
    keyring->set_failure(std::nullopt);
    EXPECT_EQ(*commands::vault_retry(*app, {}), false);
    EXPECT_FALSE(core::secrets::is_locked(app->engine->vault()));
    // The earlier password is intact: the refused command wrote nothing.
    EXPECT_EQ(core::secrets::get_secret(app->engine->vault(), "acc/caldav-a/password"), "vieja");
}

} // namespace
