// The windows: building a GTK window around its web view, its events, and the handle's operations,
// which run on the main thread whoever calls them.

#include "shell/gtk_core.h"
#include "shell/page_script.h"
#include "shell/placement.h"

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace zeltocal_desktop_lib::shell {

namespace {

using gtk_core::Core;
using State = Window::State;

// How long a query from another thread waits for the main thread before it gives up.
constexpr auto k_query_wait = std::chrono::seconds(5);

// Used both when a handle finds its window gone at once and when the window goes while a posted
// query waits its turn, so callers see one error text for both.
zeltocal::Error window_gone()
{
    return zeltocal::fail("la ventana ya no existe");
}

// Where a window's work runs: here (this is the main thread and the window exists), posted to the
// main thread (another thread asked), or nowhere (the window or the application is gone).
enum class Where { Gone, Here, Posted };

// The order of the checks matters. The atomic alive flag can be read from any thread, but
// state->window is a plain pointer that on_destroy clears on the main thread, so it is read only
// after on_main_thread() has said yes. Because on_destroy lowers alive first, a handle used inside
// a Destroyed handler already gets Gone, although the pointer is still set at that moment.
Where where_to_run(std::shared_ptr<State> const& state)
{
    if (!state || !state->alive.load())
        return Where::Gone;
    auto core = state->core.lock();
    if (!core)
        return Where::Gone;
    if (!core->on_main_thread())
        return Where::Posted;
    return state->window ? Where::Here : Where::Gone;
}

// Runs a query on the main thread and waits for its answer.
template<typename T>
zeltocal::Result<T> query(std::shared_ptr<State> const& state, std::function<zeltocal::Result<T>(State&)> task)
{
    switch (where_to_run(state)) {
    case Where::Gone:
        return window_gone();
    case Where::Here:
        return task(*state);
    case Where::Posted:
        break;
    }
    // The promise is shared so that it outlives this call: when the wait below runs out, the
    // posted task may still run later and must have somewhere to put its answer.
    auto promise = std::make_shared<std::promise<zeltocal::Result<T>>>();
    auto answer = promise->get_future();
    // The capture keeps the State alive, not the GTK window, which can be destroyed between the
    // post and the run. Hence the second look at state->window, made on the thread that clears it.
    gtk_core::post_main([state, task = std::move(task), promise] {
        promise->set_value(state->window ? task(*state) : zeltocal::Result<T>(window_gone()));
    });
    // Running out of time does not cancel the task. A present() that answers this error may still
    // raise the window a moment later.
    if (answer.wait_for(k_query_wait) != std::future_status::ready)
        return zeltocal::fail("la ventana no respondió a tiempo");
    return answer.get();
}

// Runs an action on the main thread: at once on the main thread, else posted without waiting.
zeltocal::Result<void> act(std::shared_ptr<State> const& state, std::function<void(State&)> task)
{
    // Success means different things on the two paths: on the main thread the task has run, from
    // another thread it has only been queued. If the window goes before a queued task runs, the
    // task is skipped and the caller is not told.
    switch (where_to_run(state)) {
    case Where::Gone:
        return window_gone();
    case Where::Here:
        task(*state);
        return {};
    case Where::Posted:
        break;
    }
    gtk_core::post_main([state, task = std::move(task)] {
        if (state->window)
            task(*state);
    });
    return {};
}

// GTK 3 gives whole scale factors such as 1 or 2. Needs a live window and the main thread, which
// query, act and the signal handlers provide.
double scale_of(State const& state)
{
    return double(gtk_widget_get_scale_factor(GTK_WIDGET(state.window)));
}

// The inner size in logical units: the view's allocation once it has one, else the window's size.
std::pair<int, int> logical_inner_size(State const& state)
{
    // A view that is not realized has no meaningful allocation yet, so the window's own size
    // stands in for it.
    GtkWidget* view = GTK_WIDGET(state.view);
    if (view && gtk_widget_get_realized(view))
        return { gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view) };
    int width = 0;
    int height = 0;
    gtk_window_get_size(state.window, &width, &height);
    return { width, height };
}

// Runs the handler synchronously, inside the GTK signal or call that led here. The handler may
// itself destroy the window, so code that goes on using the window afterwards has to look at
// state->window again, as close_window does.
void fire(Core& core, std::shared_ptr<State> const& state, WindowEventKind kind)
{
    if (core.shutting_down || !core.config.on_window_event)
        return;
    core.config.on_window_event(Window(state), kind);
}

// Returning FALSE lets GTK's default handling destroy the window, which then reaches on_destroy.
// The Destroyed event therefore follows CloseRequested without further work here.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto const& state = *static_cast<std::shared_ptr<State>*>(data);
    if (auto core = state->core.lock())
        fire(*core, state, WindowEventKind::CloseRequested);
    return FALSE; // the close always goes ahead
}

