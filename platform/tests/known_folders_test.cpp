/*
 * Checks how the user's folders are found in the XDG user-dirs file. The first two tests give the
 * parser text and a home folder directly, so they depend on neither the environment nor the disk.
 * The last one goes through user_folder(), with HOME and XDG_CONFIG_HOME pointing at temporary
 * folders, and follows the lookup from the environment to the file and its value.
 */
#include <zeltocal_platform/known_folders.h>

#include <zeltocal_platform/files.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using zeltocal_platform::UserFolder;

TEST(UserDirs, ReadsTheFoldersTheWayTheShellWould)
{
    // The text is a whole file, and no value for download means that the parser finds no usable
    // entry in it.
    struct Case {
        std::string_view text;
        std::optional<std::string_view> download;
    };
    // Backslashes are doubled by the C++ literals: the escapes case holds \" and \$ in the file,
    // which lose their backslash, while the one in a\b is kept.
    static constexpr Case cases[] = {
        { "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ana/Downloads" },
        { "XDG_DOWNLOAD_DIR=\"$HOME/Descargas/\"", "/home/ana/Descargas" },       // trailing slash, no LF
        { "  XDG_DOWNLOAD_DIR = \"/srv/bajadas\"  # mine\n", "/srv/bajadas" },   // blanks, comment after
        { "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ana" },                        // pointed at home
        { "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ana" },
        { "XDG_DOWNLOAD_DIR=\"$HOME/Mis \\\"cosas\\\" \\$x\"\n", "/home/ana/Mis \"cosas\" $x" }, // escapes
        { "XDG_DOWNLOAD_DIR=\"$HOME/a\\b\"\n", "/home/ana/a\\b" },               // other backslashes stay
        { "XDG_DOWNLOAD_DIR=\"$HOME/uno\"\nXDG_DOWNLOAD_DIR=\"$HOME/dos\"\n", "/home/ana/dos" }, // last wins
        { "XDG_DOWNLOAD_DIR=\"$HOME/uno\"\nXDG_DOWNLOAD_DIR=\"relativo\"\n", "/home/ana/uno" },  // bad line skipped
        { "XDG_DOWNLOAD_DIR=\"$HOME/a\"\r\n", "/home/ana/a" },                   // CRLF
        { "# XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt },            // commented out
        { "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt },                 // unquoted
        { "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", std::nullopt },                 // not $HOME
        { "XDG_DOWNLOAD_DIR=\"~/Downloads\"\n", std::nullopt },
        { "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\n", std::nullopt },               // unclosed quote
        { "XDG_DOWNLOAD_DIR=\"/a\" extra\n", std::nullopt },                    // text after the value
        { "XDG_DOWNLOAD_DIRS=\"/a\"\n", std::nullopt },                         // another key
        { "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        // The home folder is an argument, so $HOME in the text becomes /home/ana whoever runs the
        // test.
        auto got = zeltocal_platform::parse_user_dirs(c.text, UserFolder::Downloads, "/home/ana");
        if (c.download)
            EXPECT_EQ(got, std::filesystem::path(*c.download)) << c.text;
        else
            EXPECT_EQ(got, std::nullopt) << c.text;
    }
}

TEST(UserDirs, EachFolderHasItsOwnKey)
{
    // The desktop entry is never asked for; it stands first so that a parser which ignored the key
    // and took the first line would fail.
    constexpr std::string_view text = "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
                                      "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n"
                                      "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
                                      "XDG_PICTURES_DIR=\"$HOME/Imágenes\"\n";
    EXPECT_EQ(zeltocal_platform::parse_user_dirs(text, UserFolder::Downloads, "/h"), "/h/Descargas");
    EXPECT_EQ(zeltocal_platform::parse_user_dirs(text, UserFolder::Documents, "/h"), "/h/Documentos");
    EXPECT_EQ(zeltocal_platform::parse_user_dirs(text, UserFolder::Pictures, "/h"), "/h/Imágenes");
}

TEST(UserDirs, ReadsTheUsersFileFromTheConfigFolder)
{
    // Two separate folders, so that the result shows which one supplied the file and which one
    // replaced $HOME.
    zeltocal_testing::TempDir home;
    zeltocal_testing::TempDir config;
    zeltocal_testing::EnvVar home_var("HOME", home.path().c_str());
    {
        zeltocal_testing::EnvVar config_var("XDG_CONFIG_HOME", config.path().c_str());
        // Asked before the file exists and again after it is written: an answer remembered from
        // this call would make the later check fail.
        EXPECT_EQ(zeltocal_platform::user_folder(UserFolder::Pictures), std::nullopt); // no file yet
        ASSERT_TRUE(zeltocal_platform::write_file_atomic(config.path() / "user-dirs.dirs",
            config.path() / "user-dirs.tmp", "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n", zeltocal_platform::FileMode::Normal));
        EXPECT_EQ(zeltocal_platform::user_folder(UserFolder::Pictures), home.path() / "Fotos");
        // The file is there but has no entry for this folder, and no default name is made up for
        // it.
        EXPECT_EQ(zeltocal_platform::user_folder(UserFolder::Documents), std::nullopt);
    }
    // A relative XDG_CONFIG_HOME is not used: ~/.config is.
    zeltocal_testing::EnvVar config_var("XDG_CONFIG_HOME", "relativa");
    // Nothing is in ~/.config yet, so the answer is empty; the file written earlier lies in a
    // folder that is no longer pointed at.
    EXPECT_EQ(zeltocal_platform::user_folder(UserFolder::Pictures), std::nullopt);
    // Has to come first, as write_file_atomic fails when the parent folder is missing.
    ASSERT_TRUE(zeltocal_platform::create_private_directories(home.path() / ".config"));
    ASSERT_TRUE(zeltocal_platform::write_file_atomic(home.path() / ".config" / "user-dirs.dirs",
        home.path() / ".config" / "user-dirs.tmp", "XDG_PICTURES_DIR=\"/fotos\"\n", zeltocal_platform::FileMode::Normal));
    // An absolute value is taken as it stands, without the home folder in front.
    EXPECT_EQ(zeltocal_platform::user_folder(UserFolder::Pictures), "/fotos");
    EXPECT_EQ(zeltocal_platform::home_folder(), home.path());
}

} // namespace
