#include <zeltocal/text.h>

#include <algorithm>

namespace zeltocal::text {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string to_ascii_upper(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = ascii_upper(c);
    return out;
}

std::string to_ascii_lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = ascii_lower(c);
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool is_unicode_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

size_t utf8_sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

std::optional<char32_t> decode_utf8_at(std::string_view s, size_t& pos)
{
    if (pos >= s.size())
        return std::nullopt;
    auto const b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return std::nullopt;
    }
    if (pos + len > s.size())
        return std::nullopt;
    for (size_t i = 1; i < len; ++i) {
        auto const b = static_cast<unsigned char>(s[pos + i]);
        unsigned char const l = i == 1 ? lo : 0x80;
        unsigned char const h = i == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view s)
{
    size_t pos = 0;
    while (pos < s.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8_at(s, pos))
            return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string decode_utf8_lossy(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        size_t const start = pos;
        if (decode_utf8_at(s, pos)) {
            out.append(s.substr(start, pos - start));
            continue;
        }
        // Skip the maximal prefix of a valid sequence: the lead byte and every continuation byte that
        // was still acceptable, then emit one replacement character for it.
        auto const b0 = static_cast<unsigned char>(s[pos]);
        size_t const len = utf8_sequence_length(b0);
        size_t skip = 1;
        if (len > 1) {
            unsigned char lo = 0x80, hi = 0xBF;
            if (b0 == 0xE0)
                lo = 0xA0;
            else if (b0 == 0xED)
                hi = 0x9F;
            else if (b0 == 0xF0)
                lo = 0x90;
            else if (b0 == 0xF4)
                hi = 0x8F;
            while (skip < len && pos + skip < s.size()) {
                auto const b = static_cast<unsigned char>(s[pos + skip]);
                unsigned char const l = skip == 1 ? lo : 0x80;
                unsigned char const h = skip == 1 ? hi : 0xBF;
                if (b < l || b > h)
                    break;
                ++skip;
            }
        }
        pos += skip;
        out += "\xEF\xBF\xBD";
    }
    return out;
}

namespace {

// Decodes the code point that ends just before `end`, returning its start, or nothing.
std::optional<size_t> previous_code_point(std::string_view s, size_t end, char32_t& out)
{
    size_t start = end;
    for (size_t n = 0; n < 4 && start > 0; ++n) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
            break;
    }
    size_t pos = start;
    auto cp = decode_utf8_at(s, pos);
    if (!cp || pos != end)
        return std::nullopt;
    out = *cp;
    return start;
}

} // namespace

std::string_view trim_start(std::string_view s)
{
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        auto cp = decode_utf8_at(s, next);
        if (!cp || !is_unicode_space(*cp))
            break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s)
{
    size_t end = s.size();
    while (end > 0) {
        char32_t cp;
        auto start = previous_code_point(s, end, cp);
        if (!start || !is_unicode_space(cp))
            break;
        end = *start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split(std::string_view s, char separator)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t const at = s.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

void append_json_string(std::string& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char const ch : s) {
        auto const c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

} // namespace zeltocal::text

namespace zeltocal::text {

std::string reword_json_parse_error(std::string_view what)
{
    auto const at = what.find(" at line ");
    auto const colon = what.find(": ", at == std::string_view::npos ? 0 : at);
    if (at == std::string_view::npos || colon == std::string_view::npos)
        return std::string(what);
    std::string where(what.substr(at, colon - at));
    if (auto comma = where.find(", column"); comma != std::string::npos)
        where.erase(comma, 1);
    return std::string(what.substr(colon + 2)) + where;
}

} // namespace zeltocal::text

namespace zeltocal::text {

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string excerpt(std::string_view s, size_t max_chars)
{
    size_t end = 0;
    for (size_t count = 0; end < s.size() && count < max_chars; ++count)
        end += std::min(utf8_sequence_length(static_cast<unsigned char>(s[end])), s.size() - end);
    std::string out = decode_utf8_lossy(s.substr(0, end));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (end < s.size())
        out += "…";
    return out;
}

} // namespace zeltocal::text
