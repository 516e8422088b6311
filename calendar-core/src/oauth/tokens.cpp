#include <zeltocal_core/oauth/tokens.h>

#include "oauth/json_members.h"

#include <zeltocal/text.h>
#include <zeltocal_core/secrets/vault.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace zeltocal_core::oauth {

namespace {

using zeltocal::fail;
using zeltocal::Result;

// Seconds before the server's expiry from which a token counts as expired, and the lifetime assumed
// when a reply gives none. A lifetime shorter than twice the margin keeps half of it; one shorter than
// min_lifetime (0 or negative included) counts as min_lifetime: taken as expired at once, it would
// make every request ask the token endpoint first.
constexpr int64_t expiry_margin = 60;
constexpr int64_t default_lifetime = 3600;
constexpr int64_t min_lifetime = 60;

int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Typed access to the members of one record; `record` names it in messages ("struct Tokens").
class Fields {
public:
    Fields(JsonMembers const& members, std::string_view record)
        : m_members(members)
        , m_record(record)
    {
    }

    Result<std::string> required_string(std::string_view key) const
    {
        auto value = find(key);
        if (!value)
            return missing(key);
        if (auto const* text = std::get_if<std::string>(value))
            return *text;
        return wrong_type(key, *value, "string");
    }

    // Absent or null give nothing.
    Result<std::optional<std::string>> optional_string(std::string_view key) const
    {
        auto value = find(key);
        if (!value || std::holds_alternative<JsonNull>(*value))
            return std::optional<std::string> {};
        if (auto const* text = std::get_if<std::string>(value))
            return std::optional<std::string>(*text);
        return wrong_type(key, *value, "string");
    }

    Result<std::optional<int64_t>> optional_integer(std::string_view key) const
    {
        auto value = find(key);
        if (!value || std::holds_alternative<JsonNull>(*value))
            return std::optional<int64_t> {};
        if (auto const* number = std::get_if<int64_t>(value))
            return std::optional<int64_t>(*number);
        if (auto const* number = std::get_if<uint64_t>(value);
            number && *number <= uint64_t(std::numeric_limits<int64_t>::max()))
            return std::optional<int64_t>(int64_t(*number));
        return wrong_type(key, *value, "i64");
    }

    Result<int64_t> required_integer(std::string_view key) const
    {
        auto value = find(key);
        if (!value)
            return missing(key);
        auto number = optional_integer(key);
        if (number.is_error())
            return number.release_error();
        if (!*number)
            return wrong_type(key, *value, "i64");
        return **number;
    }

private:
    JsonScalar const* find(std::string_view key) const
    {
        auto it = m_members.values.find(key);
        return it == m_members.values.end() ? nullptr : &it->second;
    }

    zeltocal::Error missing(std::string_view key) const
    {
        return fail("falta el campo `" + std::string(key) + "` en " + std::string(m_record));
    }

    zeltocal::Error wrong_type(std::string_view key, JsonScalar const& value, std::string_view expected) const
    {
        return fail("tipo no válido en `" + std::string(key) + "`: " + std::string(json_type_name(value))
            + ", se esperaba " + std::string(expected) + " (" + std::string(m_record) + ")");
    }

    JsonMembers const& m_members;
    std::string_view m_record;
};

Result<JsonMembers> read_record(std::string_view text, std::string_view record)
{
    auto members = ZC_TRY(read_json_members(text));
    if (!members.duplicate.empty())
        return fail("campo `" + members.duplicate + "` repetido en " + std::string(record));
    return members;
}

} // namespace

Result<Tokens> parse_tokens(std::string_view text)
{
    static constexpr std::string_view record = "struct Tokens";
    auto members = ZC_TRY(read_record(text, record));
    Fields fields(members, record);
    Tokens tokens;
    tokens.access_token = ZC_TRY(fields.required_string("access_token"));
    tokens.refresh_token = ZC_TRY(fields.optional_string("refresh_token"));
    tokens.expires_in = ZC_TRY(fields.optional_integer("expires_in"));
    tokens.scope = ZC_TRY(fields.optional_string("scope"));
    tokens.id_token = ZC_TRY(fields.optional_string("id_token"));
    // A token goes into a header of every request: one longer than any real provider issues is refused
    // here, where the person learns why, rather than sent (or silently left out) later.
    for (auto const* token : { &tokens.access_token, tokens.refresh_token ? &*tokens.refresh_token : nullptr }) {
        if (token && token->size() > max_token_bytes)
            return fail("token demasiado largo: " + std::to_string(token->size()) + " bytes (máximo "
                + std::to_string(max_token_bytes) + ")");
    }
    return tokens;
}

Result<StoredTokens> parse_stored_tokens(std::string_view text)
{
    static constexpr std::string_view record = "struct StoredTokens";
    auto members = ZC_TRY(read_record(text, record));
    Fields fields(members, record);
    StoredTokens tokens;
    tokens.access_token = ZC_TRY(fields.required_string("accessToken"));
    tokens.refresh_token = ZC_TRY(fields.optional_string("refreshToken"));
    tokens.expires_at = ZC_TRY(fields.required_integer("expiresAt"));
    return tokens;
}

std::string StoredTokens::serialize() const
{
    std::string out = "{\"accessToken\":";
    zeltocal::text::append_json_string(out, access_token);
    out += ",\"refreshToken\":";
    if (refresh_token)
        zeltocal::text::append_json_string(out, *refresh_token);
    else
        out += "null";
    out += ",\"expiresAt\":";
    out += std::to_string(expires_at);
    out += '}';
    return out;
}

bool StoredTokens::is_expired() const { return is_expired_at(unix_now()); }

Result<StoredTokens> tokens_from_reply(Tokens const& reply, std::optional<std::string> previous_refresh_token)
{
    return tokens_from_reply_at(reply, std::move(previous_refresh_token), unix_now());
}

Result<StoredTokens> tokens_from_reply_at(
    Tokens const& reply, std::optional<std::string> previous_refresh_token, int64_t now_unix_seconds)
{
    // The server's number is outside input: a lifetime near the 64-bit limit must not wrap into a
    // token that expired long ago or never expires.
    int64_t const lifetime = std::max(reply.expires_in.value_or(default_lifetime), min_lifetime);
    int64_t const margin = std::min(expiry_margin, lifetime / 2);
    int64_t expires_at = 0;
    if (__builtin_add_overflow(now_unix_seconds, lifetime - margin, &expires_at))
        return fail("expires_in fuera de rango: " + std::to_string(*reply.expires_in));
    StoredTokens tokens;
    tokens.access_token = reply.access_token;
    tokens.refresh_token = reply.refresh_token ? reply.refresh_token : std::move(previous_refresh_token);
    tokens.expires_at = expires_at;
    return tokens;
}

Result<void> stored_tokens_json(secrets::Vault& vault, std::string const& key, StoredTokens const& tokens)
{
    return secrets::set_secret(vault, key, tokens.serialize());
}

} // namespace zeltocal_core::oauth
