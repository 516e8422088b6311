#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal::text {

// ASCII-only case rules: bytes outside A-Z / a-z (UTF-8 sequences included) are left alone.
char ascii_upper(char c);
char ascii_lower(char c);
std::string to_ascii_upper(std::string_view s);
std::string to_ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

// Unicode White_Space code points (ASCII space, tab, LF, VT, FF, CR, NEL, NBSP, the U+2000 block
// spaces, line and paragraph separators, ideographic space and the others of that property).
bool is_unicode_space(char32_t c);
// Trims leading and trailing Unicode white space of UTF-8 text. Bytes that do not decode are kept.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Decodes UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view s);
// Decodes one code point at `pos`; on success advances `pos` past it. Nothing for an ill-formed
// sequence (pos unchanged).
std::optional<char32_t> decode_utf8_at(std::string_view s, size_t& pos);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);
// Length in bytes of the UTF-8 sequence that starts with this lead byte (1 for a stray byte).
size_t utf8_sequence_length(unsigned char lead);

// Outside text as an error or a log line may quote it: its first `max_chars` characters (a lead
// byte with its continuation bytes; ill-formed bytes replaced), "…" after them when there were more,
// and every control character (line breaks among them) a blank, so that a text of any size makes one
// short line.
std::string excerpt(std::string_view s, size_t max_chars = 200);

// Appends the text as a JSON string that escapes only what JSON requires: quotation mark and
// backslash, \b \t \n \f \r, and the other controls below U+0020 as \u00xx (lower-case hex). Every
// other byte is written as it is, so the output is byte-stable for a given input.
void append_json_string(std::string& out, std::string_view s);

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error at line 1, column 2: <what>";
// this gives "<what> at line 1 column 2". A text of another form comes back unchanged.
std::string reword_json_parse_error(std::string_view what);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c);

// Splits at every occurrence of the separator; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char separator);

} // namespace zeltocal::text
