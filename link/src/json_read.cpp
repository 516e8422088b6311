/*
 * Reads JSON text into a tree and words the faults and value descriptions that go with it. The
 * parser pulls bytes through a counting iterator and reports each value, key and bracket to a
 * builder, which hangs it in the tree and can stop the parse by returning false. Iterator and
 * builder share one byte counter owned by parse_json, from which the builder takes fault positions
 * and the end of the top-level value. The remaining functions turn offsets, values and field names
 * into pieces of error text.
 */
#include "json_read.h"

#include <zeltocal/text.h>

#include <iterator>
#include <optional>
#include <vector>

namespace zeltocal_link::json_read {

namespace {

// Counts open objects and arrays together: 127 nested levels are read and the 128th is refused.
constexpr size_t MAX_DEPTH = 127;

// An input iterator over the text that counts the bytes the reader has taken, so that faults the
// reader cannot locate itself (a repeated key, nesting too deep) still name a position.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    char const* p = nullptr;
    // A pointer, so that every copy the parser makes of the iterator adds to the same count.
    size_t* taken = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++()
    {
        ++p;
        ++*taken;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(CountingIterator const& o) const { return p == o.p; }
    bool operator!=(CountingIterator const& o) const { return p != o.p; }
};

// Builds the value like nlohmann's own DOM reader, with a depth limit and an optional refusal of
// repeated keys.
// Apart from the commands' JsonValue on purpose: links read nlohmann's tree, repeated keys refused in place, 127 deep.
class DomBuilder {
public:
    DomBuilder(Json& root, Duplicates duplicates, std::string_view text, size_t const& taken)
        : m_root(root)
        , m_duplicates(duplicates)
        , m_text(text)
        , m_taken(taken)
    {
    }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, std::string const&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    // JSON text has no binary values; the parser's handler interface requires the method all the
    // same.
    bool binary(Json::binary_t&) { return put(Json(nullptr)); }
    bool start_object(size_t) { return open(Json::object()); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k)
    {
        Json& object = *m_stack.back();
        // Must come before object[k] below, which would create the key and make every key look
        // repeated. Keys inside the top-level "result" are exempt, but a second "result" is not,
        // since only one container is open at that point.
        if (m_duplicates == Duplicates::Refuse && !in_free_value() && object.contains(k)) {
            m_fault = "duplicate field `" + k + "`" + position_text(m_text, m_taken);
            return false;
        }
        // Creates a null member for the value that follows. Where repeats are allowed, this finds
        // the existing member and the later value overwrites it.
        m_slot = &object[k];
        if (m_stack.size() == 1)
            m_top_key = k;
        return true;
    }
    bool parse_error(size_t, std::string const&, nlohmann::detail::exception const& e)
    {
        // Keeps the first fault recorded.
        if (!m_fault)
            m_fault = zeltocal::text::reword_json_parse_error(e.what());
        return false;
    }

    std::optional<std::string> const& fault() const { return m_fault; }
    size_t end() const { return m_end; }

private:
    // Stores a value as the root, as the next array element or in the slot left by key(), and
    // returns where it now lives so that open() can put a container on the stack.
    Json* place(Json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& top = *m_stack.back();
        if (top.is_array()) {
            // Growth may move the elements of this array, but the stack points only to open
            // containers, and an earlier element is closed by now.
            top.push_back(std::move(value));
            return &top.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool put(Json value)
    {
        place(std::move(value));
        // An empty stack after a value means a bare top-level value such as `true`, so its end is
        // noted here; for containers close() does it.
        if (m_stack.empty())
            m_end = m_taken;
        return true;
    }
    // Inside the value of the top-level "result" member.
    bool in_free_value() const { return m_stack.size() >= 2 && m_top_key == "result"; }

    bool open(Json value)
    {
        // Checked before placing, so a container that is too deep never enters the tree.
        if (m_stack.size() >= MAX_DEPTH) {
            m_fault = "recursion limit exceeded" + position_text(m_text, m_taken);
            return false;
        }
        m_stack.push_back(place(std::move(value)));
        return true;
    }
    bool close()
    {
        m_stack.pop_back();
        // The end is taken as the outermost bracket closes, because the parser then reads on
        // through trailing white space and the counter moves with it.
        if (m_stack.empty())
            m_end = m_taken;
        return true;
    }

    Json& m_root;
    Duplicates m_duplicates;
    std::string_view m_text;
    // A reference to the live counter, so that a fault reads the position reached at that moment.
    size_t const& m_taken;
    std::vector<Json*> m_stack;
    Json* m_slot = nullptr;
    std::string m_top_key; // the last key read in the top-level object
    std::optional<std::string> m_fault;
    size_t m_end = 0;
};

} // namespace

// Gives the tree and the end offset of its value, or one error text; a partly built tree is never
// returned.
zeltocal::Result<Parsed, std::string> parse_json(std::string_view text, Duplicates duplicates)
{
    Parsed parsed;
    size_t taken = 0;
    DomBuilder builder(parsed.value, duplicates, text, taken);
    CountingIterator first { text.data(), &taken };
    CountingIterator last { text.data() + text.size(), &taken };
    bool ok = false;
    try {
        // The last argument makes the parser demand the end of the text after the value, so `{} x`
        // is a fault.
        ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    } catch (std::exception const& e) {
        // Syntax faults arrive through parse_error() instead; this turns an exception thrown
        // during the parse into error text.
        return std::string(e.what());
    }
    if (!ok || builder.fault())
        return builder.fault().value_or("invalid JSON" + position_text(text, taken));
    parsed.end = builder.end();
    return parsed;
}

std::string position_text(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // The parser stores negative whole numbers as signed and the others as unsigned, so each is
    // read by its own type to keep the full 64-bit range; the wording is the same.
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + dump(value) + "`";
    case Json::value_t::string: return "string " + dump(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

// Compact, with non-ASCII characters left unescaped. Invalid UTF-8 becomes the replacement
// character; the library's default would throw.
std::string dump(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The wording follows the count: `a`, then `a` or `b`, then from three names on "one of `a`, `b`,
// `c`".
std::string expected_fields(std::vector<std::string_view> const& names)
{
    std::string out;
    if (names.size() == 1)
        return "`" + std::string(names[0]) + "`";
    if (names.size() == 2)
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    bool first = true;
    for (auto name : names) {
        if (!first)
            out += ", ";
        first = false;
        out += '`';
        out += name;
        out += '`';
    }
    return out;
}

} // namespace zeltocal_link::json_read
