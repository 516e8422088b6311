#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reading application/x-www-form-urlencoded text (a query string or a form body); the writer is
// http::form_encode, which follows the same standard.
namespace zeltocal_core::http {

// The URL standard's application/x-www-form-urlencoded parser: pairs split at "&" (empty ones
// skipped), name and value at the first "=", "+" read as a space, "%XX" escapes decoded (a "%"
// without two hex digits kept), invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

} // namespace zeltocal_core::http
