#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The built-in tables of the sibling applications and of the link actions. They are constants: every
// thread may read them without a lock, and no lookup allocates.
namespace zeltocal_link::apps {

struct AppRow {
    std::string_view code;
    std::string_view name;
    std::string_view color;
    std::string_view icon;
    std::span<std::string_view const> actions;
    std::optional<std::string_view> app_id;
    std::optional<std::string_view> desktop_file;
    std::optional<std::string_view> bus_name;
    std::optional<std::string_view> scheme;

    // Whether this application serves the action: its list names it exactly.
    bool serves(std::string_view action) const;
};

struct ActionRow {
    std::string_view action;
    std::string_view app; // the namespace's app code, "*" for app.open; read by no operation
    uint8_t launch_class; // 0: the target must be running; 1 or 2: a caller may start it
};

extern std::array<AppRow, 17> const APPS;
extern std::array<ActionRow, 15> const ACTIONS;

// The row whose code equals the text byte for byte, or nothing.
AppRow const* by_code(std::string_view code);
// The first row, in table order, whose code or (when it has one) app id equals the text; the code is
// compared first within each row.
AppRow const* by_code_or_id(std::string_view text);
// The action row of that exact name, or nothing.
ActionRow const* action(std::string_view name);
// The index of the row with that code, or nothing.
std::optional<size_t> position(std::string_view code);
// Whether a link carried in a payload is acceptable: at most 2,048 bytes, no character at or below
// U+0020 nor in U+007F..U+009F, and either "https://" with something after it or the scheme of one of
// the sibling applications followed by a non-empty rest.
bool link_valid(std::string_view text);
// Whether an action may start a target that is not running: true unless its row has class 0.
bool may_launch(std::string_view action_name);

} // namespace zeltocal_link::apps