// GTK sends configure events for moves as well as for size changes. Comparing with the last size
// keeps a window being dragged from sending a stream of Resized events to the handler and the
// page.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data)
{
    auto const& state = *static_cast<std::shared_ptr<State>*>(data);
    if (event->width == state->last_width && event->height == state->last_height)
        return FALSE;
    // Stored before the handler runs, so a configure event that arrives while it runs is compared
    // with the new size.
    state->last_width = event->width;
    state->last_height = event->height;
    auto core = state->core.lock();
    if (!core)
        return FALSE;
    fire(*core, state, WindowEventKind::Resized);
    // Event sizes are logical, while the page is promised physical pixels: 1360 by 860 at scale 2
    // is sent as 2720 by 1720.
    double scale = scale_of(*state);
    nlohmann::json payload
        = { { "width", std::lround(event->width * scale) }, { "height", std::lround(event->height * scale) } };
    if (auto script = dispatch_script(k_resized_event, payload.dump()))
        gtk_core::evaluate_in_page(*state, *script);
    return FALSE;
}

// Takes back the hint set by Window::request_attention. FALSE lets GTK's own focus handling carry
// on.
gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer)
{
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}

// GTK may emit "destroy" more than once for a widget, and the null check makes later emissions do
// nothing. The order is: lower alive, tell the handler, clear the pointers, leave the map, and
// perhaps end the loop. The handler runs before the mutex is taken, so it does not run under this
// lock.
void on_destroy(GtkWidget*, gpointer data)
{
    auto const& state = *static_cast<std::shared_ptr<State>*>(data);
    if (!state->window)
        return;
    state->alive.store(false);
    auto core = state->core.lock();
    if (core)
        fire(*core, state, WindowEventKind::Destroyed);
    state->window = nullptr;
    state->view = nullptr;
    if (!core)
        return;
    bool last = false;
    {
        // The entry is removed only if it still belongs to this state, so a different window under
        // the same label is left alone. Emptiness is read after the Destroyed handler, so a window
        // opened by that handler keeps the loop running.
        std::lock_guard lock(core->mutex);
        auto it = core->windows.find(state->label);
        if (it != core->windows.end() && it->second == state)
            core->windows.erase(it);
        last = core->windows.empty();
    }
    // gtk_main_quit is only valid while a main loop runs, and a window can be destroyed before the
    // loop starts.
    if (last && core->loop_running)
        gtk_main_quit();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto const& state = *static_cast<std::shared_ptr<State>*>(data);
    // GDK reports a double click as extra events of other types, and only plain presses are kept.
    // Button, root coordinates and time are what a window manager needs to continue a press as a
    // window move.
    if (event->type == GDK_BUTTON_PRESS)
        state->last_press = State::Press { event->button, gint(event->x_root), gint(event->y_root), event->time };
    return FALSE; // the page still gets the press
}

