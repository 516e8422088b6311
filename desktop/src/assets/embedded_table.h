#pragma once

// The shape of the table that the asset embedder generates from the interface build. Only the asset
// table reads it; the generated source defines embedded_table().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zeltocal_desktop_lib::assets {

struct EmbeddedEntry {
    std::string_view key;                   // the request path, "/index.html", "/assets/..."
    std::string_view brotli;                // the file as one brotli stream
    size_t size = 0;                        // the file's own size, before compression
};

struct EmbeddedTable {
    std::span<EmbeddedEntry const> entries; // in stored order
    uint64_t seed = 0;                      // of the perfect hash over the keys
    std::span<uint32_t const> slots;        // entry index per slot, or empty_slot
};

// The table compiled into the program.
EmbeddedTable const& embedded_table();

} // namespace zeltocal_desktop_lib::assets
