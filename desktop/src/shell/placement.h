#pragma once

// Where a window opens on its monitor; no GTK here, so the rule is tested on its own.

#include "shell/shell.h"

#include <optional>

namespace zeltocal_desktop_lib::shell {

// A part of the screen in logical pixels: the work area of a monitor, where windows may lie without
// covering its panels.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Placement {
    Size inner_size;
    Position position;
};

// Where a window asked at `inner_size` and, when given, `position` opens on a monitor whose work area is
// `area`: a window that lies wholly inside the area keeps its size and position; otherwise its size is cut
// to the area (never below `min_size`, which wins on a smaller screen) and it is moved inside the area,
// or centred in it when no position was asked. Pure; any thread.
Placement fit_to_work_area(Size inner_size, std::optional<Position> position, Size min_size, Rect area);

} // namespace zeltocal_desktop_lib::shell
