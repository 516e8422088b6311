/*
 * Checks the formats the vault relies on: the encrypted file, the JSON inside it, the text of the
 * master key and the names of files set aside. The encryption tests write with write_vault into a
 * temporary folder, read the raw bytes back and hand them to decrypt_vault, so the bytes
 * themselves can be measured, cut and altered. The parsing tests call their functions directly,
 * mainly through tables that pair an input with whether it must be accepted. A stored file from
 * another implementation guards against a writer and reader that agree only with each other.
 */
#include "secrets_fixture.h"

#include <zeltocal/base64.h>
#include <zeltocal_core/secrets/vault_file.h>

#include <gtest/gtest.h>

using namespace zeltocal_core::secrets;
using secrets_test::TempDir;

namespace {

// Fills the key with consecutive bytes from `first`, wrapping at 256: test_key() is 0, 1, 2 and so
// on up to 31, and test_key(1) differs from it in every byte. The result is the same on each run,
// so the stored file known.key can hold test_key().
MasterKey test_key(uint8_t first = 0)
{
    MasterKey key {};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(first + i);
    return key;
}

std::filesystem::path data_file(std::string_view name) { return std::filesystem::path(ZC_TEST_DATA_DIR) / "secrets" / name; }

} // namespace

TEST(VaultFile, EmptyVaultRoundTripsInThirtyBytes)
{
    TempDir dir;
    auto const path = dir / "vault.bin";
    ASSERT_TRUE(write_vault(path, test_key(), {}).has_value());
    auto const bytes = secrets_test::read_bytes(path);
    EXPECT_EQ(bytes.size(), 30u); // nonce 12 + "{}" + tag 16
    auto entries = decrypt_vault(test_key(), bytes);
    ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
    EXPECT_TRUE(entries->empty());
    // A write goes through vault.tmp, so a finished one must leave no such file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.tmp"));
    EXPECT_EQ(secrets_test::mode_of(path), 0600u);
}

TEST(VaultFile, EveryWriteDrawsAFreshNonce)
{
    TempDir dir;
    Entries const entries { { "acc/a/password", "x" } };
    ASSERT_TRUE(write_vault(dir / "vault.bin", test_key(), entries).has_value());
    auto const first = secrets_test::read_bytes(dir / "vault.bin");
    ASSERT_TRUE(write_vault(dir / "vault.bin", test_key(), entries).has_value());
    auto const second = secrets_test::read_bytes(dir / "vault.bin");
    ASSERT_EQ(first.size(), second.size());
    // The first 12 bytes are the nonce. AES-GCM loses its protection when one key is used twice
    // with the same nonce, so even rewriting identical entries has to draw a new one.
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
    EXPECT_NE(first.substr(12), second.substr(12));
    EXPECT_EQ(*decrypt_vault(test_key(), second), entries);
}

// A file made by an independent AES-GCM implementation: nonce, ciphertext, tag; the plaintext is the
// compact JSON this program writes for the same entries.
TEST(VaultFile, ReadsAFileOfTheKnownLayout)
{
    // The stored key is decoded first and then used on the stored vault, so the key text and the
    // file layout are both held to bytes this program did not write.
    auto const key = decode_master_key(secrets_test::read_bytes(data_file("known.key")));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, test_key());
    auto entries = decrypt_vault(*key, secrets_test::read_bytes(data_file("known.bin")));
    ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
    Entries const expected {
        { "acc/caldav-0123456789/password", "pa\"ss\\wörd" },
        { "acc/google-abcdef0123/oauth", "{\"t\":1}" },
    };
    EXPECT_EQ(*entries, expected);
    // The writing side is compared as plaintext, because the fresh nonce makes the encrypted bytes
    // of a new write differ from known.bin each time.
    EXPECT_EQ(*serialize_entries(expected),
        R"({"acc/caldav-0123456789/password":"pa\"ss\\wörd","acc/google-abcdef0123/oauth":"{\"t\":1}"})");
}

TEST(VaultFile, SerialisesInByteOrderWithJsonEscapes)
{
    // Given out of order on purpose. The output follows byte values: a (0x61), b (0x62), then é,
    // whose first UTF-8 byte is 0xC3. JSON requires escapes only below 0x20, so 0x1f is escaped
    // while 0x7f is written as it is.
    Entries const entries { { "b", "\n\t\x01\x1f\x7f" }, { "a", "é" }, { "\xc3\xa9", "q\"" } };
    EXPECT_EQ(*serialize_entries(entries), "{\"a\":\"é\",\"b\":\"\\n\\t\\u0001\\u001f\x7f\",\"é\":\"q\\\"\"}");
    // The byte 0xff cannot occur in UTF-8, so the entry is refused instead of being written as
    // invalid JSON.
    EXPECT_TRUE(serialize_entries({ { "a", "\xff" } }).is_error());
}

