#pragma once

// What engine::restore_from_trash (engine.h) answers besides success: the code of its error when the
// trash row's event is already stored as the row holds it, so nothing was restored and only the stale
// row went.

#include <string_view>

namespace zeltocal_core::engine {

inline constexpr std::string_view already_there_code = "engine/already-there";

// The code of engine::undo's refusal of a change of several series that a later change built upon.
inline constexpr std::string_view built_upon_code = "engine/built-upon";

} // namespace zeltocal_core::engine
