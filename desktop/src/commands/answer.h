#pragma once

// What a command body gives back for the page: its JSON result, or the one error text the page's call
// is rejected with.

#include "commands/command_args.h"

#include <zeltocal/error.h>

#include <nlohmann/json.hpp>

#include <string>

namespace zeltocal_desktop_lib::commands {

struct CommandError {
    std::string text;
};

using Answer = zeltocal::Result<nlohmann::ordered_json, CommandError>;

// The error as the page is told it (error_string).
inline CommandError error_answer(zeltocal::Error const& error) { return CommandError { error_string(error) }; }

} // namespace zeltocal_desktop_lib::commands