TEST(VaultFile, ShortAndDamagedFilesGiveTheirErrors)
{
    TempDir dir;
    ASSERT_TRUE(write_vault(dir / "vault.bin", test_key(), { { "k", "v" } }).has_value());
    auto const good = secrets_test::read_bytes(dir / "vault.bin");

    // Up to 12 bytes there is at most a nonce and nothing after it, which is reported as a short
    // vault.
    for (size_t size : { 0, 1, 12 })
        EXPECT_EQ(decrypt_vault(test_key(), good.substr(0, size)).error().to_string(), "bóveda corta") << size;
    // From 13 bytes on the answer is the decryption error, even where the 16-byte tag cannot fit:
    // nonce and tag need 12 + 16 = 28 bytes. At 28 the ciphertext is empty and the tag does not
    // match.
    for (size_t size : { 13, 20, 27, 28 })
        EXPECT_EQ(decrypt_vault(test_key(), std::string(size, '\0')).error().to_string(),
            "no se pudo descifrar la bóveda")
            << size;

    // Goes through every bit of nonce, ciphertext and tag. The plaintext {"k":"v"} has 9 bytes, so
    // the file has 12 + 9 + 16 = 37 bytes and 296 bits; bit 100, for instance, is bit 4 of byte
    // 12, the first byte of ciphertext.
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        auto flipped = good;
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        auto result = decrypt_vault(test_key(), flipped);
        ASSERT_TRUE(result.is_error()) << bit;
        EXPECT_EQ(result.error().to_string(), "no se pudo descifrar la bóveda") << bit;
    }
    // A wrong key gives the same message as a damaged file, since a failed tag check cannot tell
    // the two apart.
    EXPECT_EQ(decrypt_vault(test_key(1), good).error().to_string(), "no se pudo descifrar la bóveda");
}

