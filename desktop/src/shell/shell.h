#pragma once

// Room shell/: the only code that includes GTK and WebKitGTK, and bringing the main window to the
// front. It includes no other room of desktop/src/.
//
// The web-view application shell: one GTK window per label with a WebKit view that shows the embedded
// interface, the calls from the page to our commands, and the events from us to the page. This header is
// the whole surface the rest of the program sees; only the files of this folder include GTK or WebKit.
//
// Threads: GTK runs on the main thread (the one that calls App::run). Every method below says which
// thread may call it; those marked "any thread" post their work to the main thread.
//
// The page: our pages are served at zc-app://calendar/<path> from the AssetSource; the view never
// shows anything else. Each page of that origin gets a frozen window.__zcShell:
//   invoke(cmd, args) -> Promise   args: an object (sent as its JSON text; undefined sends {}), or an
//                                  ArrayBuffer or typed array (sent as bytes). Resolves with the
//                                  command's JSON value; rejects with the error text as a string.
//   listen(event, handler) -> unlisten()   handler(payload) for each event of that name.
//   window.minimize(), toggleMaximize(), internalToggleMaximize(), close(), isMaximized(),
//         startDragging() (call it from a mousedown: it continues that press), show(), setFocus()
//         -> Promise; window.onResized(handler) -> unlisten(), payload { width, height } in physical
//         pixels.
// A primary click on an http, https, mailto or tel link with target _blank (or made with Ctrl or
// Shift, without Meta or Alt) that the page did not handle opens the link with the system's handler.
// The page's network needs nothing in connect-src for the bridge: its messages are not requests.

#include <zeltocal/error.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zeltocal_desktop_lib::shell {

// ---- Calls from the page ----

// What the page sent as the arguments of one call: the JSON text of its arguments object (as the page's
// JSON.stringify wrote it), or raw bytes when the page passed an ArrayBuffer or a typed array.
struct JsonPayload {
    std::string text;
};
struct BytesPayload {
    std::string bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

// Answers one call exactly once, from any thread: the page's promise resolves with the JSON value or is
// rejected with the error text. Later answers are ignored. A responder dropped without an answer
// rejects the call with "sin respuesta", so a page never waits for ever. Copies share one answer.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state);
    Responder() = default;

    enum class Outcome { Resolved, Rejected };
    using AnswerHandler = std::function<void(Outcome outcome, std::string text)>;
    // A responder that hands its one answer to the handler, on the thread that answers (a drop's
    // "sin respuesta" included, on the thread that dropped the last copy). For callers other than a
    // page, and for tests.
    static Responder to_handler(AnswerHandler handler);

    // `json` must be one valid JSON text (the command's result; "null" for none).
    void resolve(std::string json) const;
    void reject(std::string error_text) const;
    // True once resolve or reject was called.
    bool answered() const;

private:
    std::shared_ptr<State> m_state;
};

// One call of a command by the page of a window. Whatever the transport, the dispatcher sees this shape.
struct Invocation {
    std::string command;
    Payload args;
    std::string window_label; // the label of the window whose page called
    Responder responder;
};

// Given every call of the page. Returns false when the name is not a command: the shell then answers
// "Command {name} not found". When it returns true the call is answered, now or later, through the
// responder, which the dispatcher may move out of the invocation. Runs on the main thread.
using Dispatcher = std::function<bool(Invocation& invocation)>;

// ---- Assets ----

struct Asset {
    std::string bytes;
    std::string mime_type; // with "; charset=utf-8" for text types
};
// Answers a request path of our own origin ("/index.html"); nothing for an unknown path. Called on the
// main thread for each request.
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// ---- Windows ----

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// Logical units (physical pixels divided by the scale factor).
struct Position {
    double x = 0;
    double y = 0;
};
struct Size {
    double width = 0;
    double height = 0;
};

struct WindowOptions {
    std::string label;
    std::string path = "/index.html"; // the page, a path of our own origin
    std::string title;
    Size min_inner_size;
    bool visible = false;
    bool decorations = true;
    Rgb background; // of the window and of its web view
    // Inner size and outer position, fitted to the monitor's work area at opening (placement.h).
    Size inner_size { 1360, 860 };
    std::optional<Position> position;
};

// ---- File dialogs ----

enum class FileDialogKind : uint8_t {
    OpenFile,  // one existing file
    OpenFiles, // one or more existing files
    Folder,    // one folder
    Save,      // one path to write, the person asked before an existing file is replaced
};

// One file-type filter: its name as shown and the glob patterns of the names it lets through ("*.ics").
struct FileDialogFilter {
    std::string name;
    std::vector<std::string> patterns;

    bool operator==(FileDialogFilter const&) const = default;
};

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::optional<FileDialogFilter> filter; // none: every file
    // The name proposed: typed in for a save dialog, selected in the start folder otherwise.
    std::optional<std::string> proposed_name;

    bool operator==(FileDialogRequest const&) const = default;
};

