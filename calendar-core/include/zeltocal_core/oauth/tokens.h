#pragma once

#include <zeltocal/error.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeltocal_core::secrets {
class Vault;
}

// The two records in which OAuth tokens travel: the token endpoint's reply and the form an account's
// tokens take in the secrets vault. Plain values; nothing here is shared.
namespace zeltocal_core::oauth {

// The token endpoint's JSON reply to a code exchange or a refresh.
struct Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token; // absent or null: the server sent none
    std::optional<int64_t> expires_in;        // seconds
    std::optional<std::string> scope;         // the granted scopes as the server lists them
    std::optional<std::string> id_token;      // the OpenID Connect identity token

    bool operator==(Tokens const&) const = default;
};

// An account's tokens as the vault keeps them, under "acc/{account id}/oauth".
struct StoredTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    int64_t expires_at = 0; // Unix seconds (UTC) from which the access token counts as expired

    // {"accessToken":…,"refreshToken":…|null,"expiresAt":…} on one line, no white space.
    std::string serialize() const;
    // Whether the system clock has reached expires_at (at exactly expires_at it is expired).
    bool is_expired() const;
    bool is_expired_at(int64_t now_unix_seconds) const { return now_unix_seconds >= expires_at; }

    bool operator==(StoredTokens const&) const = default;
};

// The longest access or refresh token taken from a token endpoint, in bytes.
inline constexpr size_t max_token_bytes = 32 * 1024;

// Reads a token-endpoint reply strictly: other keys are ignored, but a duplicate key, a missing
// access_token, a value of another JSON type (an expires_in with a fraction or as a string), nesting
// deeper than 128 or text after the object fail with the reader's message (line and column). An
// access or refresh token longer than max_token_bytes fails with "token demasiado largo".
zeltocal::Result<Tokens> parse_tokens(std::string_view text);

// Reads a vault value by the same rules; accessToken and expiresAt are required, refreshToken may be
// null or missing.
zeltocal::Result<StoredTokens> parse_stored_tokens(std::string_view text);

// The record to store after a reply: the reply's refresh token, else `previous_refresh_token`; the
// expiry one minute before the server's (expires_in, 3600 when absent), or half the lifetime before
// it for a lifetime under two minutes; a lifetime under 60 s (0 and negative ones included) counts as
// 60 s. Fails only when the expiry does not fit in 64 bits (a hostile expires_in), with "expires_in
// fuera de rango".
zeltocal::Result<StoredTokens> tokens_from_reply(Tokens const& reply, std::optional<std::string> previous_refresh_token);
zeltocal::Result<StoredTokens> tokens_from_reply_at(
    Tokens const& reply, std::optional<std::string> previous_refresh_token, int64_t now_unix_seconds);

// Stores the record under `key` with secrets::set_secret; the vault's failure (VaultLocked while
// locked) comes back unchanged and then nothing was stored.
zeltocal::Result<void> stored_tokens_json(secrets::Vault& vault, std::string const& key, StoredTokens const& tokens);

} // namespace zeltocal_core::oauth
