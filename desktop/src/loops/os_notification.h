#pragma once

// Desktop notifications through the session's notification service (org.freedesktop.Notifications
// on the session bus). The body is markup to that service, so remote text in it (a location) is
// escaped; the title is plain text.

#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::lib {

// Shows one notification; every failure (no session bus, no service) is ignored. A service that the
// bus starts on demand is started. Any thread; returns once the request is queued on the bus, without
// waiting for the service to start or answer.
void show_os_notification(std::string const& title, std::string const& body);

// The body as the service's markup: "&", "<", ">" and '"' as entities, everything else unchanged.
std::string notification_markup(std::string_view body);

} // namespace zeltocal_desktop_lib::lib
