/*
 * Turns text from a server into JSON values and reads single members out of them. The text must
 * pass a bracket count before the parser sees it. The member readers all go through find_member,
 * so a missing key or a non-object becomes null in one place. An answer that cannot be used
 * becomes an Offline error carrying the service and status.
 */
#include "provider/json_fields.h"

#include <zeltocal/text.h>

namespace zeltocal_core::provider {

using nlohmann::json;

namespace {

// Deepest nesting of the JSON text, stopping as soon as it passes the limit.
bool nesting_within(std::string_view text, int limit)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // Brackets inside a string are not nesting. In "a\"[" the backslash keeps the next
            // quote from closing the string, so the [ is not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[]]" passes, while "[[[" fails at its third bracket.
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            // Stray closers can take the count below zero; balance is left to the parser, which
            // rejects such text.
            --depth;
        }
    }
    return true;
}

} // namespace

std::optional<json> parse_json(std::string_view text)
{
    if (!nesting_within(text, kMaxDepth))
        return std::nullopt;
    try {
        // The false turns off exceptions for syntax errors, which then give a discarded value.
        auto value = json::parse(text, nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        return value;
    } catch (json::exception const&) {
        return std::nullopt;
    }
}

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

ProviderError unreadable(std::string_view service, http::Response const& answer)
{
    return ProviderError::offline(zeltocal::fail(std::string(service) + " " + http::status_line(answer.status)
        + ": respuesta ilegible: " + zeltocal::text::excerpt(answer.body)));
}

zeltocal::Result<void, ProviderError> check_listing_page(
    std::string_view service, nlohmann::json const& body, std::string_view items_key, int status)
{
    auto const* items = find_member(body, items_key);
    // A page without the key passes, but {"items":null} does not: the member is there and is no
    // array.
    if (body.is_object() && (!items || items->is_array()))
        return {};
    return ProviderError::offline(zeltocal::fail(std::string(service) + " " + http::status_line(status)
        + ": respuesta ilegible: no es una página de listado"));
}

json const* find_member(json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    // The pointer leads into `value`, so it holds only while that object lives unchanged.
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(json const& value, std::string_view key)
{
    auto const* m = find_member(value, key);
    if (!m || !m->is_string())
        return std::nullopt;
    return m->get_ref<std::string const&>();
}

bool is_true(json const& value, std::string_view key)
{
    auto const* m = find_member(value, key);
    // The type test comes first because get<bool> throws on any other type.
    return m && m->is_boolean() && m->get<bool>();
}

} // namespace zeltocal_core::provider
