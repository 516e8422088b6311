#include "commands/app_commands.h"

namespace zeltocal_desktop_lib::commands {

CommandResult app_info(lib::AppState const&, AppInfoArgs const&) { return zeltocal::fail("orden aún no construida"); }
CommandResult open_url(OpenUrlArgs const&) { return zeltocal::fail("orden aún no construida"); }

} // namespace zeltocal_desktop_lib::commands
