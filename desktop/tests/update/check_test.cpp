/*
 * Runs update checks against a local scripted server and compares the resulting state, the
 * announcements and the requests made. A test usually builds a signed feed, starts a server that
 * answers with it, and then calls make(), because the updater needs the server's address.
 * update::check() moves the updater through Checking to an outcome, and the callback records the
 * announced states in a list guarded by a mutex. The last verified feed is kept apart from the
 * state, so tests look at both.
 */
#include "update_fixture.h"

#include <zeltocal/log.h>
#include <zeltocal_testing/temp_dir.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace update_test;
using namespace update::states;
using nlohmann::json;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

CannedResponse answer(std::string body, int status = 200, std::string reason = "OK")
{
    CannedResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

// An updater on a feed served by `server`, with the test's key and the states it announced.
struct Fixture {
    FeedKey key;
    zeltocal_testing::TempDir data;
    // Guards the list below, since a check may run on another thread than the test that reads it.
    std::mutex mutex;
    std::vector<update::UpdateState> announced;
    // Declared last so that it is released first, while the mutex and the list its callback uses
    // still exist.
    std::shared_ptr<update::Updater> updater;

    void make(std::string const& feed_url, std::optional<std::string> kind,
        std::chrono::milliseconds feed_timeout = std::chrono::seconds(20))
    {
        update::UpdaterOptions options;
        options.keys = key.table();
        options.feed_timeout = feed_timeout;
        updater = std::make_shared<update::Updater>(data.path(), feed_url, "0.1.11", std::move(kind),
            [this] {
                std::lock_guard lock(mutex);
                // The callback is given no state and asks the updater for it, so the pointer must
                // be set before the first announcement; the constructor makes none.
                announced.push_back(updater->state());
            },
            std::move(options));
    }
    std::vector<update::UpdateState> told()
    {
        std::lock_guard lock(mutex);
        return announced;
    }
};

TEST(UpdateCheck, OutcomesOfOneCheck)
{
    struct Case {
        char const* name;
        std::string version;
        json downloads, urls, notes;
        std::optional<std::string> kind;
        update::UpdateState expected; // UpToDate's time is not compared
    };
    json const deb_download { { "deb", { "00", 1000 } } };
    json const deb_url { { "deb", "http://127.0.0.1:1/z.deb" } };
    json const notes { { "es-ES", "Novedades" }, { "en", "News" } };
    // A package is offered when the feed has both a download and an address for the install kind:
    // deb with an address gives kind deb and size 1000, without one both are empty and the page is
    // what remains. Asking for «es» finds the es-ES note.
    Case const cases[] = {
        { "same version", "0.1.11", deb_download, deb_url, notes, "deb", UpToDate {} },
        { "older version", "0.1.9", deb_download, deb_url, notes, "deb", UpToDate {} },
        { "newer, no install kind", "0.2.0", deb_download, deb_url, notes, std::nullopt,
            Available { "0.2.0", "Novedades", std::nullopt, "https://karvonix.com/r", std::nullopt } },
        { "newer, package without address", "0.2.0", deb_download, json::object(), notes, "deb",
            Available { "0.2.0", "Novedades", std::nullopt, "https://karvonix.com/r", std::nullopt } },
        { "newer with package", "0.2.0", deb_download, deb_url, notes, "deb",
            Available { "0.2.0", "Novedades", "deb", "https://karvonix.com/r", 1000 } },
        { "newer, no notes fit", "0.2.0", deb_download, deb_url, json { { "fr", "Nouveau" } }, "deb",
            Available { "0.2.0", "", "deb", "https://karvonix.com/r", 1000 } },
        { "newer, flatpak never updates itself", "0.2.0", json { { "flatpak", { "00", 1 } } },
            json { { "flatpak", "http://127.0.0.1:1/z" } }, notes, "flatpak",
            Available { "0.2.0", "Novedades", std::nullopt, "https://karvonix.com/r", std::nullopt } },
    };
    for (auto const& c : cases) {
        Fixture f;
        json p = payload(c.version);
        p["downloads"] = c.downloads;
        p["notes"] = c.notes;
        p["page"] = "https://karvonix.com/r";
        std::string const feed = f.key.feed(p.dump(), c.urls);
        // The handler holds the feed by reference, so the feed has to be declared before the
        // server and outlive it.
        ScriptedServer server([&](RecordedRequest const&) { return answer(feed); });
        f.make(server.base_url() + "/stable.json", c.kind);
        auto const state = update::check(*f.updater, "es");
        if (c.expected.is<UpToDate>())
            EXPECT_TRUE(state.is<UpToDate>()) << c.name << ": " << state.debug_text();
        else
            EXPECT_EQ(state, c.expected) << c.name << ": " << state.debug_text();
        EXPECT_EQ(f.updater->state(), state) << c.name;
        ASSERT_TRUE(f.updater->last_check()) << c.name;
        // A verified feed is remembered even when it offers nothing newer: the older case leaves
        // 0.1.9 here.
        EXPECT_EQ(f.updater->last_check()->version, c.version) << c.name;
        auto const told = f.told();
        // One announcement for Checking and one for the outcome.
        ASSERT_EQ(told.size(), 2u) << c.name;
        EXPECT_TRUE(told[0].is<Checking>()) << c.name;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("User-Agent"), "ZeltoCalendar/0.1.11");
        EXPECT_EQ(server.requests()[0].target, "/stable.json");
    }
}

