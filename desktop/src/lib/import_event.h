#pragma once

// The JSON of an import's outcome as the `import` event carries it: {"preview": ImportOutcome}, with
// the outcome's and its drafts' camelCase keys.

#include <zeltocal_core/engine/import.h>

#include <string>

namespace zeltocal_desktop_lib::lib {

std::string import_event_payload(zeltocal_core::engine::ImportOutcome const& outcome);

} // namespace zeltocal_desktop_lib::lib
