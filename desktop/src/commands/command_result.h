#pragma once

// What a command body gives the dispatcher: the JSON result for the page, or an error whose
// error_string() is the text the page receives (a body's own text, such as "no existe", is an error
// with that message and no causes).

#include <zeltocal/error.h>

#include <nlohmann/json.hpp>

namespace zeltocal_desktop_lib::commands {

using CommandResult = zeltocal::Result<nlohmann::ordered_json>;

} // namespace zeltocal_desktop_lib::commands
