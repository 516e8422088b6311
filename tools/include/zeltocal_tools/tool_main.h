#pragma once

// What the small command-line programs share: the catch-all at their edge, the reading of one
// iCalendar document on standard input and the end of the process.

#include <zeltocal_tools/args.h>

#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltocal_tools {

// Runs the program's `run`; an exception that escapes it gives exit status 1 and a line on standard error.
inline int guarded_main(Tool const& tool, int (*run)(int, char**), int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (std::exception const& e) {
        tool.say(std::string("error: ") + e.what());
        return 1;
    } catch (...) {
        tool.say("error desconocido");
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

    friend std::optional<InputText> read_stdin(size_t most);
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
// growing buffer: nothing is zeroed first, and realloc can move a large block without copying it. A
// stream is read to at most one byte past `most`, so that a larger input shows as one byte too many
// and never grows the buffer further. Nothing when it cannot be read.
inline std::optional<InputText> read_stdin(size_t most = std::numeric_limits<size_t>::max())
{
    InputText in;
    if (map_stdin(in))
        return in;
    size_t const cap = most == std::numeric_limits<size_t>::max() ? most : most + 1;
    size_t capacity = size_t(1) << 20;
    in.m_data.reset(static_cast<char*>(std::malloc(capacity)));
    if (!in.m_data)
        return std::nullopt;
    for (;;) {
        // One byte stays free for the NUL.
        size_t const room = std::min(capacity - 1 - in.m_size, cap - in.m_size);
        size_t const got = std::fread(in.m_data.get() + in.m_size, 1, room, stdin);
        in.m_size += got;
        if (got < room || in.m_size == cap)
            break; // a short read (the end, or an error), or one byte past the limit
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

// Readies the heap for a short run that builds about `bytes` of records: blocks of any size up to
// 32 MiB come from one heap that is never given back, the heap grows by `bytes` at once, and the
// kernel is asked to back that stretch with 2 MiB pages. A fresh process otherwise takes one page
// fault per 4 KiB page it touches, and on a virtual machine each fault costs more than the work
// done in the page. Only the stretch touched is ever backed; the rest costs nothing.
inline void prepare_heap(size_t bytes)
{
    constexpr size_t huge_page = size_t(2) << 20;
    constexpr int largest_heap_block = 32 << 20; // the most glibc allows below mmap
    ::mallopt(M_MMAP_THRESHOLD, largest_heap_block);
    ::mallopt(M_TRIM_THRESHOLD, INT32_MAX);
    ::mallopt(M_TOP_PAD, static_cast<int>(std::min<size_t>(bytes, INT32_MAX)));
    auto const start = reinterpret_cast<uintptr_t>(::sbrk(0));
    // A block larger than the free room at the top makes the heap grow by the block plus `bytes`;
    // freed, it goes back to the top of the heap. The pointer passes through a volatile so that the
    // pair is not optimised away.
    void* volatile probe = std::malloc(size_t(1) << 18);
    std::free(probe);
    auto const end = reinterpret_cast<uintptr_t>(::sbrk(0));
    uintptr_t const from = (start + huge_page - 1) & ~(huge_page - 1);
    uintptr_t const to = end & ~(huge_page - 1);
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    // The stretch below the first 2 MiB boundary takes small pages: they are backed in one call
    // instead of one fault each. A kernel without MADV_POPULATE_WRITE refuses it, and faults as before.
    if (std::min(from, end) > start)
        ::madvise(reinterpret_cast<void*>(start), std::min(from, end) - start, MADV_POPULATE_WRITE);
}

// The document on standard input; nothing, with the reader's error on standard error, when it is refused.
// The length of the text read goes to `size` when given.
inline std::optional<zeltocal_core::model::VCalendar> read_calendar_from_stdin(Tool const& tool, size_t* size = nullptr)
{
    auto text = read_stdin();
    if (!text) {
        tool.say("no se pudo leer la entrada");
        return std::nullopt;
    }
    if (size)
        *size = text->view().size();
    // The records and the tree they are read from take a few times the text's size at their peak.
    prepare_heap(text->view().size() * 8 + (size_t(8) << 20));
    auto calendar = zeltocal_core::model::parse(text->view());
    if (calendar.is_error()) {
        tool.say(calendar.error().to_string());
        return std::nullopt;
    }
    return calendar.release_value();
}

// Writes `out` on standard output and ends the process with `status`, or with 1 when the output
// could not be written (said under the name `tool`). What the program built is not destroyed: freeing
// a tree of many thousand events would cost a good share of a short run, and the system takes the
// memory back at once.
[[noreturn]] inline void write_and_exit(std::string_view out, int status, std::string_view tool = "error")
{
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::cerr << tool << ": no se pudo escribir la salida\n";
        status = 1;
    }
    std::cerr.flush();
    std::_Exit(status);
}

} // namespace zeltocal_tools
