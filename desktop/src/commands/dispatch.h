#pragma once

// Room commands/: the dispatcher and the command pool, the command table and its argument readers,
// the command bodies, and the handling of the program's own arguments. It may include link/, wire/,
// state/ and the rooms below them (shell/, pickers/, assets/, update/); never loops/, which sits
// beside it (what a command needs of the loops is declared in state/change_tail.h), nor app/.
//
// The handler of the page's calls to our commands: finds the command by its exact name, reads its
// arguments in table order, runs its body and answers the responder with the body's JSON result or
// one error text. The 35 synchronous commands run inside the call, on the main thread; the twelve
// asynchronous ones are moved, whole, into a detached task of the command pool (commands/task_pool.h),
// which reads their arguments, runs the body and answers the page itself. Nothing is logged for a
// refused call.

#include "state/app_state.h"
#include "shell/shell.h"

#include <memory>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::lib {

// Returns false for a name that is not a command (the invocation is left as it is: the shell answers
// "Command {name} not found"); otherwise true, and the invocation's responder is answered now or by
// the task. The state is shared with the task; without one every command is refused with the text
// for state that is not managed. Main thread.
bool invoke_dispatch(std::shared_ptr<AppState> const& state, shell::Invocation& invocation);

// The error text of a command whose body this build does not have yet.
std::string not_in_this_build_text(std::string_view command);

} // namespace zeltocal_desktop_lib::lib
