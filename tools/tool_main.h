#pragma once

// What the small command-line programs share: the catch-all at their edge, the reading of one
// iCalendar document on standard input and the end of the process.

#include <zeltocal_core/model/calendar.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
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

// All of standard input, read in large blocks. Nothing when it cannot be read.
inline std::optional<std::string> read_stdin()
{
    std::string text;
    constexpr size_t block = size_t(1) << 20;
    for (;;) {
        size_t const held = text.size();
        text.resize(held + block);
        size_t const got = std::fread(text.data() + held, 1, block, stdin);
        text.resize(held + got);
        if (got < block)
            break;
    }
    if (std::ferror(stdin))
        return std::nullopt;
    return text;
}

// The document on standard input; nothing, with the reader's error on standard error, when it is refused.
inline std::optional<zeltocal_core::model::VCalendar> read_calendar_from_stdin()
{
    auto text = read_stdin();
    if (!text) {
        std::cerr << "no se pudo leer la entrada\n";
        return std::nullopt;
    }
    auto calendar = zeltocal_core::model::parse(*text);
    if (calendar.is_error()) {
        std::cerr << calendar.error().to_string() << '\n';
        return std::nullopt;
    }
    return calendar.release_value();
}

// Writes `out` on standard output and ends the process with `status`, or with 1 when the output
// could not be written. What the program built is not destroyed: freeing a tree of many thousand
// events would cost a good share of a short run, and the system takes the memory back at once.
[[noreturn]] inline void write_and_exit(std::string const& out, int status)
{
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::cerr << "no se pudo escribir la salida\n";
        status = 1;
    }
    std::cerr.flush();
    std::_Exit(status);
}

} // namespace zeltocal_tools