TEST(UpdateCheck, FailuresKeepTheLastGoodFeedAndWarn)
{
    Fixture f;
    std::atomic<int> status { 200 };
    std::string const feed = f.key.feed(payload("0.2.0").dump());
    // Well formed but signed with another key, so it fails at the signature; were it stored, 9.9.9
    // would show up in last_check().
    std::string const forged = FeedKey().feed(payload("9.9.9").dump());
    std::atomic<bool> forge { false };
    ScriptedServer server([&](RecordedRequest const&) {
        if (status == 200)
            return answer(forge ? forged : feed);
        return status == 404 ? answer("no", 404, "Not Found") : answer("later", 503, "Service Unavailable");
    });
    f.make(server.base_url() + "/stable.json", "deb");
    ASSERT_TRUE(update::check(*f.updater, "en").is<Available>());

    zeltocal::log::CaptureSink log;
    struct Case {
        int status;
        bool forged;
        std::string error;
    };
    Case const cases[] = {
        { 404, false, "HTTP 404 Not Found" },
        { 503, false, "HTTP 503 Service Unavailable" },
        { 200, true, "FIRMA NO VÁLIDA" },
    };
    for (auto const& c : cases) {
        status = c.status;
        forge = c.forged;
        EXPECT_EQ(update::check(*f.updater, "en"), update::UpdateState(Failed { c.error }));
        // The log gathers lines over the three cases, but their errors differ, so an earlier
        // warning cannot satisfy a later case.
        EXPECT_TRUE(log.contains(zeltocal::log::Level::Warn, "zeltocal_desktop_lib::update", "actualizaciones: " + c.error));
        ASSERT_TRUE(f.updater->last_check());
        EXPECT_EQ(f.updater->last_check()->version, "0.2.0");
    }
}

TEST(UpdateCheck, ReadsNoMoreThanTheLimitAndGivesUpOnAStalledServer)
{
    Fixture f;
    CannedResponse endless = answer("{\"format\":1,");
    // 64 MiB on offer: a reader that measured the body only at its end would take it whole, and
    // the 16 MiB bound below would fail.
    endless.stream_bytes = 64 << 20;
    ScriptedServer big([&](RecordedRequest const&) { return endless; });
    f.make(big.base_url() + "/stable.json", "deb");
    EXPECT_EQ(update::check(*f.updater, "en"), update::UpdateState(Failed { "canal demasiado grande" }));
    EXPECT_LT(big.streamed_bytes(), size_t { 16 } << 20);

    Fixture g;
    CannedResponse stalled = answer("{}");
    stalled.delay = std::chrono::seconds(30);
    ScriptedServer slow([&](RecordedRequest const&) { return stalled; });
    g.make(slow.base_url() + "/stable.json", "deb", std::chrono::milliseconds(300));
    auto const state = update::check(*g.updater, "en");
    ASSERT_TRUE(state.is<Failed>()) << state.debug_text();
    EXPECT_TRUE(state.get<Failed>()->error.starts_with("tiempo de espera agotado")) << state.debug_text();
    EXPECT_FALSE(g.updater->last_check());
}

TEST(UpdateCheck, OneAtATimeAndNoneDuringADownload)
{
    Fixture f;
    Gate gate;
    std::string const feed = f.key.feed(payload("0.1.11").dump());
    ScriptedServer server([&](RecordedRequest const&) {
        gate.wait();
        return answer(feed);
    });
    f.make(server.base_url() + "/stable.json", "deb");
    auto first = std::async(std::launch::async, [&] { return update::check(*f.updater, "en"); });
    // Once the handler waits at the gate, the first check is surely in progress; without this the
    // second could start before it and block on the gate itself.
    gate.wait_for_waiter();
    // The second finds the first running: it answers the current state at once and asks nothing.
    EXPECT_TRUE(update::check(*f.updater, "en").is<Checking>());
    // The gate must open before get(), which would otherwise wait for an answer that is still held
    // back.
    gate.open();
    EXPECT_TRUE(first.get().is<UpToDate>());
    EXPECT_EQ(server.requests().size(), 1u);

    for (update::UpdateState const& busy : { update::UpdateState(Downloading { "0.2.0", 5, 10 }),
             update::UpdateState(Ready { "0.2.0", "/x" }) }) {
        f.updater->set_state(busy);
        // Counted after set_state(), which may announce on its own, so the comparison covers the
        // check alone.
        size_t const announced = f.told().size();
        EXPECT_EQ(update::check(*f.updater, "en"), busy);
        EXPECT_EQ(f.told().size(), announced);
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UpdateCheck, MsixIsUpToDateWithoutAsking)
{
    Fixture f;
    // Nothing listens on this port, so a request would end in Failed rather than UpToDate.
    f.make("http://127.0.0.1:" + std::to_string(zeltocal_test::closed_port()) + "/stable.json", "msix");
    auto const before = update::now_ms();
    auto const state = update::check(*f.updater, "en");
    ASSERT_TRUE(state.is<UpToDate>());
    EXPECT_GE(state.get<UpToDate>()->at, before);
    // UpToDate alone: without a request there is no Checking step.
    EXPECT_EQ(f.told().size(), 1u);
    EXPECT_FALSE(f.updater->last_check());
}

} // namespace
