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

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A block of text, ended by a NUL that is not part of it: a private mapping of the file on standard
// input, or a block from malloc.
class InputText {
public:
    std::string_view view() const { return { m_data.get(), m_size }; }
    char const* c_str() const { return m_data.get(); }

private:
    struct Release {
        Release() noexcept
            : mapped(0)
        {
        }
        explicit Release(size_t length) noexcept
            : mapped(length)
        {
        }
        size_t mapped; // the length of the mapping; 0 for a block from malloc
        void operator()(char* p) const
        {
            if (mapped)
                ::munmap(p, mapped);
            else
                std::free(p);
        }
    };
    std::unique_ptr<char, Release> m_data;
    size_t m_size = 0;

    friend std::optional<InputText> read_stdin();
    friend bool map_stdin(InputText& in);
};

// Standard input mapped whole when it is a regular file read from its start, as `tool < file` gives
// it. The pages come straight from the page cache, all in one call: on a machine where each page
// fault is costly, this spares one fault and one copy per page of the input. A file whose length is
// a whole number of pages has no zeroed byte after it to serve as the NUL, and is read instead.
inline bool map_stdin(InputText& in)
{
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return false;
    long const page = ::sysconf(_SC_PAGESIZE);
    auto const size = static_cast<size_t>(st.st_size);
    if (page <= 0 || size % static_cast<size_t>(page) == 0 || ::lseek(STDIN_FILENO, 0, SEEK_CUR) != 0)
        return false;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, STDIN_FILENO, 0);
    if (p == MAP_FAILED)
        return false;
    in.m_data = std::unique_ptr<char, InputText::Release>(static_cast<char*>(p), InputText::Release(size));
    in.m_size = size;
    return true;
}

// All of standard input: the file mapped (map_stdin), else read in large blocks straight into one
// growing buffer: nothing is zeroed first, and realloc can move a large block without copying it.
// Nothing when it cannot be read.
inline std::optional<InputText> read_stdin()
{
    InputText in;
    if (map_stdin(in))
        return in;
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
// The length of the text read goes to `size` when given.
inline std::optional<zeltocal_core::model::VCalendar> read_calendar_from_stdin(size_t* size = nullptr)
{
    auto text = read_stdin();
    if (!text) {
        std::cerr << "no se pudo leer la entrada\n";
        return std::nullopt;
    }
    if (size)
        *size = text->view().size();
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
