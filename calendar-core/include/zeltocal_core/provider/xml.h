#pragma once

#include <zeltocal/error.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The WebDAV XML of the CalDAV provider: a reader that turns a reply body into a small element tree
// with resolved namespaces, look-ups on that tree, and the escaping of texts put into request
// bodies. Pure functions; any thread.
namespace zeltocal_core::provider::xml {

// Elements nested deeper than this fail the parse; WebDAV replies are a handful of levels deep.
inline constexpr size_t max_depth = 128;

// One element: its namespace and local name, its character data and its child elements. The
// caller owns the tree; an element owns its children.
struct Element {
    std::string ns;   // the namespace its name resolves to; empty for none or an undeclared prefix
    std::string name; // the local name: after the first colon of the tag name, or all of it
    // Every piece of character data directly inside the element, in document order and untrimmed:
    // text, CDATA sections and resolved references, the runs between child elements included.
    std::string text;
    std::vector<Element> children;

    // Whether namespace and local name are byte for byte these.
    bool is(std::string_view ns_, std::string_view name_) const { return ns == ns_ && name == name_; }
    // The first descendant (never this element) that `is` these, depth first in document order;
    // null when none. The pointer lives as long as this tree.
    Element const* find(std::string_view ns_, std::string_view name_) const;
    // The text of `find`, trimmed of white space at both ends; nothing when there is no such
    // element or its trimmed text is empty.
    std::optional<std::string> find_text(std::string_view ns_, std::string_view name_) const;

    bool operator==(Element const&) const = default;
};

// Reads a reply body into its document element (the last top-level element when there are several).
// Fails with "XML vacío" when the body holds no element, "XML sin cerrar" when it ends inside an
// element, "XML mal cerrado" for an end tag with no element open, and "XML: " and a description for
// ill-formed markup, a bad namespace declaration, text that is not UTF-8, or nesting deeper than
// max_depth. Attributes, comments, processing instructions and declarations are dropped.
zeltocal::Result<Element> parse(std::string_view body);

// The text with "&" as "&amp;", then "<" as "&lt;", ">" as "&gt;" and '"' as "&quot;"; apostrophes
// stay. For every href and sync token written into a request body.
std::string escape(std::string_view text);

} // namespace zeltocal_core::provider::xml
