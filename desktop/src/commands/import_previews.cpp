#include "commands/import_previews.h"

#include "wire/results.h"

#include <zeltocal_platform/memory.h>

#include <algorithm>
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
std::vector<KeptPreview> g_kept; // guarded by g_mutex; in the order they started
uint64_t g_last_id = 0;          // guarded by g_mutex

KeptPreview* kept_preview(uint64_t id)
{
    auto found = std::find_if(g_kept.begin(), g_kept.end(), [&](KeptPreview const& kept) { return kept.id == id; });
    return id == 0 || found == g_kept.end() ? nullptr : &*found;
}

// A large preview's objects were many small pieces: once freed they are handed back to the system,
// as after a large answer, or the process would keep their pages as long as it runs.
void free_previews(std::vector<KeptPreview> gone)
{
    size_t sources = 0;
    for (auto const& preview : gone)
        sources += preview.sources.size();
    gone.clear();
    if (sources >= RELEASE_AFTER_SOURCES)
        zeltocal_platform::release_free_memory();
}

} // namespace

zeltocal::Result<uint64_t> start_import_preview(std::vector<std::optional<std::string>> sources)
{
    std::lock_guard lock(g_mutex);
    if (g_kept.size() >= max_kept_import_previews) {
        zeltocal::Error refused("ya hay " + std::to_string(max_kept_import_previews)
            + " vistas previas esperando: ábralo de nuevo cuando las haya revisado");
        refused.set_code(std::string(import_too_many_code));
        return refused;
    }
    uint64_t const id = ++g_last_id;
    g_kept.push_back(KeptPreview { id, std::move(sources) });
    return id;
}

zeltocal::Result<std::vector<std::optional<std::string>>> import_preview_sources(uint64_t id,
    std::span<int64_t const> indexes)
{
    std::lock_guard lock(g_mutex);
    auto const* kept = kept_preview(id);
    if (!kept)
        return zeltocal::fail("la vista previa ya no está abierta");
    std::vector<std::optional<std::string>> out;
    out.reserve(indexes.size());
    std::vector<bool> named(kept->sources.size(), false);
    for (int64_t const index : indexes) {
        if (index < 0 || static_cast<uint64_t>(index) >= kept->sources.size())
            return zeltocal::fail("no hay evento " + std::to_string(index) + " en la vista previa");
        // Each event of a preview is added once: a repeated place would store it again.
        if (named[static_cast<size_t>(index)])
            return zeltocal::fail("el evento " + std::to_string(index) + " de la vista previa se nombra dos veces");
        named[static_cast<size_t>(index)] = true;
        out.push_back(kept->sources[static_cast<size_t>(index)]);
    }
    return out;
}

void end_import_preview(uint64_t id)
{
    std::vector<KeptPreview> gone;
    {
        std::lock_guard lock(g_mutex);
        if (auto* kept = kept_preview(id)) {
            gone.push_back(std::move(*kept));
            g_kept.erase(g_kept.begin() + (kept - g_kept.data()));
        }
    }
    // The objects are freed outside the lock.
    free_previews(std::move(gone));
}

void end_all_import_previews()
{
    std::vector<KeptPreview> gone;
    {
        std::lock_guard lock(g_mutex);
        gone = std::exchange(g_kept, {});
    }
    free_previews(std::move(gone));
}

zeltocal::Result<nlohmann::ordered_json> page_import_outcome(zeltocal_core::engine::ImportOutcome outcome)
{
    // An import without events opens no preview: the ones the page shows or lines up stay as they are.
    std::optional<uint64_t> preview_id;
    if (outcome.kind == "events" && !outcome.events.empty()) {
        std::vector<std::optional<std::string>> sources;
        sources.reserve(outcome.events.size());
        for (auto& draft : outcome.events)
            sources.push_back(std::exchange(draft.source, std::nullopt));
        preview_id = ZC_TRY(start_import_preview(std::move(sources)));
    }
    return import_outcome_json(outcome, preview_id);
}

} // namespace zeltocal_desktop_lib::commands
