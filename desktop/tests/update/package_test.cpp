#include "update_fixture.h"

#include "update/cli.h"
#include "update/install.h"
#include "update/package.h"

#include "../process_runner.h"

#include <zeltocal/text.h>
#include <zeltocal_platform/descriptor.h>
#include <zeltocal_platform/process.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace update_test;
using namespace update::states;
namespace fs = std::filesystem;
namespace install = zeltocal_desktop_lib::install;
using nlohmann::json;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

std::string slurp(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned mode_of(fs::path const& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

// Waits for a file another process writes; a generous limit only so that a broken test ends.
bool wait_for_file(fs::path const& p)
{
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

fs::path peer_program() { return fs::path(ZC_BINARY_DIR) / "tools" / "zc-link-peer"; }

// A feed offering `version` (0.2.0 unless told) with a package of `kind` at /pkg/<name> (a relative
// address), and the package's bytes; what the server sends for the package may differ from what was
// signed.
struct PackageServer {
    FeedKey key;
    std::string kind;
    std::string version;
    std::string signed_bytes;
    std::string sent_bytes;
    std::string sha256;
    Gate* gate = nullptr;
    std::unique_ptr<ScriptedServer> server;

    PackageServer(std::string package_kind, std::string bytes, std::string name = "zelto%20cal.pkg?v=2",
        std::string offered = "0.2.0")
        : kind(std::move(package_kind))
        , version(std::move(offered))
        , signed_bytes(bytes)
        , sent_bytes(std::move(bytes))
        , sha256(sha256_hex(signed_bytes))
    {
        server = std::make_unique<ScriptedServer>([this, name](RecordedRequest const& r) {
            CannedResponse out;
            if (r.target == "/feed.json") {
                json p = payload(version);
                p["downloads"] = { { kind, { { "sha256", sha256 }, { "size", signed_bytes.size() } } } };
                out.body = key.feed(p.dump(), json { { kind, "pkg/" + name } });
            } else if (r.target.starts_with("/pkg/")) {
                if (gate)
                    gate->wait();
                out.body = sent_bytes;
            } else {
                out.status = 404;
                out.reason = "Not Found";
            }
            return out;
        });
    }
    std::string feed_url() const { return server->base_url() + "/feed.json"; }
};

struct Installation {
    zeltocal_testing::TempDir data;
    std::mutex mutex;
    std::vector<update::UpdateState> announced;
    std::shared_ptr<update::Updater> updater;

    Installation(PackageServer const& server, std::optional<std::string> kind)
    {
        update::UpdaterOptions options;
        options.keys = server.key.table();
        updater = std::make_shared<update::Updater>(data.path(), server.feed_url(), "0.1.11", std::move(kind),
            [this] {
                std::lock_guard lock(mutex);
                announced.push_back(updater->state());
            },
            std::move(options));
    }
    fs::path updates() const { return data / "updates"; }
    std::vector<update::UpdateState> told()
    {
        std::lock_guard lock(mutex);
        return announced;
    }
};

TEST(PackageDownload, HeldToTheSignedSizeAndDigest)
{
    std::string const bytes(300'000, 'z');
    struct Case {
        char const* name;
        std::string sent;
        bool upper_case_digest;
        std::optional<std::string> error; // none: Ready
    };
    Case const cases[] = {
        { "exact, digest in capitals", bytes, true, std::nullopt },
        { "one byte more", bytes + "z", false, "el paquete es más grande de lo firmado" },
        { "one byte less", bytes.substr(1), false, "el paquete no coincide con lo firmado" },
        { "another byte", bytes.substr(1) + "y", false, "el paquete no coincide con lo firmado" },
    };
    for (auto const& c : cases) {
        PackageServer server("deb", bytes);
        server.sent_bytes = c.sent;
        if (c.upper_case_digest)
            for (char& ch : server.sha256)
                ch = char(std::toupper(static_cast<unsigned char>(ch)));
        Installation home(server, "deb");
        fs::create_directories(home.updates());
        std::ofstream(home.updates() / "old.deb") << "from an earlier run";
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>()) << c.name;

        auto path = update::download_and_install(*home.updater);
        EXPECT_FALSE(fs::exists(home.updates() / "old.deb")) << c.name;
        auto const told = home.told();
        ASSERT_GE(told.size(), 4u) << c.name;
        EXPECT_EQ(told[2], update::UpdateState(Downloading { "0.2.0", 0, bytes.size() })) << c.name;
        if (!c.error) {
            ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().to_string();
            EXPECT_EQ(*path, home.updates() / "zelto_20cal.pkg");
            EXPECT_EQ(slurp(*path), bytes);
            EXPECT_EQ(mode_of(*path), 0600u) << "not executable before the second verification";
            EXPECT_EQ(home.updater->state(), update::UpdateState(Ready { "0.2.0", path->string() }));
            EXPECT_EQ(server.server->requests().back().header("User-Agent"), "ZeltoCalendar/0.1.11");
            EXPECT_FALSE(server.server->requests().back().has_header("Accept-Encoding"));
            continue;
        }
        ASSERT_FALSE(path.has_value()) << c.name;
        EXPECT_EQ(path.error().to_string(), *c.error) << c.name;
        EXPECT_EQ(home.updater->state(), update::UpdateState(Failed { *c.error })) << c.name;
        EXPECT_TRUE(fs::is_empty(home.updates())) << c.name;
    }
}

TEST(PackageDownload, RefusalsBeforeTheDownloadLeaveStateAndFiles)
{
    PackageServer server("deb", "paquete");
    {
        Installation home(server, "deb");
        auto path = update::download_and_install(*home.updater);
        EXPECT_EQ(path.error().to_string(), "primero buscar");
        EXPECT_TRUE(home.updater->state().is<Idle>());
        EXPECT_FALSE(fs::exists(home.updates()));
    }
    for (std::optional<std::string> kind : { std::optional<std::string>(), std::optional<std::string>("rpm") }) {
        Installation home(server, kind);
        auto const offered = update::check(*home.updater, "en");
        auto path = update::download_and_install(*home.updater);
        EXPECT_EQ(path.error().to_string(), "sin paquete para este equipo");
        // The second verification names the same refusal the same way.
        auto verified = update::verify_package(*home.updater, home.data / "z.deb");
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().to_string(), "sin paquete para este equipo");
        EXPECT_EQ(home.updater->state(), offered);
        EXPECT_FALSE(fs::exists(home.updates()));
    }
    {
        PackageServer missing("deb", "paquete", "../nada");
        Installation home(missing, "deb");
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
        auto path = update::download_and_install(*home.updater);
        EXPECT_EQ(path.error().to_string(), "HTTP 404 Not Found");
        EXPECT_TRUE(fs::is_empty(home.updates()));
    }
}

TEST(PackageDownload, SecondVerificationAndExecutableBit)
{
    PackageServer server("deb", std::string(5000, 'p'));
    Installation home(server, "deb");
    ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
    auto path = update::download_and_install(*home.updater);
    ASSERT_TRUE(path.has_value()) << path.error().to_string();

    auto verified = update::verify_package(*home.updater, *path);
    ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
    EXPECT_EQ(verified->kind(), "deb");
    EXPECT_EQ(mode_of(*path), 0700u);

    // Changed on disk after the download, same size: deleted, and the state stays Ready.
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << std::string(5000, 'q');
    auto changed = update::verify_package(*home.updater, *path);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().to_string(), "el paquete no coincide con lo firmado");
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_TRUE(home.updater->state().is<Ready>());

    auto missing = update::verify_package(*home.updater, *path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos) << missing.error().to_string();
}

TEST(PackageFileName, FromTheAddress)
{
    struct Case {
        char const* url;
        char const* name;
    };
    Case const cases[] = {
        { "https://x.example/d/pkg%20setup.exe?x=1", "pkg_20setup.exe" },
        { "https://x.example/d/", "update" },
        { "https://x.example/d/.exe", "update.exe" },
        { "https://x.example/d/instalación.exe", "instalaci_n.exe" },
        { "https://x.example/d/pkg.exe?p=a/b", "b" },
        { "https://x.example/d/z.AppImage#frag", "z.AppImage_frag" },
        { "https://x.example/d/..", "update.." },
        { "https://x.example/d/\xF0\x9F\x98\x80.deb", "_.deb" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(update::package_file_name(c.url), c.name) << c.url;
}

TEST(InstallerLaunch, DebThroughTheElevatorToTheRootStep)
{
    PackageServer server("deb", "!<arch>\ndebian-binary");
    Installation home(server, "deb");
    ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
    auto const record = home.data / "installer-args";
    install::InstallerCommands const recorder { { peer_program().string(), "record", record.string() },
        desktop_test::program_path() };
    bool saved = false;
    auto kind = install::install_update(*home.updater, [&] { saved = true; }, recorder);
    ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
    EXPECT_EQ(*kind, "deb");
    EXPECT_TRUE(saved);
    ASSERT_TRUE(wait_for_file(record));
    EXPECT_EQ(slurp(record),
        desktop_test::program_path().string() + "\n--install-verified-deb\n"
            + (home.updates() / "zelto_20cal.pkg").string() + "\n" + (home.updates() / ".feed.json").string() + "\n");
    // What root is handed to verify is the signed feed itself, as it was fetched.
    auto const kept = update::verify_feed(slurp(home.updates() / ".feed.json"), "", server.key.table());
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    EXPECT_EQ(kept->downloads.at("deb"), (update::Download { server.sha256, server.signed_bytes.size() }));
    EXPECT_EQ(mode_of(home.updates() / ".feed.json"), 0600u);
    EXPECT_EQ(slurp(record.string() + ".env"), "fds=0\nstdin=/dev/null\n");
    EXPECT_TRUE(fs::exists(home.updates() / "zelto_20cal.pkg")) << "the root step reads it later";
}

// What surrounds the root step of a deb install, as real processes: an elevator that plays pkexec
// (it says it is asking, waits until the test answers, then runs what it was given as root with
// PKEXEC_UID naming the user who asked), and an apt-get that keeps a copy of the package it was handed,
// with its arguments and the modes and owner of the copy and its folder. Like the real one it asks
// "Do you want to continue?" on standard input unless given -y, and aborts at the end of input; a
// file "would-remove" makes it need a removal, refused under --no-remove (apt-get's status 100); a
// file "interrupt" naming a signal makes it send that signal to the root step and to itself, as a
// terminal's Ctrl-C or hang-up reaches both. Like apt-get, it takes the package system's lock (here
// "lock-frontend" in the folder, once a test has made it), an fcntl lock, waiting for it as long as its
// DPkg::Lock::Timeout allows and failing with status 100 when it stays held. The root step between them
// is the real program, pointed at them, trusting the test's key.
struct DebStandIns {
    zeltocal_testing::TempDir dir;
    std::unique_ptr<zeltocal_testing::EnvVar> folder_var, apt_var, lock_var, key_var;

    explicit DebStandIns(FeedKey const& key)
    {
        fs::create_directories(cache());
        std::string const d = dir.path().string();
        write_script(elevator(),
            "#!/bin/sh\n: > '" + d + "/asking'\nwhile [ ! -e '" + d + "/answered' ]; do sleep 0.01; done\n"
                "if [ -e '" + d + "/refuse' ]; then exit 126; fi\n"
                // Never the system's apt-get, whatever the caller asked for.
                "if [ \"$1\" = /usr/bin/apt-get ]; then shift; set -- '" + d + "/apt-get' \"$@\"; fi\n"
                // What the caller's shell may leave to the root step (limits, umask).
                "if [ -e '" + d + "/before' ]; then . '" + d + "/before'; fi\n"
                "PKEXEC_UID=$(id -u) \"$@\"\nstatus=$?\necho $status > '" + d + "/status.tmp'\nmv '" + d + "/status.tmp' '" + d
                + "/status'\nexit $status\n");
        std::ofstream(dir / "take-lock.py")
            << "import fcntl, os, sys, time\n"
               "path, wait, marker = sys.argv[1], float(sys.argv[2]), sys.argv[3]\n"
               "fd = os.open(path, os.O_RDWR)\n"
               "end = time.monotonic() + wait\n"
               "while True:\n"
               "    try:\n"
               "        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
               "        sys.exit(0)\n"
               "    except OSError:\n"
               "        open(marker, 'a').close()\n"
               "        if time.monotonic() >= end:\n"
               "            sys.exit(1)\n"
               "        time.sleep(0.02)\n";
        write_script(apt_get(),
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + d + "/apt-args'\n"
                "for last; do :; done\n"
                "wait=0; previous=\n"
                "for a; do if [ \"$previous\" = -o ]; then case \"$a\" in DPkg::Lock::Timeout=*) wait=${a#*=};; esac; fi; "
                "previous=$a; done\n"
                "if [ -e '" + d + "/lock-frontend' ] && ! python3 '" + d + "/take-lock.py' '" + d + "/lock-frontend' \"$wait\" '"
                + d + "/waiting-for-lock'; then "
                "echo 'E: Unable to acquire the dpkg frontend lock, is another process using it?' >&2; exit 100; fi\n"
                "case \" $* \" in *' -y '*) ;; *) printf 'Do you want to continue? [Y/n] '; "
                "if ! read answer; then echo Abort.; exit 1; fi;; esac\n"
                "if [ -e '" + d + "/would-remove' ]; then case \" $* \" in *' --no-remove '*) "
                "echo 'E: Packages need to be removed but remove is disabled.' >&2; exit 100;; esac; : > '" + d
                + "/removed'; fi\n"
                "cp \"$last\" '" + d + "/received' || exit 65\n"
                "umask > '" + d + "/received.umask'\n"
                "ulimit -n > '" + d + "/received.nofile'\n"
                "nice > '" + d + "/received.nice'\n"
                "stat -c '%a %u' \"$(dirname \"$last\")\" \"$last\" > '" + d + "/received.mode'\n"
                "echo \"$last\" > '" + d + "/received.path'\n"
                "if [ -e '" + d + "/interrupt' ]; then s=$(cat '" + d + "/interrupt'); kill -s $s $PPID; kill -s $s $$; fi\n"
                "if [ -e '" + d + "/apt-status' ]; then exit $(cat '" + d + "/apt-status'); fi\n");
        folder_var = std::make_unique<zeltocal_testing::EnvVar>("ZELTOCAL_TEST_DEB_FOLDER", cache().c_str());
        apt_var = std::make_unique<zeltocal_testing::EnvVar>("ZELTOCAL_TEST_APT_GET", apt_get().c_str());
        lock_var = std::make_unique<zeltocal_testing::EnvVar>("ZELTOCAL_TEST_DPKG_LOCK", dpkg_lock().c_str());
        key_var = std::make_unique<zeltocal_testing::EnvVar>("ZELTOCAL_UPDATE_TEST_KEY", key.public_base64().c_str());
    }
    static void write_script(fs::path const& p, std::string const& text)
    {
        std::ofstream(p) << text;
        fs::permissions(p, fs::perms(0755));
    }
    fs::path elevator() const { return dir / "elevate"; }
    fs::path apt_get() const { return dir / "apt-get"; }
    fs::path dpkg_lock() const { return dir / "lock-frontend"; }
    fs::path cache() const { return dir / "root-cache"; }
    fs::path received() const { return dir / "received"; }
    // What the root steps left in their folder, besides their lock.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(cache()))
            if (entry.path().filename() != install::DEB_LOCK_FILE_NAME)
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    install::InstallerCommands commands() const { return { { elevator().string() }, desktop_test::program_path() }; }
    // The root step alone, in this process, serving this user and trusting `key`.
    install::DebRootStep step(FeedKey const& key) const
    {
        install::DebRootStep step;
        step.owner = uint32_t(::geteuid());
        step.version = "0.1.11";
        step.keys = key.table();
        step.parent = cache();
        step.apt_get = apt_get();
        step.dpkg_lock = dpkg_lock();
        return step;
    }
    // Waits until the prompt is up, lets `meanwhile` act, then answers it (also when it never came,
    // so that nothing waits for the answer forever).
    void answer_prompt(std::function<void()> const& meanwhile = {}) const
    {
        bool const asked = wait_for_file(dir / "asking");
        EXPECT_TRUE(asked) << "the elevator never asked";
        if (asked && meanwhile)
            meanwhile();
        std::ofstream(dir / "answered") << "";
    }
    int elevated_status() const { return wait_for_file(dir / "status") ? std::stoi(slurp(dir / "status")) : -1; }
};

// The command line waits for the installer and reports what it did. The package is still there
// while the password is asked for, and goes only once the installer has ended.
TEST(RunCli, ADebIsReportedAsItsInstallerEnds)
{
#ifndef ZC_UPDATE_TEST_KEY
    // Only a test build lets the root step take the stand-in apt-get; elsewhere it would run the real one.
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes = "!<arch>\ndebian-binary 2.0";
    struct Case {
        char const* name;
        std::optional<int> apt_status; // none: the consent is refused
        int status;
        std::string last_line;
    };
    Case const cases[] = {
        { "installed", 0, 0, "instalada" },
        { "apt-get fails", 100, 3, "no se pudo instalar: el instalador terminó con el estado 100" },
        { "consent refused", std::nullopt, 3, "no se pudo instalar: no se obtuvo el permiso de administrador" },
    };
    for (auto const& c : cases) {
        PackageServer server("deb", bytes, "z.deb");
        DebStandIns outside(server.key);
        if (c.apt_status) {
            std::ofstream(outside.dir / "apt-status") << *c.apt_status;
        } else {
            std::ofstream(outside.dir / "refuse") << "";
        }
        Installation home(server, "deb");
        auto const package = home.updates() / "z.deb";
        std::ostringstream out;
        auto run = std::async(std::launch::async, [&] { return update::run_cli(*home.updater, true, out, outside.commands()); });
        outside.answer_prompt([&] { EXPECT_TRUE(fs::exists(package)) << c.name << ": gone while the password is asked"; });
        EXPECT_EQ(run.get(), c.status) << c.name;
        EXPECT_EQ(out.str(), "versión 0.2.0 disponible: paquete «deb»\nbajado y verificado: " + package.string() + "\n"
                + c.last_line + "\n")
            << c.name;
        EXPECT_EQ(fs::exists(package), c.status != 0) << c.name;
        if (c.apt_status) {
            EXPECT_EQ(slurp(outside.received()), bytes) << c.name;
        }
        EXPECT_TRUE(outside.left().empty()) << c.name << ": the root step's copy is gone";
    }
}

// Root installs a copy of its own in a folder only root can write, made after the password was
// given and checked against the signed digest: a package swapped while the prompt is up is refused,
// and the verified one reaches apt-get unchanged.
TEST(InstallerLaunch, RootInstallsOnlyTheVerifiedBytes)
{
#ifndef ZC_UPDATE_TEST_KEY
    // Only a test build lets the root step take the stand-in apt-get; elsewhere it would run the real one.
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes(70'000, 'd');
    for (bool const swap : { true, false }) {
        PackageServer server("deb", bytes, "z.deb");
        DebStandIns outside(server.key);
        Installation home(server, "deb");
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
        auto kind = install::install_update(*home.updater, {}, outside.commands());
        ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
        outside.answer_prompt([&] {
            if (swap)
                std::ofstream(home.updates() / "z.deb", std::ios::binary | std::ios::trunc) << std::string(70'000, 'e');
        });
        if (swap) {
            EXPECT_EQ(outside.elevated_status(), install::DEB_MISMATCH_STATUS);
            EXPECT_FALSE(fs::exists(outside.received())) << "apt-get never ran";
        } else {
            EXPECT_EQ(outside.elevated_status(), 0);
            EXPECT_EQ(slurp(outside.received()), bytes);
            auto const copy = fs::path(zeltocal::text::trim(slurp(outside.dir / "received.path")));
            EXPECT_EQ(copy.parent_path().parent_path(), outside.cache());
            EXPECT_EQ(slurp(outside.dir / "received.mode"),
                "755 " + std::to_string(::geteuid()) + "\n644 " + std::to_string(::geteuid()) + "\n");
        }
        EXPECT_TRUE(outside.left().empty());
    }
}

// The root step follows no link on the way to the files it is handed; a data folder reached through
// a link still installs, as the window hands over the files' real paths.
TEST(InstallerLaunch, ADataFolderReachedThroughALinkInstalls)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes(3000, 'k');
    PackageServer server("deb", bytes, "z.deb");
    DebStandIns outside(server.key);
    zeltocal_testing::TempDir place;
    fs::create_directory(place / "real");
    fs::create_directory_symlink(place / "real", place / "data");
    update::UpdaterOptions options;
    options.keys = server.key.table();
    auto const updater = std::make_shared<update::Updater>(
        place / "data", server.feed_url(), "0.1.11", std::optional<std::string>("deb"), update::Notifier {}, options);
    ASSERT_TRUE(update::check(*updater, "en").is<Available>());
    auto kind = install::install_update(*updater, {}, outside.commands());
    ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
    outside.answer_prompt();
    EXPECT_EQ(outside.elevated_status(), 0);
    EXPECT_EQ(slurp(outside.received()), bytes);
}

// Another local user, with no entry in the user list: ids nobody on this machine has.
constexpr uid_t OTHER_USER = 4242;
constexpr gid_t OTHER_GROUP = 4343;

// The root step for OTHER_USER.
install::DebRootStep others_step(DebStandIns const& outside, FeedKey const& key)
{
    auto step = outside.step(key);
    step.owner = OTHER_USER;
    step.owner_group = OTHER_GROUP;
    return step;
}

// Gives `path` to OTHER_USER.
void give_to_other_user(fs::path const& path) { EXPECT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_GROUP), 0) << path; }

// A feed signed by `key` offering `version` with a deb of `bytes`.
std::string deb_feed(FeedKey const& key, std::string const& bytes, std::string version = "0.2.0")
{
    json p = payload(std::move(version));
    p["downloads"] = { { "deb", { { "sha256", sha256_hex(bytes) }, { "size", bytes.size() } } } };
    return key.feed(p.dump());
}

// The root step alone, called as pkexec would call it by anyone of the user's: it installs only a
// package the trusted key signed, newer than the program, whose feed and package are regular files
// of the user who asked, reached without a link; apt-get's own status is the answer. Each refusal is
// left beside the package for the window to tell.
TEST(DebRootStep, InstallsOnlyWhatTheMakerSignedAndIsNewer)
{
    std::string const bytes = "!<arch>\nverified";
    FeedKey const maker;
    FeedKey const stranger;
    using Make = std::function<void(fs::path const& package, fs::path const& feed, fs::path const& dir)>;
    auto const plain = [&](std::string feed) {
        return [&, feed](fs::path const& p, fs::path const& f, fs::path const&) {
            std::ofstream(p) << bytes;
            std::ofstream(f) << feed;
        };
    };
    auto const with_package = [&](std::function<void(fs::path const&, fs::path const&)> make) {
        return [&, make](fs::path const& p, fs::path const& f, fs::path const& d) {
            std::ofstream(f) << deb_feed(maker, bytes);
            make(p, d);
        };
    };
    struct Case {
        char const* name;
        Make make;
        int status;
    };
    Case const cases[] = {
        { "signed, newer, the signed bytes", plain(deb_feed(maker, bytes)), 0 },
        // The feed decides, never the caller: the right digest in a feed another key signed is nothing.
        { "unsigned package with its correct digest", plain(deb_feed(stranger, bytes)), install::DEB_MISMATCH_STATUS },
        { "signed older version", plain(deb_feed(maker, bytes, "0.1.10")), install::DEB_NOT_NEWER_STATUS },
        { "signed same version", plain(deb_feed(maker, bytes, "0.1.11")), install::DEB_NOT_NEWER_STATUS },
        { "signed feed without a deb",
            plain(maker.feed(payload("0.2.0").dump())), install::DEB_MISMATCH_STATUS },
        { "same size, other bytes",
            with_package([&](fs::path const& p, fs::path const&) { std::ofstream(p) << std::string(bytes.size(), 'x'); }),
            install::DEB_MISMATCH_STATUS },
        { "longer", with_package([&](fs::path const& p, fs::path const&) { std::ofstream(p) << bytes << "x"; }),
            install::DEB_MISMATCH_STATUS },
        { "package is a link to the signed bytes",
            with_package([&](fs::path const& p, fs::path const& d) {
                std::ofstream(d / "elsewhere") << bytes;
                fs::create_symlink(d / "elsewhere", p);
            }),
            install::DEB_PREPARE_STATUS },
        // Of the user who asked, as far as its owner goes; it is never opened.
        { "package is a device",
            with_package([&](fs::path const& p, fs::path const&) {
                EXPECT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
            }),
            install::DEB_PREPARE_STATUS },
        { "package is a pipe", with_package([&](fs::path const& p, fs::path const&) { ::mkfifo(p.c_str(), 0600); }),
            install::DEB_PREPARE_STATUS },
        { "package missing", with_package([&](fs::path const&, fs::path const&) {}), install::DEB_PREPARE_STATUS },
        { "package of another user",
            with_package([&](fs::path const& p, fs::path const&) {
                std::ofstream(p) << bytes;
                EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
            }),
            install::DEB_PREPARE_STATUS },
        { "feed of another user",
            [&](fs::path const& p, fs::path const& f, fs::path const&) {
                std::ofstream(p) << bytes;
                std::ofstream(f) << deb_feed(maker, bytes);
                EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
            },
            install::DEB_PREPARE_STATUS },
        { "feed is a link to the signed feed",
            [&](fs::path const& p, fs::path const& f, fs::path const& d) {
                std::ofstream(p) << bytes;
                std::ofstream(d / "kept.json") << deb_feed(maker, bytes);
                fs::create_symlink(d / "kept.json", f);
            },
            install::DEB_PREPARE_STATUS },
    };
    for (auto const& c : cases) {
        DebStandIns outside(maker);
        zeltocal_testing::TempDir user;
        auto const package = user / "z.deb";
        auto const feed = user / ".feed.json";
        c.make(package, feed, user.path());
        int const status = install::install_verified_deb(package, feed, outside.step(maker));
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(fs::exists(outside.received()), c.status == 0) << c.name;
        EXPECT_TRUE(outside.left().empty()) << c.name;
        EXPECT_EQ(fs::exists(user / ".install-failed"), c.status != 0) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(slurp(outside.received()), bytes);
            auto const copy = slurp(outside.dir / "received.path");
            EXPECT_EQ(slurp(outside.dir / "apt-args"), "-o\nDPkg::Lock::Timeout=300\ninstall\n-y\n--no-remove\n" + copy);
        }
    }
    // A device named directly: refused on what is found, never opened; and /dev, root's folder, gets
    // no note.
    {
        DebStandIns outside(maker);
        zeltocal_testing::TempDir user;
        std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
        give_to_other_user(user.path());
        give_to_other_user(user / ".feed.json");
        EXPECT_EQ(install::install_verified_deb("/dev/zero", user / ".feed.json", others_step(outside, maker)),
            install::DEB_PREPARE_STATUS);
        EXPECT_FALSE(fs::exists(outside.received()));
        EXPECT_FALSE(fs::exists("/dev/.install-failed")) << "a note outside the test's folders";
    }
    // apt-get's failure is the answer, and the note says it.
    DebStandIns outside(maker);
    std::ofstream(outside.dir / "apt-status") << 1;
    zeltocal_testing::TempDir user;
    std::ofstream(user / "z.deb") << bytes;
    std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
    EXPECT_EQ(install::install_verified_deb(user / "z.deb", user / ".feed.json", outside.step(maker)), 1);
    EXPECT_EQ(slurp(user / ".install-failed"), "apt-get terminó con el estado 1\n");
    EXPECT_EQ(mode_of(user / ".install-failed"), 0600u);
}

// The window's road: the root step runs detached, with no terminal, after the window has closed. apt
// is never asked a question (its end of input would answer "no"), never removes a package for the
// update, and a failure is told by the window's next start.
TEST(DebRootStep, TheWindowsInstallNeverWaitsForAnAnswerAndItsFailureIsToldLater)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes(5000, 'w');
    for (bool const needs_removal : { false, true }) {
        PackageServer server("deb", bytes, "z.deb");
        DebStandIns outside(server.key);
        if (needs_removal)
            std::ofstream(outside.dir / "would-remove") << "";
        Installation home(server, "deb");
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
        auto kind = install::install_update(*home.updater, {}, outside.commands());
        ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
        outside.answer_prompt();
        EXPECT_EQ(outside.elevated_status(), needs_removal ? 100 : 0) << needs_removal;
        EXPECT_EQ(fs::exists(outside.received()), !needs_removal);
        EXPECT_FALSE(fs::exists(outside.dir / "removed")) << "nothing is removed for an update";

        // The next start of the window.
        auto const next = std::make_shared<update::Updater>(home.data.path(), server.feed_url(), "0.1.11",
            std::optional<std::string>("deb"), update::Notifier {}, update::UpdaterOptions {});
        install::recall_failed_install(*next);
        if (needs_removal) {
            EXPECT_EQ(next->state(),
                update::UpdateState(Failed { "la actualización no se instaló: apt-get no instaló la actualización "
                                             "(estado 100); para ella no se quita ningún paquete" }));
        } else {
            EXPECT_TRUE(next->state().is<Idle>());
        }
        EXPECT_FALSE(fs::exists(home.updates() / ".install-failed"));
    }
}

