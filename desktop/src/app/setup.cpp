/*
 * Builds the main window from the stored settings, starts the background loops, and writes the
 * window's geometry back when it is asked to close. Geometry makes a round trip through the
 * "window" setting: window_setting writes it divided by the scale factor, and window_placement
 * checks it at the next start. The window is created hidden, so something must show it later: the
 * page's ui_ready, or show_main_watchdog if that does not come in time.
 */
#include "app/setup.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/suggest_loop.h"
#include "state/identity.h"
#include "link/link.h"
#include "state/settings.h"

#include <zeltocal/log.h>

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

namespace zeltocal_desktop_lib::lib {

namespace {

constexpr shell::Rgb DARK_BACKGROUND { 18, 20, 24 };
constexpr shell::Rgb LIGHT_BACKGROUND { 244, 242, 239 };

// JSON has no infinity or NaN, which a scale of 0 would produce. The null stored instead is not a
// number, so window_placement then ignores the saved size and position together.
nlohmann::ordered_json finite_or_null(double value)
{
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// Anything missing or of the wrong type leaves the defaults. The maximized flag is read on its
// own, so it holds even when the size is refused.
WindowPlacement window_placement(nlohmann::ordered_json const& saved)
{
    WindowPlacement placement;
    if (!saved.is_object())
        return placement;
    if (auto it = saved.find("maximized"); it != saved.end() && it->is_boolean())
        placement.maximize = it->get<bool>();
    auto number = [&](char const* key) -> std::optional<double> {
        auto it = saved.find(key);
        if (it == saved.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    };
    auto const w = number("w"), h = number("h"), x = number("x"), y = number("y");
    // All four or none: a width of 699 also drops a good position. x and y have no limits, so
    // negative coordinates are accepted.
    if (w && h && x && y && *w >= 700 && *h >= 480) {
        placement.inner_size = { *w, *h };
        placement.position = shell::Position { *x, *y };
    }
    return placement;
}

shell::WindowOptions main_window_options(std::optional<std::string> const& titlebar,
    std::optional<std::string> const& theme, WindowPlacement const& placement)
{
    shell::WindowOptions options;
    options.label = MAIN_WINDOW;
    options.path = "/index.html";
    options.title = std::string(PRODUCT_NAME);
    options.min_inner_size = { 820, 540 };
    options.visible = false;
    // Only the exact value "system" gives the system's title bar; an absent setting means no
    // decorations.
    options.decorations = titlebar && *titlebar == "system";
    options.background = theme && *theme == "dark" ? DARK_BACKGROUND : LIGHT_BACKGROUND;
    options.inner_size = placement.inner_size;
    options.position = placement.position;
    return options;
}

// Starts from the saved object, so keys it does not set survive. While maximized, or when a
// measurement is missing, only the flag changes and the last normal x, y, w and h stay.
nlohmann::ordered_json window_setting(nlohmann::ordered_json const& saved, WindowGeometry const& geometry)
{
    auto value = saved.is_object() ? saved : nlohmann::ordered_json::object();
    value["maximized"] = geometry.maximized;
    if (!geometry.maximized && geometry.position && geometry.inner_size && geometry.scale) {
        // With a scale of 1.5, a position of 300 is stored as 200 and a width of 1800 as 1200.
        double const scale = *geometry.scale;
        value["x"] = finite_or_null(geometry.position->x / scale);
        value["y"] = finite_or_null(geometry.position->y / scale);
        value["w"] = finite_or_null(geometry.inner_size->width / scale);
        value["h"] = finite_or_null(geometry.inner_size->height / scale);
    }
    return value;
}

zeltocal::Result<void> setup_app(shell::App& app, std::shared_ptr<AppState> const& state)
{
    start_suggest_loop(state->data_folder);
    // Set before the window exists, so that code looking up the handle finds it once the page
    // runs.
    set_app_handle(app);
    link::publish(state);

    auto const titlebar = state::get_string(*state, "titlebar");
    auto const theme = state::get_string(*state, "theme");
    auto const all = state::settings(*state);
    nlohmann::ordered_json saved = nullptr;
    if (auto it = all.find("window"); it != all.end())
        saved = *it;
    auto const placement = window_placement(saved);

    // A window that cannot be created ends the setup with its error, before the background work
    // starts.
    auto window = ZC_TRY(app.create_window(main_window_options(titlebar, theme, placement)));
    if (placement.maximize)
        (void)window.maximize();

    try {
        std::thread(show_main_watchdog, window).detach();
    } catch (std::system_error const&) {
        // Without the watchdog the window still shows when the interface calls ui_ready.
    }
    // The dock's agenda file is written by the sync loop's first pass, off this thread.
    start_background_work(state);
    return {};
}

void on_window_event(AppState const& state, shell::Window const& window, shell::WindowEventKind kind)
{
    // Saving happens at the close request, while the window can still be asked for its geometry.
    if (kind != shell::WindowEventKind::CloseRequested)
        return;
    if (window.label() == MAIN_WINDOW)
        save_window_state(state, window);
}

void save_window_state(AppState const& state, shell::Window const& window)
{
    WindowGeometry geometry;
    auto maximized = window.is_maximized();
    // A failed query counts as not maximized.
    geometry.maximized = maximized && maximized.value();
    if (!geometry.maximized) {
        // Each query may fail alone, leaving its field empty; window_setting then keeps the old
        // numbers.
        if (auto p = window.outer_position())
            geometry.position = p.value();
        if (auto s = window.inner_size())
            geometry.inner_size = s.value();
        if (auto f = window.scale_factor())
            geometry.scale = f.value();
    }
    store_window_geometry(state, geometry);
}

// Reads the setting again before writing, so the new values are merged into what is stored now. A
// failed write is only logged.
void store_window_geometry(AppState const& state, WindowGeometry const& geometry)
{
    auto const all = state::settings(state);
    nlohmann::ordered_json saved = nullptr;
    if (auto it = all.find("window"); it != all.end())
        saved = *it;
    auto written
        = state::patch_settings(state, nlohmann::json { { "window", nlohmann::json(window_setting(saved, geometry)) } });
    if (!written)
        zeltocal::log::Logger(LOG_TARGET).warn("guardar la posición de la ventana: " + written.error().to_string());
}

// Takes the window by value because its detached thread outlives the setup call that started it.
void show_main_watchdog(shell::Window window)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Acts only when the query succeeds and says hidden, so a window already shown by ui_ready is
    // left alone.
    auto visible = window.is_visible();
    if (visible && !visible.value())
        (void)window.show();
}

} // namespace zeltocal_desktop_lib::lib
