/*
 * Checks the decisions made while the program starts: which folder holds its data, when the log is
 * rotated, how the log filter is read, whether a second start hands over to the first, and how the
 * log file is opened. Files live in temporary folders and variables are set for one block at a
 * time. The log output is shared by the whole process, so the tests that open a log file reset it
 * to an empty path.
 */
#include "app/startup.h"

#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lib = zeltocal_desktop_lib::lib;
using zeltocal::log::Level;
using zeltocal_testing::EnvVar;
using zeltocal_testing::TempDir;

namespace {

// Replaces the file with exactly size bytes. The stream closes on return, so the size can be read
// right after the call.
void write_bytes(std::filesystem::path const& path, size_t size, char fill)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, fill);
}

} // namespace

TEST(DataDir, TakesTheVariableUnchangedElseTheLocalDataFolder)
{
    {
        // Set but empty still counts as set and gives an empty path, not the fallback folder.
        EnvVar dir("ZELTOCAL_DATA_DIR", "");
        EXPECT_EQ(lib::data_dir(), std::filesystem::path(""));
    }
    {
        // The relative part and the ".." stay as written, so the path is not normalised.
        EnvVar dir("ZELTOCAL_DATA_DIR", "rel/../datos");
        EXPECT_EQ(lib::data_dir(), std::filesystem::path("rel/../datos"));
    }
    {
        // A lone 0xFF byte is not valid UTF-8, and the variable is then passed over as if it were
        // unset.
        EnvVar dir("ZELTOCAL_DATA_DIR", "\xff");
        EnvVar xdg("XDG_DATA_HOME", "/xdg/data");
        EXPECT_EQ(lib::data_dir(), std::filesystem::path("/xdg/data/Karvonix/Zelto Calendar"));
    }
    {
        // With nullptr the variable is absent, so the folder is built from HOME.
        EnvVar dir("ZELTOCAL_DATA_DIR", nullptr);
        EnvVar xdg("XDG_DATA_HOME", nullptr);
        EnvVar home("HOME", "/home/ana");
        EXPECT_EQ(lib::data_dir(), std::filesystem::path("/home/ana/.local/share/Karvonix/Zelto Calendar"));
    }
}

TEST(RotateLog, MovesOnlyALogAboveFiveMillionBytesReplacingTheOldOne)
{
    TempDir dir;
    auto const log = dir / "zeltocalendar.log";
    auto const old = dir / "zeltocalendar.old.log";

    // A log of exactly the limit stays where it is; the single byte more in the next step is what
    // moves it.
    write_bytes(log, 5'000'000, 'a');
    lib::rotate_log(dir.path());
    EXPECT_EQ(std::filesystem::file_size(log), 5'000'000u);
    EXPECT_FALSE(std::filesystem::exists(old));

    write_bytes(log, 5'000'001, 'b');
    lib::rotate_log(dir.path());
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(std::filesystem::file_size(old), 5'000'001u);

    // The old file still holds 5,000,001 bytes here. Ending at 6,000,000 shows it was replaced, as
    // appending would give 11,000,001.
    write_bytes(log, 6'000'000, 'c');
    lib::rotate_log(dir.path());
    EXPECT_EQ(std::filesystem::file_size(old), 6'000'000u);

    // A missing log or folder is no error.
    lib::rotate_log(dir / "nowhere");
}

