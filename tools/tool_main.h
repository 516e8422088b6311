#pragma once

// What the small command-line programs share: the catch-all at their edge, the reading of one
// iCalendar document on standard input and the end of the process.

#include <zeltocal_core/model/calendar.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A block of text from malloc, ended by a NUL that is not part of it.
class InputText {
public:
    std::string_view view() const { return { m_data.get(), m_size }; }
    char const* c_str() const { return m_data.get(); }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> m_data;
    size_t m_size = 0;

    friend std::optional<InputText> read_stdin();
};

// All of standard input, read in large blocks straight into one growing buffer: nothing is zeroed
// first, and realloc can move a large block without copying it. Nothing when it cannot be read.
inline std::optional<InputText> read_stdin()
{
    InputText in;
    size_t capacity = size_t(1) << 20;
    in.m_data.reset(static_cast<char*>(std::malloc(capacity)));
    if (!in.m_data)
        return std::nullopt;
    for (;;) {
        // One byte stays free for the NUL.
        size_t const got = std::fread(in.m_data.get() + in.m_size, 1, capacity - 1 - in.m_size, stdin);
        in.m_size += got;
        if (in.m_size < capacity - 1)
            break; // a short read: the end, or an error
        capacity *= 2;
        char* grown = static_cast<char*>(std::realloc(in.m_data.get(), capacity));
        if (!grown)
            return std::nullopt; // the old block is still held, and freed
        static_cast<void>(in.m_data.release()); // realloc has taken it over
        in.m_data.reset(grown);
    }
    if (std::ferror(stdin))
        return std::nullopt;
    in.m_data.get()[in.m_size] = '\0';
    return in;
}

// The document on standard input; nothing, with the reader's error on standard error, when it is refused.
inline std::optional<zeltocal_core::model::VCalendar> read_calendar_from_stdin()
{
    auto text = read_stdin();
    if (!text) {
        std::cerr << "no se pudo leer la entrada\n";
        return std::nullopt;
    }
    auto calendar = zeltocal_core::model::parse(text->view());
    if (calendar.is_error()) {
        std::cerr << calendar.error().to_string() << '\n';
        return std::nullopt;
    }
    return calendar.release_value();
}

// Writes `out` on standard output and ends the process with `status`, or with 1 when the output
// could not be written. What the program built is not destroyed: freeing a tree of many thousand
// events would cost a good share of a short run, and the system takes the memory back at once.
[[noreturn]] inline void write_and_exit(std::string_view out, int status)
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
