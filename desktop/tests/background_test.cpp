/*
 * Checks two things that work without a running application: notices sent before the handle
 * exists, and the sign-in settings built for the two providers. The first test depends on order,
 * because it needs a process in which no handle has been set yet.
 */
#include "state/app_handle.h"
#include "loops/background.h"
#include "app/oauth_clients.h"
#include "app/run.h"
#include "update/updater.h"

#include <gtest/gtest.h>

namespace lib = zeltocal_desktop_lib::lib;
namespace update = zeltocal_desktop_lib::update;

// These run before any application handle exists in this test program, as they do at start-up.
TEST(BeforeTheHandle, VaultAndUpdateNoticesStaySilent)
{
    // Stops the test if a handle already exists, since the silence checked below would then prove
    // nothing.
    ASSERT_EQ(lib::app_handle(), nullptr);
    lib::EventCapture capture;
    lib::on_vault_lock(false);
    lib::on_vault_lock(true);
    auto updater = lib::make_updater("/tmp");
    EXPECT_TRUE(updater->state().is<update::states::Idle>());
    updater->set_state(update::states::Checking {});
    EXPECT_TRUE(updater->state().is<update::states::Checking>());
    EXPECT_TRUE(capture.events().empty());
}

TEST(OAuthClients, BuildTheTwoProvidersFromTheBuildSettings)
{
    auto const google = lib::google_client("123-abc.apps.example", "");
    EXPECT_EQ(google.client_id, "123-abc.apps.example");
    // An empty secret in the build settings means no secret, not an empty one.
    EXPECT_FALSE(google.client_secret);
    EXPECT_EQ(google.required_scope, "https://www.googleapis.com/auth/calendar.events");
    EXPECT_EQ(google.scopes.size(), 4u);
    EXPECT_FALSE(google.is_microsoft);
    EXPECT_EQ(lib::google_client("id", "secreto").client_secret, "secreto");

    auto const microsoft = lib::microsoft_client("00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(microsoft.is_microsoft);
    EXPECT_EQ(microsoft.redirect_host, "localhost");
    EXPECT_EQ(microsoft.scopes.back(), "https://graph.microsoft.com/Calendars.ReadWrite");
    EXPECT_FALSE(microsoft.client_secret);
}
