// zc-notify-peer FILE: a desktop notification service for the tests, as a session bus starts one on
// demand. It owns org.freedesktop.Notifications on the bus that started it (else the session bus),
// answers each Notify with a fresh id and appends one line of JSON per call to FILE:
// {"app":…,"summary":…,"body":…}. It ends when the bus goes, or with status 1 when it cannot take
// the name.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gio/gio.h>

namespace {

char const introspection[] = "<node><interface name='org.freedesktop.Notifications'>"
                             "<method name='Notify'>"
                             "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
                             "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
                             "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
                             "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                             "<arg type='u' direction='out'/></method>"
                             "</interface></node>";

std::string g_record;
guint32 g_next_id = 0;

void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer)
{
    if (std::string(method) != "Notify") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    char const* app = nullptr;
    char const* summary = nullptr;
    char const* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    nlohmann::json line { { "app", app }, { "summary", summary }, { "body", body } };
    {
        std::ofstream out(g_record, std::ios::app | std::ios::binary);
        out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++g_next_id));
}

void on_name_lost(GDBusConnection*, char const* name, gpointer)
{
    std::fprintf(stderr, "zc-notify-peer: no se pudo tomar el nombre %s\n", name);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "uso: zc-notify-peer FICHERO\n");
        return 2;
    }
    g_record = argv[1];
    GError* error = nullptr;
    // Started by the bus, the bus to serve is the one that started it.
    auto const bus_type = std::getenv("DBUS_STARTER_ADDRESS") ? G_BUS_TYPE_STARTER : G_BUS_TYPE_SESSION;
    GDBusConnection* bus = g_bus_get_sync(bus_type, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "zc-notify-peer: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // The process ends when the bus closes the connection: a test's bus that goes takes it along.
    g_dbus_connection_set_exit_on_close(bus, TRUE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static GDBusInterfaceVTable const vtable { &on_call, nullptr, nullptr, {} };
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
        nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        &on_name_lost, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    return 0;
}