void paint_background(GtkWidget* window, Rgb colour)
{
    // std::to_string promotes the uint8_t channels to int, so { 255, 128, 0 } gives
    // "rgb(255,128,0)" and not raw characters.
    std::string css = "window { background-color: rgb(" + std::to_string(colour.r) + "," + std::to_string(colour.g)
        + "," + std::to_string(colour.b) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    // The provider is added to this window's own style context, so other windows keep their
    // colours. The context holds its own reference, which is why ours is dropped below in either
    // case.
    if (gtk_css_provider_load_from_data(provider, css.c_str(), gssize(css.size()), nullptr))
        gtk_style_context_add_provider(
            gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// The caller owns the returned reference; build_view drops it once the view holds its own.
WebKitSettings* view_settings(Core const& core)
{
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, core.config.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Under automation the page's console goes to standard output, where a failing test shows it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, core.automation);
    return settings;
}

// Builds the view but loads nothing, so the bridge script and the handlers are in place before the
// first page starts. The view comes back with a floating reference, which gtk_container_add in
// build_window takes over.
WebKitWebView* build_view(Core& core, std::shared_ptr<State> const& state, Rgb background)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script_text = bridge_script(core.key);
    std::string own_pages = std::string(k_origin_prefix) + "*";
    char const* allow[] = { own_pages.c_str(), nullptr };
    // Injected at document start, so the bridge exists before the page's own scripts run, and only
    // in the top frame of pages matching the allow list; frames and other origins do not get it.
    WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = view_settings(core);
    // The context, the content manager and the automation flag can only be set at construction, so
    // they go through g_object_new and not through later setters.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context,
        "user-content-manager", content, "settings", settings, "is-controlled-by-automation",
        gboolean(core.automation), nullptr));
    g_object_unref(settings);
    gtk_core::attach_page_handlers(state, content);
    gtk_core::attach_view_handlers(state, view);
    g_object_unref(content);

    // GdkRGBA channels run from 0 to 1, so a channel of 51 becomes 0.2.
    GdkRGBA colour { background.r / 255.0, background.g / 255.0, background.b / 255.0, 1.0 };
    webkit_web_view_set_background_color(view, &colour);
    return view;
}

#ifdef GDK_WINDOWING_X11
// Whether the X input focus is on the toplevel or on a window inside it (GDK focuses a child of it).
bool x11_has_focus(Display* display, ::Window toplevel)
{
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // Climbs from the focused window through its parents until it meets the toplevel (ours) or the
    // root (another program's). None and PointerRoot are not real windows and cannot be queried.
    // The depth limit bounds the number of round trips to the X server.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 32; ++depth) {
        if (focus == toplevel)
            return true;
        ::Window root = None;
        ::Window parent = None;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count))
            return false;
        // Only the parent is wanted, but Xlib allocates the child list and leaves freeing it to
        // the caller.
        if (children)
            XFree(children);
        if (focus == root)
            return false;
        focus = parent;
    }
    return false;
}

