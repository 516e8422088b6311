/*
 * Checks what the page learns about the program and its surroundings, and which addresses it may
 * hand to the system. The app_info tests use the shared fixture and steer the answer through
 * environment variables, the stored `ui` setting and, for the locked vault, a second engine put in
 * place of the first. The language and address tests call plain functions and need no engine.
 */
#include "commands/app_commands.h"

#include "app_fixture.h"
#include "state/settings.h"

#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_testing/env_var.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace desktop_test {
namespace {

namespace commands = zeltocal_desktop_lib::commands;
using zeltocal_testing::EnvVar;
using Json = nlohmann::ordered_json;

using AppInfoTest = AppFixture;

TEST_F(AppInfoTest, AnswersEveryFactInOrder)
{
    EnvVar fake("ZELTOCAL_FAKE_NOW", nullptr);
    // The four locale variables are pinned, so that the languages do not depend on the machine
    // running the test.
    EnvVar language("LANGUAGE", nullptr);
    EnvVar all("LC_ALL", nullptr);
    EnvVar messages("LC_MESSAGES", nullptr);
    EnvVar lang("LANG", "es_ES.UTF-8");
    auto out = commands::app_info(*app, {});
    ASSERT_TRUE(out);
    Json expected = Json::object();
    expected["version"] = "0.1.11";
    expected["platform"] = "linux";
    expected["customTitlebar"] = true;
    // One string in braces becomes an array, while the pairs given to `oauth` below, each starting
    // with a string, become an object.
    expected["systemLangs"] = { "es-ES" };
    expected["tz"] = "UTC";
    expected["oauth"] = { { "google", false }, { "microsoft", false } };
    expected["dataDir"] = app->data_folder.string();
    expected["vaultLocked"] = false;
    expected["vaultLock"] = nullptr;
    expected["fakeNow"] = nullptr;
    // Comparing the texts checks the order of the keys too, so the assignments above must follow
    // the order of the answer.
    EXPECT_EQ(out->dump(), expected.dump());
}

TEST_F(AppInfoTest, TitlebarSettingAndFakeNow)
{
    struct Case {
        char const* ui; // null: no row
        bool custom;
    };
    // The row without a setting must come first: later cases store one, and nothing removes it.
    // Just the exact text "system" turns the custom title bar off.
    static constexpr Case cases[] = {
        { nullptr, true },
        { R"({"titlebar":"system"})", false },
        { R"({"titlebar":"auto"})", true },
        { R"({"titlebar":"System"})", true },
        { R"({"titlebar":false})", true },
    };
    for (auto const& c : cases) {
        if (c.ui) {
            ASSERT_TRUE(app->engine->store().set_setting("ui", c.ui));
        }
        EXPECT_EQ((*commands::app_info(*app, {}))["customTitlebar"], c.custom) << (c.ui ? c.ui : "no row");
    }

    {
        // An empty variable counts as not set. The inner scope ends this override before the next
        // one of the same name begins.
        EnvVar fake("ZELTOCAL_FAKE_NOW", "");
        EXPECT_EQ((*commands::app_info(*app, {}))["fakeNow"], nullptr);
    }
    EnvVar fake("ZELTOCAL_FAKE_NOW", "2025-03-01T09:30:00Z ");
    // The trailing space comes back too: the value is passed on as it stands, neither trimmed nor
    // parsed.
    EXPECT_EQ((*commands::app_info(*app, {}))["fakeNow"], "2025-03-01T09:30:00Z ");
}

// A locked vault says why, so that the page can name the key that could not be read: here a vault.key
// that lost two characters, with vault.bin under the key it held.
TEST_F(AppInfoTest, SaysWhyTheVaultIsLocked)
{
    zeltocal_testing::TempDir other;
    auto const key = zeltocal_core::secrets::new_master_key();
    ASSERT_TRUE(zeltocal_core::secrets::write_vault(other / "vault.bin", key, { { "acc/a/password", "clave" } }));
    // The temporary stream closes at the end of this statement, so the shortened key is on disk
    // before the engine opens the folder.
    std::ofstream(other / "vault.key") << zeltocal_core::secrets::encode_master_key(key).substr(2);
    zeltocal_core::engine::EngineOptions options;
    options.keyring = nullptr;
    options.local_zone = zeltocal_core::model::utc_zone();
    options.vault.retry_interval = std::chrono::hours(1);
    // Must be set before the engine opens. With no key store to ask, the key has to come from
    // vault.key.
    EnvVar off("ZELTOCAL_KEYRING", "off");
    auto engine = zeltocal_core::engine::open(other.path(), std::nullopt, std::nullopt, options);
    ASSERT_TRUE(engine) << engine.error().to_string();
    app->engine = engine.release_value();

    auto out = commands::app_info(*app, {});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["vaultLocked"], true);
    // Reading a missing key with [] would give null, which is also the answer for an open vault;
    // contains() keeps the two cases apart in the failure message.
    EXPECT_EQ(out->contains("vaultLock") ? (*out)["vaultLock"] : Json("ausente"), "key-file");
}

