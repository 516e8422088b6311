#pragma once

#include <utility>

namespace zeltocal_core::model {

// Reading copies out of a tree it may not change and moves out of one that its caller discards:
// `take` copies from a const object and moves from a mutable one.
template<typename T>
T take(T const& value)
{
    return value;
}

template<typename T>
T take(T& value)
{
    return std::move(value);
}

} // namespace zeltocal_core::model
