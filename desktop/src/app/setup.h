#pragma once

// The setup step and the main window: how it is made from the settings, shown when the interface is
// slow, and how its geometry is kept when it closes.

#include "state/app_state.h"
#include "shell/shell.h"

#include <zeltocal/error.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zeltocal_desktop_lib::lib {

inline constexpr char const* MAIN_WINDOW = "main";

// Where the window opens, from the saved `window` setting: the saved inner size and outer position
// when `w`, `h`, `x` and `y` are all numbers and the size is at least 700 × 480 (a position off every
// screen included); else 1360 × 860 centred. `maximize` when `maximized` is true.
struct WindowPlacement {
    shell::Size inner_size { 1360, 860 };
    std::optional<shell::Position> position;
    bool maximize = false;
};
WindowPlacement window_placement(nlohmann::ordered_json const& saved);

// The options of the window `main`: hidden, titled, at least 820 × 540, native decorations only for
// the titlebar setting "system", a dark background only for the theme "dark".
shell::WindowOptions main_window_options(std::optional<std::string> const& titlebar,
    std::optional<std::string> const& theme, WindowPlacement const& placement);

// What the window answered when asked for its geometry at close; nothing where a query failed.
struct WindowGeometry {
    bool maximized = false;
    std::optional<shell::Position> position; // physical pixels
    std::optional<shell::Size> inner_size;   // physical pixels
    std::optional<double> scale;
};

// The new `window` setting from the saved one (an object, else started afresh): `maximized` always;
// `x`, `y`, `w`, `h` in logical units only when not maximised and all three answers are there; a
// value that is not finite is stored as null.
nlohmann::ordered_json window_setting(nlohmann::ordered_json const& saved, WindowGeometry const& geometry);

// The setup step: starts the suggestion sender, stores the application handle, publishes the link,
// creates `main` from the settings (an error ends start-up), maximises it when saved so, starts the
// watchdog and the background work. Main thread, once.
zeltocal::Result<void> setup_app(shell::App& app, std::shared_ptr<AppState> const& state);

// Acts on a close request of any window with a label of ours: saves the geometry. Main thread.
void on_window_event(AppState const& state, shell::Window const& window, shell::WindowEventKind kind);

// Writes the `window` setting from the window's geometry (store_window_geometry). Main thread.
void save_window_state(AppState const& state, shell::Window const& window);

// Writes the `window` setting from the geometry (window_setting over the saved one); a failure is
// logged as a warning and changes nothing else.
void store_window_geometry(AppState const& state, WindowGeometry const& geometry);

// Sleeps 1.5 seconds, then shows the window when it is still hidden. Body of a thread of its own.
void show_main_watchdog(shell::Window window);

} // namespace zeltocal_desktop_lib::lib
