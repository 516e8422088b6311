/*
 * Checks how the install kind is worked out, in three layers. A table of hand-made probes pins the
 * order in which facts win. Another test sets the environment variable, which settles the answer
 * before any probing, then unsets it and reads the captured log to see that a probe ran. The last
 * one builds real files in a temporary folder, because the AppImage decision depends on what
 * exists on disk as well as on the paths.
 */
#include "update/install.h"

#include <zeltocal/log.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace install = zeltocal_desktop_lib::install;
namespace fs = std::filesystem;

TEST(InstallKind, KindOfAProbe)
{
    struct Case {
        char const* name;
        install::Probe probe;
        std::optional<std::string> kind;
    };
    // Starts from a default Probe, so a case names only the facts it turns on.
    auto probe = [](auto&& set) {
        install::Probe p;
        set(p);
        return p;
    };
    // Several cases set two or more facts to pin precedence: appimage with dpkg_owns gives
    // "appimage", while windows with appimage gives no kind, since a Windows probe without the
    // uninstaller stops there.
    Case const cases[] = {
        { "nothing found", {}, std::nullopt },
        { "msix first", probe([](auto& p) { p.msix = p.windows = p.nsis_uninstaller = true; }), "msix" },
        { "windows with uninstaller", probe([](auto& p) { p.windows = p.nsis_uninstaller = true; }), "nsis" },
        { "windows ends the search", probe([](auto& p) { p.windows = p.appimage = true; }), std::nullopt },
        { "appimage", probe([](auto& p) { p.appimage = p.dpkg_owns = true; }), "appimage" },
        { "flatpak", probe([](auto& p) { p.flatpak = p.rpm_owns = true; }), "flatpak" },
        { "marker nsis passed over", probe([](auto& p) {
              // An "nsis" marker does not settle the kind, so the search goes on to dpkg_owns and
              // ends at "deb".
              p.marker = "nsis";
              p.dpkg_owns = true;
          }),
            "deb" },
        { "marker rpm", probe([](auto& p) {
              // Here the marker wins over dpkg_owns, which alone would give "deb".
              p.marker = "rpm";
              p.dpkg_owns = true;
          }),
            "rpm" },
        { "rpm owns", probe([](auto& p) { p.rpm_owns = true; }), "rpm" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(install::kind_name(c.probe), c.kind) << c.name;

    install::Probe nsis;
    nsis.windows = nsis.nsis_uninstaller = true;
    // The full text is pinned because the log line of detect_kind embeds it.
    EXPECT_EQ(install::probe_debug_text(nsis),
        "Probe { msix: false, windows: true, nsis_uninstaller: true, appimage: false, flatpak: false, marker: None, "
        "dpkg_owns: false, rpm_owns: false }");
}

TEST(InstallKind, TheVariableDecidesWithoutProbing)
{
    zeltocal::log::CaptureSink log;
    struct Case {
        char const* value;
        std::optional<std::string> kind;
    };
    // Values must match exactly: "NSIS" and " deb" give no kind, and they do not fall back to
    // probing either.
    Case const cases[] = {
        { "msix", "msix" }, { "flatpak", "flatpak" }, { "deb", "deb" }, { "", std::nullopt }, { "NSIS", std::nullopt },
        { " deb", std::nullopt }, { "zip", std::nullopt },
    };
    for (auto const& c : cases) {
        zeltocal_testing::EnvVar env("ZELTOCAL_INSTALL_KIND", c.value);
        EXPECT_EQ(install::detect_kind(), c.kind) << c.value;
    }
    // Probing logs one record, as checked below, so an empty log means none took place.
    EXPECT_TRUE(log.records().empty());

    // Unset: this test program is owned by no package manager and is no AppImage.
    zeltocal_testing::EnvVar unset("ZELTOCAL_INSTALL_KIND", nullptr);
    zeltocal_testing::EnvVar no_appimage("APPIMAGE", nullptr);
    EXPECT_EQ(install::detect_kind(), std::nullopt);
    auto const records = log.records();
    // Must stop the test on failure, as records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "zeltocal_desktop_lib::install");
    EXPECT_TRUE(records[0].message.starts_with("tipo de instalación: None (Probe { msix: false,")) << records[0].message;
}

TEST(InstallKind, AppImageOnlyWhenTheVariableNamesTheRunningFile)
{
    zeltocal_testing::TempDir dir;
    auto const image = dir / "Zelto.AppImage";
    std::ofstream(image) << "x";
    fs::create_directories(dir / "mount" / "usr" / "bin");
    std::ofstream(dir / "mount" / "usr" / "bin" / "zeltocalendar") << "x";
    auto const inside = dir / "mount" / "usr" / "bin" / "zeltocalendar";
    // This file exists, so its case fails for its place outside the mount, not for being missing.
    std::ofstream(dir / "elsewhere") << "x";

    struct Case {
        char const* name;
        std::optional<fs::path> appimage, appdir;
        fs::path executable;
        bool runs;
    };
    // The root is refused as a mount because every absolute path lies beneath it.
    Case const cases[] = {
        { "inside the mount", image, dir / "mount", inside, true },
        { "the file itself", image, std::nullopt, image, true },
        { "outside the mount", image, dir / "mount", dir / "elsewhere", false },
        { "no variable", std::nullopt, dir / "mount", inside, false },
        { "a missing image", dir / "gone.AppImage", dir / "mount", inside, false },
        { "a relative image", fs::path("Zelto.AppImage"), dir / "mount", inside, false },
        { "a folder as image", dir / "mount", dir / "mount", inside, false },
        { "the root as mount", image, fs::path("/"), inside, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(install::runs_from_appimage(c.appimage, c.appdir, c.executable), c.runs) << c.name;
}

} // namespace
