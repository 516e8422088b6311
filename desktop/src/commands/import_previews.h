#pragma once

#include "commands/command_result.h"

#include <zeltocal/error.h>
#include <zeltocal_core/engine/import.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The whole objects behind the import preview the page shows. The page holds only what it shows (each
// event's draft) and names the preview by its id and each event by its place in it; the objects an added
// event is made of stay here for the life of the preview, so that they never travel to the page and
// back. The page shows one preview at a time and one is kept: a new one takes the place of the last, and
// ending it frees it. Any thread; one mutex of its own.
namespace zeltocal_desktop_lib::commands {

// Keeps the sources of a new preview, in the order of its drafts, in place of the one kept before, and
// gives its id: never 0, never given before in this process.
uint64_t start_import_preview(std::vector<std::optional<std::string>> sources);

// Copies of the sources at `indexes` of preview `id`, in that order. "la vista previa ya no está abierta"
// when it is not the one kept; "no hay evento {i} en la vista previa" for an index outside it; an
// index given twice is refused.
zeltocal::Result<std::vector<std::optional<std::string>>> import_preview_sources(uint64_t id,
    std::span<int64_t const> indexes);

// Frees preview `id` when it is the one kept; any other id is ignored.
void end_import_preview(uint64_t id);

// The page's form of an import outcome: import_outcome_json with the drafts' sources kept here, the
// preview's id as `previewId` (null for an outcome without events to preview, which leaves the kept
// preview as it was).
nlohmann::ordered_json page_import_outcome(zeltocal_core::engine::ImportOutcome outcome);

} // namespace zeltocal_desktop_lib::commands
