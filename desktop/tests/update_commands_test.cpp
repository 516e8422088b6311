#include "app_fixture.h"

#include "commands/update_commands.h"
#include "state/settings.h"
#include "update/updater.h"

#include <gtest/gtest.h>

namespace {

namespace commands = zeltocal_desktop_lib::commands;
namespace update = zeltocal_desktop_lib::update;
namespace state = zeltocal_desktop_lib::state;

struct UpdateCommands : desktop_test::AppFixture {
    void make_updater(std::optional<std::string> kind)
    {
        // Nothing listens on port 1 of the loopback: every check fails at once.
        app->updater = std::make_shared<update::Updater>(folder.path(), "http://127.0.0.1:1/stable.json", "0.1.11",
            std::move(kind), nullptr, update::UpdaterOptions {});
    }
};

TEST_F(UpdateCommands, StateBeforeAndAfterAFailedCheck)
{
    make_updater(std::nullopt);
    auto const before = commands::update_state(*app);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->dump(), R"({"state":{"state":"idle"},"kind":null,"lastCheck":null})");

    // A failed check is an answer, not an error, and its time and language are stored all the same.
    auto const checked = commands::update_check(*app, { "es" });
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ((*checked)["state"], "failed");
    auto const settings = state::settings(*app);
    EXPECT_TRUE(settings["lastUpdateCheck"].is_number_integer());
    EXPECT_EQ(settings["uiLang"], "es");
    auto const after = commands::update_state(*app);
    EXPECT_EQ((*after)["lastCheck"], settings["lastUpdateCheck"]);
    EXPECT_EQ((*after)["state"], *checked);

    // While a download runs the check answers the state as it is, and still stores its time.
    app->updater->set_state(update::states::Downloading { "0.2.0", 1, 2 });
    auto const busy = commands::update_check(*app, { "en" });
    EXPECT_EQ((*busy)["state"], "downloading");
    EXPECT_EQ(state::settings(*app)["uiLang"], "en");
}

TEST_F(UpdateCommands, InstallWithoutACheckSaysSo)
{
    make_updater("deb");
    EXPECT_EQ((*commands::update_state(*app))["kind"], "deb");
    auto const installed = commands::update_install(*app);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().to_string(), "primero buscar");
}

} // namespace
