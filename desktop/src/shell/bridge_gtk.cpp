// What a page may do: the messages of the bridge (calls of our commands, the window operations of
// the title bar, outside links), and the navigation, new-window, permission and context-menu rules
// that keep the view on our own origin.

#include "shell/gtk_core.h"
#include "shell/page_script.h"

#include <zeltocal/base64.h>

#include <array>
#include <optional>

namespace zeltocal_desktop_lib::shell {

namespace {

using gtk_core::Core;
using State = Window::State;

std::optional<std::string> string_property(JSCValue* object, char const* name)
{
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text ? std::string(text) : std::string();
        g_free(text);
    }
    if (value)
        g_object_unref(value);
    return out;
}

// The page sends raw bytes as base64 text: the message port hands over plain values only, and an
// ArrayBuffer arrives here as an empty object.
std::optional<std::string> bytes_property(JSCValue* object, char const* name)
{
    auto text = string_property(object, name);
    if (!text)
        return std::nullopt;
    auto bytes = zeltocal::base64_decode_strict(*text);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Compares without stopping at the first difference, so the time taken says nothing of the key.
bool same_key(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The reply and the script context it was made in, held until the answer is sent on the main thread.
// Released on the main thread too, whichever thread drops the last reference.
struct HeldReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r))
        , context(JSC_CONTEXT(g_object_ref(c)))
    {
    }
    ~HeldReply()
    {
        auto* r = reply;
        auto* c = context;
        gtk_core::post_main([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    HeldReply(HeldReply const&) = delete;
    HeldReply& operator=(HeldReply const&) = delete;
};

void send_answer(HeldReply const& held, Responder::Outcome outcome, std::string const& text)
{
    if (outcome == Responder::Outcome::Resolved) {
        JSCValue* value = jsc_value_new_string(held.context, text.c_str());
        webkit_script_message_reply_return_value(held.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(held.reply, text.c_str());
    }
}

// A responder that answers the page's promise. The answer is sent from the main thread, always after
// the message handler returned, so a command answered at once and one answered later look the same.
Responder page_responder(WebKitScriptMessageReply* reply, JSCContext* context)
{
    auto held = std::make_shared<HeldReply>(reply, context);
    return Responder::to_handler([held](Responder::Outcome outcome, std::string text) {
        gtk_core::post_main(
            [held, outcome, text = std::move(text)] { send_answer(*held, outcome, text); });
    });
}

void handle_invoke(Core& core, State& state, JSCValue* message, Responder responder)
{
    auto command = string_property(message, "cmd");
    if (!command) {
        responder.reject("llamada sin nombre de comando");
        return;
    }
    Payload args;
    if (auto bytes = bytes_property(message, "bytes")) {
        args = BytesPayload { std::move(*bytes) };
    } else if (auto json = string_property(message, "args")) {
        args = JsonPayload { std::move(*json) };
    } else {
        responder.reject("llamada sin argumentos legibles");
        return;
    }
    Invocation invocation { *command, std::move(args), state.label, responder };
    bool known = false;
    try {
        known = core.config.dispatcher && core.config.dispatcher(invocation);
    } catch (...) {
        // A GLib callback must not unwind; the page still gets an answer.
        gtk_core::webview_log().error("el despachador de comandos lanzó una excepción: " + *command);
        responder.reject("error interno en " + *command);
        return;
    }
    if (!known)
        responder.reject("Command " + *command + " not found");
}

// The window operations a page may ask for: those of a title bar drawn by the page, nothing more.
void handle_window_op(std::shared_ptr<State> const& shared, std::string_view op, Responder const& responder)
{
    State& state = *shared;
    GtkWindow* window = state.window;
    if (op == "minimize") {
        gtk_window_iconify(window);
    } else if (op == "toggleMaximize" || op == "internalToggleMaximize") {
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
    } else if (op == "close") {
        // Answered first: the page may be gone once the close went through.
        responder.resolve("null");
        gtk_core::close_window(shared);
        return;
    } else if (op == "isMaximized") {
        responder.resolve(gtk_window_is_maximized(window) ? "true" : "false");
        return;
    } else if (op == "startDragging") {
        if (!state.last_press) {
            responder.reject("no hay pulsación que arrastrar");
            return;
        }
        auto press = *state.last_press;
        gtk_window_begin_move_drag(window, gint(press.button), press.root_x, press.root_y, press.time);
    } else if (op == "show") {
        gtk_widget_show(GTK_WIDGET(window));
    } else if (op == "setFocus") {
        gtk_core::present_window(state);
    } else {
        responder.reject("operación de ventana no permitida");
        return;
    }
    responder.resolve("null");
}

void handle_open(JSCValue* message, Responder const& responder)
{
    auto url = string_property(message, "url");
    if (!url) {
        responder.reject("url no permitida");
        return;
    }
    auto opened = open_with_system_handler(*url);
    if (opened.is_error()) {
        gtk_core::webview_log().warn("no se pudo abrir " + *url + ": " + opened.error().to_string());
        responder.reject(opened.error().to_string());
        return;
    }
    responder.resolve("null");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto const& state = *static_cast<std::shared_ptr<State>*>(data);
    auto core = state->core.lock();
    if (!core || !state->view) {
        webkit_script_message_reply_return_error_message(reply, "ventana cerrada");
        return TRUE;
    }
    // Checked here, not trusted from the message: only a page of our own origin may call us.
    char const* uri = webkit_web_view_get_uri(state->view);
    if (!uri || !is_own_origin(uri)) {
        gtk_core::webview_log().warn("mensaje rechazado: la vista no muestra nuestro origen");
        webkit_script_message_reply_return_error_message(reply, "origen no permitido");
        return TRUE;
    }
    auto key = jsc_value_is_object(message) ? string_property(message, "key") : std::nullopt;
    if (!key || !same_key(*key, core->key)) {
        gtk_core::webview_log().warn("mensaje rechazado: sin la clave de esta ejecución");
        webkit_script_message_reply_return_error_message(reply, "clave de llamada no válida");
        return TRUE;
    }
    Responder responder = page_responder(reply, jsc_value_get_context(message));
    auto kind = string_property(message, "kind").value_or("");
    if (kind == "invoke")
        handle_invoke(*core, *state, message, std::move(responder));
    else if (kind == "window")
        handle_window_op(state, string_property(message, "op").value_or(""), responder);
    else if (kind == "open")
        handle_open(message, responder);
    else
        responder.reject("mensaje desconocido");
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_own_origin(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            // Links to the outside are handed to the system by the page's click rule; nothing,
            // a dropped file included, ever takes the view away from our pages.
            gtk_core::webview_log().info(std::string("navegación rechazada: ") + (uri ? uri : ""));
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Never a download: what the view cannot show is dropped.
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// Items that would navigate, open a window, download or reload; the inspector unless allowed.
bool is_refused_menu_action(WebKitContextMenuAction action, bool developer_tools)
{
    static constexpr std::array refused = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
    };
    if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
        return !developer_tools;
    for (auto r : refused) {
        if (action == r)
            return true;
    }
    return false;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data)
{
    auto const& state = *static_cast<std::shared_ptr<State>*>(data);
    auto core = state->core.lock();
    bool developer_tools = core && core->config.developer_tools;
    std::vector<WebKitContextMenuItem*> refused;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
        if (is_refused_menu_action(webkit_context_menu_item_get_stock_action(entry), developer_tools))
            refused.push_back(entry);
    }
    for (auto* entry : refused)
        webkit_context_menu_remove(menu, entry);
    return webkit_context_menu_get_n_items(menu) == 0; // TRUE: no menu at all
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

void on_close(WebKitWebView*, gpointer data)
{
    gtk_core::close_window(*static_cast<std::shared_ptr<State>*>(data));
}

void on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer)
{
    gtk_core::webview_log().warn(
        std::string("no se pudo cargar ") + (uri ? uri : "") + ": " + (error ? error->message : ""));
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    gtk_core::webview_log().error(
        "el proceso de la página terminó (" + std::to_string(int(reason)) + ")");
}

} // namespace

namespace gtk_core {

void attach_page_handlers(std::shared_ptr<State> const& state, WebKitUserContentManager* content)
{
    std::string handler(k_message_handler);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    connect_shared(content, signal.c_str(), G_CALLBACK(on_script_message), state);
}

void attach_view_handlers(std::shared_ptr<State> const& state, WebKitWebView* view)
{
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), nullptr);
    connect_shared(view, "context-menu", G_CALLBACK(on_context_menu), state);
    connect_shared(view, "close", G_CALLBACK(on_close), state);
}

} // namespace gtk_core

} // namespace zeltocal_desktop_lib::shell
