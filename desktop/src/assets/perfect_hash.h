#pragma once

// The perfect hash of the embedded asset table, shared by the embedder (which searches a seed when the
// program is built) and the table (which looks keys up at run time). Header-only and free of project
// libraries, because the embedder links nothing but the brotli encoder.
//
// A key's slot is hash(key, seed) modulo the slot count. The embedder tries seeds until every key lands
// in a slot of its own; a lookup then reads one slot and compares the key stored there exactly, so a
// key that is not in the table (including one that happens to land on a used slot) finds nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::assets {

// A slot that holds no key.
inline constexpr uint32_t empty_slot = UINT32_MAX;

struct PerfectHash {
    uint64_t seed = 0;
    // For each slot, the index of the key that lands there, or empty_slot.
    std::vector<uint32_t> slots;
};

// FNV-1a over the key, started from the seed and finished with the SplitMix64 mixer so that the low
// bits (which the modulo keeps) depend on every byte.
constexpr uint64_t perfect_hash_of(std::string_view key, uint64_t seed)
{
    uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

// The slot of a key in a table of slot_count slots (slot_count > 0).
constexpr uint32_t perfect_hash_slot(std::string_view key, uint64_t seed, size_t slot_count)
{
    return static_cast<uint32_t>(perfect_hash_of(key, seed) % slot_count);
}

// True when every key lands in its own slot and each slot names the key that lands there.
inline bool perfect_hash_verify(std::span<std::string_view const> keys, uint64_t seed,
    std::span<uint32_t const> slots)
{
    if (slots.empty() || keys.size() >= empty_slot)
        return keys.empty() && slots.empty();
    size_t used = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (slots[perfect_hash_slot(keys[i], seed, slots.size())] != i)
            return false;
    }
    for (uint32_t s : slots)
        used += s != empty_slot;
    return used == keys.size();
}

// Finds a seed that gives every key a slot of its own. The table starts with as many slots as keys and
// grows by an eighth whenever a round of seeds finds none, so the search stays short for any number of
// keys. Nothing for duplicate keys (no seed can separate them). An empty key list gives an empty table.
inline std::optional<PerfectHash> build_perfect_hash(std::span<std::string_view const> keys)
{
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i] == keys[j])
                return std::nullopt;
    if (keys.empty())
        return PerfectHash {};
    if (keys.size() >= empty_slot)
        return std::nullopt;

    constexpr uint64_t seeds_per_size = 20000;
    std::vector<uint32_t> slots;
    for (size_t slot_count = keys.size();; slot_count += slot_count / 8 + 1) {
        for (uint64_t seed = 1; seed <= seeds_per_size; ++seed) {
            slots.assign(slot_count, empty_slot);
            bool clash = false;
            for (size_t i = 0; i < keys.size() && !clash; ++i) {
                uint32_t& slot = slots[perfect_hash_slot(keys[i], seed, slot_count)];
                clash = slot != empty_slot;
                slot = static_cast<uint32_t>(i);
            }
            if (!clash && perfect_hash_verify(keys, seed, slots))
                return PerfectHash { seed, std::move(slots) };
        }
    }
}

} // namespace zeltocal_desktop_lib::assets
