#include "process_runner.h"
#include "state/identity.h"

#include <zeltocal_core/secrets/vault_file.h>
#include <zeltocal_platform/single_instance.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using desktop_test::run_program;
using zeltocal_testing::TempDir;

namespace {

std::string slurp(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned mode_of(std::filesystem::path const& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A start that gets as far as the shell and stops there: no display to open a window on, no key store,
// no hand-over.
std::map<std::string, std::optional<std::string>> headless(std::string const& data_dir)
{
    return { { "ZELTOCAL_DATA_DIR", data_dir }, { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt },
        { "ZELTOCAL_KEYRING", "off" }, { "ZELTOCAL_SINGLE_INSTANCE", "0" }, { "ZELTOCAL_LOG", std::nullopt } };
}

} // namespace

TEST(Run, VersionWinsOverEveryOtherSwitchAndTouchesNothing)
{
    TempDir dir;
    auto const data = dir / "datos";
    for (auto const& args : std::vector<std::vector<std::string>> {
             { "--version" }, { "--version", "--update-now" }, { "--update-now", "--version" }, { "x.ics", "--version" } }) {
        auto const r = run_program(args, { { "ZELTOCAL_DATA_DIR", data.string() } }, dir.path());
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, "Zelto Calendar 0.1.11\n") << args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Run, AnEngineThatCannotOpenEndsWithStatusOneAndSaysWhy)
{
    TempDir dir;
    // Below a regular file no folder can be made: the log falls back to standard error as well.
    std::ofstream(dir / "fichero") << "x";
    auto const below_file = run_program({}, headless((dir / "fichero" / "datos").string()), dir.path());
    EXPECT_EQ(below_file.status, 1);
    EXPECT_NE(below_file.err.find("no se pudo abrir el calendario: "), std::string::npos) << below_file.err;
    EXPECT_NE(below_file.err.find("\nZelto Calendar: "), std::string::npos) << below_file.err;

    // With a usable folder the record goes to the log file.
    std::filesystem::create_directories(dir / "d2" / "calendar.db");
    auto const no_db = run_program({}, headless((dir / "d2").string()), dir.path());
    EXPECT_EQ(no_db.status, 1);
    EXPECT_TRUE(no_db.err.starts_with("Zelto Calendar: ")) << no_db.err;
    auto const log = slurp(dir / "d2" / "zeltocalendar.log");
    EXPECT_NE(log.find("error zeltocal_desktop_lib: no se pudo abrir el calendario: "), std::string::npos) << log;
    EXPECT_EQ(log.find("error al arrancar"), std::string::npos);
}

// Fills the file system of `path` with a file there, then gives back `room` bytes of it.
void fill_leaving(std::filesystem::path const& path, uintmax_t room)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string const block(64 * 1024, '\0');
        for (int i = 0; i < 16 * 1024 && out.write(block.data(), std::streamsize(block.size())); ++i)
            out.flush();
    }
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - std::min(room, std::filesystem::file_size(path)));
}

// The data folder on a small disk. With a few pages left, a set-aside vault waiting to be merged does not
// stop the start (the merge waits for room); with none left, the calendar cannot open, and the start
// still goes on to its window, which says that the disk is full, instead of ending with a line on
// standard error. Without a display, going on to the window ends in the shell's error (status 101).
TEST(Run, ANearlyOrWhollyFullDiskStillBringsTheWindowUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small file system";
    TempDir dir;
    auto const data = dir / "datos";
    std::filesystem::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0)
        GTEST_SKIP() << "no test tmpfs: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } const unmount { data };
    auto const first = run_program({}, headless(data.string()), dir.path());
    ASSERT_EQ(first.status, 101) << first.err;
    // Set aside under the key of vault.key (the keyring is off), more than the room left below.
    auto const key = zeltocal_core::secrets::decode_master_key(slurp(data / "vault.key"));
    ASSERT_TRUE(key.has_value());
    zeltocal_core::secrets::Entries old;
    for (int i = 0; i < 256; ++i)
        old.emplace("old/token-" + std::to_string(i), std::string(1024, 't'));
    ASSERT_TRUE(zeltocal_core::secrets::write_vault(data / "vault.bin.unreadable-1", *key, old).has_value());

    // A folder of its own for the start on a full disk below: a calendar that is not there yet cannot be
    // made there.
    std::filesystem::create_directories(data / "nueva");
    fill_leaving(data / "relleno", 32 * 4096);
    auto const nearly = run_program({}, headless(data.string()), dir.path());
    EXPECT_EQ(nearly.status, 101) << nearly.err;
    EXPECT_EQ(nearly.err.find("no se pudo abrir el calendario"), std::string::npos) << nearly.err;
    EXPECT_TRUE(std::filesystem::exists(data / "vault.bin.unreadable-1"));

    fill_leaving(data / "relleno", 0);
    auto const full = run_program({}, headless((data / "nueva").string()), dir.path());
    EXPECT_EQ(full.status, 101) << full.err;
    EXPECT_NE(full.err.find("Zelto Calendar: no queda espacio en el disco de " + (data / "nueva").string() + "\n"),
        std::string::npos)
        << full.err;
}

