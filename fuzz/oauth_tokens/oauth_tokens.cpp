// The OAuth readers of outside text: the token endpoint's reply, the vault's token record and the
// identity token's claims. The first byte picks the reader; the rest is its input. What a reader
// accepts must write and read back equal; the claims reader must take any token without failing.

#include "fuzz_target.h"

#include <zeltocal/base64.h>
#include <zeltocal_core/oauth/signin.h>
#include <zeltocal_core/oauth/tokens.h>

#include <span>
#include <string>

namespace oauth = zeltocal_core::oauth;

namespace {

void check_stored(oauth::StoredTokens const& tokens)
{
    std::string const written = tokens.serialize();
    auto const again = oauth::parse_stored_tokens(written);
    ZC_FUZZ_CHECK(again.has_value());
    ZC_FUZZ_CHECK(again.value() == tokens);
    ZC_FUZZ_CHECK(again.value().serialize() == written);
}

// The payload as an identity token carries it: URL-safe Base64 without padding between two dots.
std::string as_id_token(std::string_view payload)
{
    auto text = zeltocal::base64_encode(
        std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(payload.data()), payload.size()));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return "h." + text + ".s";
}

} // namespace

ZC_FUZZ_TARGET(oauth_tokens)
{
    if (size == 0)
        return 0;
    auto const text = zeltocal_fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        auto const reply = oauth::parse_tokens(text);
        if (reply.is_error())
            return 0;
        auto const stored = oauth::tokens_from_reply_at(reply.value(), "previo", 1'700'000'000);
        if (stored.has_value())
            check_stored(stored.value());
        else
            ZC_FUZZ_CHECK(reply.value().expires_in.has_value());
        return 0;
    }
    case 1: {
        auto const stored = oauth::parse_stored_tokens(text);
        if (stored.has_value())
            check_stored(stored.value());
        return 0;
    }
    case 2: {
        auto const claims = oauth::id_token_claims(as_id_token(text));
        ZC_FUZZ_CHECK(claims == oauth::id_token_claims(as_id_token(text)));
        return 0;
    }
    default:
        (void)oauth::id_token_claims(text);
        return 0;
    }
}
