#include <zeltocal_core/text_hash.h>

#include <cstring>

namespace zeltocal_core {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    // All-zero key: v0..v3 are the initialisation constants themselves.
    uint64_t v0 = 0x736f6d6570736575ULL;
    uint64_t v1 = 0x646f72616e646f6dULL;
    uint64_t v2 = 0x6c7967656e657261ULL;
    uint64_t v3 = 0x7465646279746573ULL;

    void round()
    {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    // SipHash-1-3: one compression round per word.
    void compress(uint64_t m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t load_le(unsigned char const* p, size_t n)
{
    uint64_t m = 0;
    for (size_t i = 0; i < n; ++i)
        m |= uint64_t { p[i] } << (8 * i);
    return m;
}

} // namespace

uint64_t text_hash(std::string_view text)
{
    // The message is the text's bytes followed by one 0xFF byte.
    SipState s;
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    size_t const total = text.size() + 1;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8)
        s.compress(load_le(bytes + i, 8));

    // Last block: the remaining text bytes, the 0xFF, possibly one more full word when the text
    // length is 7 mod 8.
    unsigned char tail[16] = {};
    size_t rest = text.size() - i;
    std::memcpy(tail, bytes + i, rest);
    tail[rest] = 0xFF;
    size_t tail_len = rest + 1;
    size_t off = 0;
    if (tail_len == 8) {
        s.compress(load_le(tail, 8));
        off = 8;
        tail_len = 0;
    }
    uint64_t last = load_le(tail + off, tail_len) | (uint64_t { total & 0xFF } << 56);
    s.compress(last);

    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace zeltocal_core
