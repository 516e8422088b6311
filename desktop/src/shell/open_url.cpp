#include "shell/page_script.h"
#include "shell/shell.h"

#include <zeltocal_platform/process.h>

#include <glib.h>

namespace zeltocal_desktop_lib::shell {

zeltocal::Result<void> open_with_system_handler(std::string const& url)
{
    if (!is_external_link(url))
        return zeltocal::fail("url no permitida");
    return open_address_with_system_handler(url);
}

zeltocal::Result<void> open_address_with_system_handler(std::string const& url)
{
    // A control character would let the address be read as more than one by the handlers that
    // xdg-open hands it to, and a leading '-' would be read as an option.
    if (url.starts_with('-'))
        return zeltocal::fail("url no permitida");
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return zeltocal::fail("url no permitida");
    }
    gchar* found = g_find_program_in_path("xdg-open");
    if (!found)
        return zeltocal::fail("no se encontró xdg-open");
    std::string program = found;
    g_free(found);
    // The address goes to xdg-open as one argument of its vector; no shell sees it.
    return zeltocal_platform::spawn_detached(program, { url });
}

} // namespace zeltocal_desktop_lib::shell
