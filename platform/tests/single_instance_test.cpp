/*
 * Tests that one running instance per identifier and user listens on a socket and receives the
 * arguments and folder of later starts. A claim ends in one of three ways, which the tests tell
 * apart: an error, a value holding the instance (this start is the first), or an empty value (the
 * arguments went to the first). The fixture points the runtime folder at a temporary one, and a
 * collector gathers what the first instance's handler is given. The last case repeats the
 * hand-over across a real process boundary by running this program again.
 */
#include <zeltocal_platform/process.h>
#include <zeltocal_platform/single_instance.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace zeltocal_platform;

namespace {

using zeltocal_testing::EnvVar;
using zeltocal_testing::TempDir;

// Collects what the first instance receives.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HandOver> hand_overs;

    // The returned function keeps a pointer to this object, so the tests declare the collector
    // before the instance that calls it: locals go in reverse order, and the instance ends first.
    HandOverHandler handler()
    {
        return [this](HandOver h) {
            std::lock_guard lock(mutex);
            hand_overs.push_back(std::move(h));
            changed.notify_all();
        };
    }
    std::optional<HandOver> wait_one(std::chrono::milliseconds how_long = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so a hand-over that arrived before the call is
        // found too. The entry is copied and not removed: a second call would return the same one.
        if (!changed.wait_for(lock, how_long, [&] { return !hand_overs.empty(); }))
            return std::nullopt;
        return hand_overs.front();
    }
};

// Each test gets its own private runtime folder, so nothing meets a running program's socket.
struct SingleInstanceTest : ::testing::Test {
    TempDir runtime;
    // Declared after the folder because it reads its path; on the way out the old value is put
    // back before the folder is removed.
    EnvVar xdg { "XDG_RUNTIME_DIR", runtime.path().c_str() };
    std::string const id = "com.karvonix.test-" + std::to_string(::getpid());
};

} // namespace

TEST(HandOverWire, RoundTripsAnyBytesAndRefusesMalformedLines)
{
    // The explicit length 3 keeps the NUL inside the string; without it the argument would end
    // after the first byte.
    HandOver const h { { "/usr/bin/zeltocalendar", "", "a b\nc", std::string("\xff\x00x", 3), "-x.ics" }, "/home/ü" };
    auto const line = encode_hand_over(h);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find('\n'), line->size() - 1);
    EXPECT_EQ(decode_hand_over(*line), h);

    // Each byte travels as two lower-case hex digits, 61 being "a". The last field is the folder,
    // so a lone field means no arguments.
    EXPECT_EQ(decode_hand_over("zcsi1 61\n"), (HandOver { {}, "a" }));
    for (std::string_view bad : { "", "zcsi1 61", "zcsi2 61 62\n", "zcsi1 6\n", "zcsi1 6G\n", "zcsi1 6A\n", "zcsi1\n" })
        EXPECT_FALSE(decode_hand_over(bad)) << bad;

    // Two digits per byte already bring this argument to about the limit; the prefix, the folder
    // and the line end take it over.
    HandOver huge { { std::string(MAX_HAND_OVER_BYTES / 2, 'x') }, "/" };
    EXPECT_FALSE(encode_hand_over(huge));
}

TEST_F(SingleInstanceTest, LaterClaimHandsItsArgumentsToTheFirst)
{
    Received received;
    auto first = SingleInstance::claim(id, { { "prog" }, "/" }, received.handler());
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(first.value());
    auto const socket = first.value()->socket_path();
    EXPECT_EQ(socket, runtime.path() / "karvonix" / (id + "-" + current_user_text()));
    EXPECT_EQ(socket, single_instance_socket_path(id));

    HandOver const mine { { "prog", "cita.ics", "zeltocal://day/2025-03-01" }, "/tmp/otra" };
    auto second = SingleInstance::claim(id, mine, [](HandOver) { ADD_FAILURE() << "the later start must not listen"; });
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(second.value());
    EXPECT_EQ(received.wait_one(), mine);

    // Once the first ends, the next start is first again.
    first.value().reset();
    auto third = SingleInstance::claim(id, { { "prog" }, "/" }, received.handler());
    ASSERT_TRUE(third) << third.error().to_string();
    EXPECT_TRUE(third.value());
}

TEST_F(SingleInstanceTest, PeersOfAnotherUserAreRefusedBothWays)
{
    // A first instance that expects another user refuses us: nothing is handed over and the later
    // start learns that it was not accepted.
    Received received;
    SingleInstanceOptions other_user;
    other_user.peer_uid = current_uid() + 1;
    other_user.timeout = std::chrono::milliseconds(1000);
    auto first = SingleInstance::claim(id, { { "prog" }, "/" }, received.handler(), other_user);
    ASSERT_TRUE(first && first.value());
    auto second = SingleInstance::claim(id, { { "prog", "x.ics" }, "/" }, {});
    EXPECT_FALSE(second);
    // Expects silence, so a passing run waits the whole time; hence 200 ms and not the default
    // five seconds.
    EXPECT_FALSE(received.wait_one(std::chrono::milliseconds(200)));
    // The identifier must be free again, or the next claim would be a later start instead of the
    // first.
    first.value().reset();

    // A later start that expects another user does not send its arguments to us.
    auto mine = SingleInstance::claim(id, { { "prog" }, "/" }, received.handler());
    ASSERT_TRUE(mine && mine.value());
    auto refused = SingleInstance::claim(id, { { "prog", "y.ics" }, "/" }, {}, other_user);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("otro usuario"), std::string::npos) << refused.error().to_string();
    EXPECT_FALSE(received.wait_one(std::chrono::milliseconds(200)));
}

TEST_F(SingleInstanceTest, RefusesAnIdentifierThatIsNotAPlainName)
{
    for (char const* bad : { "", "../x", "a/b", ".hidden", "a b" })
        EXPECT_FALSE(SingleInstance::claim(bad, { {}, "/" }, {})) << bad;
}

// The later start in a process of its own: this test program runs itself with the child's filter.
TEST(SingleInstanceChild, HandsOver)
{
    char const* id = std::getenv("ZC_SI_CHILD_ID");
    if (!id)
        GTEST_SKIP() << "runs only as the child of AnotherProcessHandsOver";
    auto claimed = SingleInstance::claim(id, { { "child", "fichero.ics" }, "/child/cwd" }, {});
    // Status 0 means handed over; an error or becoming the first instance gives 3.
    std::exit(claimed && !claimed.value() ? 0 : 3);
}

TEST_F(SingleInstanceTest, AnotherProcessHandsOver)
{
    Received received;
    auto first = SingleInstance::claim(id, { { "prog" }, "/" }, received.handler());
    ASSERT_TRUE(first && first.value());

    // Set before the spawn, since the child gets this environment, including the runtime folder
    // that leads it to the same socket.
    EnvVar child_id("ZC_SI_CHILD_ID", id.c_str());
    auto const self = current_executable();
    ASSERT_TRUE(self);
    std::string filter = "--gtest_filter=SingleInstanceChild.HandsOver";
    std::vector<char*> argv { const_cast<char*>(self->c_str()), filter.data(), nullptr };
    pid_t pid = 0;
    // posix_spawn returns the error number itself, not -1 with errno.
    ASSERT_EQ(::posix_spawn(&pid, self->c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A skipped child would also exit with 0, so only this shows that the hand-over took place.
    EXPECT_EQ(received.wait_one(), (HandOver { { "child", "fichero.ics" }, "/child/cwd" }));
}
