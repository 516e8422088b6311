#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The spellings of the line that opens an event which the content-line reader accepts, for the tests of
// the import limits: a limit on events must see every one of them, on every road a document takes.
namespace zeltocal_testing {

struct BeginSpelling {
    std::string_view name;
    std::string_view line; // with its line end
};

inline constexpr BeginSpelling begin_spellings[] = {
    { "plain", "BEGIN:VEVENT\r\n" },
    { "lower case", "begin:vevent\r\n" },
    { "mixed case", "Begin:vEvEnt\r\n" },
    { "a parameter", "BEGIN;X=1:VEVENT\r\n" },
    { "a space in the value", "BEGIN: VEVENT\r\n" },
    { "a space before the colon", "BEGIN :VEVENT\r\n" },
    { "a tab after the value", "BEGIN:VEVENT\t\r\n" },
    { "folded in the name", "BEG\r\n IN:VEVENT\r\n" },
    { "folded in the value", "BEGIN:VEV\r\n\tENT\r\n" },
    { "bare line feeds", "BEGIN:VEVENT\n" },
};

// A calendar of `count` one-hour events with distinct UIDs, each opened by `begin_line`.
inline std::string events_document(uint64_t count, std::string_view begin_line)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//limits//EN\r\n";
    text.reserve(text.size() + count * (begin_line.size() + 80));
    for (uint64_t i = 0; i < count; ++i) {
        text.append(begin_line);
        text += "UID:" + std::to_string(i) + "@limits\r\nDTSTART:20250301T093000Z\r\nDTEND:20250301T103000Z\r\nEND:VEVENT\r\n";
    }
    text += "END:VCALENDAR\r\n";
    return text;
}

} // namespace zeltocal_testing
