// The application: GTK and WebKit set up once, our own origin served from the asset table, events to
// the pages, the main loop, and (in builds that have it) the hand-over of the window to WebKitWebDriver.

#include "shell/gtk_core.h"
#include "shell/languages.h"
#include "shell/page_script.h"

#include <zeltocal/random.h>

#include <array>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace zeltocal_desktop_lib::shell {

struct App::Impl {
    std::shared_ptr<gtk_core::Core> core;
};

namespace gtk_core {

zeltocal::log::Logger const& window_log()
{
    static zeltocal::log::Logger const logger("zeltocal_desktop_lib::shell::window");
    return logger;
}

zeltocal::log::Logger const& webview_log()
{
    static zeltocal::log::Logger const logger("zeltocal_desktop_lib::shell::webview");
    return logger;
}

void post_main(std::function<void()> function)
{
    // An idle source, never g_main_context_invoke: that would run the function on this thread when
    // the main thread does not hold the context at that moment.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(function)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace gtk_core

namespace {

using gtk_core::Core;

// The bare media type of an asset's type ("text/html" of "text/html; charset=utf-8").
std::string media_type(std::string const& mime)
{
    auto end = mime.find(';');
    std::string bare = mime.substr(0, end);
    while (!bare.empty() && bare.back() == ' ')
        bare.pop_back();
    return bare;
}

void refuse_request(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no encontrado");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Serves our own origin. Only zc-app://calendar/ with a path the asset table knows gets an answer;
// every answer carries the security policy.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    if (!core || !core->config.assets || !uri || !is_own_origin(uri)) {
        refuse_request(request);
        return;
    }
    char const* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    if (path.empty() || path == "/")
        path = "/index.html";
    auto asset = core->config.assets(path);
    if (!asset) {
        gtk_core::webview_log().debug("recurso desconocido: " + path);
        refuse_request(request);
        return;
    }
    auto* held = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, media_type(asset->mime_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    if (!core->config.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", core->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// WebKit would take the C locale's name as a language ("C"); the page gets real tags from the same
// variables the program reads for its own language.
void set_page_languages(WebKitWebContext* context)
{
    std::vector<std::string> names;
    for (auto const* const* name = g_get_language_names(); *name; ++name)
        names.emplace_back(*name);
    auto tags = preferred_languages(names);
    std::vector<char const*> list;
    for (auto const& tag : tags)
        list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

#ifdef ZC_AUTOMATION
// WebKitWebDriver asks for a browsing context; it gets the program's own first window, so the
// tests drive the real window and page.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data)
{
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core)
        return nullptr;
    std::lock_guard lock(core->mutex);
    auto it = core->windows.find(core->first_label);
    if (it == core->windows.end())
        it = core->windows.begin();
    if (it == core->windows.end())
        return nullptr;
    return it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
    if (!core)
        return;
    gtk_core::webview_log().info("sesión de automatización iniciada");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}
#endif

// Whether the kernel offers a GPU render node, the only road to a hardware GL driver.
bool has_render_node()
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    }
    return false;
}

bool software_gl_forced()
{
    char const* value = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    return value && *value && std::string_view(value) != "0" && std::string_view(value) != "false";
}

} // namespace

void prepare_web_processes()
{
    // Skia's GPU painter on the software rasteriser keeps LLVM's shader compiler and the rasteriser's
    // threads busy in the page's process: in a profile of one start under Xvfb they took about a third
    // of all CPU samples, and the page process's peak memory is about 45 MiB lower without them.
    if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))
        return;
    if (has_render_node() && !software_gl_forced())
        return;
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

zeltocal::Result<std::unique_ptr<App>> App::create(AppConfig config)
{
    if (!config.identifier.empty())
        g_set_prgname(config.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return zeltocal::fail("no se pudo abrir la pantalla");
    // GTK takes the whole locale from the environment; numbers stay in the C form, so that no reader
    // or writer of the program turns "1.5" into "1,5".
    setlocale(LC_NUMERIC, "C");
    if (!config.product_name.empty())
        g_set_application_name(config.product_name.c_str());

    auto core = std::make_shared<Core>();
    core->main_thread = std::this_thread::get_id();
    std::array<uint8_t, 16> key {};
    zeltocal::system_random().fill(key);
    core->key = zeltocal::hex_lower(key);
#ifdef ZC_AUTOMATION
    core->automation = config.automation;
#else
    if (config.automation)
        gtk_core::webview_log().warn("automatización pedida, pero este programa se compiló sin ella");
#endif
    core->config = std::move(config);
    core->context = webkit_web_context_get_default();
    // One page of our own, served from memory, with no history to go back to: the smallest memory
    // caches serve it as well as a browser's would.
    webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    set_page_languages(core->context);

    // Lives as long as the process: WebKit keeps the scheme handler and the signal for good.
    auto* weak = new std::weak_ptr<Core>(core);
    std::string scheme(k_scheme);
    webkit_web_context_register_uri_scheme(core->context, scheme.c_str(), on_scheme_request, weak, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
#ifdef ZC_AUTOMATION
    if (core->automation) {
        webkit_web_context_set_automation_allowed(core->context, TRUE);
        g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started), weak);
    }
#endif
    auto impl = std::make_unique<Impl>();
    impl->core = std::move(core);
    return std::unique_ptr<App>(new App(std::move(impl)));
}

App::App(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

App::~App()
{
    auto& core = *m_impl->core;
    if (!core.on_main_thread())
        return;
    core.shutting_down = true;
    std::vector<GtkWindow*> left;
    {
        std::lock_guard lock(core.mutex);
        for (auto const& [label, state] : core.windows) {
            if (state->window)
                left.push_back(state->window);
        }
    }
    for (auto* window : left)
        gtk_widget_destroy(GTK_WIDGET(window));
}

zeltocal::Result<Window> App::create_window(WindowOptions const& options)
{
    if (!m_impl->core->on_main_thread())
        return zeltocal::fail("las ventanas se crean en el hilo principal");
    return gtk_core::build_window(m_impl->core, options);
}

std::optional<Window> App::window(std::string_view label) const
{
    auto& core = *m_impl->core;
    std::lock_guard lock(core.mutex);
    auto it = core.windows.find(label);
    if (it == core.windows.end() || !it->second->alive.load())
        return std::nullopt;
    return Window(it->second);
}

void App::emit(std::string_view event, std::string payload_json)
{
    auto script = dispatch_script(event, payload_json);
    if (!script) {
        gtk_core::webview_log().debug("evento descartado: " + std::string(event));
        return;
    }
    std::weak_ptr<Core> weak = m_impl->core;
    gtk_core::post_main([weak, script = std::move(*script)] {
        auto core = weak.lock();
        if (!core)
            return;
        std::vector<std::shared_ptr<Window::State>> states;
        {
            std::lock_guard lock(core->mutex);
            for (auto const& [label, state] : core->windows)
                states.push_back(state);
        }
        for (auto const& state : states)
            gtk_core::evaluate_in_page(*state, script);
    });
}

void App::run_on_main(std::function<void()> function)
{
    gtk_core::post_main(std::move(function));
}

zeltocal::Result<void> App::run()
{
    auto& core = *m_impl->core;
    if (!core.on_main_thread())
        return zeltocal::fail("el bucle de eventos corre en el hilo principal");
    if (core.config.setup)
        ZC_TRY(core.config.setup());
    {
        std::lock_guard lock(core.mutex);
        if (core.windows.empty())
            return {};
    }
    core.loop_running = true;
    gtk_main();
    core.loop_running = false;
    return {};
}

} // namespace zeltocal_desktop_lib::shell
