// A small program over the real shell for the end-to-end tests: a page from an in-memory asset table
// that uses the bridge, and a dispatcher with a few commands that answer in the ways real commands do
// (at once, later from another thread, never, with an event). "--automation" lets WebKitWebDriver
// drive its window.

#include "shell/shell.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

using namespace zeltocal_desktop_lib;

namespace {

// The inline script shows whether the policy is in force: k_policy allows no inline scripts, so
// "untouched" stays in the paragraph, while host.js loads from the page's own origin. The three
// links cover an outside address with a target, one without, and a page from the table.
constexpr std::string_view k_index = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Shell host</title>
<link rel="stylesheet" crossorigin href="/assets/host.css">
<script type="module" crossorigin src="/assets/host.js"></script>
</head>
<body>
<h1 id="title">Zelto shell host</h1>
<p id="status">loading</p>
<p id="inline-result">untouched</p>
<p><a id="outside" href="https://example.com/" target="_blank">An outside link</a></p>
<p><a id="plain" href="https://example.org/">An outside link without a target</a></p>
<p><a id="inside" href="/other.html">Another page of ours</a></p>
<script>document.getElementById('inline-result').textContent = 'inline ran';</script>
</body>
</html>
)html";

// As a module this runs once the document is parsed, so the status element exists by then.
// hostEvents keeps the received events in order on window, where a driver can read them.
constexpr std::string_view k_script = R"js(const shell = window.__zcShell;
window.hostEvents = [];
shell.listen('host-event', (event) => window.hostEvents.push(event));
const status = document.getElementById('status');
status.textContent = shell ? 'ready' : 'no bridge';
status.dataset.ready = 'yes';
)js";

// The last rule matches once the script has set data-ready, so it depends on both the style sheet
// and the script having loaded.
constexpr std::string_view k_style = R"css(body { font-family: sans-serif; margin: 40px; color: #222; }
h1 { color: #3a5ccc; }
#status[data-ready] { color: #2a7d2a; font-weight: bold; }
)css";

constexpr std::string_view k_other = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Other</title></head>"
                                     "<body><p id=\"other\">another page</p></body></html>";

// Inline styles are allowed but inline scripts are not; the inline paragraph of k_index depends on
// that difference.
constexpr std::string_view k_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                      "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
                                      "base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