// A handle to one window. Cheap to copy; a handle whose window is gone does nothing and answers nothing.
// Every method may be called from any thread: off the main thread it runs on the main thread and, for
// the queries, waits for the answer (so never call a query from another thread while the main thread
// waits for that thread).
class Window {
public:
    struct State;
    explicit Window(std::shared_ptr<State> state);

    std::string const& label() const;
    bool exists() const;

    zeltocal::Result<void> show() const;
    zeltocal::Result<void> hide() const;
    zeltocal::Result<bool> is_visible() const;
    zeltocal::Result<void> maximize() const;
    zeltocal::Result<bool> is_maximized() const;
    zeltocal::Result<void> minimize() const;
    zeltocal::Result<void> unminimize() const;
    zeltocal::Result<void> close() const;
    // Outer position and inner size in physical pixels, and the scale factor that turns them logical.
    zeltocal::Result<Position> outer_position() const;
    zeltocal::Result<Size> inner_size() const;
    zeltocal::Result<double> scale_factor() const;
    // Raises the window and gives it the keyboard focus, as far as the window manager allows; true when
    // the window has the focus within a short wait (up to 200 ms on X11, where the X server is asked;
    // elsewhere only at once). A grant that comes later answers false; request_attention() then does
    // no harm, since the hint goes as soon as the window has the focus.
    zeltocal::Result<bool> present() const;
    // Asks the window manager to draw the person's attention to the window (urgency hint) until it is
    // focused; nothing when it already has the focus.
    zeltocal::Result<void> request_attention() const;
    // Shows the system's file dialog (the desktop portal's where there is one), modal over this window,
    // and waits until the person closes it. Answers the chosen local paths in the dialog's order (an
    // entry that is not a local file is left out), empty when the person cancelled or the window went
    // away meanwhile; an error when the window is already gone. Off the main thread it waits without a
    // time limit while the main thread runs the dialog; on the main thread it runs a nested loop.
    zeltocal::Result<std::vector<std::filesystem::path>> choose_files(FileDialogRequest const& request) const;

private:
    std::shared_ptr<State> m_state;
};

enum class WindowEventKind {
    CloseRequested, // the person or the page asked to close; the close goes ahead after the handler
    Resized,
    Destroyed,
};

using WindowEventHandler = std::function<void(Window const& window, WindowEventKind kind)>;

// ---- The application ----

struct AppConfig {
    std::string identifier;   // "com.karvonix.calendar"
    std::string product_name; // "Zelto Calendar"
    AssetSource assets;
    // Sent as the Content-Security-Policy header of every page.
    std::string content_security_policy;
    // Lets WebKitWebDriver drive the window (only in builds with automation compiled in).
    bool automation = false;
    // The web inspector; never on in a release build.
    bool developer_tools = false;
    // Run once on the main thread when the event loop starts; an error ends run() with that error.
    std::function<zeltocal::Result<void>()> setup;
    WindowEventHandler on_window_event;
    Dispatcher dispatcher;
};

// Settles what the WebKit processes inherit from this one: on a machine without a GPU render node,
// where GL is Mesa's software rasteriser, the page is painted by Skia's CPU painter (the compositor
// stays on); a choice already made in WEBKIT_SKIA_ENABLE_CPU_RENDERING is kept. Main thread, once,
// before any other thread starts: it changes the environment.
void prepare_web_processes();

class App {
public:
    // Initialises GTK and WebKit (an error when no display can be opened). Main thread; once per process.
    static zeltocal::Result<std::unique_ptr<App>> create(AppConfig config);
    ~App();
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    // Creates a window with its web view and starts loading its page. Main thread.
    zeltocal::Result<Window> create_window(WindowOptions const& options);
    // The window with that label, while it exists. Any thread.
    std::optional<Window> window(std::string_view label) const;

    // Emits a named event with a JSON payload to every page listening to it. Any thread; an event that
    // no page hears is lost. Names hold only letters, digits, '-', '/', ':' and '_'; others are dropped.
    void emit(std::string_view event, std::string payload_json);
    // Runs the function on the main thread soon. Any thread.
    void run_on_main(std::function<void()> function);

    // Runs setup, then the event loop until the last window is gone (at once when setup left no
    // window). Main thread.
    zeltocal::Result<void> run();

    struct Impl;

private:
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Opens an http, https, mailto or tel address with the system's handler, without a shell. Any thread.
zeltocal::Result<void> open_with_system_handler(std::string const& url);
// Opens an address whose scheme the caller has already checked with the system's handler, without a
// shell; an address with a control character or a leading '-' is refused with "url no permitida".
// Any thread.
zeltocal::Result<void> open_address_with_system_handler(std::string const& url);

} // namespace zeltocal_desktop_lib::shell
