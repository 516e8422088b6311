#pragma once

// Checks shared by the targets that write iCalendar text.

#include "fuzz_target.h"

#include <string_view>

namespace zeltocal_fuzz {

// Written text: every line ends in CRLF, no CR or LF stands anywhere else, and no physical line
// holds more than 75 octets.
inline void check_folded_text(std::string_view text)
{
    size_t line_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            ZC_FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
            ZC_FUZZ_CHECK(i - line_start <= 75);
            ++i;
            line_start = i + 1;
        } else {
            ZC_FUZZ_CHECK(text[i] != '\n');
        }
    }
    ZC_FUZZ_CHECK(line_start == text.size());
}

} // namespace zeltocal_fuzz
