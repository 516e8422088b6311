// The feed is read in a fixed order, so that each fault has one answer: size, envelope, key id,
// Base64 of payload and signature, the trusted key, the signature's length, the signature itself,
// and only then the payload's own content. Nothing of the payload is looked at before its signature
// holds.

#include "update/feed.h"

#include <zeltocal/base64.h>
#include <zeltocal_core/http.h>
#include <zeltocal_link/url.h>

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <vector>

namespace zeltocal_desktop_lib::update {

using zeltocal::Error;
using zeltocal::Result;
using Json = nlohmann::json;

KeyTable const& trusted_keys()
{
    // The public half of the key that signs the release feed; its private half never enters this
    // repository.
    static KeyTable const keys { { "c1", "xP72zirVvZGjVqVHewQv7+nmJ7E7TWdEV5MqOB9omTE=" } };
    return keys;
}

namespace {

// Turns the library's exception into a Result, so that malformed text becomes an ordinary failure
// with the parser's message.
Result<Json> parse_json(std::string_view text)
{
    try {
        return Json::parse(text.begin(), text.end());
    } catch (Json::exception const& e) {
        return zeltocal::fail(e.what());
    }
}

Result<std::vector<uint8_t>> decode_base64(Json const& object, char const* key)
{
    auto const member = object.find(key);
    // An absent or non-text member gives empty bytes and no error, so the later checks answer for
    // it: an empty signature fails the length test, and an empty payload is verified as the label
    // alone.
    if (member == object.end() || !member->is_string())
        return std::vector<uint8_t> {};
    auto bytes = zeltocal::base64_decode_strict(member->get_ref<std::string const&>());
    if (!bytes)
        return zeltocal::fail("Base64 no válido en «" + std::string(key) + "»");
    return std::move(*bytes);
}

bool is_integer_one(Json const& object)
{
    auto const format = object.find("format");
    // Only a number parsed as an unsigned integer passes: 1 does, while 1.0, "1" and true do not.
    return format != object.end() && format->is_number_unsigned() && format->get<uint64_t>() == 1;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Checks an Ed25519 signature over the label followed by the payload. The payload is used as the
// decoded bytes, never as re-serialised JSON, since a changed space or key order would break the
// signature.
Result<void> verify_signature(std::vector<uint8_t> const& public_key, std::vector<uint8_t> const& signature,
    std::vector<uint8_t> const& payload)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key)
        return zeltocal::fail("llave Ed25519 no válida");
    if (signature.size() != 64)
        return zeltocal::fail("firma");
    std::vector<uint8_t> message(SIGNED_LABEL.begin(), SIGNED_LABEL.end());
    message.insert(message.end(), payload.begin(), payload.end());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL then requires
    // the one-shot EVP_DigestVerify and not the update and final calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return zeltocal::fail("no se pudo comprobar la firma");
    // The call can return 0 or a negative number on failure, so only exactly 1 counts as a valid
    // signature.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1)
        return zeltocal::fail("FIRMA NO VÁLIDA");
    return {};
}

// Accepts two shapes: an object with "sha256" and "size", or the pair [sha256, size] in that
// order. The hash is only required to be text; its length and digits are not looked at here.
std::optional<Download> read_download(Json const& entry)
{
    Json const* sha256 = nullptr;
    Json const* size = nullptr;
    if (entry.is_object()) {
        auto const s = entry.find("sha256");
        auto const n = entry.find("size");
        if (s == entry.end() || n == entry.end())
            return std::nullopt;
        // These pointers refer to values inside the entry, so both shapes share the type checks
        // below without copying.
        sha256 = &*s;
        size = &*n;
    } else if (entry.is_array() && entry.size() == 2) {
        sha256 = &entry[0];
        size = &entry[1];
    } else {
        return std::nullopt;
    }
    // A JSON integer without sign, fraction or exponent; "-0" and "1e3" are not sizes.
    if (!sha256->is_string() || !size->is_number_unsigned())
        return std::nullopt;
    return Download { sha256->get<std::string>(), size->get<uint64_t>() };
}

std::map<std::string, std::string> read_notes(Json const& payload)
{
    auto const notes = payload.find("notes");
    if (notes == payload.end() || !notes->is_object())
        return {};
    std::map<std::string, std::string> out;
    for (auto const& [lang, text] : notes->items()) {
        // One note that is not text discards them all, including those already read.
        if (!text.is_string())
            return {};
        out[lang] = text.get<std::string>();
    }
    return out;
}

std::map<std::string, Download> read_downloads(Json const& payload)
{
    auto const downloads = payload.find("downloads");
    if (downloads == payload.end() || !downloads->is_object())
        return {};
    std::map<std::string, Download> out;
    for (auto const& [kind, entry] : downloads->items()) {
        auto download = read_download(entry);
        // As with the notes, a single unreadable entry empties the whole table, so a partly read
        // set of downloads is never returned.
        if (!download)
            return {};
        out[kind] = std::move(*download);
    }
    return out;
}

// These addresses come from the envelope, outside the signed payload, so the signature says
// nothing about them. Unlike the notes and downloads, a bad entry is skipped alone and the others
// stay.
std::map<std::string, std::string> read_urls(Json const& envelope, std::string_view feed_url)
{
    auto const urls = envelope.find("urls");
    if (urls == envelope.end() || !urls->is_object())
        return {};
    std::map<std::string, std::string> out;
    for (auto const& [kind, value] : urls->items()) {
        if (!value.is_string())
            continue;
        std::string url = value.get<std::string>();
        // A relative value is resolved against the feed's address. If joining fails the text stays
        // as it was, and the filter below still decides on it.
        if (auto joined = zeltocal_core::http::join_url(feed_url, url))
            url = joined.release_value();
        if (zeltocal_link::url_allowed(url))
            out[kind] = std::move(url);
    }
    return out;
}

std::optional<std::string> optional_text(Json const& object, char const* key)
{
    auto const member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

} // namespace

// Each step returns at its first fault, so a caller gets either a complete UpdateCheck or one
// message. The envelope only names a key; the key itself must come from the table.
Result<UpdateCheck> verify_feed(std::string_view feed, std::string_view feed_url, KeyTable const& keys)
{
    if (feed.size() > FEED_MAX_BYTES)
        return zeltocal::fail("canal demasiado grande");
    auto envelope = parse_json(feed);
    if (!envelope)
        return envelope.release_error();
    if (!envelope->is_object() || !is_integer_one(*envelope))
        return zeltocal::fail("sobre desconocido");
    auto const key_id = envelope->find("key");
    if (key_id == envelope->end() || !key_id->is_string())
        return zeltocal::fail("sin llave");
    // A reference into the envelope, which must therefore live unchanged until the last message
    // that uses the name.
    auto const& id = key_id->get_ref<std::string const&>();
    auto const trusted = keys.find(id);
    if (trusted == keys.end())
        return zeltocal::fail("llave " + id + " desconocida");
    auto payload = decode_base64(*envelope, "payload");
    if (!payload)
        return payload.release_error();
    auto signature = decode_base64(*envelope, "signature");
    if (!signature)
        return signature.release_error();
    // Table entries are decoded at each call, so a malformed key in a caller's own table shows up
    // here as a failure.
    auto const public_key = zeltocal::base64_decode_strict(trusted->second);
    if (!public_key)
        return zeltocal::fail("Base64 no válido en la llave " + id);
    if (public_key->size() != 32)
        return zeltocal::fail("llave");
    // Nothing below may move above this line, because the body is parsed from these same bytes.
    ZC_TRY(verify_signature(*public_key, *signature, *payload));

    auto body = parse_json(std::string_view(reinterpret_cast<char const*>(payload->data()), payload->size()));
    if (!body)
        return body.release_error();
    // The tests run from left to right, so the iterator is dereferenced only when the body is an
    // object that has the key. The payload carries its own format number, checked apart from the
    // envelope's.
    auto const app = body->is_object() ? body->find("app") : body->end();
    if (!body->is_object() || !is_integer_one(*body) || app == body->end() || !app->is_string()
        || app->get_ref<std::string const&>() != APP_ID)
        return zeltocal::fail("canal de otra app");
    auto version = optional_text(*body, "version");
    if (!version)
        return zeltocal::fail("sin versión");

    // From here on nothing fails: a part that cannot be read is left empty in the result.
    UpdateCheck check;
    check.version = std::move(*version);
    check.notes = read_notes(*body);
    check.downloads = read_downloads(*body);
    check.urls = read_urls(*envelope, feed_url);
    check.released = optional_text(*body, "released");
    check.page = optional_text(*body, "page");
    return check;
}

namespace {

// Splits a version into numbers: "1.2.10-beta.3" gives 1, 2, 10 and "1.+2.x" gives 1, 2, 0. There
// is always at least one part, as an empty text gives a single 0.
std::vector<uint64_t> version_parts(std::string_view version)
{
    // Without a dash, find gives npos and substr keeps the whole text.
    version = version.substr(0, version.find('-'));
    std::vector<uint64_t> parts;
    while (true) {
        auto const dot = version.find('.');
        std::string_view part = version.substr(0, dot);
        if (part.starts_with('+'))
            part.remove_prefix(1);
        uint64_t value = 0;
        bool ok = !part.empty();
        for (char c : part) {
            // Tests for overflow before multiplying: value * 10 + digit fits exactly when value is
            // at most (UINT64_MAX - digit) / 10. A number too large for 64 bits is thus read as 0
            // and does not wrap round.
            if (c < '0' || c > '9' || value > (UINT64_MAX - uint64_t(c - '0')) / 10) {
                ok = false;
                break;
            }
            value = value * 10 + uint64_t(c - '0');
        }
        parts.push_back(ok ? value : 0);
        if (dot == version.npos)
            return parts;
        version.remove_prefix(dot + 1);
    }
}

} // namespace

// Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, so "1.10" is newer
// than "1.9", and "1.0.0-beta" equals "1.0.0" because the suffix is dropped.
std::strong_ordering compare_versions(std::string_view a, std::string_view b)
{
    auto const left = version_parts(a);
    auto const right = version_parts(b);
    for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        uint64_t const l = i < left.size() ? left[i] : 0;
        uint64_t const r = i < right.size() ? right[i] : 0;
        if (l != r)
            return l <=> r;
    }
    return std::strong_ordering::equal;
}