TEST(SystemLanguages, ReadsTheLocaleVariablesInOrder)
{
    struct Case {
        char const* language;
        char const* lc_all;
        char const* lc_messages;
        char const* lang;
        std::vector<std::string> langs;
    };
    // LANGUAGE is split at colons and comes first, then LC_ALL, LC_MESSAGES and LANG. Text from
    // the dot on is cut, "_" becomes "-", and empty parts, "C", "POSIX" and repeats are dropped.
    // In the "::es" row, two empty parts go, "es" and "es-ES" stay, and the last "es" is a repeat.
    static Case const cases[] = {
        { "pt_BR:pt:en", nullptr, nullptr, "pt_BR.UTF-8", { "pt-BR", "pt", "en" } },
        { nullptr, nullptr, nullptr, "C", {} },
        { nullptr, nullptr, nullptr, "POSIX", {} },
        { "de_DE.UTF-8:fr", nullptr, nullptr, nullptr, { "de-DE", "fr" } },
        { nullptr, "ca_ES.UTF-8@valencia", "C.UTF-8", "", { "ca-ES" } }, // "C.UTF-8" cut to "C"
        { nullptr, nullptr, "sr_RS@latin", nullptr, { "sr-RS@latin" } },    // the modifier stays
        { "::es", "es_ES", nullptr, "es", { "es", "es-ES" } },
        { "\xff\xfe", nullptr, nullptr, "gl_ES", { "gl-ES" } },             // not UTF-8: skipped
        { nullptr, nullptr, nullptr, nullptr, {} },
    };
    for (auto const& c : cases) {
        EnvVar language("LANGUAGE", c.language);
        EnvVar all("LC_ALL", c.lc_all);
        EnvVar messages("LC_MESSAGES", c.lc_messages);
        EnvVar lang("LANG", c.lang);
        EXPECT_EQ(commands::system_languages(), c.langs) << (c.language ? c.language : "-") << " / "
                                                         << (c.lang ? c.lang : "-");
    }
}

TEST(OpenUrl, OnlyThreeSchemesReachTheSystem)
{
    struct Case {
        char const* url;
        bool allowed;
    };
    // The match is exact at the start of the text: capitals, a leading space or "https:" without
    // the slashes are refused, while a bare "mailto:" passes.
    static constexpr Case cases[] = {
        { "https://ejemplo.org/ayuda", true },
        { "mailto:", true },
        { "mailto:ana@ejemplo.org", true },
        { "zeltotalk:sala/42", true },
        { "HTTPS://ejemplo.org", false },
        { "http://ejemplo.org", false },
        { "https:ejemplo.org", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "tel:+34600000000", false },
        { "Mailto:ana@ejemplo.org", false },
        { " https://ejemplo.org", false },
        { "", false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(commands::url_allowed(c.url), c.allowed) << c.url;
        // Just refused addresses go on to open_url; an allowed one would start a real handler on
        // the machine running the test.
        if (!c.allowed) {
            auto out = commands::open_url({ c.url });
            ASSERT_FALSE(out) << c.url;
            EXPECT_EQ(out.error().to_string(), "url no permitida") << c.url;
        }
    }
}

TEST(OpenUrl, AnAllowedAddressThatCouldBeReadAsTwoIsRefused)
{
    // The scheme is fine, but a line break would let the handler see a second address.
    auto out = commands::open_url({ "https://ejemplo.org/\nfile:///etc/passwd" });
    ASSERT_FALSE(out);
    // The same text as for a forbidden scheme, so the caller cannot tell the two refusals apart.
    EXPECT_EQ(out.error().to_string(), "url no permitida");
}

} // namespace
} // namespace desktop_test