// A terminal's Ctrl-C or hang-up at apt-get, or a TERM, ends apt-get but not the root step, which
// removes its copy; a folder an earlier run left (killed outright) goes with the next run.
TEST(DebRootStep, AnInterruptedInstallLeavesNoFolder)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes(5000, 'i');
    struct Case {
        char const* signal;
        int number;
    };
    for (auto const& c : { Case { "INT", SIGINT }, Case { "HUP", SIGHUP }, Case { "TERM", SIGTERM } }) {
        PackageServer server("deb", bytes, "z.deb");
        DebStandIns outside(server.key);
        std::ofstream(outside.dir / "interrupt") << c.signal;
        fs::create_directories(outside.cache() / "zeltocalendar-update-Ab12Cd");
        std::ofstream(outside.cache() / "zeltocalendar-update-Ab12Cd" / "zeltocalendar-update.deb") << "earlier";
        fs::create_directories(outside.cache() / "apt");
        Installation home(server, "deb");
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
        auto kind = install::install_update(*home.updater, {}, outside.commands());
        ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
        outside.answer_prompt();
        EXPECT_EQ(outside.elevated_status(), 128 + c.number) << c.signal;
        EXPECT_TRUE(fs::exists(outside.received())) << c.signal << ": apt-get ran";
        EXPECT_EQ(outside.left(), std::vector<std::string> { "apt" }) << c.signal;
    }
}