std::optional<std::string> pick_notes(std::map<std::string, std::string> const& notes, std::string_view lang)
{
    // For "pt_BR" the normalised tag is "pt-BR" and the primary language "pt". With notes for "en"
    // and "pt-PT" both lookups miss, and the loop then picks "pt-PT" before English is tried.
    std::string normalised = lang == "es" ? std::string("es-ES") : std::string(lang);
    for (char& c : normalised)
        if (c == '_')
            c = '-';
    // This view points into the normalised text, so that text must not change after this line.
    std::string_view const primary = std::string_view(normalised).substr(0, normalised.find('-'));
    // Looks up the tag as given first, so a feed that itself uses "pt_BR" is matched before any
    // rewriting counts.
    if (auto const exact = notes.find(std::string(lang)); exact != notes.end())
        return exact->second;
    if (auto const found = notes.find(normalised); found != notes.end())
        return found->second;
    // The map is ordered by tag, so the choice is stable: "pt" with notes for "pt-BR" and "pt-PT"
    // gives "pt-BR".
    for (auto const& [tag, text] : notes)
        if (std::string_view(tag).substr(0, tag.find('-')) == primary)
            return text;
    if (auto const english = notes.find("en"); english != notes.end())
        return english->second;
    return std::nullopt;
}

int64_t now_ms()
{
    using namespace std::chrono;
    // Wall-clock time stays comparable across restarts, but it can jump in either direction when
    // the system clock is set.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace zeltocal_desktop_lib::update
