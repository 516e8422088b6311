#include "commands/pick_commands.h"

namespace zeltocal_desktop_lib::commands {

CommandResult pick_paths(lib::AppState const&, std::string const&, PickPathsArgs const&)
{
    return zeltocal::fail("orden aún no construida");
}

} // namespace zeltocal_desktop_lib::commands
