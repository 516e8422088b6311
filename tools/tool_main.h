#pragma once

// What the small command-line programs share: the catch-all at their edge and the reading of one
// iCalendar document on standard input.

#include <zeltocal_core/model/calendar.h>

#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

namespace zeltocal_tools {

// Runs the program's `run`; an exception that escapes it gives exit status 1 and a line on standard error.
inline int guarded_main(int (*run)(int, char**), int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    } catch (...) {
        std::cerr << "error desconocido\n";
        return 1;
    }
}

// The document on standard input; nothing, with the reader's error on standard error, when it is refused.
inline std::optional<zeltocal_core::model::VCalendar> read_calendar_from_stdin()
{
    std::string const text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto calendar = zeltocal_core::model::parse(text);
    if (calendar.is_error()) {
        std::cerr << calendar.error().to_string() << '\n';
        return std::nullopt;
    }
    return calendar.release_value();
}

} // namespace zeltocal_tools
