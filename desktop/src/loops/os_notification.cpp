#include "loops/os_notification.h"

#include <zeltocal_core/provider/xml.h>

#include <libnotify/notify.h>

#include <mutex>

namespace zeltocal_desktop_lib::lib {

std::string notification_markup(std::string_view body)
{
    // The markup of the notification service is the XML subset of Pango: the XML escape is exact.
    return zeltocal_core::provider::xml::escape(body);
}

void show_os_notification(std::string const& title, std::string const& body)
{
    static std::once_flag init_flag;
    static bool initialised = false;
    std::call_once(init_flag, [] { initialised = notify_init("Zelto Calendar"); });
    if (!initialised)
        return;
    auto const markup = notification_markup(body);
    NotifyNotification* notification = notify_notification_new(title.c_str(), markup.c_str(), nullptr);
    if (!notification)
        return;
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error) && error)
        g_error_free(error);
    g_object_unref(notification);
}

} // namespace zeltocal_desktop_lib::lib
