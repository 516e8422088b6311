#include <zeltocal/random.h>

#include <array>
#include <cstdlib>

#include <openssl/rand.h>

namespace zeltocal {

void SystemRandom::fill(std::span<uint8_t> out)
{
    // RAND_bytes takes an int length; feed large buffers in pieces.
    size_t done = 0;
    while (done < out.size()) {
        size_t const n = std::min<size_t>(out.size() - done, 1 << 20);
        if (RAND_bytes(out.data() + done, int(n)) != 1)
            std::abort();
        done += n;
    }
}

void SeededRandom::fill(std::span<uint8_t> out)
{
    std::lock_guard lock(m_mutex);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % 8 == 0) {
            m_state += 0x9E3779B97F4A7C15ull;
        }
        uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out[i] = uint8_t(z >> (8 * (i % 8)));
    }
}

Random& system_random()
{
    static SystemRandom random;
    return random;
}

std::string hex_lower(std::span<uint8_t const> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string uuid_v4_simple(Random& random)
{
    std::array<uint8_t, 16> bytes {};
    random.fill(bytes);
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    return hex_lower(bytes);
}

std::string uuid_v4(Random& random)
{
    auto const s = uuid_v4_simple(random);
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

} // namespace zeltocal
