#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The iCalendar codec: text to a tree of components, properties and parameters and back, without
// knowing what any property means. Values are kept raw, with their backslash escapes; names are
// stored ASCII upper-cased and looked up ASCII case-insensitively, first match.
namespace zeltocal_core::ical {

std::string upper_name(std::string_view name);

struct Param {
    std::string name;                // ASCII upper-case
    std::vector<std::string> values; // quotes of quoted values removed; empty for a parameter without '='

    bool operator==(Param const&) const = default;
};

struct Property {
    std::string name; // ASCII upper-case
    std::vector<Param> params;
    std::string value; // raw: exactly the text after the colon

    Property() = default;
    // Takes the value over unchanged (callers escape TEXT values first).
    Property(std::string_view name_, std::string value_)
        : name(upper_name(name_))
        , value(std::move(value_))
    {
    }
    static Property from_strs(std::string_view name, std::string_view value)
    {
        return Property(name, std::string(value));
    }

    // Replaces the values of the first parameter of that name with the single value, or appends a
    // parameter with the upper-cased name.
    void set_param(std::string_view name, std::string value);
    void set_param_str(std::string_view name_, std::string_view value_) { set_param(name_, std::string(value_)); }
    // The first value of the first parameter of that name; nothing when absent or without values.
    std::optional<std::string_view> param(std::string_view name) const;
    Param const* find_param(std::string_view name) const;

    bool operator==(Property const&) const = default;
};

struct Component {
    std::string name; // ASCII upper-case
    std::vector<Property> properties;
    std::vector<Component> components;

    Component() = default;
    explicit Component(std::string_view name_)
        : name(upper_name(name_))
    {
    }

    // The first property of that name, or null.
    Property const* property(std::string_view name) const;
    Property* property(std::string_view name);
    // ical::unescape_text of the first property of that name.
    std::optional<std::string> text(std::string_view name) const;
    // Every property of that name, in order.
    std::vector<Property const*> all(std::string_view name) const;
    void add(Property p) { properties.push_back(std::move(p)); }

    bool operator==(Component const&) const = default;
};

// The failure of ical::parse. Line numbers count logical lines after unfolding and after blank lines
// were dropped, from 1.
struct ParseError {
    enum class Kind { NoColon, UnexpectedEnd, Unclosed, Empty, TooMany };
    Kind kind = Kind::Empty;
    size_t line = 0;
    std::string component;

    // "línea {}: sin «:»", "línea {}: END:{} sin BEGIN", "faltan END para {}", "no hay ningún componente",
    // "línea {}: demasiados {}".
    std::string to_string() const;
    bool operator==(ParseError const&) const = default;
};

// The whole text (UTF-8) as one root component, always named VCALENDAR. A name is read exactly as
// the writer writes it: a line whose property, parameter or component name holds a CR (which the
// writer would drop) is not a content line, skipped inside a component and NoColon outside one.
zeltocal::Result<Component, ParseError> parse(std::string_view text);
// Called by the reading parse with each complete child of the document's root as soon as its END is
// read, in document order: a component of a top-level VCALENDAR, or a top-level component of another
// name. A sink that returns true has taken the component over (it may move from it), and it is left
// out of the tree. When parse fails, what the sink took belongs to a refused text.
using ChildSink = std::function<bool(Component&)>;
// parse(text) that hands each child of the root to `take_child` as it is read, so that a reader of a
// large document can turn children into records one at a time and the whole tree never exists at once.
zeltocal::Result<Component, ParseError> parse(std::string_view text, ChildSink const& take_child);
// The most components of one name (ASCII upper-case) that a parse may open, at any depth. They are
// counted where the reader opens a component, so every spelling of a BEGIN line that it accepts
// counts (a parameter, white space around the name, any case, a line folded anywhere).
struct ComponentLimit {
    std::string_view name;
    uint64_t most = 0;
};
// parse(text, take_child) that stops with TooMany (its line, the name) at the BEGIN that opens one
// component of `limit.name` more than `limit.most`, having read no further.
zeltocal::Result<Component, ParseError> parse(std::string_view text, ChildSink const& take_child, ComponentLimit limit);
// The top-level components of the text, in order.
zeltocal::Result<std::vector<Component>, ParseError> parse_components(std::string_view text);
// One logical line (unfolded, without its line end); nothing when it does not parse or a name in it
// holds a CR.
std::optional<Property> parse_line(std::string_view line);

// The component and its children as folded text with CRLF line ends. Never fails. No CR or LF ever
// appears inside a written name, parameter or value, so outside text cannot add lines: in a value a
// LF is written as the escape "\n" and a CR is dropped; in a parameter value each line break (CR LF,
// CR or LF) becomes one space; in a name CR and LF are dropped.
std::string write(Component const& component);
void write_component(Component const& component, std::string& out);
// Appends one content line folded at 75 octets (never inside a UTF-8 sequence), then CRLF. A CR or
// LF cannot be part of a content line and is dropped.
void fold_line(std::string_view line, std::string& out);

// RFC 5545 TEXT escaping.
std::string escape_text(std::string_view text);
std::string unescape_text(std::string_view raw);
// A list value split at unescaped commas, each piece unescaped.
std::vector<std::string> split_list(std::string_view raw);

} // namespace zeltocal_core::ical
