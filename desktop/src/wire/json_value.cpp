/*
 * Reads JSON text into JsonValue trees, names such values for error messages, and converts them to
 * nlohmann trees and compact text. `parse_json` lets nlohmann's SAX parser drive a Builder, which
 * fills the caller's root in place and keeps the open containers on a stack. A callback that
 * returns false ends the parse, and the fault noted by then becomes the error. The depth limit
 * applied while building also bounds the recursion of `to_nlohmann` over a parsed tree.
 */
#include "wire/json_value.h"

#include <zeltocal/text.h>

#include <exception>
#include <optional>
#include <utility>

namespace zeltocal_desktop_lib::commands {

namespace {

using Json = nlohmann::json;

// Builds a JsonValue from nlohmann's SAX events. Every open array or object is a pointer on the stack;
// a new value goes into the innermost one.
// Apart from link's json_read on purpose: commands keep repeated keys and numbers as written, and nest 128 deep.
class Builder {
public:
    // Keeps a reference and later pointers into the root, so the root must outlive the builder and
    // stay where it is during the parse.
    explicit Builder(JsonValue& root)
        : m_root(root)
    {
    }

    bool null() { return put(JsonValue {}); }
    bool boolean(bool v)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::Boolean;
        value.boolean = v;
        return put(std::move(value));
    }
    bool number_integer(Json::number_integer_t v)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::Integer;
        value.integer = v;
        return put(std::move(value));
    }
    bool number_unsigned(Json::number_unsigned_t v)
    {
        JsonValue value;
        // The parser reports non-negative integers here and negative ones through
        // `number_integer`. 9223372036854775807 still becomes Integer; 9223372036854775808 becomes
        // Unsigned.
        if (v <= uint64_t(INT64_MAX)) {
            value.kind = JsonValue::Kind::Integer;
            value.integer = int64_t(v);
        } else {
            value.kind = JsonValue::Kind::Unsigned;
            value.unsigned_ = v;
        }
        return put(std::move(value));
    }
    bool number_float(Json::number_float_t v, std::string const& written)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::Float;
        value.number = v;
        // The double cannot give back the spelling: 2.50 and 2.5 are the same number, so the text
        // is kept for `describe`.
        value.text = written;
        return put(std::move(value));
    }
    bool string(std::string& v)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::String;
        value.text = std::move(v);
        return put(std::move(value));
    }
    // The SAX interface requires this callback, but JSON text never produces a binary value.
    bool binary(Json::binary_t&) { return put(JsonValue {}); }
    // For JSON text the parser does not know the element count in advance, so the argument is of
    // no use for reserving.
    bool start_object(size_t)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::Object;
        return open(std::move(value));
    }
    bool start_array(size_t)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::Array;
        return open(std::move(value));
    }
    bool key(std::string& k)
    {
        // The key waits here until its value arrives. `place` moves it into the member before a
        // nested object opens, so inner keys cannot overwrite one still needed.
        m_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t, std::string const&, nlohmann::detail::exception const& e)
    {
        // The reader quotes what it last read, which may be the very byte that is no UTF-8.
        if (!m_fault)
            m_fault = zeltocal::text::decode_utf8_lossy(zeltocal::text::reword_json_parse_error(e.what()));
        return false;
    }

    std::optional<std::string> const& fault() const { return m_fault; }

private:
    // Stores the value as the root, as the next array item or as a member under the waiting key,
    // and returns its final address, which `open` puts on the stack.
    JsonValue* place(JsonValue value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        JsonValue& top = *m_stack.back();
        if (top.kind == JsonValue::Kind::Array) {
            top.items.push_back(std::move(value));
            return &top.items.back();
        }
        top.members.push_back(JsonValue::Member { std::move(m_key), std::move(value) });
        return &top.members.back().value;
    }
    bool put(JsonValue value)
    {
        place(std::move(value));
        return true;
    }
    bool open(JsonValue value)
    {
        // Tested before the container is stored: with 128 open, the 129th is refused. Plain values
        // go through `put` and do not count.
        if (m_stack.size() >= json_max_depth) {
            m_fault = "recursion limit exceeded";
            return false;
        }
        // The pointer stays valid: nothing is added to an outer container while this one is open.
        m_stack.push_back(place(std::move(value)));
        return true;
    }
    bool close()
    {
        // The parser sends an end event only after the matching start, so the stack is not empty
        // here.
        m_stack.pop_back();
        return true;
    }

    JsonValue& m_root;
    std::vector<JsonValue*> m_stack;
    std::string m_key;
    std::optional<std::string> m_fault;
};

void append_description(std::string& out, JsonValue const& value)
{
    switch (value.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Boolean: out += value.boolean ? "boolean `true`" : "boolean `false`"; return;
    case JsonValue::Kind::Integer: out += "integer `" + std::to_string(value.integer) + "`"; return;
    case JsonValue::Kind::Unsigned: out += "integer `" + std::to_string(value.unsigned_) + "`"; return;
    case JsonValue::Kind::Float: out += "floating point `" + value.text + "`"; return;
    case JsonValue::Kind::String:
        out += "string ";
        zeltocal::text::append_json_string(out, value.text);
        return;
    case JsonValue::Kind::Array: out += "sequence"; return;
    case JsonValue::Kind::Object: out += "map"; return;
    }
}

} // namespace

JsonValue const* JsonValue::find_last(std::string_view key) const
{
    // Searching from the back makes the last entry win: in {"a":1,"a":2} the key "a" finds 2. The
    // pointer goes into `members` and is good only while that vector is unchanged.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key)
            return &it->value;
    }
    return nullptr;
}

zeltocal::Result<JsonValue> parse_json(std::string_view text)
{
    JsonValue root;
    Builder builder(root);
    bool ok = false;
    try {
        // The final `true` makes the parser strict: anything but white space after the value is an
        // error.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
    } catch (std::exception const& e) {
        // Exceptions, such as a failed allocation, become an ordinary error result.
        return zeltocal::fail(e.what());
    }
    if (!ok || builder.fault())
        return zeltocal::fail(builder.fault().value_or("invalid JSON"));
    return root;
}

std::string describe(JsonValue const& value)
{
    std::string out;
    append_description(out, value);
    return out;
}

nlohmann::ordered_json to_nlohmann(JsonValue const& value)
{
    using Ordered = nlohmann::ordered_json;
    switch (value.kind) {
    case JsonValue::Kind::Null: return nullptr;
    case JsonValue::Kind::Boolean: return value.boolean;
    case JsonValue::Kind::Integer: return value.integer;
    case JsonValue::Kind::Unsigned: return value.unsigned_;
    case JsonValue::Kind::Float: return value.number;
    case JsonValue::Kind::String: return value.text;
    case JsonValue::Kind::Array: {
        Ordered out = Ordered::array();
        for (auto const& item : value.items)
            out.push_back(to_nlohmann(item));
        return out;
    }
    case JsonValue::Kind::Object: {
        Ordered out = Ordered::object();
        // Assigning to a key that already exists keeps its place: {"a":1,"b":2,"a":3} becomes
        // {"a":3,"b":2}.
        for (auto const& member : value.members)
            out[member.key] = to_nlohmann(member.value);
        return out;
    }
    }
    // Reached only when `kind` holds none of the enumerators.
    return nullptr;
}

std::string json_text(nlohmann::ordered_json const& value)
{
    try {
        return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (std::exception const&) {
        return "null";
    }
}

} // namespace zeltocal_desktop_lib::commands
