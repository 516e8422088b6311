/*
 * Checks the way of the main window's geometry from the saved setting to the screen and back. A
 * saved JSON value becomes a placement, the placement goes into the window options, and fitting to
 * the work area corrects size and position for the monitor. On the way back the physical geometry
 * is divided by the scale and merged into the saved value, which is then stored. Most cases are
 * tables of pure calls; the last test needs the application fixture, because it writes settings.
 */
#include "app/setup.h"
#include "shell/placement.h"

#include "loops_fixture.h"
#include "state/settings.h"

#include <zeltocal/log.h>

#include <limits>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace lib = zeltocal_desktop_lib::lib;
namespace shell = zeltocal_desktop_lib::shell;
using nlohmann::ordered_json;

namespace {

// The placement as one comparable value: width, height, x, y (NaN when centred), maximise.
std::tuple<double, double, double, double, bool> flat(lib::WindowPlacement const& p)
{
    // NaN is not equal to itself, so two centred placements would differ if these tuples were
    // compared directly. That is why the test compares the texts from show, where both sides print
    // the same.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    return { p.inner_size.width, p.inner_size.height, p.position ? p.position->x : nan, p.position ? p.position->y : nan,
        p.maximize };
}

std::string show(lib::WindowPlacement const& p)
{
    auto const [w, h, x, y, m] = flat(p);
    return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y)
        + (m ? " maximised" : "");
}

} // namespace

