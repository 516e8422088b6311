// Strict Base64: every byte string has exactly one accepted text, so a text that decodes is the
// encoding of what it decodes to, and any bytes encode to a text that decodes back to them.

#include "fuzz_target.h"

#include <zeltocal/base64.h>

#include <span>

ZC_FUZZ_TARGET(base64)
{
    std::string_view const text = zeltocal_fuzz::as_text(data, size);
    if (auto const decoded = zeltocal::base64_decode_strict(text))
        ZC_FUZZ_CHECK(zeltocal::base64_encode(*decoded) == text);

    std::string const encoded = zeltocal::base64_encode(std::span(data, size));
    auto const back = zeltocal::base64_decode_strict(encoded);
    ZC_FUZZ_CHECK(back && back->size() == size && std::equal(back->begin(), back->end(), data));
    return 0;
}
