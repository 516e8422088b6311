#include <zeltocal_platform/descriptor.h>
#include <zeltocal_platform/process.h>

#include <zeltocal_testing/temp_dir.h>

#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace zeltocal_platform;

namespace {

// One convention for every caller: the exit status, or 128 + the signal that ended the program, as a
// shell reports it; the streams as asked.
TEST(RunAndWait, StatusAndStreams)
{
    zeltocal_testing::TempDir dir;
    auto const out = dir / "out";
    struct Case {
        char const* script;
        Streams streams;
        int status;
    };
    Case const cases[] = {
        { "exit 7", Streams::Quiet, 7 },
        { "kill -s TERM $$", Streams::Quiet, 128 + 15 },
        { "kill -s INT $$", Streams::Inherited, 128 + 2 },
        // Quiet: standard input is at its end at once, so nothing waits for an answer.
        { "read answer; exit $?", Streams::Quiet, 1 },
    };
    for (auto const& c : cases) {
        auto const status = run_and_wait("/bin/sh", { "-c", c.script }, c.streams);
        ASSERT_TRUE(status.has_value()) << c.script << ": " << status.error().to_string();
        EXPECT_EQ(*status, c.status) << c.script;
    }
    // No descriptor of ours but the three streams reaches the program.
    Descriptor const opened = open_descriptor(out.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(opened);
    // Far above what the shell opens for itself, and not close-on-exec.
    Descriptor const kept(::fcntl(opened.get(), F_DUPFD, 50));
    ASSERT_TRUE(kept);
    auto const fd = std::to_string(kept.get());
    auto const seen = dir / "seen";
    EXPECT_EQ(*run_and_wait("/bin/sh", { "-c", "[ -e /proc/self/fd/" + fd + " ] && echo open > '" + seen.string() + "'; exit 0" },
                  Streams::Inherited),
        0);
    EXPECT_FALSE(std::filesystem::exists(seen));
    auto const missing = run_and_wait(dir / "nothing-here", {}, Streams::Quiet);
    EXPECT_FALSE(missing.has_value());
}

TEST(Descriptor, ClosedWhenItsOwnerGoes)
{
    int raw = -1;
    {
        Descriptor first = open_descriptor("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(first);
        raw = first.get();
        Descriptor second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed";
    Descriptor reading = open_descriptor("/dev/zero", O_RDONLY | O_CLOEXEC);
    char buffer[16];
    EXPECT_EQ(read_some(reading.get(), buffer, sizeof buffer), 16);
    EXPECT_EQ(reading.close(), 0);
    EXPECT_FALSE(reading);
}

} // namespace
