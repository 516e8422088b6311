#pragma once

// What engine::restore_from_trash (engine.h) answers besides success: the code of its error when the
// trash row's event is already stored as the row holds it, so nothing was restored and only the stale
// row went.

#include <string_view>

namespace zeltocal_core::engine {

inline constexpr std::string_view already_there_code = "engine/already-there";

} // namespace zeltocal_core::engine
