#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/provider/error.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Lenient reading of the JSON that the Google and Microsoft Graph services send: a key is looked up
// only inside an object, and a value of another JSON type than the expected one counts as missing.
// Nothing here throws.
namespace zeltocal_core::provider {

// Deepest nesting of arrays and objects accepted in JSON text from a server.
inline constexpr int kMaxDepth = 128;
// The JSON of a server text; nothing when it is not JSON or nests deeper than kMaxDepth.
std::optional<nlohmann::json> parse_json(std::string_view text);

// What `read` makes of the JSON of a server text: nothing when the text is not JSON or nests deeper
// than kMaxDepth, else read(value). The text side of the providers' event mappings, for fuzzing and
// tests.
template<typename Read>
auto read_json_text(std::string_view text, Read const& read) -> decltype(read(std::declval<nlohmann::json const&>()))
{
    auto value = parse_json(text);
    if (!value)
        return std::nullopt;
    return read(*value);
}

// Whether the text is empty or JSON white space only (a 204's body, say).
bool is_blank(std::string_view text);
// The failure of a 2xx answer of `service` ("Google", "Graph") whose body cannot be read, or is not
// the page a listing asked for: Offline, since the server does not answer as it should and a later
// pass may find it well, with the status and a short excerpt of the body.
ProviderError unreadable(std::string_view service, http::Response const& answer);
// A listing page must be an object whose `items_key` member, when there is one, is an array: anything
// else (null from an empty body, a bare array) is no page, and taken for an empty last one it would
// let the pass delete what the listing did not name. Gives `unreadable`'s error.
zeltocal::Result<void, ProviderError> check_listing_page(
    std::string_view service, nlohmann::json const& body, std::string_view items_key, int status);

// The member of a JSON object; null for a missing key or a non-object.
nlohmann::json const* find_member(nlohmann::json const& value, std::string_view key);
// A member of a JSON object when it is a string; nothing for any other value or a non-object.
std::optional<std::string> string_member(nlohmann::json const& value, std::string_view key);
// Whether the member is the literal true (a missing key, false or any other value is not).
bool is_true(nlohmann::json const& value, std::string_view key);

} // namespace zeltocal_core::provider
