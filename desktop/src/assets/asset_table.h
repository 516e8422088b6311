#pragma once

// Room assets/: what the program declares about itself and the embedded interface files. It may
// include shell/ only.
//
// The interface files compiled into the program (see tools/zc-embed.cpp): looked up by their exact
// request path and decompressed anew on every request, so nothing of them stays in memory between two
// requests. Every function may be called from any thread.

#include "assets/embedded_table.h"
#include "shell/shell.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltocal_desktop_lib::assets {

// The file served at `key` ("/index.html", "/assets/..."): the key must match a stored key exactly
// (no "/" for the page, no case folding, no trailing-slash forms). Nothing for an unknown key and for
// an entry that does not decompress to its recorded size.
std::optional<std::string> get(std::string_view key);
// The same lookup in a given table (the tests build their own).
std::optional<std::string> get(EmbeddedTable const& table, std::string_view key);

// Every (key, file) in the table's stored order: "/index.html" first, then the other keys in byte order.
// An entry that does not decompress is left out.
std::vector<std::pair<std::string, std::string>> list();

// The script hashes ("sha256-" and the base64 digest) the security policy must allow for a page: the
// hashes that apply to every page followed by those recorded for that key.
std::vector<std::string> policy_hashes(std::string_view key);

// The media type for a key by its extension, with "; charset=utf-8" for text; "application/octet-stream"
// for an extension the interface does not use.
std::string_view content_type(std::string_view key);

// The table as the shell asks for it: the bytes of a request path and their media type.
shell::AssetSource asset_source();

} // namespace zeltocal_desktop_lib::assets
