#include "commands/import_previews.h"

#include "wire/results.h"

#include <zeltocal_platform/memory.h>

#include <mutex>
#include <utility>

namespace zeltocal_desktop_lib::commands {

namespace {

struct KeptPreview {
    uint64_t id = 0;
    std::vector<std::optional<std::string>> sources;
};

// A preview of at least this many events hands the memory it freed back to the system when it ends.
constexpr size_t RELEASE_AFTER_SOURCES = 1'000;

std::mutex g_mutex;
KeptPreview g_kept;     // guarded by g_mutex
uint64_t g_last_id = 0; // guarded by g_mutex

} // namespace

uint64_t start_import_preview(std::vector<std::optional<std::string>> sources)
{
    KeptPreview gone;
    uint64_t id = 0;
    {
        std::lock_guard lock(g_mutex);
        id = ++g_last_id;
        gone = std::exchange(g_kept, KeptPreview { id, std::move(sources) });
    }
    // The last preview's objects are freed outside the lock.
    return id;
}

zeltocal::Result<std::vector<std::optional<std::string>>> import_preview_sources(uint64_t id,
    std::span<int64_t const> indexes)
{
    std::lock_guard lock(g_mutex);
    if (id == 0 || g_kept.id != id)
        return zeltocal::fail("la vista previa ya no está abierta");
    std::vector<std::optional<std::string>> out;
    out.reserve(indexes.size());
    std::vector<bool> named(g_kept.sources.size(), false);
    for (int64_t const index : indexes) {
        if (index < 0 || static_cast<uint64_t>(index) >= g_kept.sources.size())
            return zeltocal::fail("no hay evento " + std::to_string(index) + " en la vista previa");
        // Each event of a preview is added once: a repeated place would store it again.
        if (named[static_cast<size_t>(index)])
            return zeltocal::fail("el evento " + std::to_string(index) + " de la vista previa se nombra dos veces");
        named[static_cast<size_t>(index)] = true;
        out.push_back(g_kept.sources[static_cast<size_t>(index)]);
    }
    return out;
}

void end_import_preview(uint64_t id)
{
    KeptPreview gone;
    {
        std::lock_guard lock(g_mutex);
        if (id != 0 && g_kept.id == id)
            gone = std::exchange(g_kept, KeptPreview {});
    }
    // A large preview's objects were many small pieces: once freed they are handed back to the system,
    // as after a large answer, or the process would keep their pages as long as it runs.
    if (gone.sources.size() >= RELEASE_AFTER_SOURCES) {
        gone = KeptPreview {};
        zeltocal_platform::release_free_memory();
    }
}

nlohmann::ordered_json page_import_outcome(zeltocal_core::engine::ImportOutcome outcome)
{
    // An import without events opens no preview: the one the page may be showing stays open.
    std::optional<uint64_t> preview_id;
    if (outcome.kind == "events" && !outcome.events.empty()) {
        std::vector<std::optional<std::string>> sources;
        sources.reserve(outcome.events.size());
        for (auto& draft : outcome.events)
            sources.push_back(std::exchange(draft.source, std::nullopt));
        preview_id = start_import_preview(std::move(sources));
    }
    return import_outcome_json(outcome, preview_id);
}

} // namespace zeltocal_desktop_lib::commands
