#pragma once

// The signed update feed: an unsigned envelope around a payload signed with Ed25519, read into an
// UpdateCheck; and the small rules the update check applies to it (versions, notes, the clock).

#include "update/update_state.h"

#include <zeltocal/error.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::update {

// The largest feed read, in bytes.
inline constexpr size_t FEED_MAX_BYTES = 262'144;
// What the signer puts before the payload bytes; 19 bytes, the last a line feed.
inline constexpr std::string_view SIGNED_LABEL = "zeltocal-update-v1\n";
static_assert(SIGNED_LABEL.size() == 19);
// The only application a feed may be meant for.
inline constexpr std::string_view APP_ID = "com.karvonix.calendar";

// Key id -> Ed25519 public key (32 bytes) in standard Base64.
using KeyTable = std::map<std::string, std::string, std::less<>>;

// The built-in table: one key, "c1".
KeyTable const& trusted_keys();

// Reads and verifies a fetched feed: size, envelope, key, signature over SIGNED_LABEL and the
// payload bytes, application; then the payload's version, notes, downloads, release date and page,
// and the envelope's urls resolved against `feed_url` and kept only when link's url_allowed accepts
// them. Faults of the optional parts leave them empty; the rest fail with a message of their own
// ("canal demasiado grande", "FIRMA NO VÁLIDA", ...). Pure; any thread.
zeltocal::Result<UpdateCheck> verify_feed(std::string_view feed, std::string_view feed_url,
    KeyTable const& keys = trusted_keys());

// Dotted versions as unsigned numbers, compared part by part; what follows a first "-" is ignored,
// and a part that is not a plain decimal number (one leading "+" allowed) counts as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The release notes for `lang`: exact tag, then the tag normalised ("es" -> "es-ES", "_" -> "-"), then
// the first tag of the same primary language, then "en", else nothing.
std::optional<std::string> pick_notes(std::map<std::string, std::string> const& notes, std::string_view lang);

// The current time in Unix milliseconds (UTC).
int64_t now_ms();

} // namespace zeltocal_desktop_lib::update
