#pragma once

#include <string>
#include <string_view>

// What the writer makes of a text, as it reads back: a property value and a parameter value write a
// line break differently (see ical::write), which matters where one text stands in both places (a
// TZID parameter and the TZID of its VTIMEZONE).
namespace zeltocal_core::ical {

// A property value once written: each CR dropped, each LF the escape "\n".
std::string written_value(std::string_view value);
// A parameter value once written: each line break (CR LF, CR or LF) one space, each '"' a '\''.
std::string written_param_value(std::string_view value);

} // namespace zeltocal_core::ical
