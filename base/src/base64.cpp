/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time through a
 * 24-bit group. Both directions share one alphabet string: the encoder indexes it, and the decoder
 * uses an inverse table built from it at compile time. Neither function keeps state between calls.
 */
#include <zeltocal/base64.h>

#include <array>

namespace zeltocal {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table()
{
    std::array<int8_t, 256> table {};
    for (auto& v : table)
        v = -1;
    // Stops at 64 so that the string's terminating NUL stays at -1.
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
    return table;
}

constexpr auto decode_table = make_table();

} // namespace

std::string base64_encode(std::span<uint8_t const> bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t const v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    size_t const rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t const v = uint32_t(bytes[i]) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t const v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t fill = 0;
    // A non-empty text has at least four characters here, so size() - 2 is in range.
    if (!text.empty() && text.back() == '=')
        fill = text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        size_t const data_chars = last ? 4 - fill : 4;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            v <<= 6;
            // The shift above runs for fill too, keeping the data bits at the top: "TQ==" gives v
            // = 0x4D0000, whose byte is 0x4D.
            if (j >= data_chars)
                continue; // a fill character, checked by position above
            int const d = decode_table[static_cast<unsigned char>(text[i + j])];
            if (d < 0)
                return std::nullopt; // includes "=" anywhere but the fill positions
            v |= uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        if (data_chars >= 3)
            out.push_back(uint8_t(v >> 8));
        if (data_chars == 4)
            out.push_back(uint8_t(v));
        // Bits below the last whole byte must be zero, or two texts would decode to the same bytes.
        if (data_chars == 2 && (v & 0xFFFF) != 0)
            return std::nullopt;
        // "TWE=" gives 0x4D6100 and passes; "TWF=" gives 0x4D6140 and is refused.
        if (data_chars == 3 && (v & 0xFF) != 0)
            return std::nullopt;
    }
    return out;
}

} // namespace zeltocal
