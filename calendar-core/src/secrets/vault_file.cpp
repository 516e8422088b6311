/*
 * Turns a map of text entries into an encrypted file image and back, and creates the key file that
 * goes with it. Writing serializes the entries to JSON, seals them with AES-256-GCM under a new
 * random nonce and stores nonce, ciphertext and tag as one block; decrypt_vault cuts that block
 * apart in the same order, so the two must change together. Vault and key both reach the disk
 * through write_atomic. The remaining functions build and recognise numbered file names. Buffers
 * that hold the plaintext JSON or the encoded key are wiped after use.
 */
#include <zeltocal_core/secrets/vault_file.h>

#include <zeltocal/base64.h>
#include <zeltocal/random.h>
#include <zeltocal/text.h>

#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zeltocal_core::secrets {

namespace {

// Both sizes are part of the stored layout: a change to either makes vaults already on disk
// undecryptable.
constexpr size_t nonce_size = 12;
constexpr size_t tag_size = 16;
constexpr char const* decrypt_error = "no se pudo descifrar la bóveda";

// Lets each early return in seal and open_sealed release the context, which also clears the key
// material OpenSSL keeps in it.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

using zeltocal::text::append_json_string;

// Encrypts `plaintext` and returns ciphertext followed by the tag, or nothing on any failure.
std::optional<std::string> seal(MasterKey const& key, std::span<uint8_t const, nonce_size> nonce,
    std::string_view plaintext)
{
    // OpenSSL takes lengths as int. The margin of 64 leaves room for the 16-byte tag, so the whole
    // output size stays within int too.
    if (plaintext.size() > size_t(std::numeric_limits<int>::max() - 64))
        return std::nullopt;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, since the nonce is read using the length already set.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce_size), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    // GCM ciphertext is as long as its plaintext, so 5 bytes of input need 21 bytes here: 5 of
    // ciphertext and 16 of tag.
    std::string out(plaintext.size() + tag_size, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<unsigned char const*>(plaintext.data()),
            int(plaintext.size()))
        != 1)
        return std::nullopt;
    int total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), dst + total, &len) != 1)
        return std::nullopt;
    total += len;
    if (size_t(total) != plaintext.size())
        return std::nullopt;
    // The tag exists only after the final call, and it goes directly behind the ciphertext, where
    // open_sealed looks for it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tag_size), dst + total) != 1)
        return std::nullopt;
    return out;
}

// Decrypts and authenticates ciphertext-and-tag; nothing on any failure.
std::optional<std::string> open_sealed(MasterKey const& key, std::string_view nonce, std::string_view sealed)
{
    // The nonce length is not checked here: the caller must pass exactly nonce_size bytes. An
    // input of just 16 bytes is accepted as a tag over an empty ciphertext.
    if (sealed.size() < tag_size || sealed.size() > size_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    size_t const n = sealed.size() - tag_size;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce_size), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
               reinterpret_cast<unsigned char const*>(nonce.data()))
            != 1)
        return std::nullopt;
    std::string out(n, '\0');
    // A non-null output pointer even for an empty ciphertext.
    unsigned char scratch = 0;
    auto* dst = n ? reinterpret_cast<unsigned char*>(out.data()) : &scratch;
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<unsigned char const*>(sealed.data()), int(n)) != 1)
        return std::nullopt;
    int total = len;
    // Copied because the control call takes a non-const pointer, while `sealed` is a read-only
    // view.
    std::string tag(sealed.substr(n));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag_size), tag.data()) != 1)
        return std::nullopt;
    // This call compares the tag. Until it succeeds the bytes in `out` are unauthenticated, so on
    // failure they are wiped and never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    total += len;
    out.resize(size_t(total));
    return out;
}

} // namespace

MasterKey new_master_key()
{
    MasterKey key {};
    zeltocal::system_random().fill(key);
    return key;
}

std::string encode_master_key(MasterKey const& key) { return zeltocal::base64_encode(key); }