TEST(LogFilter, ParsesLevelsAndTargetDirectives)
{
    using Targets = std::vector<std::pair<std::string, Level>>;
    struct Case {
        char const* text;
        std::optional<lib::LogFilter> expected;
    };
    // Level names ignore case, blanks around parts are trimmed and empty entries are skipped. In "
    // zeltocal_desktop_lib = debug , ,info" the bare level sets the default and the pair adds a
    // target. One bad entry voids the whole text, even after a good one.
    Case const cases[] = {
        { "debug", lib::LogFilter { Level::Debug, {} } },
        { "WARN", lib::LogFilter { Level::Warn, {} } },
        { "off", lib::LogFilter { Level::Off, {} } },
        { "", lib::LogFilter { Level::Info, {} } },
        { "error,zeltocal_core::engine=trace", lib::LogFilter { Level::Error, Targets { { "zeltocal_core::engine", Level::Trace } } } },
        { " zeltocal_desktop_lib = debug , ,info", lib::LogFilter { Level::Info, Targets { { "zeltocal_desktop_lib", Level::Debug } } } },
        { "verbose", std::nullopt },
        { "zeltocal=loud", std::nullopt },
        { "=debug", std::nullopt },
        { "a:::b=debug", std::nullopt },
        { "a::=debug", std::nullopt },
        { "info,bad target=warn", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(lib::parse_log_filter(c.text), c.expected) << c.text;

    auto const fallback = lib::default_log_filter();
    EXPECT_EQ(fallback.default_level, Level::Info);
    EXPECT_FALSE(fallback.targets.empty());
    for (auto const& [target, level] : fallback.targets)
        EXPECT_EQ(level, Level::Warn) << target;
    {
        // A text that does not parse leaves the fallback as it is.
        EnvVar value("ZELTOCAL_LOG", "nonsense=???");
        EXPECT_EQ(lib::log_filter_from_env(fallback), fallback);
    }
    {
        // A valid text replaces the fallback completely, so its target list is gone too and not
        // merged.
        EnvVar value("ZELTOCAL_LOG", "trace");
        EXPECT_EQ(lib::log_filter_from_env(fallback), (lib::LogFilter { Level::Trace, {} }));
    }
}

TEST(SingleInstanceSwitch, OnlyExactlyZeroTurnsTheHandOverOff)
{
    // The text is compared exactly: a blank, a second zero or "false" leaves the hand-over on, and
    // so does an unset variable.
    EXPECT_FALSE(lib::single_instance_enabled("0"));
    for (char const* on : { "00", " 0", "false", "", "1", "0 " })
        EXPECT_TRUE(lib::single_instance_enabled(on)) << '"' << on << '"';
    EXPECT_TRUE(lib::single_instance_enabled(nullptr));
}

TEST(OpenLogFile, CreatesAPrivateFileAndAppends)
{
    TempDir dir;
    auto const log = dir / "zeltocalendar.log";
    ASSERT_TRUE(lib::open_log_file(dir.path()));
    zeltocal::log::Logger("zeltocal_desktop_lib").error("primera línea");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    // The mask keeps the permission bits: the owner may read and write, others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Opening the same file again must keep the first line, which is looked for below.
    ASSERT_TRUE(lib::open_log_file(dir.path()));
    zeltocal::log::Logger("zeltocal_desktop_lib").error("segunda línea");
    // The file is still the log output here, so both lines must have reached it without a close.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("primera línea"), std::string::npos);
    EXPECT_NE(text.find("segunda línea"), std::string::npos);
    // The parent folder does not exist either, and opening reports failure.
    EXPECT_FALSE(lib::open_log_file(dir / "missing" / "folder"));
    (void)zeltocal::log::set_output_file("");
}

// A program that runs for weeks and logs a lot keeps its log near LOG_ROTATE_BYTES: the file moves to
// the old generation when the next line would take it past that size, and a new private one begins.
TEST(OpenLogFile, RotatesBySizeWhileTheProgramRuns)
{
    TempDir dir;
    auto const log = dir / "zeltocalendar.log";
    auto const old = dir / "zeltocalendar.old.log";
    // Ten bytes of an earlier generation, which the move has to replace.
    write_bytes(old, 10, 'o');
    // Leaves room for 1,000 bytes. Each message has 301 characters, so three come to at least 903
    // and a fourth to at least 1,204: the file must move by the fourth line.
    write_bytes(log, lib::LOG_ROTATE_BYTES - 1'000, 'a');
    ASSERT_TRUE(lib::open_log_file(dir.path()));
    std::string const line(300, 'x');
    for (int i = 0; i < 5; ++i)
        zeltocal::log::Logger("zeltocal_desktop_lib").error(line + std::to_string(i));
    (void)zeltocal::log::set_output_file("");

    ASSERT_TRUE(std::filesystem::exists(old));
    auto const old_size = std::filesystem::file_size(old);
    // Larger than at the start means that at least one line was added before the move; not above
    // the limit means that the move came before the line that would cross it.
    EXPECT_GT(old_size, lib::LOG_ROTATE_BYTES - 1'000);
    EXPECT_LE(old_size, lib::LOG_ROTATE_BYTES);
    EXPECT_LT(std::filesystem::file_size(log), 2'000u); // the lines after the move
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The last message, numbered 4, must be in the new file.
    EXPECT_NE(text.find(line + "4"), std::string::npos);
}
