#include "shell/page_script.h"
#include "shell/shell.h"

#include <zeltocal_platform/process.h>

#include <glib.h>

namespace zeltocal_desktop_lib::shell {

zeltocal::Result<void> open_with_system_handler(std::string const& url)
{
    if (!is_external_link(url))
        return zeltocal::fail("url no permitida");
    // A control character would let the address be read as more than one by the handlers that
    // xdg-open hands it to.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return zeltocal::fail("url no permitida");
    }
    gchar* found = g_find_program_in_path("xdg-open");
    if (!found)
        return zeltocal::fail("no se encontró xdg-open");
    std::string program = found;
    g_free(found);
    // The scheme check above means the address never starts with '-', so xdg-open reads it as an
    // address, not as an option; no shell sees it.
    return zeltocal_platform::spawn_detached(program, { url });
}

} // namespace zeltocal_desktop_lib::shell