TEST(WindowPlacement, UsesTheSavedGeometryOnlyWhenWholeAndLargeEnough)
{
    // The default placement: 1360x860, no position, not maximised.
    lib::WindowPlacement const centred;
    struct Case {
        char const* saved;
        lib::WindowPlacement expected;
    };
    // The limits are 700 and 480: 699 or 479 discards the whole geometry, 700x480 is kept. One
    // missing, null or text value among the four also discards them all. The position is not
    // judged here, so x = -5000 passes; fit_to_work_area brings it inside. The maximised flag is
    // read apart from the geometry, and only a real boolean true sets it.
    Case const cases[] = {
        { "null", centred },
        { "[]", centred },
        { R"({"w":699,"h":900,"x":10,"y":10})", centred },
        { R"({"w":700,"h":479,"x":10,"y":10})", centred },
        { R"({"w":700,"h":480,"x":-5000,"y":0})", { { 700, 480 }, shell::Position { -5000, 0 }, false } },
        { R"({"w":"1200","h":800,"x":0,"y":0})", centred },
        { R"({"w":1200,"h":800,"x":0})", centred },
        { R"({"w":1200.5,"h":800,"x":0.25,"y":null})", centred },
        { R"({"w":1200.5,"h":800,"x":0.25,"y":3})", { { 1200.5, 800 }, shell::Position { 0.25, 3 }, false } },
        { R"({"maximized":true,"w":900,"h":600,"x":5,"y":6})", { { 900, 600 }, shell::Position { 5, 6 }, true } },
        { R"({"maximized":true})", { { 1360, 860 }, std::nullopt, true } },
        { R"({"maximized":"true","w":900,"h":600,"x":5,"y":6})", { { 900, 600 }, shell::Position { 5, 6 }, false } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(show(lib::window_placement(ordered_json::parse(c.saved))), show(c.expected)) << c.saved;
}

TEST(MainWindowOptions, DecorationsAndBackgroundFollowTheExactSettingTexts)
{
    auto const placement = lib::window_placement(nullptr);
    // With neither setting present the window has no system decorations and the light background.
    auto o = lib::main_window_options(std::nullopt, std::nullopt, placement);
    EXPECT_EQ(o.label, "main");
    EXPECT_EQ(o.title, "Zelto Calendar");
    EXPECT_FALSE(o.visible);
    EXPECT_EQ(o.min_inner_size.width, 820);
    EXPECT_EQ(o.min_inner_size.height, 540);
    EXPECT_FALSE(o.decorations);
    EXPECT_EQ(o.background.r, 244);
    EXPECT_FALSE(o.position);
    EXPECT_EQ(o.inner_size.width, 1360);

    // Only the exact lower-case texts count: "System" leaves the decorations off and "Dark" gives
    // the light background.
    EXPECT_TRUE(lib::main_window_options("system", "dark", placement).decorations);
    EXPECT_FALSE(lib::main_window_options("System", "dark", placement).decorations);
    auto const dark = lib::main_window_options("auto", "dark", placement).background;
    EXPECT_EQ((std::tuple(dark.r, dark.g, dark.b)), std::tuple(18, 20, 24));
    auto const light = lib::main_window_options("auto", "Dark", placement).background;
    EXPECT_EQ((std::tuple(light.r, light.g, light.b)), std::tuple(244, 242, 239));
}

TEST(WindowSetting, SavesLogicalGeometryOnlyWhenNotMaximisedAndFullyKnown)
{
    auto const saved = ordered_json::parse(R"({"maximized":false,"x":1,"y":2,"w":800,"h":600,"other":true})");
    // At scale 2.0 the position 100,51 becomes 50,25.5 and the size 2000x1201 becomes 1000x600.5.
    // Members the function does not know, such as "other", must survive.
    lib::WindowGeometry normal { false, shell::Position { 100, 51 }, shell::Size { 2000, 1201 }, 2.0 };
    EXPECT_EQ(lib::window_setting(saved, normal),
        ordered_json::parse(R"({"maximized":false,"x":50.0,"y":25.5,"w":1000.0,"h":600.5,"other":true})"));

    // Closing while maximised keeps the restored geometry for the next start.
    lib::WindowGeometry maximised { true, shell::Position { 0, 0 }, shell::Size { 3000, 2000 }, 1.0 };
    EXPECT_EQ(lib::window_setting(saved, maximised),
        ordered_json::parse(R"({"maximized":true,"x":1,"y":2,"w":800,"h":600,"other":true})"));

    // A query that failed leaves x, y, w and h as they were.
    lib::WindowGeometry partial { false, shell::Position { 10, 10 }, std::nullopt, 1.0 };
    EXPECT_EQ(lib::window_setting(saved, partial),
        ordered_json::parse(R"({"maximized":false,"x":1,"y":2,"w":800,"h":600,"other":true})"));

    // Nothing saved, or not an object: started afresh; a zero scale gives values that are not finite.
    lib::WindowGeometry zero_scale { false, shell::Position { 10, 0 }, shell::Size { 800, 600 }, 0.0 };
    // 10/0 and 800/0 are infinite and 0/0 is NaN; each is stored as null. window_placement takes a
    // null among the four as an incomplete geometry and centres the window at the next start.
    EXPECT_EQ(lib::window_setting(ordered_json::parse("[1]"), zero_scale),
        ordered_json::parse(R"({"maximized":false,"x":null,"y":null,"w":null,"h":null})"));
    lib::WindowGeometry nan_scale { false, shell::Position { 10, 0 }, shell::Size { 800, 600 },
        std::numeric_limits<double>::quiet_NaN() };
    EXPECT_TRUE(lib::window_setting(nullptr, nan_scale)["w"].is_null());
}

TEST(FitToWorkArea, KeepsWhatFitsAndBringsTheRestInside)
{
    using shell::Position;
    using shell::Rect;
    using shell::Size;
    struct Case {
        char const* what;
        Size size;
        std::optional<Position> position;
        Rect area;
        Size want_size;
        Position want_position;
    };
    Size const wide { 1360, 860 };
    // Without a position the window is centred in what is left: (1600 - 1360) / 2 = 120 and (1000
    // - 860) / 2 = 70. A size larger than the area is cut to it first, and the area's own origin
    // is added, as with the panel at y = 32. A saved position moves only as far as needed: 1280 -
    // 1200 = 80 and 1024 - 900 = 124. The minimum is applied even where it exceeds the area; 820
    // on a width of 800 then starts at 0, not at -10.
    Case const cases[] = {
        { "the default, centred on a large screen", wide, std::nullopt, { 0, 0, 1600, 1000 }, wide, { 120, 70 } },
        { "the default, narrowed on 1280x1024", wide, std::nullopt, { 0, 0, 1280, 1024 }, { 1280, 860 }, { 0, 82 } },
        { "the default, shortened on 1366x768", wide, std::nullopt, { 0, 0, 1366, 768 }, { 1360, 768 }, { 3, 0 } },
        { "below a top panel", wide, std::nullopt, { 0, 32, 1366, 736 }, { 1360, 736 }, { 3, 32 } },
        { "a saved window that fits stays", { 900, 600 }, Position { 40, 30 }, { 0, 0, 1366, 768 }, { 900, 600 }, { 40, 30 } },
        { "on a second monitor", { 900, 600 }, Position { 2000, 100 }, { 1920, 0, 1280, 1024 }, { 900, 600 }, { 2000, 100 } },
        { "a saved window off the right edge moves in", { 1200, 900 }, Position { 600, 300 }, { 0, 0, 1280, 1024 },
            { 1200, 900 }, { 80, 124 } },
        { "a saved window larger than the screen", { 1500, 900 }, Position { 10, 10 }, { 0, 0, 1366, 768 },
            { 1366, 768 }, { 0, 0 } },
        { "on a monitor that is gone", { 700, 480 }, Position { -5000, 0 }, { 0, 0, 1920, 1080 }, { 820, 540 }, { 0, 0 } },
        { "the minimum wins on a tiny screen", wide, std::nullopt, { 0, 0, 800, 600 }, { 820, 600 }, { 0, 0 } },
    };
    auto text = [](Size s, Position p) {
        return std::to_string(s.width) + "x" + std::to_string(s.height) + " at " + std::to_string(p.x) + ","
            + std::to_string(p.y);
    };
    for (auto const& c : cases) {
        // The third argument is the minimum size, the same 820x540 that the main window options
        // carry.
        auto const placed = shell::fit_to_work_area(c.size, c.position, { 820, 540 }, c.area);
        EXPECT_EQ(text(placed.inner_size, placed.position), text(c.want_size, c.want_position)) << c.what;
    }
}

namespace {

using WindowGeometryStore = loops_test::LoopsTest;

// The geometry is stored over the saved setting; a write that fails is said in the log.
TEST_F(WindowGeometryStore, StoresTheSettingAndLogsAFailedWrite)
{
    set_ui(R"({"window":{"maximized":false,"other":true}})");
    // Only the flag is known here, so the stored value changes in that member alone and gains no
    // x, y, w or h.
    lib::store_window_geometry(*app, { true, std::nullopt, std::nullopt, std::nullopt });
    EXPECT_EQ(zeltocal_desktop_lib::state::settings(*app)["window"],
        ordered_json::parse(R"({"maximized":true,"other":true})"));

    zeltocal::log::CaptureSink sink;
    // Refused only now, because the first store above has to succeed.
    refuse_setting_writes();
    lib::store_window_geometry(*app, { false, shell::Position { 1, 2 }, shell::Size { 800, 600 }, 1.0 });
    EXPECT_TRUE(sink.contains(zeltocal::log::Level::Warn, "zeltocal_desktop_lib",
        "guardar la posición de la ventana: congelada"));
    // The failed write asked for false, so the true from the first store shows that nothing was
    // changed.
    EXPECT_EQ(zeltocal_desktop_lib::state::settings(*app)["window"]["maximized"], true);
}

} // namespace
