#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reading the small JSON texts the core keeps (account configurations, providers' sync states).
namespace zeltocal_core {

// The member `key` of a JSON object text when it is a JSON string; nothing for any other JSON value,
// a missing member or text that is not JSON.
std::optional<std::string> json_string_member(std::string_view json_text, std::string_view key);

} // namespace zeltocal_core
