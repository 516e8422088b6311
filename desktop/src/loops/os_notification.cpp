#include "loops/os_notification.h"

#include <zeltocal_core/provider/xml.h>

#include <gio/gio.h>

#include <mutex>

namespace zeltocal_desktop_lib::lib {

std::string notification_markup(std::string_view body)
{
    // The markup of the notification service is the XML subset of Pango: the XML escape is exact.
    return zeltocal_core::provider::xml::escape(body);
}

namespace {

// The session bus, connected once; null when there is none. The connection is shared with the rest of
// the process and lives as long as it.
GDBusConnection* session_bus()
{
    static std::once_flag once;
    static GDBusConnection* bus = nullptr;
    std::call_once(once, [] {
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error)
            g_error_free(error);
    });
    return bus;
}

} // namespace

void show_os_notification(std::string const& title, std::string const& body)
{
    GDBusConnection* bus = session_bus();
    if (!bus)
        return;
    auto const markup = notification_markup(body);
    // The call is sent without waiting for an answer (no callback: the message asks for none). A
    // notification service that hangs would otherwise hold the reminder thread for the bus's whole
    // time-out, 25 seconds a notification, and every later alarm behind it. The bus may start the
    // service for it: many desktops start theirs only at its first use, and the bus keeps the call
    // until the service has taken its name.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zeltocalendar"));
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Zelto Calendar", 0u, "", title.c_str(), markup.c_str(), &actions,
            &hints, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

} // namespace zeltocal_desktop_lib::lib
