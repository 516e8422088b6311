// --check-update and --update-now from the real program: its lines, its statuses, and what it leaves
// in the data folder. The feed is signed with a key of the test, which the program trusts through
// ZELTOCAL_UPDATE_TEST_KEY (compiled into test builds only).

#include "update_fixture.h"

#include "../process_runner.h"

#include <zeltocal_testing/temp_dir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using namespace update_test;
using desktop_test::run_program;
using nlohmann::json;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;
namespace fs = std::filesystem;

// The expected first line of output, up to the install kind that a test appends. The escaped bytes
// are UTF-8 for the middle dot and the accented o.
std::string const HEADER = "Zelto Calendar 0.1.11 \xC2\xB7 tipo de instalaci\xC3\xB3n: ";

// Serves a signed feed at /stable.json and the package at any other path. The package address
// «z.pkg» is relative, so the program resolves it beside the feed and comes back to this server.
struct Feed {
    FeedKey key;
    std::string package;
    // Declared last because its handler reads the key and the package through this: both exist
    // before it starts and after it stops. The captured pointer also means a Feed must stay where
    // it was built.
    ScriptedServer server;

    explicit Feed(std::string package_bytes, std::string kind = "rpm")
        : package(std::move(package_bytes))
        , server([this, kind](RecordedRequest const& r) {
            CannedResponse out;
            if (r.target == "/stable.json") {
                json p = payload("0.2.0");
                // Hash and size come from the bytes served below, so verification passes for
                // whatever package the test chose.
                p["downloads"] = { { kind, { sha256_hex(package), package.size() } } };
                p["page"] = "https://karvonix.com/calendar/0.2.0";
                out.body = key.feed(p.dump(), json { { kind, "z.pkg" } });
            } else {
                out.body = package;
            }
            return out;
        })
    {
    }
    std::string url() const { return server.base_url() + "/stable.json"; }
};

std::map<std::string, std::optional<std::string>> environment(Feed const& feed, fs::path const& data,
    std::optional<std::string> kind)
{
    return { { "ZELTOCAL_DATA_DIR", data.string() }, { "ZELTOCAL_UPDATE_FEED", feed.url() },
        { "ZELTOCAL_UPDATE_TEST_KEY", feed.key.public_base64() }, { "ZELTOCAL_INSTALL_KIND", kind },
        { "ZELTOCAL_LOG", std::nullopt }, { "APPIMAGE", std::nullopt } };
}

TEST(CommandLineUpdate, ChecksAndReportsWithoutTouchingTheDataFolder)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    Feed feed("paquete");
    zeltocal_testing::TempDir dir;
    // Named but not created, so its absence later on shows that the runs wrote nothing there.
    auto const data = dir / "datos";

    auto const check = run_program({ "--check-update" }, environment(feed, data, "rpm"), dir.path());
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, HEADER + "rpm\ncanal " + feed.url() + "\nversión 0.2.0 disponible: paquete «rpm»\n");

    // The feed offers rpm alone and «zip» is shown as a dash, so there is a newer version but
    // nothing to fetch: status 2 instead of 0.
    auto const none = run_program({ "--update-now" }, environment(feed, data, "zip"), dir.path());
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, HEADER + "\xE2\x80\x94\ncanal " + feed.url()
            + "\nversión 0.2.0 disponible SIN paquete para este equipo: abrir la página https://karvonix.com/calendar/0.2.0\n");
    EXPECT_FALSE(fs::exists(data));

    // msix never asks; a refused feed address falls back to the built-in one.
    auto env = environment(feed, data, "msix");
    env["ZELTOCAL_UPDATE_FEED"] = "http://mirror.example.com/stable.json";
    auto const msix = run_program({ "--check-update" }, env, dir.path());
    EXPECT_EQ(msix.status, 0);
    EXPECT_EQ(msix.out, HEADER + "msix\ncanal https://karvonix.com/calendar/updates/v1/stable.json\nal día\n");
    // One request from each of the first two runs; the msix run added none.
    EXPECT_EQ(feed.server.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(data));

    // An unreachable feed: the warning on standard error, the debug text on standard output.
    env = environment(feed, data, "deb");
    std::string const closed = "http://127.0.0.1:" + std::to_string(zeltocal_test::closed_port()) + "/stable.json";
    env["ZELTOCAL_UPDATE_FEED"] = closed;
    auto const down = run_program({ "--check-update" }, env, dir.path());
    EXPECT_EQ(down.status, 3);
    EXPECT_TRUE(down.out.starts_with(HEADER + "deb\ncanal " + closed + "\nfallo: Failed { error: \"no se pudo conectar"))
        << down.out;
    EXPECT_NE(down.err.find("actualizaciones: no se pudo conectar"), std::string::npos) << down.err;
}

TEST(CommandLineUpdate, DownloadsVerifiesAndStartsOrRefuses)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    zeltocal_testing::TempDir dir;
    auto const data = dir / "datos";
    {
        Feed feed("paquete rpm");
        fs::create_directories(data / "updates");
        // A leftover package, which the new download is expected to clear away.
        std::ofstream(data / "updates" / "viejo.rpm") << "x";
        auto const both = run_program({ "--check-update", "--update-now" }, environment(feed, data, "rpm"), dir.path());
        // Given both options the program goes on to download. The package verifies, but an rpm
        // cannot be installed here, so the run ends in 3 and leaves the file in place.
        EXPECT_EQ(both.status, 3);
        EXPECT_EQ(both.out, HEADER + "rpm\ncanal " + feed.url() + "\nversión 0.2.0 disponible: paquete «rpm»\n"
                + "bajado y verificado: " + (data / "updates" / "z.pkg").string()
                + "\nno se pudo instalar: no se sabe instalar «rpm» aquí\n");
        EXPECT_FALSE(fs::exists(data / "updates" / "viejo.rpm"));
        EXPECT_TRUE(fs::exists(data / "updates" / "z.pkg"));
    }
    {
        auto const appimage = dir / "Zelto.AppImage";
        std::ofstream(appimage) << "old";
        auto const marker = dir / "started";
        // The package is a shell script that creates the marker, so starting it leaves a visible
        // trace. The z.pkg of the rpm run is still in the folder and has to give way to this one.
        Feed feed("#!/bin/sh\ntouch '" + marker.string() + "'\n", "appimage");
        auto env = environment(feed, data, "appimage");
        env["APPIMAGE"] = appimage.string();
        auto const installed = run_program({ "--update-now" }, env, dir.path());
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_TRUE(installed.out.ends_with("\nbajado y verificado: " + (data / "updates" / "z.pkg").string()
            + "\ninstalada\n"))
            << installed.out;
        // The program can exit before the AppImage it started has run, so the marker is polled for
        // up to 60 s.
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(fs::exists(marker));
        // After a successful install the download is gone, unlike the refused rpm above.
        EXPECT_FALSE(fs::exists(data / "updates" / "z.pkg"));
    }
}

} // namespace
