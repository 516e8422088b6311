#include "shell/bring_to_front.h"

#include <zeltocal/log.h>

#include <string>

namespace zeltocal_desktop_lib::front {

void focus_main(shell::App& app, shell::Window const& window)
{
    (void)window.show();
    (void)window.unminimize();
    app.run_on_main([window] { bring_to_front(window); });
}

std::string_view front_outcome_text(bool in_front) { return in_front ? "delante" : "sin permiso → parpadeo"; }

void bring_to_front(shell::Window const& window)
{
    if (!window.exists())
        return;
    (void)window.unminimize();
    // Window managers refuse focus stealing from a window the person did not just use; present()
    // answers whether ours became the active one.
    auto const presented = window.present();
    bool const in_front = presented && presented.value();
    zeltocal::log::Logger(FRONT_LOG_TARGET).info("al frente: Linux " + std::string(front_outcome_text(in_front)));
    if (!in_front)
        (void)window.request_attention();
}

} // namespace zeltocal_desktop_lib::front