// The window manager grants a focus request a moment after it is made and GTK learns of it later
// still; the X server's own answer tells within a short, bounded wait whether it was granted.
bool x11_focus_arrives(GdkWindow* gdk_window)
{
    constexpr auto k_focus_wait = std::chrono::milliseconds(200);
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    ::Window toplevel = GDK_WINDOW_XID(gdk_window);
    auto const end = std::chrono::steady_clock::now() + k_focus_wait;
    // Asks first and checks the clock second, so focus already held is reported without sleeping.
    // The main loop stands still meanwhile, so GTK's own active flag cannot change here.
    for (;;) {
        if (x11_has_focus(display, toplevel))
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
#endif

} // namespace

namespace gtk_core {

bool present_window(State& state)
{
    // Outside an event, as in a call posted from another thread, this is GDK_CURRENT_TIME.
    guint32 stamp = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
    // Outside an input event X window managers refuse a focus request without a real time stamp.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(state.window));
    // A window not yet realized has no GdkWindow; it then takes the plain path and the answer from
    // gtk_window_is_active below.
    bool const x11 = gdk_window && GDK_IS_X11_WINDOW(gdk_window);
    if (stamp == GDK_CURRENT_TIME && x11)
        stamp = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(state.window, stamp);
    if (x11)
        return x11_focus_arrives(gdk_window);
#else
    gtk_window_present_with_time(state.window, stamp);
#endif
    return gtk_window_is_active(state.window);
}

void close_window(std::shared_ptr<State> const& state)
{
    if (!state->window)
        return;
    // gtk_window_close only schedules the delete event, so on this path the window still exists
    // when the function returns; on_delete and on_destroy follow from the main loop.
    if (gtk_widget_get_realized(GTK_WIDGET(state->window))) {
        gtk_window_close(state->window);
        return;
    }
    // GTK sends no close request to a window that was never shown; this one gets it all the same.
    if (auto core = state->core.lock())
        fire(*core, state, WindowEventKind::CloseRequested);
    // The CloseRequested handler may already have destroyed the window.
    if (state->window)
        gtk_widget_destroy(GTK_WIDGET(state->window));
}

void evaluate_in_page(State& state, std::string const& script)
{
    if (!state.view)
        return;
    // A script for a view that has loaded nothing yet, or that is not at our origin, is dropped
    // and not kept for later. The result of a script that does run is not awaited.
    char const* uri = webkit_web_view_get_uri(state.view);
    if (!uri || !is_own_origin(uri))
        return;
    webkit_web_view_evaluate_javascript(
        state.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The window's size and position fitted to the work area of its monitor: the one holding the asked
// position (or the nearest one), else the primary one. A screen that tells no monitor leaves both as
// asked, centred on a 1920x1080 area.
namespace {

// The work area is in logical pixels like the options, so no scaling is needed. With an area of
// 1920 by 1080 at 0,0, a 1360 by 860 window without a position lands at 280,110; asked at 1000,300
// it is pulled back to 560,220.
Placement place_on_monitor(WindowOptions const& options)
{
    Rect area { 0, 0, 1920, 1080 };
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (display && options.position) {
        monitor = gdk_display_get_monitor_at_point(
            display, int(std::lround(options.position->x)), int(std::lround(options.position->y)));
    }
    // Some displays name no primary monitor, and then the first one is used.
    if (display && !monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (display && !monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
        GdkRectangle work {};
        gdk_monitor_get_workarea(monitor, &work);
        area = { double(work.x), double(work.y), double(work.width), double(work.height) };
    }
    return fit_to_work_area(options.inner_size, options.position, options.min_inner_size, area);
}

} // namespace

// Main thread only. The label is checked before any GTK object is made, so a refused call leaves
// nothing to clean up. The mutex is held only around the map, not while the widgets are built.
zeltocal::Result<Window> build_window(std::shared_ptr<Core> const& core, WindowOptions const& options)
{
    if (options.label.empty())
        return zeltocal::fail("una ventana necesita una etiqueta");
    {
        std::lock_guard lock(core->mutex);
        if (core->windows.contains(options.label))
            return zeltocal::fail("ya existe una ventana " + options.label);
    }
    auto state = std::make_shared<State>();
    state->label = options.label;
    state->core = core;

    WebKitWebView* view = build_view(*core, state, options.background);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window = GTK_WINDOW(window);
    state->view = view;

    gtk_window_set_title(state->window, options.title.c_str());
    gtk_window_set_decorated(state->window, options.decorations);
    if (options.min_inner_size.width > 0 || options.min_inner_size.height > 0) {
        GdkGeometry hints {};
        hints.min_width = int(std::lround(options.min_inner_size.width));
        hints.min_height = int(std::lround(options.min_inner_size.height));
        gtk_window_set_geometry_hints(state->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    Placement const placed = place_on_monitor(options);
    gtk_window_set_default_size(
        state->window, int(std::lround(placed.inner_size.width)), int(std::lround(placed.inner_size.height)));
    gtk_window_move(state->window, int(std::lround(placed.position.x)), int(std::lround(placed.position.y)));
    paint_background(window, options.background);

    // The container takes over the view's floating reference. The view is shown now because
    // showing a toplevel does not show its children; Window::show can then act on the window
    // alone.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    // Connected before the window can be shown, so the first configure event is already seen by
    // on_configure.
    connect_shared(window, "delete-event", G_CALLBACK(on_delete), state);
    connect_shared(window, "configure-event", G_CALLBACK(on_configure), state);
    connect_shared(window, "destroy", G_CALLBACK(on_destroy), state);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    connect_shared(view, "button-press-event", G_CALLBACK(on_button_press), state);

    {
        // Registered before the load starts, so the window can be found by its label once its page
        // runs.
        std::lock_guard lock(core->mutex);
        core->windows.emplace(options.label, state);
        if (core->first_label.empty())
            core->first_label = options.label;
    }

    // "index.html" and "/index.html" give the same address: the slash is ensured here and cut
    // again below, because the prefix already ends with one.
    std::string path = options.path.starts_with('/') ? options.path : "/" + options.path;
    std::string uri = std::string(k_origin_prefix) + path.substr(1);
    webkit_web_view_load_uri(view, uri.c_str());
    if (options.visible)
        gtk_widget_show(window);
    window_log().debug("ventana creada: " + options.label);
    return Window(state);
}

} // namespace gtk_core

Window::Window(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

// Read directly on the calling thread, without a hop to the main thread. Unlike exists(), it needs
// a handle that holds a state; the label stays readable after the window is gone, and the
// reference lives as long as the state.
std::string const& Window::label() const
{
    return m_state->label;
}

// A snapshot: the window may go right after a true answer, so the other operations check again for
// themselves.
bool Window::exists() const
{
    return m_state && m_state->alive.load();
}

zeltocal::Result<void> Window::show() const
{
    return act(m_state, [](State& s) { gtk_widget_show(GTK_WIDGET(s.window)); });
}

zeltocal::Result<void> Window::hide() const
{
    return act(m_state, [](State& s) { gtk_widget_hide(GTK_WIDGET(s.window)); });
}

zeltocal::Result<bool> Window::is_visible() const
{
    return query<bool>(m_state, [](State& s) -> zeltocal::Result<bool> {
        // GTK's visible flag, which stays true for a minimized or covered window.
        return bool(gtk_widget_get_visible(GTK_WIDGET(s.window)));
    });
}

zeltocal::Result<void> Window::maximize() const
{
    // A request to the window manager; is_maximized() may give the old answer until the change has
    // come back to GTK.
    return act(m_state, [](State& s) { gtk_window_maximize(s.window); });
}

zeltocal::Result<bool> Window::is_maximized() const
{
    return query<bool>(
        m_state, [](State& s) -> zeltocal::Result<bool> { return bool(gtk_window_is_maximized(s.window)); });
}

zeltocal::Result<void> Window::minimize() const
{
    return act(m_state, [](State& s) { gtk_window_iconify(s.window); });
}

zeltocal::Result<void> Window::unminimize() const
{
    return act(m_state, [](State& s) { gtk_window_deiconify(s.window); });
}

zeltocal::Result<void> Window::close() const
{
    // close_window needs the shared pointer itself, to make the handle it passes to the event
    // handler, so the State& given to the task is not enough.
    auto state = m_state;
    return act(m_state, [state](State&) { gtk_core::close_window(state); });
}

zeltocal::Result<Position> Window::outer_position() const
{
    return query<Position>(m_state, [](State& s) -> zeltocal::Result<Position> {
        double scale = scale_of(s);
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(s.window));
        // Frame extents include the window manager's title bar and borders, but exist only once
        // the window is realized; before that GTK's own idea of the position is used.
        if (gdk_window && gtk_widget_get_realized(GTK_WIDGET(s.window))) {
            GdkRectangle frame {};
            gdk_window_get_frame_extents(gdk_window, &frame);
            return Position { frame.x * scale, frame.y * scale };
        }
        int x = 0;
        int y = 0;
        gtk_window_get_position(s.window, &x, &y);
        return Position { x * scale, y * scale };
    });
}

zeltocal::Result<Size> Window::inner_size() const
{
    return query<Size>(m_state, [](State& s) -> zeltocal::Result<Size> {
        double scale = scale_of(s);
        auto [width, height] = logical_inner_size(s);
        return Size { width * scale, height * scale };
    });
}

zeltocal::Result<double> Window::scale_factor() const
{
    return query<double>(m_state, [](State& s) -> zeltocal::Result<double> { return scale_of(s); });
}

zeltocal::Result<bool> Window::present() const
{
    return query<bool>(m_state, [](State& s) -> zeltocal::Result<bool> { return gtk_core::present_window(s); });
}

zeltocal::Result<void> Window::request_attention() const
{
    return act(m_state, [](State& s) {
        // on_focus_in clears the hint only when focus arrives, so a hint set on a window that
        // already has it would stay until the focus left and came back.
        if (!gtk_window_is_active(s.window))
            gtk_window_set_urgency_hint(s.window, TRUE);
    });
}

} // namespace zeltocal_desktop_lib::shell
