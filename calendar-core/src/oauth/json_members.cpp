/*
 * Reads JSON text as a stream: the parser reports each event to a handler, which tracks the
 * nesting depth, stores what sits directly inside the outer object and refuses any other root.
 * When the handler refuses, it first sets the error text that the caller then returns. Deeper
 * content is still checked for syntax and depth, but leaves only a marker.
 */
#include "oauth/json_members.h"

#include <nlohmann/json.hpp>

#include <exception>

namespace zeltocal_core::oauth {

namespace {

using Json = nlohmann::json;

// Counts nesting and keeps the top-level members. Returning false stops the parse at once, so a
// hostile text never makes it build anything deep.
class MembersReader final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return scalar(JsonNull {}); }
    bool boolean(bool value) override { return scalar(value); }
    // The parser sends integers with a minus sign here and the others to number_unsigned, so -7 is
    // stored as int64_t and 7 as uint64_t.
    bool number_integer(number_integer_t value) override { return scalar(int64_t { value }); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(uint64_t { value }); }
    bool number_float(number_float_t, string_t const&) override { return scalar(JsonOtherNumber {}); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return scalar(JsonNested {}); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t& value) override
    {
        // Depth 1 is the outer object. In {"a":{"b":1},"c":2} the key "b" arrives at depth 2 and
        // is dropped, so m_key changes only for "a" and "c".
        if (m_depth == 1) {
            if (m_members.values.contains(value) && m_members.duplicate.empty())
                m_members.duplicate = value;
            m_key = std::move(value);
        }
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& error) override
    {
        m_error = error.what();
        return false;
    }

    JsonMembers m_members;
    std::string m_error;
    bool m_root_is_object = false;

private:
    bool scalar(JsonScalar value)
    {
        if (m_depth == 0) {
            m_error = "se esperaba un objeto JSON, no " + std::string(json_type_name(value));
            return false;
        }
        if (m_depth == 1)
            m_members.values.insert_or_assign(m_key, std::move(value));
        return true;
    }

    bool open(bool object)
    {
        if (m_depth == 0) {
            if (!object) {
                m_error = "se esperaba un objeto JSON, no array";
                return false;
            }
            m_root_is_object = true;
        } else if (m_depth == 1) {
            m_members.values.insert_or_assign(m_key, JsonNested {});
        }
        // The level is counted before the test, so the 128th nested level passes and the 129th
        // stops the parse.
        if (++m_depth > max_json_depth) {
            m_error = "JSON anidado a más de " + std::to_string(max_json_depth) + " niveles";
            return false;
        }
        return true;
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    int m_depth = 0;
    std::string m_key;
};

} // namespace

zeltocal::Result<JsonMembers> read_json_members(std::string_view text)
{
    MembersReader reader;
    bool ok = false;
    // Syntax errors arrive through parse_error and make the call return false; the catch turns a
    // thrown exception into a failed result as well.
    try {
        // strict: anything but white space after the value is an error.
        ok = Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
    } catch (std::exception const& error) {
        return zeltocal::fail(std::string("JSON ilegible: ") + error.what());
    }
    if (!ok || !reader.m_root_is_object)
        return zeltocal::fail(reader.m_error.empty() ? std::string("JSON ilegible") : reader.m_error);
    return std::move(reader.m_members);
}

std::string_view json_type_name(JsonScalar const& value)
{
    // Indexed by the variant's alternative, so the order must follow JsonScalar: both 64-bit
    // integers give "integer", and JsonOtherNumber at index 4 gives "number".
    static constexpr std::string_view names[] = { "null", "boolean", "integer", "integer", "number", "string",
        "array or object" };
    return names[value.index()];
}

} // namespace zeltocal_core::oauth
