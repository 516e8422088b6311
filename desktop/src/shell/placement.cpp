// Fitting a window to a monitor's work area.

#include "shell/placement.h"

#include <algorithm>
#include <utility>

namespace zeltocal_desktop_lib::shell {

namespace {

// One axis: the length cut to the area (the minimum wins), and the start kept when the window lies
// inside, else moved inside (a window longer than the area starts at the area's start), or centred
// when there is none.
std::pair<double, double> fit_axis(double length, std::optional<double> start, double min_length, double area_start,
    double area_length)
{
    double const fitted = std::max(std::min(length, area_length), min_length);
    double const last_start = area_start + area_length - fitted;
    if (!start)
        return { fitted, std::max(area_start, area_start + (area_length - fitted) / 2) };
    return { fitted, std::max(area_start, std::min(*start, last_start)) };
}

bool inside(Size size, Position position, Rect area)
{
    return position.x >= area.x && position.y >= area.y && position.x + size.width <= area.x + area.width
        && position.y + size.height <= area.y + area.height;
}

} // namespace

Placement fit_to_work_area(Size inner_size, std::optional<Position> position, Size min_size, Rect area)
{
    if (position && inside(inner_size, *position, area))
        return { inner_size, *position };
    auto const [width, x] = fit_axis(inner_size.width, position ? std::optional(position->x) : std::nullopt,
        min_size.width, area.x, area.width);
    auto const [height, y] = fit_axis(inner_size.height, position ? std::optional(position->y) : std::nullopt,
        min_size.height, area.y, area.height);
    return { { width, height }, { x, y } };
}

} // namespace zeltocal_desktop_lib::shell
