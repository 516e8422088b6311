#include "assets/asset_table.h"

#include "assets/perfect_hash.h"

#include <array>
#include <memory>

#include <brotli/decode.h>

namespace zeltocal_desktop_lib::assets {

namespace {

// The interface loads no inline script: index.html refers to its one module script by path, and
// script-src allows our own origin. So no page needs a hash, and none is recorded, neither for every
// page nor for "/index.html".
constexpr std::array<std::string_view, 0> global_script_hashes {};

EmbeddedEntry const* find(EmbeddedTable const& table, std::string_view key)
{
    if (table.slots.empty())
        return nullptr;
    uint32_t index = table.slots[perfect_hash_slot(key, table.seed, table.slots.size())];
    if (index == empty_slot || index >= table.entries.size())
        return nullptr;
    EmbeddedEntry const& entry = table.entries[index];
    return entry.key == key ? &entry : nullptr;
}

// The entry must be exactly one brotli stream that decodes to exactly the recorded size: a stream that
// is damaged, cut short, longer than recorded or followed by other bytes gives nothing.
std::optional<std::string> decompress(EmbeddedEntry const& entry)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;
    std::string out(entry.size, '\0');
    size_t available_in = entry.brotli.size();
    auto const* next_in = reinterpret_cast<uint8_t const*>(entry.brotli.data());
    size_t available_out = out.size();
    auto* next_out = reinterpret_cast<uint8_t*>(out.data());
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
        nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0)
        return std::nullopt;
    return out;
}

} // namespace

std::optional<std::string> get(EmbeddedTable const& table, std::string_view key)
{
    EmbeddedEntry const* entry = find(table, key);
    if (!entry)
        return std::nullopt;
    return decompress(*entry);
}

std::optional<std::string> get(std::string_view key)
{
    return get(embedded_table(), key);
}

std::vector<std::pair<std::string, std::string>> list()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (EmbeddedEntry const& entry : embedded_table().entries) {
        if (auto bytes = decompress(entry))
            files.emplace_back(std::string(entry.key), std::move(*bytes));
    }
    return files;
}

std::vector<std::string> policy_hashes(std::string_view)
{
    return { global_script_hashes.begin(), global_script_hashes.end() };
}

std::string_view content_type(std::string_view key)
{
    struct Type {
        std::string_view extension;
        std::string_view media_type;
    };
    static constexpr Type types[] = {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".woff2", "font/woff2" },
        { ".svg", "image/svg+xml; charset=utf-8" },
        { ".png", "image/png" },
        { ".json", "application/json; charset=utf-8" },
        { ".ico", "image/x-icon" },
    };
    std::string_view name = key.substr(key.rfind('/') + 1);
    for (Type const& type : types) {
        if (name.size() > type.extension.size() && name.ends_with(type.extension))
            return type.media_type;
    }
    return "application/octet-stream";
}

shell::AssetSource asset_source()
{
    return [](std::string_view path) -> std::optional<shell::Asset> {
        auto bytes = get(path);
        if (!bytes)
            return std::nullopt;
        return shell::Asset { std::move(*bytes), std::string(content_type(path)) };
    };
}

} // namespace zeltocal_desktop_lib::assets
