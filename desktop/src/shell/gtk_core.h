#pragma once

// What the GTK files of the shell share: the application's core, each window's state and the hop to
// the main thread. Included only by the files of this folder.

#include "shell/shell.h"

#include <zeltocal/log.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zeltocal_desktop_lib::shell {

namespace gtk_core {

zeltocal::log::Logger const& window_log();
zeltocal::log::Logger const& webview_log();

// Runs the function on the main thread from the main loop, also when called on the main thread (it
// then runs after the current callback). Any thread; a function posted after the loop ended never runs.
void post_main(std::function<void()> function);

// The application's shared core. Window states and GLib callbacks hold it weakly, so a late callback
// after the App is gone finds nothing and does nothing.
struct Core {
    AppConfig config;
    std::thread::id main_thread;
    WebKitWebContext* context = nullptr;
    // The per-run call key: 128 random bits as hexadecimal; every message of a page must carry it.
    std::string key;
    bool automation = false;

    std::mutex mutex;
    // Guarded by mutex. The windows that exist, by label, and the label of the first one created.
    std::map<std::string, std::shared_ptr<Window::State>, std::less<>> windows;
    std::string first_label;

    // Main thread only.
    bool loop_running = false;
    bool shutting_down = false;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

// Registers the bridge's message handler on a view's content manager (bridge_gtk.cpp).
void attach_page_handlers(std::shared_ptr<Window::State> const& state, WebKitUserContentManager* content);
// Wires the navigation, new-window, permission and context-menu rules to a new view (bridge_gtk.cpp).
void attach_view_handlers(std::shared_ptr<Window::State> const& state, WebKitWebView* view);

// Builds the window and its view for the options (window_gtk.cpp). Main thread.
zeltocal::Result<Window> build_window(std::shared_ptr<Core> const& core, WindowOptions const& options);

// Raises the window; true when it is then the active one. Main thread.
bool present_window(Window::State& state);

// Closes the window as the person would: the close request, then the window goes. Main thread.
void close_window(std::shared_ptr<Window::State> const& state);

// Delivers a script to the page of the window when it shows our origin. Main thread.
void evaluate_in_page(Window::State& state, std::string const& script);

// Connects a handler whose data is a copy of the shared pointer, released with the connection.
template<typename T>
gulong connect_shared(gpointer instance, char const* signal, GCallback callback, std::shared_ptr<T> const& data)
{
    return g_signal_connect_data(instance, signal, callback, new std::shared_ptr<T>(data),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<T>*>(p); }, GConnectFlags(0));
}

} // namespace gtk_core

struct Window::State {
    std::string label;
    std::weak_ptr<gtk_core::Core> core;
    std::atomic<bool> alive { true };

    // Main thread only. Null once the window is destroyed.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    int last_width = 0;
    int last_height = 0;
    // The last button press on the view, which a drag started by the page continues.
    struct Press {
        guint button = 0;
        gint root_x = 0;
        gint root_y = 0;
        guint32 time = 0;
    };
    std::optional<Press> last_press;
};

} // namespace zeltocal_desktop_lib::shell
