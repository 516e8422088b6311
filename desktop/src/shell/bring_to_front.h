#pragma once

// Bringing the main window to the person: when a later start or a linked application asks for it.

#include "shell/shell.h"

#include <string_view>

namespace zeltocal_desktop_lib::front {

// The log target of the foreground code.
inline constexpr char const* FRONT_LOG_TARGET = "zeltocal_desktop_lib::front::win";

// Shows and un-minimises the window, then has bring_to_front run on the application's main thread.
// Failures are ignored. Any thread.
void focus_main(shell::App& app, shell::Window const& window);

// Raises the window and asks for the keyboard focus; when the window manager leaves another window in
// front, asks for the person's attention instead. Logs "al frente: Linux delante" or "al frente:
// Linux sin permiso → parpadeo" (target zeltocal_desktop_lib::front::win). Main thread.
void bring_to_front(shell::Window const& window);

// The log text for the answer of the raise.
std::string_view front_outcome_text(bool in_front);

} // namespace zeltocal_desktop_lib::front
