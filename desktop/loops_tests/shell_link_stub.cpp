// FIXME: the shell's window side is not in this tree yet, and the application handle's emit() refers
// to it. These tests never set a handle, so this definition is never called; it only lets the program
// link. It goes, with this separate program, once the shell is built.

#include "shell/shell.h"

namespace zeltocal_desktop_lib::shell {

void App::emit(std::string_view, std::string) { }

} // namespace zeltocal_desktop_lib::shell