// Waits until `done` answers true; a generous limit only so that a broken test ends.
bool wait_until(std::function<bool()> const& done)
{
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Drops this process to OTHER_USER for good; false when it could not. For a forked child only.
bool become_other_user()
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(OTHER_GROUP, OTHER_GROUP, OTHER_GROUP) == 0
        && ::setresuid(OTHER_USER, OTHER_USER, OTHER_USER) == 0;
}

// Whether OTHER_USER can open `path` for reading, asked of a child process running as that user.
bool other_user_can_open(fs::path const& path)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (!become_other_user())
            ::_exit(2);
        ::_exit(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become the other user";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process of OTHER_USER holding a shared flock on `path` (anything that user may open) until this
// value goes.
class OtherUsersLock {
public:
    explicit OtherUsersLock(fs::path const& path)
    {
        int ready[2];
        int hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            int const fd = become_other_user() ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
            char const locked = fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? '1' : '0';
            (void)::write(ready[1], &locked, 1);
            ::close(hold[1]);
            char end;
            (void)::read(hold[0], &end, 1); // until the test's end of the pipe closes
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_release = hold[1];
        char locked = '0';
        m_held = ::read(ready[0], &locked, 1) == 1 && locked == '1';
        ::close(ready[0]);
    }
    ~OtherUsersLock() { release(); }
    // Ends the process, and with it the lock.
    void release()
    {
        if (m_release >= 0)
            ::close(std::exchange(m_release, -1));
        if (m_pid > 0)
            ::waitpid(std::exchange(m_pid, -1), nullptr, 0);
    }
    OtherUsersLock(OtherUsersLock const&) = delete;
    OtherUsersLock& operator=(OtherUsersLock const&) = delete;
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

// The real program started as pkexec starts the root step for this user, with the default handler
// for every signal, as from a shell, and standard error on `error`; with `ignore_child_signal`, through
// a program that ignores SIGCHLD first, which the exec keeps.
pid_t start_root_step(fs::path const& package, fs::path const& feed, int error, bool ignore_child_signal = false)
{
    std::vector<std::string> env { "PKEXEC_UID=" + std::to_string(::geteuid()) };
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("PKEXEC_UID="))
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = desktop_test::program_path().string();
    std::string const switch_text(install::DEB_INSTALL_SWITCH);
    std::string package_text = package.string();
    std::string feed_text = feed.string();
    std::string shell = "/usr/bin/python3";
    std::string dash_c = "-c";
    std::string script = "import os, signal, sys\nsignal.signal(signal.SIGCHLD, signal.SIG_IGN)\nos.execv(sys.argv[1], sys.argv[1:])";
    char* plain_argv[] = { program.data(), const_cast<char*>(switch_text.c_str()), package_text.data(), feed_text.data(), nullptr };
    char* shell_argv[] = { shell.data(), dash_c.data(), script.data(), program.data(),
        const_cast<char*>(switch_text.c_str()), package_text.data(), feed_text.data(), nullptr };
    char** argv = ignore_child_signal ? shell_argv : plain_argv;
    std::string const& started = ignore_child_signal ? shell : program;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = -1;
    int const rc = ::posix_spawn(&pid, started.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
}

// The wait status of `pid` once it has ended; nothing (and the process killed) when it does not end
// in a generous time, so that a broken test ends.
std::optional<int> wait_for_end(pid_t pid)
{
    int status = 0;
    if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
        return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

// Whether `pid` is waiting for a flock that another holds, as the system lists it.
bool waits_for_a_lock(pid_t pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, access, holder;
        words >> number >> arrow >> kind >> mode >> access >> holder;
        if (arrow == "->" && holder == std::to_string(pid))
            return true;
    }
    return false;
}

// The root steps' lock is a file only root can open: another local user who holds the folder, or
// anything else there they can open, keeps no install waiting.
TEST(DebRootStep, AnotherUserCannotHoldTheInstalls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user";
    std::string const bytes = "!<arch>\nheld";
    FeedKey const maker;
    DebStandIns outside(maker);
    // A folder like /var/cache: root's, open to all for reading.
    fs::permissions(outside.dir.path(), fs::perms(0755));
    fs::permissions(outside.cache(), fs::perms(0755));
    zeltocal_testing::TempDir user;
    std::ofstream(user / "z.deb") << bytes;
    std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
    for (int round = 0; round < 2; ++round) {
        // The first round makes the lock; the second finds it made.
        OtherUsersLock holder(outside.cache());
        ASSERT_TRUE(holder.held());
        auto run = std::async(std::launch::async,
            [&] { return install::install_verified_deb(user / "z.deb", user / ".feed.json", outside.step(maker)); });
        bool const ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        holder.release();
        ASSERT_TRUE(ended) << "round " << round << ": waited for another user's lock";
        EXPECT_EQ(run.get(), 0) << round;
        EXPECT_EQ(slurp(outside.received()), bytes) << round;
        fs::remove(outside.received());
    }
    for (auto const& entry : fs::directory_iterator(outside.cache()))
        EXPECT_FALSE(other_user_can_open(entry.path())) << entry.path();
}

// While another root step installs, the next one waits for it, and a terminal's Ctrl-C or hang-up, or
// a TERM, ends the one waiting: it has made nothing yet.
TEST(DebRootStep, TheTerminalsSignalsEndAStepWaitingForAnother)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes = "!<arch>\nwaiting";
    FeedKey const maker;
    for (int const signal : { SIGINT, SIGHUP, SIGTERM }) {
        DebStandIns outside(maker);
        zeltocal_testing::TempDir user;
        std::ofstream(user / "z.deb") << bytes;
        std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
        // The other step's lock; and the folder itself, as any user may hold it.
        auto const other = zeltocal_platform::open_descriptor(
            (outside.cache() / install::DEB_LOCK_FILE_NAME).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        auto const folder = zeltocal_platform::open_descriptor(outside.cache().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
        ASSERT_EQ(::flock(folder.get(), LOCK_SH), 0);
        auto const error = zeltocal_platform::open_descriptor(
            (outside.dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t const pid = start_root_step(user / "z.deb", user / ".feed.json", error.get());
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        bool const waiting = wait_until([&] {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            return ended || waits_for_a_lock(pid);
        });
        if (!waiting || ended) {
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            FAIL() << signal << ": never waited for the other step (status " << status << ")";
        }
        ::kill(pid, signal);
        auto const end = wait_for_end(pid);
        ASSERT_TRUE(end.has_value()) << signal << ": deaf to the signal";
        EXPECT_TRUE(WIFSIGNALED(*end) && WTERMSIG(*end) == signal) << signal << ": status " << *end;
        EXPECT_TRUE(outside.left().empty()) << signal;
        EXPECT_FALSE(fs::exists(outside.received())) << signal;
    }
}

// The asker may exchange a folder above the files named with a link into a folder only root may
// enter, over and over while the step runs: root opens nothing there (the root-only files are
// watched for any open), and refuses or goes on with the asker's own files.
TEST(DebRootStep, AFolderSwappedAboveTheFilesNeverTakesRootElsewhere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act for another user";
    std::string const bytes = "!<arch>\nswapped";
    FeedKey const maker;
    DebStandIns outside(maker);
    zeltocal_testing::TempDir place;
    fs::permissions(place.path(), fs::perms(0755));
    // The asker's folder: "a" holds the signed feed and a package one byte short, so each run that
    // gets that far reads both; "b" is a link to root's folder.
    auto const mine = place / "user";
    auto const root_only = place / "root-only";
    fs::create_directories(mine / "a");
    fs::create_directory(root_only);
    fs::permissions(root_only, fs::perms(0700));
    std::ofstream(mine / "a" / ".feed.json") << deb_feed(maker, bytes);
    std::ofstream(mine / "a" / "z.deb") << bytes.substr(1);
    std::ofstream(root_only / ".feed.json") << deb_feed(maker, bytes);
    ASSERT_EQ(::mkfifo((root_only / "z.deb").c_str(), 0600), 0);
    fs::create_symlink(root_only, mine / "b");
    for (auto const& p : { mine, mine / "a", mine / "a" / ".feed.json", mine / "a" / "z.deb", mine / "b" })
        give_to_other_user(p);

    auto const watch = zeltocal_platform::Descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), root_only.c_str(), IN_OPEN), 0);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        std::string const a = (mine / "a").string();
        std::string const b = (mine / "b").string();
        while (!stop)
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    auto const step = others_step(outside, maker);
    // Until many runs have found the link where the folder was, and many have read the feed and held
    // the package to it: the folders moved under them all the while.
    int runs = 0;
    int found_link = 0;
    int reached_package = 0;
    while ((found_link < 500 || reached_package < 500 || runs < 10'000) && runs < 100'000) {
        int const status = install::install_verified_deb(mine / "a" / "z.deb", mine / "a" / ".feed.json", step);
        ++runs;
        found_link += status == install::DEB_PREPARE_STATUS;
        reached_package += status == install::DEB_MISMATCH_STATUS;
        ASSERT_NE(status, 0);
    }
    stop = true;
    swapper.join();
    EXPECT_GE(found_link, 500) << runs << " runs";
    EXPECT_GE(reached_package, 500) << runs << " runs";
    alignas(inotify_event) char events[4096];
    ssize_t const n = ::read(watch.get(), events, sizeof events);
    EXPECT_LE(n, 0) << "root opened a file of its own folder for the asker";
    EXPECT_FALSE(fs::exists(outside.received()));
}

// What `run` writes to standard error, caught for the length of the call.
std::string told_by(std::function<void()> const& run)
{
    zeltocal_testing::TempDir dir;
    auto const caught = zeltocal_platform::open_descriptor((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::fflush(stderr);
    int const saved = ::dup(2);
    ::dup2(caught.get(), 2);
    run();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return slurp(dir / "stderr");
}

// The asker learns of root's folders only what they could see themselves: a file there, a name
// that is not there and a folder there are refused for the same reason, as the feed or as the
// package. The note is the asker's own (their user and group, 0600), and only in a folder they can
// write: never beside a package in root's folder.
TEST(DebRootStep, LooksAtTheFilesAsTheAskerAndLeavesTheNoteAsTheirs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act for another user";
    std::string const bytes = "!<arch>\nasker";
    FeedKey const maker;
    zeltocal_testing::TempDir place;
    fs::permissions(place.path(), fs::perms(0755));
    auto const mine = place / "user";
    auto const root_only = place / "root-only";
    fs::create_directory(mine);
    fs::create_directories(root_only / "folder");
    fs::permissions(root_only, fs::perms(0700));
    std::ofstream(root_only / "file") << deb_feed(maker, bytes);
    std::ofstream(mine / "z.deb") << bytes;
    std::ofstream(mine / ".feed.json") << deb_feed(maker, bytes);
    for (auto const& p : { mine, mine / "z.deb", mine / ".feed.json" })
        give_to_other_user(p);
    std::set<std::string> reasons;
    for (std::string const name : { "file", "missing", "folder" }) {
        for (bool const as_feed : { true, false }) {
            DebStandIns outside(maker);
            auto const named = root_only / name;
            auto const package = as_feed ? mine / "z.deb" : named;
            auto const feed = as_feed ? named : mine / ".feed.json";
            int status = 0;
            std::string const told = told_by(
                [&] { status = install::install_verified_deb(package, feed, others_step(outside, maker)); });
            EXPECT_EQ(status, install::DEB_PREPARE_STATUS) << name << as_feed;
            std::string reason = told;
            if (auto const at = reason.find(named.string()); at != reason.npos)
                reason.replace(at, named.string().size(), "{path}");
            reasons.insert(reason);
            auto const note = package.parent_path() / ".install-failed";
            EXPECT_FALSE(fs::exists(root_only / ".install-failed")) << name << as_feed;
            if (!as_feed)
                continue;
            EXPECT_EQ("zeltocalendar: " + slurp(note), told) << name;
            struct stat st {};
            ASSERT_EQ(::stat(note.c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, OTHER_USER) << name;
            EXPECT_EQ(st.st_gid, OTHER_GROUP) << name;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            fs::remove(note);
        }
    }
    EXPECT_EQ(reasons.size(), 1u) << testing::PrintToString(reasons);
}

// Whether this process may raise a hard resource limit (CAP_SYS_RESOURCE): root in a container often
// may not.
bool may_raise_hard_limits()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_RESOURCE) & 1;
    return false;
}

// pkexec keeps the caller's resource limits and umask; the root step and apt-get work with their own:
// a package twice the caller's file size limit is copied whole, and apt-get runs with the umask 022.
// A hard limit only root with CAP_SYS_RESOURCE can raise; without it, the step ends with its reason
// and its note, and leaves no copy.
TEST(DebRootStep, TheCallersLimitsAndUmaskStayWithTheCaller)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes(200'000, 'l');
    // 100 blocks of 512 bytes: half the package.
    for (std::string const limit : { "ulimit -S -f 100", "ulimit -f 100" }) {
        bool const installs = limit.find("-S") != limit.npos || may_raise_hard_limits();
        PackageServer server("deb", bytes, "z.deb");
        DebStandIns outside(server.key);
        // A soft limit of open files and a nice value of the caller's own, too.
        std::ofstream(outside.dir / "before") << limit << "\nulimit -S -n 100\nrenice -n 7 -p $$ > /dev/null\numask 000\n";
        Installation home(server, "deb");
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
        auto kind = install::install_update(*home.updater, {}, outside.commands());
        ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
        outside.answer_prompt();
        EXPECT_TRUE(outside.left().empty()) << limit;
        if (!installs) {
            EXPECT_EQ(outside.elevated_status(), install::DEB_PREPARE_STATUS) << limit;
            EXPECT_TRUE(fs::exists(home.updates() / ".install-failed")) << limit;
            continue;
        }
        EXPECT_EQ(outside.elevated_status(), 0) << limit;
        EXPECT_TRUE(slurp(outside.received()) == bytes) << limit << ": apt-get was handed the whole package";
        EXPECT_EQ(slurp(outside.dir / "received.umask"), "0022\n") << limit;
        // A fresh root session's, neither the caller's nor the hard limit.
        EXPECT_EQ(slurp(outside.dir / "received.nofile"), "1024\n") << limit;
        EXPECT_EQ(slurp(outside.dir / "received.nice"), "0\n") << limit;
    }
}

// A closed standard error (a terminal gone, a pipe whose reader has ended) ends nothing early: the
// note is left and the step's own status answered.
TEST(DebRootStep, AClosedStandardErrorStillLeavesTheNote)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes = "!<arch>\nold";
    FeedKey const maker;
    DebStandIns outside(maker);
    zeltocal_testing::TempDir user;
    std::ofstream(user / "z.deb") << bytes;
    std::ofstream(user / ".feed.json") << deb_feed(maker, bytes, "0.1.10");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    pid_t const pid = start_root_step(user / "z.deb", user / ".feed.json", ends[1]);
    ::close(ends[1]);
    ASSERT_GT(pid, 0);
    auto const end = wait_for_end(pid);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == install::DEB_NOT_NEWER_STATUS) << "status " << *end;
    EXPECT_TRUE(fs::exists(user / ".install-failed"));
}

// A package run of the system's own (the daily timers') holds the package system's lock as apt does:
// apt-get waits for it, and installs once it is let go; held past the wait, the step ends with a note
// of its own, which names another install, not apt-get's status.
TEST(DebRootStep, AnotherInstallHoldingThePackageSystemIsWaitedFor)
{
    std::string const bytes = "!<arch>\nheld by apt";
    FeedKey const maker;
    struct Case {
        char const* name;
        int wait_seconds;
        bool let_go;
        int status;
    };
    // Let go as soon as apt-get waits, which stands for the twenty seconds of a real run; the wait is
    // long enough for any machine.
    for (auto const& c : { Case { "let go while apt-get waits", 600, true, 0 },
             Case { "held past the wait", 1, false, install::DEB_BUSY_STATUS } }) {
        DebStandIns outside(maker);
        zeltocal_testing::TempDir user;
        std::ofstream(user / "z.deb") << bytes;
        std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
        // Held as apt holds it: an fcntl write lock on the whole file.
        std::ofstream(outside.dpkg_lock()) << "";
        auto holder = zeltocal_platform::open_descriptor(outside.dpkg_lock().c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(holder.get(), F_OFD_SETLK, &lock), 0) << c.name;
        auto step = outside.step(maker);
        step.lock_wait_seconds = c.wait_seconds;
        auto run = std::async(std::launch::async,
            [&] { return install::install_verified_deb(user / "z.deb", user / ".feed.json", step); });
        if (c.let_go) {
            EXPECT_TRUE(wait_for_file(outside.dir / "waiting-for-lock")) << c.name << ": apt-get never waited";
            holder.reset();
        }
        ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.name;
        EXPECT_EQ(run.get(), c.status) << c.name;
        holder.reset();
        EXPECT_NE(slurp(outside.dir / "apt-args").find("-o\nDPkg::Lock::Timeout=" + std::to_string(c.wait_seconds) + "\n"),
            std::string::npos)
            << c.name;
        EXPECT_EQ(fs::exists(outside.received()), c.let_go) << c.name;
        EXPECT_TRUE(outside.left().empty()) << c.name;
        if (c.let_go) {
            EXPECT_FALSE(fs::exists(user / ".install-failed")) << c.name;
        } else {
            EXPECT_EQ(slurp(user / ".install-failed"), std::string(install::DEB_BUSY_TEXT) + "\n") << c.name;
        }
    }
    // The command line tells it the same way.
    auto const told = install::deb_outcome(install::DEB_BUSY_STATUS);
    ASSERT_TRUE(told.is_error());
    EXPECT_EQ(told.error().to_string(), install::DEB_BUSY_TEXT);
}

// A caller that ignores SIGCHLD (the exec keeps it) still learns of the install the step made.
TEST(DebRootStep, AnIgnoredChildSignalStillReportsTheInstall)
{
#ifndef ZC_UPDATE_TEST_KEY
    GTEST_SKIP() << "needs ZC_UPDATE_TEST_KEY";
#endif
    std::string const bytes = "!<arch>\nchild signal";
    FeedKey const maker;
    DebStandIns outside(maker);
    zeltocal_testing::TempDir user;
    std::ofstream(user / "z.deb") << bytes;
    std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
    auto const error = zeltocal_platform::open_descriptor(
        (outside.dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t const pid = start_root_step(user / "z.deb", user / ".feed.json", error.get(), true);
    ASSERT_GT(pid, 0);
    auto const end = wait_for_end(pid);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0) << "status " << *end << ": " << slurp(outside.dir / "stderr");
    EXPECT_EQ(slurp(outside.received()), bytes);
    EXPECT_FALSE(fs::exists(user / ".install-failed"));
}

// Nothing a file the asker named holds reaches the note or standard error: neither a file of theirs
// that is no feed, nor one root alone could read for them (the kernel stack of their own process, which
// root's powers would open).
TEST(DebRootStep, EchoesNothingOfAFileTheAskerNamed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act for another user";
    std::string const bytes = "!<arch>\necho";
    FeedKey const maker;
    zeltocal_testing::TempDir place;
    fs::permissions(place.path(), fs::perms(0755));
    auto const mine = place / "user";
    fs::create_directory(mine);
    std::ofstream(mine / "z.deb") << bytes;
    std::ofstream(mine / "not-a-feed") << "[<0>] secreto\n";
    for (auto const& p : { mine, mine / "z.deb", mine / "not-a-feed" })
        give_to_other_user(p);
    // A process of the asker's, waiting until the test ends it.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t const theirs = ::fork();
    if (theirs == 0) {
        ::close(hold[1]);
        // Dumpable again after the change of user, so that its files in /proc are the asker's.
        if (!become_other_user() || ::prctl(PR_SET_DUMPABLE, 1) != 0)
            ::_exit(2);
        char end;
        (void)::read(hold[0], &end, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    auto const stack = fs::path("/proc") / std::to_string(theirs) / "stack";
    ASSERT_TRUE(wait_until([&] {
        struct stat st {};
        return ::stat(stack.c_str(), &st) == 0 ? st.st_uid == OTHER_USER : errno == ENOENT;
    }));
    struct Case {
        fs::path feed;
        int status;
    };
    std::vector<Case> cases { { mine / "not-a-feed", install::DEB_MISMATCH_STATUS } };
    // A kernel built without stack traces has no such file.
    if (fs::exists("/proc/self/stack"))
        cases.push_back({ stack, install::DEB_PREPARE_STATUS });
    for (auto const& c : cases) {
        DebStandIns outside(maker);
        int status = 0;
        std::string const told = told_by(
            [&] { status = install::install_verified_deb(mine / "z.deb", c.feed, others_step(outside, maker)); });
        EXPECT_EQ(status, c.status) << c.feed << ": " << told;
        EXPECT_EQ(told.find("[<"), std::string::npos) << told;
        EXPECT_EQ(told.find("secreto"), std::string::npos) << told;
        EXPECT_EQ(slurp(mine / ".install-failed").find('['), std::string::npos) << c.feed;
        fs::remove(mine / ".install-failed");
    }
    ::close(hold[1]);
    ::waitpid(theirs, nullptr, 0);
}

// With root's folder full, the reason names that folder, not the person's package.
TEST(DebRootStep, AFullCacheFolderIsNamedNotThePackage)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small file system";
    std::string const bytes(256 * 1024, 'f');
    FeedKey const maker;
    DebStandIns outside(maker);
    if (::mount("tmpfs", outside.cache().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "no test tmpfs: " << std::strerror(errno);
    zeltocal_testing::TempDir user;
    std::ofstream(user / "z.deb") << bytes;
    std::ofstream(user / ".feed.json") << deb_feed(maker, bytes);
    int status = 0;
    std::string const told
        = told_by([&] { status = install::install_verified_deb(user / "z.deb", user / ".feed.json", outside.step(maker)); });
    auto const left = outside.left();
    ::umount2(outside.cache().c_str(), MNT_DETACH);
    EXPECT_EQ(status, install::DEB_PREPARE_STATUS);
    EXPECT_NE(told.find("escribir en " + outside.cache().string() + "/"), std::string::npos) << told;
    EXPECT_NE(told.find(std::strerror(ENOSPC)), std::string::npos) << told;
    EXPECT_EQ(told.find((user / "z.deb").string()), std::string::npos) << told;
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(outside.received()));
}

// The program elevated is one no other user can change, at the path it was installed at.
TEST(InstallerLaunch, ElevatesOnlyAProgramOthersCannotChange)
{
    PackageServer server("deb", "!<arch>\ndebian-binary");
    zeltocal_testing::TempDir place;
    auto const folder = place / "bin";
    struct Case {
        char const* name;
        unsigned folder_mode;
        unsigned file_mode;
        std::optional<uint32_t> owner;
        std::optional<fs::path> refused; // what the refusal names; none: elevated
    };
    Case const cases[] = {
        { "root's or ours, closed", 0755, 0755, std::nullopt, std::nullopt },
        { "the file writable by its group", 0755, 0775, std::nullopt, folder / "zeltocalendar" },
        { "the file writable by all", 0755, 0757, std::nullopt, folder / "zeltocalendar" },
        { "the folder writable by all", 0777, 0755, std::nullopt, folder },
        { "the file of another user", 0755, 0755, 65534, folder / "zeltocalendar" },
    };
    for (auto const& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(desktop_test::program_path(), folder / "zeltocalendar");
        fs::permissions(folder / "zeltocalendar", fs::perms(c.file_mode));
        fs::permissions(folder, fs::perms(c.folder_mode));
        if (c.owner) {
            ASSERT_EQ(::chown((folder / "zeltocalendar").c_str(), *c.owner, *c.owner), 0);
        }
        Installation home(server, "deb");
        ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
        auto const record = home.data / "installer-args";
        install::InstallerCommands const recorder { { peer_program().string(), "record", record.string() },
            folder / "zeltocalendar" };
        auto kind = install::install_update(*home.updater, {}, recorder);
        if (!c.refused) {
            ASSERT_TRUE(kind.has_value()) << c.name << ": " << kind.error().to_string();
            EXPECT_TRUE(wait_for_file(record)) << c.name;
            continue;
        }
        ASSERT_FALSE(kind.has_value()) << c.name;
        EXPECT_EQ(kind.error().to_string(), "otros usuarios pueden cambiar " + c.refused->string()) << c.name;
        EXPECT_FALSE(fs::exists(record)) << c.name;
    }
}

// A program the package manager replaced while it runs is named by the system "<path> (deleted)";
// what is elevated is the path it was installed at.
TEST(InstallerLaunch, TheInstalledPathOfAReplacedProgram)
{
    zeltocal_testing::TempDir place;
    auto const program = place / "zeltocalendar";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms(0755));
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The exec has happened once the system names the copy as the program the child runs.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (zeltocal_platform::process_executable(pid) != program && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The update: a new file renamed over the old one, as dpkg does.
    fs::copy_file("/bin/sleep", place / "new");
    fs::rename(place / "new", program);
    auto const running = zeltocal_platform::process_executable(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->string(), program.string() + " (deleted)");
    EXPECT_EQ(install::installed_path(*running), program);
    EXPECT_EQ(install::installed_path(program), program);
}

TEST(InstallerLaunch, AppImageReplacesTheRunningFileAndStartsIt)
{
    zeltocal_testing::TempDir apps;
    auto const appimage = apps / "Zelto_Calendar.AppImage";
    std::ofstream(appimage) << "old version";
    fs::permissions(appimage, fs::perms(0755));
    auto const marker = apps / "started";
    std::string const script = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
    zeltocal_testing::EnvVar env("APPIMAGE", appimage.c_str());

    PackageServer server("appimage", script, "Zelto_Calendar-0.2.0.AppImage");
    Installation home(server, "appimage");
    ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
    auto kind = install::install_update(*home.updater, {});
    ASSERT_TRUE(kind.has_value()) << kind.error().to_string();
    EXPECT_EQ(slurp(appimage), script);
    EXPECT_EQ(mode_of(appimage), 0755u);
    ASSERT_TRUE(wait_for_file(marker));
    EXPECT_FALSE(fs::exists(home.updates() / "Zelto_Calendar-0.2.0.AppImage"));
}

TEST(InstallerLaunch, OtherKindsAreRefusedAndTheFileStays)
{
    PackageServer server("rpm", "rpm bytes");
    Installation home(server, "rpm");
    ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
    auto kind = install::install_update(*home.updater, {});
    ASSERT_FALSE(kind.has_value());
    EXPECT_EQ(kind.error().to_string(), "no se sabe instalar «rpm» aquí");
    EXPECT_TRUE(fs::exists(home.updates() / "zelto_20cal.pkg"));
    EXPECT_TRUE(home.updater->state().is<Ready>());
}

// A verified feed that offers the running version or an older one (a genuine old feed replayed, say)
// answers "up to date", and nothing of it is downloaded, taken as verified or started afterwards,
// whichever road asks: the window's install, the download itself, the second verification.
TEST(InstallerLaunch, NothingOlderOrEqualIsDownloadedOrStarted)
{
    zeltocal_testing::TempDir apps;
    auto const appimage = apps / "Zelto.AppImage";
    std::ofstream(appimage) << "the running version";
    zeltocal_testing::EnvVar env("APPIMAGE", appimage.c_str());
    for (std::string const version : { "0.0.1", "0.1.11", "0.1.11-rc9" }) {
        PackageServer server("appimage", "#!/bin/sh\n", "z.pkg", version);
        Installation home(server, "appimage");
        ASSERT_TRUE(update::check(*home.updater, "en").is<UpToDate>()) << version;
        std::string const refusal = "la versión " + version + " no es más nueva que 0.1.11";

        auto installed = install::install_update(*home.updater, {});
        ASSERT_FALSE(installed.has_value()) << version;
        EXPECT_EQ(installed.error().to_string(), refusal);
        auto downloaded = update::download_and_install(*home.updater);
        ASSERT_FALSE(downloaded.has_value()) << version;
        EXPECT_EQ(downloaded.error().to_string(), refusal);
        EXPECT_TRUE(home.updater->state().is<UpToDate>()) << version;
        EXPECT_EQ(server.server->requests().size(), 1u) << version << ": only the feed was fetched";
        EXPECT_FALSE(fs::exists(home.updates())) << version;

        // The signed bytes put in the updates folder some other way are not taken as verified either.
        fs::create_directories(home.updates());
        std::ofstream(home.updates() / "z.pkg", std::ios::binary) << server.signed_bytes;
        auto verified = update::verify_package(*home.updater, home.updates() / "z.pkg");
        ASSERT_FALSE(verified.has_value()) << version;
        EXPECT_EQ(verified.error().to_string(), refusal);
        EXPECT_EQ(slurp(appimage), "the running version") << version;
    }
}

// Two installs at once: the second is refused while the first holds the lock, so it can never
// rewrite the package that the first is about to start.
TEST(InstallerLaunch, ASecondInstallDuringTheFirstIsRefused)
{
    Gate gate;
    PackageServer server("rpm", "rpm bytes");
    server.gate = &gate;
    Installation home(server, "rpm");
    ASSERT_TRUE(update::check(*home.updater, "en").is<Available>());
    auto first = std::async(std::launch::async, [&] { return install::install_update(*home.updater, {}); });
    gate.wait_for_waiter();
    auto second = install::install_update(*home.updater, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "ya se está instalando una actualización");
    gate.open();
    auto const done = first.get();
    EXPECT_EQ(done.error().to_string(), "no se sabe instalar «rpm» aquí");
    EXPECT_EQ(server.server->requests().size(), 2u); // the feed and one package download
}

TEST(RunCli, LinesAndStatuses)
{
    zeltocal_testing::TempDir apps;
    auto const appimage = apps / "Zelto.AppImage";
    std::ofstream(appimage) << "old";
    auto const marker = apps / "started";
    std::string const script = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
    zeltocal_testing::EnvVar env("APPIMAGE", appimage.c_str());

    struct Case {
        char const* name;
        std::string kind;
        std::optional<std::string> install_kind;
        bool update_now;
        int status;
        std::vector<std::string> lines; // "{path}" stands for the package's path
    };
    Case const cases[] = {
        { "check with package", "deb", "deb", false, 0, { "versión 0.2.0 disponible: paquete «deb»" } },
        { "no package here", "deb", std::nullopt, true, 2,
            { "versión 0.2.0 disponible SIN paquete para este equipo: abrir la página " } },
        { "refused kind", "rpm", "rpm", true, 3,
            { "versión 0.2.0 disponible: paquete «rpm»", "bajado y verificado: {path}",
                "no se pudo instalar: no se sabe instalar «rpm» aquí" } },
        { "installed", "appimage", "appimage", true, 0,
            { "versión 0.2.0 disponible: paquete «appimage»", "bajado y verificado: {path}", "instalada" } },
    };
    for (auto const& c : cases) {
        PackageServer server(c.kind, script, "z.pkg");
        Installation home(server, c.install_kind);
        std::ostringstream out;
        EXPECT_EQ(update::run_cli(*home.updater, c.update_now, out), c.status) << c.name;
        std::string expected;
        for (auto line : c.lines) {
            if (auto at = line.find("{path}"); at != line.npos)
                line.replace(at, 6, (home.updates() / "z.pkg").string());
            expected += line + "\n";
        }
        EXPECT_EQ(out.str(), expected) << c.name;
        EXPECT_EQ(fs::exists(home.updates() / "z.pkg"), c.kind == "rpm") << c.name;
    }
    EXPECT_TRUE(wait_for_file(marker));

    // A failed check prints the state's debug text.
    PackageServer server("deb", "x");
    Installation home(server, "deb");
    update::UpdaterOptions options;
    options.keys = server.key.table();
    update::Updater broken(home.data.path(), server.server->base_url() + "/nada.json", "0.1.11", "deb", {}, options);
    std::ostringstream out;
    EXPECT_EQ(update::run_cli(broken, true, out), 3);
    EXPECT_EQ(out.str(), "fallo: Failed { error: \"HTTP 404 Not Found\" }\n");
}

} // namespace