TEST(VaultFile, PlaintextMustBeOneObjectOfStrings)
{
    struct Case { std::string_view text; bool ok; };
    static constexpr Case cases[] = {
        { R"({"a":"b"})", true },
        { " \t\r\n{\"a\":\"b\"}\n ", true },
        { R"({"a":1})", false },
        { R"({"a":{"b":"c"}})", false },
        { R"({"a":null})", false },
        { R"(["a"])", false },
        { R"("a")", false },
        { R"({"a":"b"} x)", false },
        { R"({"a":"b"}{})", false },
        { "", false },
        { "{\"a\":\"\xff\"}", false },
        { "\x0c{\"a\":\"b\"}", false }, // form feed is not JSON white space
    };
    for (auto const& c : cases) {
        auto result = parse_entries(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.text;
        if (result.is_error()) {
            EXPECT_FALSE(result.error().to_string().empty());
        }
    }
    // A repeated name is accepted and its last value wins: "a" is first "1", then "2".
    EXPECT_EQ(parse_entries(R"({"a":"1","b":"x","a":"2"})")->at("a"), "2");
}

TEST(VaultFile, MasterKeyTextIsStrictBase64OfThirtyTwoBytes)
{
    auto const key = test_key(7);
    auto const text = encode_master_key(key);
    // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving three
    // characters and one fill: 44 in all, with the last data character at index 42.
    ASSERT_EQ(text.size(), 44u);
    ASSERT_EQ(text.back(), '=');
    ASSERT_NE(text[42], '=');

    // 31 and 33 bytes also encode to 44 characters, with two fills and with none, so checking the
    // length of the text would not be enough to refuse them.
    std::vector<uint8_t> const b31(31, 1), b33(33, 1);
    std::string flipped_bits = text;
    // The last data character carries 6 bits but only 4 belong to the key; the lower 2 must be
    // zero. Here the last key byte is 38 (0x26), so the character is 'Y' (24) and becomes 'Z'
    // (25), which sets a leftover bit. A lenient decoder would read the same key from both.
    flipped_bits[42] = flipped_bits[42] == 'A' ? 'B' : char(flipped_bits[42] + 1); // leftover bits not zero

    struct Case { std::string input; bool ok; };
    Case const cases[] = {
        { text, true },
        { text + "\n", true },
        { text + "\r\n", true },
        { "  " + text + "\t ", true },
        { "\u00a0" + text + "\u3000", true }, // Unicode white space is trimmed too
        { "\xEF\xBB\xBF" + text + "\n", true }, // a byte-order mark an editor put before the key
        { " \xEF\xBB\xBF" + text, true },
        { text + std::string(1, '\0'), false },    // a NUL is no white space
        { "\xEF\xBB\xBF", false },
        { text.substr(0, 43), false },         // fill missing
        { text + "=", false },                 // a second fill too many
        { text.substr(0, 42) + "==", false },  // fill where data belongs
        { zeltocal::base64_encode(b31), false },
        { zeltocal::base64_encode(b33), false },
        { flipped_bits, false },
        { text.substr(0, 20) + " " + text.substr(20), false },
        { "", false },
    };
    for (auto const& c : cases) {
        auto decoded = decode_master_key(c.input);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.input;
        if (decoded) {
            EXPECT_EQ(*decoded, key);
        }
    }
}

TEST(VaultFile, KeyFileIsPrivateAndHoldsTheKey)
{
    TempDir dir;
    // Under a umask such as 077 a file created with 0666 would still come out as 0600 and hide the
    // mistake. The umask belongs to the whole process, so the old one is put back before an
    // assertion can end the test.
    auto const old_umask = ::umask(0); // the mode must not depend on the umask
    auto key = write_key_file(dir.path());
    ::umask(old_umask);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    auto const text = secrets_test::read_bytes(dir / "vault.key");
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(decode_master_key(text), *key);
    EXPECT_EQ(secrets_test::mode_of(dir / "vault.key"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.tmp"));
    // A second call on the same folder returns a new key, not the one already stored there, so it
    // cannot serve to read an existing key.
    EXPECT_NE(*write_key_file(dir.path()), *key);
}

TEST(VaultFile, SetAsideNames)
{
    // `number` is empty for names that must not match. The digits are read as a signed 64-bit
    // value with an optional sign: both limits are accepted, and 9223372036854775808, one above
    // the maximum, is refused.
    struct Case { std::string_view name; std::optional<int64_t> number; };
    static constexpr Case cases[] = {
        { "vault.bin.unreadable-1700000000123", 1700000000123 },
        { "vault.bin.unreadable-+5", 5 },
        { "vault.bin.unreadable--3", -3 },
        { "vault.bin.unreadable-9223372036854775807", INT64_MAX },
        { "vault.bin.unreadable--9223372036854775808", INT64_MIN },
        { "vault.bin.unreadable-", std::nullopt },
        { "vault.bin.unreadable-+", std::nullopt },
        { "vault.bin.unreadable-12a", std::nullopt },
        { "vault.bin.unreadable- 12", std::nullopt },
        { "vault.bin.unreadable-99999999999999999999", std::nullopt },
        { "vault.bin.unreadable-9223372036854775808", std::nullopt },
        { "vault.bin.recovered-12", std::nullopt },
        { "vault.bin", std::nullopt },
    };
    for (auto const& c : cases) {
        auto found = is_quarantine_name(std::filesystem::path("/data") / c.name);
        ASSERT_EQ(found.has_value(), c.number.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->number, *c.number) << c.name;
            // The path is kept as found, because the number alone cannot rebuild the name: "+5"
            // and "5" both give 5.
            EXPECT_EQ(found->path, std::filesystem::path("/data") / c.name);
        }
    }
    EXPECT_EQ(quarantine_name(1700000000123), "vault.bin.unreadable-1700000000123");
    // A negative time is raised to 0 when a name is made, although names with negative numbers are
    // still recognised when read.
    EXPECT_EQ(quarantine_name(-5), "vault.bin.unreadable-0");
    EXPECT_EQ(recovered_path("/data/vault.bin.unreadable-5"), std::filesystem::path("/data/vault.bin.recovered-5"));
    // What an earlier version kept once merged: the same rule under its own prefix.
    EXPECT_EQ(is_recovered_name("/data/vault.bin.recovered--12")->number, -12);
    EXPECT_FALSE(is_recovered_name("/data/vault.bin.recovered-12a"));
    EXPECT_FALSE(is_recovered_name("/data/vault.bin.unreadable-12"));
}
