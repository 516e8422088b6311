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
// back. The page shows one preview at a time and lines up the others behind it; each is kept until it
// ends, at most max_kept_import_previews at once: a further one is refused, so that files opened in
// quick succession never push out the one on screen. Any thread; one mutex of its own.
namespace zeltocal_desktop_lib::commands {

inline constexpr size_t max_kept_import_previews = 10;
// The code (Error::code()) of a preview refused because as many wait already; the page reads it.
inline constexpr std::string_view import_too_many_code = "too_many";

// Keeps the sources of a new preview, in the order of its drafts, beside those kept before, and gives
// its id: never 0, never given before in this process. With max_kept_import_previews kept already,
// an error of the code import_too_many_code and nothing kept.
zeltocal::Result<uint64_t> start_import_preview(std::vector<std::optional<std::string>> sources);

// Copies of the sources at `indexes` of preview `id`, in that order. "la vista previa ya no está abierta"
// when it is not kept; "no hay evento {i} en la vista previa" for an index outside it; an index given
// twice is refused.
zeltocal::Result<std::vector<std::optional<std::string>>> import_preview_sources(uint64_t id,
    std::span<int64_t const> indexes);

// Frees preview `id` when it is kept; any other id is ignored.
void end_import_preview(uint64_t id);

// Frees every kept preview: the page that showed them and lined them up is gone (a reload).
void end_all_import_previews();

// The page's form of an import outcome: import_outcome_json with the drafts' sources kept here, the
// preview's id as `previewId` (null for an outcome without events to preview, which leaves the kept
// previews as they were). The refusal of start_import_preview when too many are kept.
zeltocal::Result<nlohmann::ordered_json> page_import_outcome(zeltocal_core::engine::ImportOutcome outcome);

} // namespace zeltocal_desktop_lib::commands
