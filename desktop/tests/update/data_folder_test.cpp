// Every road that makes the data folder, under a umask that leaves new files readable by all: the first
// start of the program, the command-line update (--check-update, --update-now) and zc-import. What each
// leaves behind is for this user alone: no folder and no file that the group or others may open.

#include "update_fixture.h"

#include "../process_runner.h"

#include <zeltocal_testing/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <sys/stat.h>

namespace {

using namespace update_test;
using desktop_test::run_program;
using nlohmann::json;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;
namespace fs = std::filesystem;

// A signed feed that offers 0.2.0 as an rpm package, and the package.
struct Feed {
    FeedKey key;
    std::string package = "paquete rpm";
    ScriptedServer server { [this](RecordedRequest const& r) {
        CannedResponse out;
        if (r.target == "/stable.json") {
            json p = payload("0.2.0");
            p["downloads"] = { { "rpm", { sha256_hex(package), package.size() } } };
            out.body = key.feed(p.dump(), json { { "rpm", "z.pkg" } });
        } else {
            out.body = package;
        }
        return out;
    } };
};

class Umask {
public:
    explicit Umask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Every entry under `root` (itself included) that the group or others may reach.
std::vector<std::string> open_to_others(fs::path const& root)
{
    std::vector<std::string> found;
    auto check = [&](fs::path const& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            found.push_back(fs::relative(p, root.parent_path()).string() + " " + mode);
        }
    };
    check(root);
    for (auto const& entry : fs::recursive_directory_iterator(root))
        check(entry.path());
    return found;
}

} // namespace

TEST(DataFolder, EveryRoadThatMakesItLeavesNothingOpenToOthers)
{
    Feed feed;
    Umask umask(022);
    [[maybe_unused]] auto update_env = [&](fs::path const& data) {
        return std::map<std::string, std::optional<std::string>> { { "ZELTOCAL_DATA_DIR", data.string() },
            { "ZELTOCAL_UPDATE_FEED", feed.server.base_url() + "/stable.json" },
            { "ZELTOCAL_UPDATE_TEST_KEY", feed.key.public_base64() }, { "ZELTOCAL_INSTALL_KIND", "rpm" },
            { "ZELTOCAL_LOG", std::nullopt }, { "APPIMAGE", std::nullopt } };
    };
    struct Road {
        std::string name;
        int status;
        bool makes_it; // whether the road is expected to leave a data folder at all
        std::function<int(fs::path const& data, fs::path const& dir)> run;
    };
    std::vector<Road> const roads {
        // The first start gets as far as the shell: no display, no key store, no hand-over.
        { "first start", 101, true,
            [](fs::path const& data, fs::path const& dir) {
                return run_program({},
                    { { "ZELTOCAL_DATA_DIR", data.string() }, { "DISPLAY", std::nullopt },
                        { "WAYLAND_DISPLAY", std::nullopt }, { "ZELTOCAL_KEYRING", "off" },
                        { "ZELTOCAL_SINGLE_INSTANCE", "0" }, { "ZELTOCAL_LOG", std::nullopt } },
                    dir)
                    .status;
            } },
#ifdef ZC_UPDATE_TEST_KEY
        // Only a test build trusts the key of the feed served here.
        { "--check-update", 0, false,
            [&](fs::path const& data, fs::path const& dir) { return run_program({ "--check-update" }, update_env(data), dir).status; } },
        // Downloaded and verified; an rpm is not installed from here, hence status 3.
        { "--update-now", 3, true,
            [&](fs::path const& data, fs::path const& dir) { return run_program({ "--update-now" }, update_env(data), dir).status; } },
#endif
        { "zc-import", 0, true,
            [](fs::path const& data, fs::path const& dir) {
                std::ofstream(dir / "in.ics") << "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101T090000Z\n"
                                                 "SUMMARY:Médico\nLOCATION:Consulta 3\nEND:VEVENT\nEND:VCALENDAR\n";
                std::string const command = "ZELTOCAL_KEYRING=off '" + (fs::path(ZC_BINARY_DIR) / "tools" / "zc-import").string()
                    + "' '" + data.string() + "' < '" + (dir / "in.ics").string() + "' > '" + (dir / "out").string() + "' 2>&1";
                int const raw = std::system(command.c_str());
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            } },
    };
    for (auto const& road : roads) {
        zeltocal_testing::TempDir dir;
        auto const made = dir / "nuevo";
        auto const data = made / "datos";
        EXPECT_EQ(road.run(data, dir.path()), road.status) << road.name;
        if (road.makes_it) {
            ASSERT_TRUE(fs::exists(data)) << road.name;
            EXPECT_FALSE(fs::is_empty(data)) << road.name;
        }
        if (fs::exists(made)) {
            EXPECT_EQ(open_to_others(made), std::vector<std::string> {}) << road.name;
        }
    }
}
