#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace zeltocal {

// A source of random bytes. Code that needs randomness takes a Random so tests can make it repeatable.
class Random {
public:
    virtual ~Random() = default;
    // Fills the buffer. Safe to call from any thread.
    virtual void fill(std::span<uint8_t> out) = 0;
};

// The system's cryptographically secure source. Aborts the process if the source fails, since no
// caller could go on safely without randomness.
class SystemRandom final : public Random {
public:
    void fill(std::span<uint8_t> out) override;
};

// A repeatable pseudo-random sequence (splitmix64) for tests; not for secrets.
class SeededRandom final : public Random {
public:
    explicit SeededRandom(uint64_t seed)
        : m_state(seed)
    {
    }
    void fill(std::span<uint8_t> out) override;

private:
    std::mutex m_mutex;
    uint64_t m_state; // guarded by m_mutex
};

Random& system_random();

// A version-4 UUID in its hyphenated lower-case form (36 characters).
std::string uuid_v4(Random& random);
// The same UUID written as 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple(Random& random);
// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::span<uint8_t const> bytes);

} // namespace zeltocal
