#pragma once

// Bodies compressed as a server sends them (Content-Encoding: gzip), for the tests and benchmarks of
// the HTTP client and the providers.

#include <string>

#include <zlib.h>

namespace zeltocal_test {

// The text as one gzip member at the best compression; empty when zlib cannot start.
inline std::string gzip(std::string const& text)
{
    z_stream z {};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, uLong(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    bool const whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(whole ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

} // namespace zeltocal_test