// Looks the path up exactly, with its leading slash, and returns a copy of the asset, or nullopt
// for a path that is not in the table. The keys can be views because they point at string
// literals.
std::optional<shell::Asset> asset(std::string_view path)
{
    static std::map<std::string_view, shell::Asset> const table = {
        { "/index.html", { std::string(k_index), "text/html; charset=utf-8" } },
        { "/other.html", { std::string(k_other), "text/html; charset=utf-8" } },
        { "/assets/host.js", { std::string(k_script), "text/javascript; charset=utf-8" } },
        { "/assets/host.css", { std::string(k_style), "text/css; charset=utf-8" } },
    };
    auto it = table.find(path);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

// Counts calls before their name is looked at, so unknown commands and the "dispatched" query
// itself are included.
std::atomic<int> g_dispatched { 0 };

// Gives two lowercase digits for each byte: 0xAF becomes "af" from 10 and 15. The loop variable
// must be unsigned, since a negative char would index before the start of the table.
std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns true when the command is known, even if its answer comes later or not at all, and false
// without touching the responder otherwise. Commands that answer from a thread move the responder
// into it, because call is a reference that the detached thread must not rely on after the return.
// Answers passed to resolve are JSON texts put together by hand.
bool dispatch(shell::App& app, shell::Invocation& call)
{
    ++g_dispatched;
    auto const& name = call.command;
    if (name == "echo") {
        // JSON arguments go in unquoted because they are JSON already: {"a":1} from window main
        // gives {"echo":{"a":1},"window":"main"}. Raw bytes come back as hex digits in a string.
        if (auto const* json = std::get_if<shell::JsonPayload>(&call.args))
            call.responder.resolve("{\"echo\":" + json->text + ",\"window\":\"" + call.window_label + "\"}");
        else
            call.responder.resolve("{\"bytes\":\"" + hex(std::get<shell::BytesPayload>(call.args).bytes) + "\"}");
        return true;
    }
    if (name == "later") {
        // The sleep lets dispatch return first, so this answer arrives late and from another
        // thread.
        std::thread([responder = std::move(call.responder)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            responder.resolve("\"from worker\"");
        }).detach();
        return true;
    }
    if (name == "fail_later") {
        // Unlike the text for resolve, the reason is plain text without JSON quotes. Its accented
        // letter also makes the encoding matter on the way to the page.
        std::thread([responder = std::move(call.responder)] { responder.reject("falló a propósito"); }).detach();
        return true;
    }
    if (name == "drop") {
        // The thread does nothing but own the responder, which is destroyed with the closure while
        // still unanswered.
        std::thread([responder = std::move(call.responder)] {}).detach();
        return true;
    }
    if (name == "emit") {
        // Arguments that came as bytes have no JSON text to pass on, so the event then carries
        // null.
        std::string payload = std::get_if<shell::JsonPayload>(&call.args) ? std::get<shell::JsonPayload>(call.args).text
                                                                           : "null";
        // app is captured by reference, so it must outlive the detached thread.
        std::thread([&app, payload, responder = std::move(call.responder)] {
            app.emit("host-event", payload);
            // The space and the exclamation mark make this an invalid event name; the page should
            // receive just the event before it. Resolving last means both emits have been made
            // when the command answers.
            app.emit("bad name!", payload);
            responder.resolve("null");
        }).detach();
        return true;
    }
    if (name == "window_state") {
        // Asked from another thread, as background code asks.
        std::thread([&app, responder = std::move(call.responder)] {
            // The window is looked up at the time of the call, and a missing one becomes a
            // rejection.
            auto window = app.window("main");
            if (!window) {
                responder.reject("sin ventana");
                return;
            }
            auto visible = window->is_visible();
            auto size = window->inner_size();
            auto scale = window->scale_factor();
            // One failed query rejects the whole command, so the page gets no half-filled object,
            // and the values below are read only after this check.
            if (visible.is_error() || size.is_error() || scale.is_error()) {
                responder.reject("consulta fallida");
                return;
            }
            // The casts cut fractions off, so a scale of 1.5 is reported as 1.
            responder.resolve("{\"visible\":" + std::string(*visible ? "true" : "false")
                + ",\"width\":" + std::to_string(int(size->width)) + ",\"height\":" + std::to_string(int(size->height))
                + ",\"scale\":" + std::to_string(int(*scale)) + "}");
        }).detach();
        return true;
    }
    if (name == "dispatched") {
        // Takes off this query's own count: after two earlier calls the counter stands at 3 and
        // the answer is 2.
        call.responder.resolve(std::to_string(g_dispatched.load() - 1));
        return true;
    }
    return false;
}

// Writes a line to the file named by ZC_SHELL_HOST_EVENTS, where the tests read what happened to the
// window after the page can no longer tell them.
void note(std::string const& line)
{
    // An unset or empty variable switches the notes off.
    char const* path = std::getenv("ZC_SHELL_HOST_EVENTS");
    if (!path || !*path)
        return;
    // Opening in append mode and closing after each line keeps earlier lines and hands the new one
    // to the system at once, so a reader need not wait for the program to end.
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation")
            automation = true;
    }
    // The app does not exist while its config is being built, so the callbacks capture this
    // pointer by reference. It must be set after create and before run, as both dereference it
    // without a check.
    shell::App* app_ptr = nullptr;
    shell::AppConfig config;
    config.identifier = "com.karvonix.calendar.shellhost";
    config.product_name = "Zelto Shell Host";
    config.assets = asset;
    config.content_security_policy = std::string(k_policy);
    config.automation = automation;
    config.dispatcher = [&app_ptr](shell::Invocation& call) { return dispatch(*app_ptr, call); };
    config.on_window_event = [](shell::Window const& window, shell::WindowEventKind kind) {
        // Indexed by the enum's value, so the order must match WindowEventKind. A value of 1 on
        // the main window writes "resized main".
        static constexpr char const* names[] = { "close-requested", "resized", "destroyed" };
        note(std::string(names[int(kind)]) + " " + window.label());
    };
    config.setup = [&app_ptr]() -> zeltocal::Result<void> {
        shell::WindowOptions options;
        options.label = "main";
        options.title = "Zelto shell host";
        options.min_inner_size = { 820, 540 };
        options.inner_size = { 1000, 700 };
        options.background = { 244, 242, 239 };
        // A failed creation is returned as the result of setup.
        ZC_TRY(app_ptr->create_window(options));
        return {};
    };
    auto app = shell::App::create(std::move(config));
    if (app.is_error()) {
        std::fprintf(stderr, "shell_host: %s\n", app.error().to_string().c_str());
        return 1;
    }
    app_ptr = app->get();
    auto ran = (*app)->run();
    // Written before the result is checked, so the note appears whether the run succeeded or
    // failed.
    note("run ended");
    if (ran.is_error()) {
        std::fprintf(stderr, "shell_host: %s\n", ran.error().to_string().c_str());
        // Differs from the 1 for a failed create, so the exit code tells the two failures apart.
        return 101;
    }
    return 0;
}