TEST(Run, MakesAPrivateDataFolderAndLogThenFailsWithoutADisplay)
{
    TempDir dir;
    auto const data = dir / "a" / "b";
    auto const r = run_program({}, headless(data.string()), dir.path());
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("error al arrancar Zelto Calendar: "), std::string::npos) << r.err;
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "zeltocalendar.log"), 0600u);
    auto const log = slurp(data / "zeltocalendar.log");
    EXPECT_NE(log.find("info zeltocal_desktop_lib: Zelto Calendar 0.1.11 (linux) · datos en " + data.string() + "\n"),
        std::string::npos)
        << log;
}

TEST(Run, RotatesALargeLogAtStartAndTakesARelativeDataFolderAsGiven)
{
    TempDir dir;
    auto const data = dir / "rel" / "datos";
    std::filesystem::create_directories(data);
    std::ofstream(data / "zeltocalendar.log", std::ios::binary) << std::string(5'000'001, 'x');
    auto env = headless("rel/datos");
    env["ZELTOCAL_LOG"] = "nonsense=???";
    auto const r = run_program({}, env, dir.path(), dir.path());
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(std::filesystem::file_size(data / "zeltocalendar.old.log"), 5'000'001u);
    auto const log = slurp(data / "zeltocalendar.log");
    EXPECT_NE(log.find("datos en rel/datos\n"), std::string::npos) << log;
}

TEST(Run, ClosesAnOpenDataFolderAndItsSubfoldersAtStartAndSaysSo)
{
    TempDir dir;
    auto const data = dir / "datos";
    std::filesystem::create_directories(data / "updates");
    std::filesystem::create_directories(data / "suggestions");
    for (auto const& p : { data, data / "updates", data / "suggestions" })
        ::chmod(p.c_str(), 0755);
    // A folder that others share by design (sticky, as the system's temporary folder is) stays as it is.
    auto const shared = dir / "compartida";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);

    auto const r = run_program({}, headless(data.string()), dir.path());
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "updates"), 0700u);
    EXPECT_EQ(mode_of(data / "suggestions"), 0700u);
    auto const log = slurp(data / "zeltocalendar.log");
    for (auto const& p : { data, data / "updates", data / "suggestions" })
        EXPECT_NE(log.find("warning zeltocal_desktop_lib: carpeta abierta a otros usuarios (0755), ahora cerrada (0700): "
                      + p.string() + "\n"),
            std::string::npos)
            << p << "\n"
            << log;

    auto const again = run_program({}, headless(shared.string()), dir.path());
    EXPECT_EQ(again.status, 101);
    EXPECT_EQ(mode_of(shared), 01777u);
    EXPECT_EQ(slurp(shared / "zeltocalendar.log").find("carpeta abierta"), std::string::npos);
}

// A later start hands its arguments to the running one before it touches the data folder: on a first
// run the two would otherwise race each other to make the calendar and the vault's key.
TEST(Run, ASecondStartHandsOverBeforeItOpensTheDataFolder)
{
    TempDir dir;
    auto const runtime = dir / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    zeltocal_testing::EnvVar runtime_dir("XDG_RUNTIME_DIR", runtime.c_str());
    std::mutex mutex;
    std::vector<std::vector<std::string>> received; // guarded by mutex
    auto first = zeltocal_platform::SingleInstance::claim(zeltocal_desktop_lib::lib::APP_IDENTIFIER, { {}, "" },
        [&](zeltocal_platform::HandOver hand_over) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(hand_over.args));
        });
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(first->has_value());

    auto const data = dir / "datos";
    auto env = headless(data.string());
    env["ZELTOCAL_SINGLE_INSTANCE"] = std::nullopt;
    env["XDG_RUNTIME_DIR"] = runtime.string();
    auto const r = run_program({ "cita.ics" }, env, dir.path(), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(data));

    // The hand-over is acknowledged before it is handled: wait for it, within a generous limit.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!received.empty() || std::chrono::steady_clock::now() > give_up)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front().back(), "cita.ics");
}

// A data folder named through a link is closed where it really is, and said so by its real path; a link
// in place of one of its folders is not followed, and the folder it names stays as it is.
TEST(Run, ClosesADataFolderReachedThroughALinkAndFollowsNoLinkInside)
{
    TempDir dir;
    auto const real = std::filesystem::canonical(dir.path()) / "real";
    auto const elsewhere = std::filesystem::canonical(dir.path()) / "otra";
    std::filesystem::create_directories(real / "suggestions");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, real / "updates");
    std::filesystem::create_directory_symlink(real, dir / "datos");
    for (auto const& p : { real, real / "suggestions", elsewhere })
        ::chmod(p.c_str(), 0755);

    auto const r = run_program({}, headless((dir / "datos").string()), dir.path());
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(mode_of(real), 0700u);
    EXPECT_EQ(mode_of(real / "suggestions"), 0700u);
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    auto const log = slurp(real / "zeltocalendar.log");
    for (auto const& p : { real, real / "suggestions" })
        EXPECT_NE(log.find("carpeta abierta a otros usuarios (0755), ahora cerrada (0700): " + p.string() + "\n"),
            std::string::npos)
            << p << "\n"
            << log;
    EXPECT_EQ(log.find(elsewhere.string()), std::string::npos) << log;
}
