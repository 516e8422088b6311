#include <zeltocal_platform/known_folders.h>

#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <fstream>

#include <gtest/gtest.h>

using zeltocal_platform::UserFolder;
using zeltocal_platform::user_folder;
using zeltocal_testing::EnvVar;

TEST(UserFolder, ReadsUserDirsAndFallsBackUnderHome)
{
    zeltocal_testing::TempDir home;
    EnvVar set_home("HOME", home.path().c_str());
    EnvVar no_config("XDG_CONFIG_HOME", nullptr);

    // Without user-dirs.dirs: the usual names under the home folder.
    EXPECT_EQ(user_folder(UserFolder::Downloads), home.path() / "Downloads");
    EXPECT_EQ(user_folder(UserFolder::Documents), home.path());
    EXPECT_EQ(user_folder(UserFolder::Pictures), home.path() / "Pictures");

    std::filesystem::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Descargas \\\"nuevas\\\"\"\n"
           "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
           "XDG_PICTURES_DIR=\"relative/ignored\"\n";
    EXPECT_EQ(user_folder(UserFolder::Downloads), home.path() / "Descargas \"nuevas\"");
    EXPECT_EQ(user_folder(UserFolder::Documents), std::filesystem::path("/srv/docs"));
    // A value that is neither absolute nor under $HOME is not used.
    EXPECT_EQ(user_folder(UserFolder::Pictures), home.path() / "Pictures");

    // $XDG_CONFIG_HOME wins over ~/.config.
    zeltocal_testing::TempDir config;
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
    EnvVar set_config("XDG_CONFIG_HOME", config.path().c_str());
    EXPECT_EQ(user_folder(UserFolder::Downloads), home.path());
}
