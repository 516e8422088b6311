#pragma once

// One fuzz target: a body that takes any bytes, checks what must hold for them and aborts with a
// message when something does not. The same body is compiled twice: into a libFuzzer program of
// its own (ZC_FUZZ_LIBFUZZER, clang only) and into fuzz_replay, the plain test program that runs
// every kept input under the normal compiler.
//
//     ZC_FUZZ_TARGET(base64)
//     {
//         ...           // `data` and `size` are the input
//         return 0;
//     }

#include <zeltocal/log.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zeltocal_fuzz {

using Body = int (*)(uint8_t const* data, size_t size);

// Adds a body to the table fuzz_replay runs from; names are the target folders.
bool register_target(char const* name, Body body);

[[noreturn]] inline void fail(char const* file, int line, char const* what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

inline std::string_view as_text(uint8_t const* data, size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

} // namespace zeltocal_fuzz

// Aborts, naming the condition, when it does not hold: libFuzzer keeps the input as a crash, and
// fuzz_replay fails.
#define ZC_FUZZ_CHECK(cond)                                          \
    do {                                                             \
        if (!(cond))                                                 \
            ::zeltocal_fuzz::fail(__FILE__, __LINE__, #cond);        \
    } while (0)

#ifdef ZC_FUZZ_LIBFUZZER
// The log is switched off: hostile input makes the readers warn on nearly every run, and writing
// (and flushing) those lines would take much of the time the fuzzer has.
#define ZC_FUZZ_ENTRY(name)                                                          \
    extern "C" int LLVMFuzzerInitialize(int*, char***)                               \
    {                                                                                \
        ::zeltocal::log::set_default_level(::zeltocal::log::Level::Off);             \
        return 0;                                                                    \
    }                                                                                \
    extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)          \
    {                                                                                \
        return zc_fuzz_##name(data, size);                                           \
    }
#else
#define ZC_FUZZ_ENTRY(name)                                                          \
    [[maybe_unused]] static bool const zc_fuzz_registered_##name =                   \
        ::zeltocal_fuzz::register_target(#name, &zc_fuzz_##name);
#endif

#define ZC_FUZZ_TARGET(name)                                                         \
    static int zc_fuzz_##name(uint8_t const* data, size_t size);                     \
    ZC_FUZZ_ENTRY(name)                                                              \
    static int zc_fuzz_##name(uint8_t const* data, size_t size)
