// The update feed's reader and its signature check. An input starting with "S" is a payload that
// this body signs with a key made for the run and wraps in an envelope, so the payload's own reader
// is reached; it may be refused only for what the payload says, never for its signature. Any other
// input is a whole feed, which no key may accept: a fuzzer cannot forge an Ed25519 signature, so an
// accepted one means the check was bypassed. Either way nothing throws or crashes, and an accepted
// feed keeps only addresses the address rule allows.

#include "fuzz_target.h"

#include "update/feed.h"

#include <zeltocal/base64.h>
#include <zeltocal_link/url.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

namespace update = zeltocal_desktop_lib::update;

namespace {

struct RunKey {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key { EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free };
    update::KeyTable table;

    RunKey()
    {
        uint8_t raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
        table["c1"] = zeltocal::base64_encode(std::span<uint8_t const>(raw, length));
    }

    std::string sign(std::string_view payload) const
    {
        std::string message(update::SIGNED_LABEL);
        message += payload;
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        uint8_t signature[64];
        size_t length = sizeof signature;
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<uint8_t const*>(message.data()), message.size());
        return zeltocal::base64_encode(std::span<uint8_t const>(signature, length));
    }
};

RunKey const& run_key()
{
    static RunKey const key;
    return key;
}

std::string base64(std::string_view bytes)
{
    return zeltocal::base64_encode(std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size()));
}

void check_accepted(update::UpdateCheck const& check)
{
    for (auto const& [kind, url] : check.urls)
        ZC_FUZZ_CHECK(zeltocal_link::url_allowed(url));
}

} // namespace

ZC_FUZZ_TARGET(update_feed)
{
    std::string_view const input = zeltocal_fuzz::as_text(data, size);
    std::string const feed_url = "https://updates.example.com/calendar/v1/stable.json";
    if (!input.starts_with('S')) {
        auto const check = update::verify_feed(input, feed_url, run_key().table);
        ZC_FUZZ_CHECK(!check.has_value());
        ZC_FUZZ_CHECK(!update::verify_feed(input, feed_url).has_value());
        return 0;
    }
    std::string_view const payload = input.substr(1);
    // The envelope's urls come from the payload's own "urls" member when it has one, so that the
    // address resolution is reached too.
    nlohmann::json envelope { { "format", 1 }, { "key", "c1" }, { "payload", base64(payload) },
        { "signature", run_key().sign(payload) } };
    auto const parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_object() && parsed.contains("urls"))
        envelope["urls"] = parsed["urls"];
    auto const check = update::verify_feed(envelope.dump(), feed_url, run_key().table);
    if (check.has_value())
        check_accepted(*check);
    else
        ZC_FUZZ_CHECK(check.error().to_string() != "FIRMA NO VÁLIDA" && check.error().to_string() != "firma");
    return 0;
}