// Accepts the text of encode_master_key with surrounding whitespace. Trimming runs again after the
// byte-order mark, because whitespace between the mark and the key would otherwise reach the
// strict decoder.
std::optional<MasterKey> decode_master_key(std::string_view text)
{
    // A byte-order mark that an editor put before the key is no part of it.
    static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    auto trimmed = zeltocal::text::trim(text);
    if (trimmed.starts_with(byte_order_mark))
        trimmed = zeltocal::text::trim(trimmed.substr(byte_order_mark.size()));
    auto bytes = zeltocal::base64_decode_strict(trimmed);
    // Valid base64 of the wrong length is refused rather than padded or cut, and the decoded bytes
    // are wiped in that case as well.
    if (!bytes || bytes->size() != MasterKey {}.size()) {
        if (bytes)
            OPENSSL_cleanse(bytes->data(), bytes->size());
        return std::nullopt;
    }
    MasterKey key {};
    std::memcpy(key.data(), bytes->data(), key.size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

zeltocal::Result<std::string> serialize_entries(Entries const& entries)
{
    std::string out = "{";
    bool first = true;
    for (auto const& [key, value] : entries) {
        // The key is checked before the value, so the second message can safely quote it. That
        // message names the key but leaves the value out.
        if (!zeltocal::text::is_valid_utf8(key))
            return zeltocal::fail("una clave de la bóveda no es UTF-8 válido");
        if (!zeltocal::text::is_valid_utf8(value))
            return zeltocal::fail("el valor de " + key + " no es UTF-8 válido");
        if (!first)
            out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_string(out, value);
    }
    out += '}';
    return out;
}

zeltocal::Result<Entries> parse_entries(std::string_view text)
{
    nlohmann::json doc;
    try {
        // Keeps the last of repeated keys; refuses trailing text, comments and ill-formed UTF-8.
        doc = nlohmann::json::parse(text);
    } catch (nlohmann::json::exception const& e) {
        return zeltocal::fail(e.what());
    }
    if (!doc.is_object())
        return zeltocal::fail("la bóveda no contiene un objeto JSON");
    Entries entries;
    for (auto const& [key, value] : doc.items()) {
        if (!value.is_string())
            return zeltocal::fail("el valor de " + key + " no es texto");
        // Repeated names were already merged by the parser, so emplace does not meet a duplicate
        // here.
        entries.emplace(key, value.get_ref<std::string const&>());
    }
    return entries;
}

zeltocal::Result<void> write_vault(std::filesystem::path const& path, MasterKey const& key, Entries const& entries)
{
    std::string plaintext = ZC_TRY(serialize_entries(entries));
    std::array<uint8_t, nonce_size> nonce {};
    // A new nonce is drawn for each write, because repeating one under the same key breaks GCM's
    // secrecy and its protection against forgery.
    zeltocal::system_random().fill(nonce);
    auto sealed = seal(key, nonce, plaintext);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!sealed)
        return zeltocal::fail("cifrar");
    // With no entries the JSON is `{}`, so the file holds 12 + 2 + 16 = 30 bytes.
    std::string buffer(reinterpret_cast<char const*>(nonce.data()), nonce.size());
    buffer += *sealed;
    return write_atomic(path, buffer);
}

zeltocal::Result<Entries> decrypt_vault(MasterKey const& key, std::string_view bytes)
{
    // Only guarantees that something follows the nonce. Inputs of 13 to 27 bytes pass here but
    // lack a full tag, so they end in the decryption error below.
    if (bytes.size() < nonce_size + 1)
        return zeltocal::fail("bóveda corta");
    auto plaintext = open_sealed(key, bytes.substr(0, nonce_size), bytes.substr(nonce_size));
    // A wrong key, altered bytes and a missing tag all give this same message; the caller cannot
    // tell them apart.
    if (!plaintext)
        return zeltocal::fail(decrypt_error);
    auto entries = parse_entries(*plaintext);
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return entries;
}

// The key is returned only once it has been written, so a caller does not go on to encrypt with a
// key that was never stored. On failure the local copy is wiped.
zeltocal::Result<MasterKey> write_key_file(std::filesystem::path const& data_folder)
{
    MasterKey key = new_master_key();
    std::string text = encode_master_key(key);
    auto written = write_atomic(data_folder / key_file_name, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (written.is_error()) {
        OPENSSL_cleanse(key.data(), key.size());
        return written.release_error();
    }
    return key;
}

zeltocal::Result<void> write_atomic(std::filesystem::path const& target, std::string_view bytes)
{
    auto temporary = target;
    temporary.replace_extension("tmp");
    auto written = zeltocal_platform::write_file_atomic(target, temporary, bytes, zeltocal_platform::FileMode::Private);
    if (written.is_error()) {
        // The error_code overload keeps a failed cleanup from throwing, and its result is dropped
        // so that the caller sees the original write error.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return written;
}

std::optional<FileTime> file_mtime(std::filesystem::path const& path) { return zeltocal_platform::file_stamp(path); }

namespace {

// The entry when its name is `prefix` followed by an optional sign and at least one digit, the number
// fitting in 64 bits.
std::optional<QuarantineFile> numbered_name(std::filesystem::path const& entry, std::string_view prefix)
{
    std::string const name = zeltocal::text::decode_utf8_lossy(entry.filename().native());
    // A name equal to the bare prefix is refused, which also guarantees that `rest` has a first
    // character to read below.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    for (char const c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t const digit = uint64_t(c - '0');
        // Tests for overflow before multiplying. With magnitude 1844674407370955161, a digit of 5
        // gives exactly the uint64_t maximum and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    uint64_t const max_positive = uint64_t(std::numeric_limits<int64_t>::max());
    int64_t number;
    if (negative) {
        if (magnitude > max_positive + 1)
            return std::nullopt;
        // The negative range reaches one further than the positive. Magnitude 9223372036854775808
        // does not fit in int64_t before negation, so the minimum is chosen directly.
        number = magnitude == max_positive + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
    } else {
        if (magnitude > max_positive)
            return std::nullopt;
        number = int64_t(magnitude);
    }
    return QuarantineFile { number, entry };
}

} // namespace

std::optional<QuarantineFile> is_quarantine_name(std::filesystem::path const& entry)
{
    return numbered_name(entry, quarantine_prefix);
}

std::optional<QuarantineFile> is_recovered_name(std::filesystem::path const& entry)
{
    return numbered_name(entry, recovered_prefix);
}

// Times before the epoch are clamped, so -5 yields the prefix followed by `0` and the number never
// carries a sign.
std::string quarantine_name(int64_t unix_millis)
{
    return std::string(quarantine_prefix) + std::to_string(unix_millis < 0 ? 0 : unix_millis);
}

std::filesystem::path recovered_path(std::filesystem::path const& quarantined)
{
    std::string name = quarantined.filename().native();
    static constexpr std::string_view from = "unreadable";
    static constexpr std::string_view to = "recovered";
    // Replaces each occurrence in the file name, leaving the folder alone, and resumes after the
    // inserted word: `unreadable-17` becomes `recovered-17`. A name without the word comes back
    // unchanged, so the result can equal the input path.
    for (size_t pos = name.find(from); pos != std::string::npos; pos = name.find(from, pos + to.size()))
        name.replace(pos, from.size(), to);
    return quarantined.parent_path() / name;
}

} // namespace zeltocal_core::secrets
