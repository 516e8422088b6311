/*
 * Follows one suggestion from a failed post, through the outbox in the data folder, to its
 * delivery by the background loop. The fake sleeper records each sleep the loop asks for and ends
 * it when the test advances the time.
 */
#include "loops_fixture.h"

#include "loops/suggest_loop.h"

#include "scripted_server.h"

#include <zeltocal/log.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

namespace loops_test {
namespace {

namespace suggest = zeltocal_desktop_lib::suggest;

zeltocal_test::CannedResponse created()
{
    zeltocal_test::CannedResponse r;
    r.status = 201;
    r.reason = "Created";
    return r;
}

TEST(SuggestLoop, QueuedWhileUnreachableThenSentByTheSender)
{
    zeltocal_testing::TempDir data;
    zeltocal::log::CaptureSink log;
    std::string dead_url;
    {
        // The server lives for this block alone, which leaves a well-formed address where nothing
        // listens any more.
        zeltocal_test::ScriptedServer gone([](zeltocal_test::RecordedRequest const&) { return created(); });
        dead_url = gone.base_url();
    }
    {
        zeltocal_testing::EnvVar url("ZELTO_SUGGEST_URL", dead_url.c_str());
        auto answer = suggest::submit({ "fallo", "No abre", std::nullopt, "es" }, "0.1.11", data.path(), suggest::post);
        ASSERT_TRUE(answer);
        ASSERT_EQ(*answer, "queued");
    }

    zeltocal_test::ScriptedServer service([](zeltocal_test::RecordedRequest const&) { return created(); });
    zeltocal_testing::EnvVar url("ZELTO_SUGGEST_URL", service.base_url().c_str());
    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    auto loop = lib::launch_suggest_loop(data.path(), { &sleeper, &notifier }, suggest::post);
    // Reaching a sleep request shows where the loop stands: at the first nothing has been posted,
    // and the second, for 1,800 s, comes after the pass has finished. The checks therefore do not
    // race with the loop's thread.
    EXPECT_EQ(sleeper.await_request(1), sleep_of(20s));
    EXPECT_TRUE(service.requests().empty());
    sleeper.advance(20s);
    EXPECT_EQ(sleeper.await_request(2), sleep_of(1'800s));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_NE(service.requests()[0].body.find(R"("texto":"No abre")"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(suggest::outbox_path(data.path())));
    EXPECT_TRUE(log.contains(zeltocal::log::Level::Info, "zeltocal_desktop_lib::suggest", "sugerencias: quedan 0 por enviar"));

    // With no outbox file a pass neither posts nor logs.
    log.clear();
    sleeper.advance(1'800s);
    sleeper.await_request(3);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_TRUE(log.records().empty());
}

} // namespace
} // namespace loops_test
