/*
 * Checks the interface files embedded in the program against the build folder, along with the
 * content types, security policy and perfect hash that go with them. An entry is a Brotli stream
 * with a recorded size, found by hashing its key, and `get` gives the decoded bytes or nothing.
 * Several table tests read the files under `ui/dist`, so that folder has to exist and match the
 * embedded table. The damage and hash tests build small tables of their own.
 */
#include "assets/app_config.h"
#include "assets/asset_table.h"
#include "assets/perfect_hash.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace assets = zeltocal_desktop_lib::assets;
namespace fs = std::filesystem;

namespace {

// The interface build that the table was generated from.
fs::path const dist = fs::path(ZC_BINARY_DIR) / "ui" / "dist";

// A file that cannot be opened gives an empty string and no error, so the fault shows only in the
// comparison that follows.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Gives each file the form of a table key: its path below `dist` with forward slashes and one in
// front, as in `/index.html`. The directory iterator promises no order, so a caller that compares
// order has to sort.
std::vector<std::string> dist_keys()
{
    std::vector<std::string> keys;
    for (auto const& entry : fs::recursive_directory_iterator(dist))
        if (entry.is_regular_file())
            keys.push_back("/" + entry.path().lexically_relative(dist).generic_string());
    return keys;
}

} // namespace

TEST(AssetTable, ServesEveryBuiltFileWithItsBytesAndType)
{
    auto keys = dist_keys();
    ASSERT_FALSE(keys.empty()) << dist;
    auto source = assets::asset_source();
    for (auto const& key : keys) {
        auto asset = source(key);
        ASSERT_TRUE(asset.has_value()) << key;
        // The leading slash has to go: joined to `dist`, a path that begins with one counts as
        // absolute and would replace it.
        EXPECT_EQ(asset->bytes, read_file(dist / key.substr(1))) << key;
        EXPECT_EQ(asset->mime_type, assets::content_type(key)) << key;
        // The fallback type is a failure here, so a new kind of file in the build needs its own
        // entry in `content_type`.
        EXPECT_NE(asset->mime_type, "application/octet-stream") << key;
    }
    // Each built file was found above, so equal counts mean that the table lists nothing beyond
    // them.
    EXPECT_EQ(assets::list().size(), keys.size());
}

TEST(AssetTable, ListsThePageFirstThenTheOtherKeysInOrder)
{
    auto files = assets::list();
    std::vector<std::string> listed;
    for (auto const& [key, bytes] : files) {
        listed.push_back(key);
        EXPECT_EQ(bytes, assets::get(key).value_or("(nothing)")) << key;
    }
    auto expected = dist_keys();
    std::sort(expected.begin(), expected.end());
    // Sorting puts `/assets/...` before `/index.html`, so the page is taken out and put back in
    // front.
    std::erase(expected, "/index.html");
    expected.insert(expected.begin(), "/index.html");
    EXPECT_EQ(listed, expected);
}

TEST(AssetTable, AnswersNothingForKeysItLacks)
{
    using namespace std::string_view_literals;
    // Keys match byte for byte: no case folding, no default page for `/`, no query removed. The
    // last key needs its `sv` suffix, which keeps the NUL as part of the key; as a plain C string
    // it would end there and be `/index.html`.
    for (std::string_view key : { "/index.htm"sv, "index.html"sv, "/INDEX.HTML"sv, "/assets/"sv, "/"sv, ""sv,
             "/index.html/"sv, "/index.html?x=1"sv, "//index.html"sv, "/index.html\0"sv }) {
        EXPECT_FALSE(assets::get(key).has_value()) << key;
        EXPECT_FALSE(assets::asset_source()(key).has_value()) << key;
    }
    // A stored asset's name without its leading slash, or cut short, is not that asset either.
    for (auto const& [key, bytes] : assets::list()) {
        EXPECT_FALSE(assets::get(key.substr(1)).has_value()) << key;
        EXPECT_FALSE(assets::get(key.substr(0, key.size() - 1)).has_value()) << key;
    }
}

// The page and its style sheet refer only to files the table serves, and the page loads no inline
// script: script-src allows our own origin and no hash is recorded.
TEST(AssetTable, PageReferencesResolveAndNeedNoScriptHash)
{
    auto page = assets::get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("<html lang=\"en\" data-app=\"calendar\">"), std::string::npos);
    EXPECT_NE(page->find("<title>Zelto Calendar</title>"), std::string::npos);
    EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);

    std::regex script_tag("<script\\b[^>]*>");
    int scripts = 0;
    for (auto it = std::sregex_iterator(page->begin(), page->end(), script_tag); it != std::sregex_iterator(); ++it) {
        ++scripts;
        // The space before `src` keeps an attribute such as `data-src` from passing for it.
        EXPECT_NE(it->str().find(" src=\"/assets/"), std::string::npos) << it->str();
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_TRUE(assets::policy_hashes("/index.html").empty());

    // References are found by pattern and kept in a set, so a file named twice counts once towards
    // the minimum below.
    std::set<std::string> referenced;
    std::regex asset_ref("/assets/[A-Za-z0-9_.-]+");
    for (auto const& [key, bytes] : assets::list()) {
        if (!key.ends_with(".html") && !key.ends_with(".css"))
            continue;
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), asset_ref); it != std::sregex_iterator(); ++it)
            referenced.insert(it->str());
    }
    EXPECT_GE(referenced.size(), 6u); // the script, the style sheet and the four font files
    for (auto const& key : referenced)
        EXPECT_TRUE(assets::get(key).has_value()) << key;
}

TEST(AssetTable, DamagedEntriesGiveNothing)
{
    auto const& real = assets::embedded_table().entries.front();
    // The cases below hold views into these four strings, so the strings must outlive the loop.
    std::string bytes(real.brotli);
    std::string flipped = bytes;
    // XOR with a non-zero mask changes the byte whatever its value was.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
    std::string truncated = bytes.substr(0, bytes.size() - 1);
    std::string trailing = bytes + "x";

    // Brotli carries no checksum: a flipped byte inside literal data decodes to other bytes of the same
    // length, so that case may be served, but never with a length other than the recorded one.
    enum class Outcome { Served, Refused, EitherOfRecordedSize };
    struct Case {
        std::string_view name;
        std::string_view brotli;
        size_t size;
        Outcome outcome;
    };
    // The recorded size is a strict check: one byte more or less than the stream decodes to is
    // refused. `plain text` is given its true length of 10, so handing it back undecoded would be
    // caught. The empty file must be served as an empty value and not mistaken for a miss.
    Case const cases[] = {
        { "intact", bytes, real.size, Outcome::Served },
        { "flipped byte", flipped, real.size, Outcome::EitherOfRecordedSize },
        { "cut short", truncated, real.size, Outcome::Refused },
        { "bytes after the stream", trailing, real.size, Outcome::Refused },
        { "recorded size too large", bytes, real.size + 1, Outcome::Refused },
        { "recorded size too small", bytes, real.size - 1, Outcome::Refused },
        { "not brotli", "plain text", 10, Outcome::Refused },
        { "empty file", "\x3f", 0, Outcome::Served },
    };
    for (auto const& c : cases) {
        std::string_view const key = "/index.html";
        // Each case wraps its bytes in a one-entry table under the same key, so the lookup itself
        // succeeds and only the decoding decides the outcome.
        assets::EmbeddedEntry const entries[] = { { key, c.brotli, c.size } };
        auto hash = assets::build_perfect_hash(std::vector<std::string_view> { key });
        ASSERT_TRUE(hash.has_value());
        assets::EmbeddedTable const table { entries, hash->seed, hash->slots };
        auto const served = assets::get(table, key);
        switch (c.outcome) {
        case Outcome::Served:
            EXPECT_TRUE(served.has_value()) << c.name;
            break;
        case Outcome::Refused:
            EXPECT_FALSE(served.has_value()) << c.name;
            break;
        case Outcome::EitherOfRecordedSize:
            if (served) {
                EXPECT_EQ(served->size(), c.size) << c.name;
            }
            break;
        }
    }
}

TEST(AssetTable, ContentTypeByExtension)
{
    struct Case {
        std::string_view key, type;
    };
    // Only the extension of the last path segment counts. In `/assets.css/readme` the dot belongs
    // to a folder, and `.js` is a whole name that starts with its dot, so both get the fallback
    // type. So does `.woff`, although `.woff2` is known.
    Case const cases[] = {
        { "/index.html", "text/html; charset=utf-8" },
        { "/assets/index-a1.js", "text/javascript; charset=utf-8" },
        { "/assets/index-a1.css", "text/css; charset=utf-8" },
        { "/assets/inter-latin-a1.woff2", "font/woff2" },
        { "/assets/logo.svg", "image/svg+xml; charset=utf-8" },
        { "/assets/logo.png", "image/png" },
        { "/assets/data.json", "application/json; charset=utf-8" },
        { "/favicon.ico", "image/x-icon" },
        { "/assets/font.woff", "application/octet-stream" },
        { "/assets.css/readme", "application/octet-stream" },
        { "/assets/.js", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(assets::content_type(c.key), c.type) << c.key;
}

TEST(AppConfig, SecurityPolicyAndIdentity)
{
    // The policy is compared as one text, with its directives in alphabetical order, so a change
    // to any of them has to be repeated here. Inline code is allowed for styles but not for
    // scripts.
    EXPECT_EQ(assets::content_security_policy(),
        "base-uri 'none'; connect-src 'none'; default-src 'self'; font-src 'self' data:; form-action 'none'; "
        "frame-src 'none'; img-src 'self' data:; object-src 'none'; script-src 'self'; "
        "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(assets::identity.product_name, "Zelto Calendar");
    EXPECT_EQ(assets::identity.main_executable_name, "zeltocalendar");
    EXPECT_EQ(assets::identity.identifier, "com.karvonix.calendar");
    // Compared with the package's version and not with a literal, so a new version needs no change
    // here.
    EXPECT_EQ(assets::identity.version, assets::identity.package.version);
}

TEST(PerfectHash, GivesEveryKeyASlotOfItsOwn)
{
    for (size_t count : { 1, 2, 7, 40, 150 }) {
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i)
            names.push_back("/assets/file-" + std::to_string(i) + ".js");
        std::vector<std::string_view> keys(names.begin(), names.end());
        auto hash = assets::build_perfect_hash(keys);
        ASSERT_TRUE(hash.has_value()) << count;
        EXPECT_TRUE(assets::perfect_hash_verify(keys, hash->seed, hash->slots)) << count;
        std::set<uint32_t> slots;
        for (size_t i = 0; i < keys.size(); ++i) {
            // The slot follows from the key, the seed and the number of slots, so a lookup must
            // use the same seed and table size as the build.
            uint32_t slot = assets::perfect_hash_slot(keys[i], hash->seed, hash->slots.size());
            // A slot holds the index of its key in `keys`, which is how a lookup gets from the
            // hash to the entry.
            EXPECT_EQ(hash->slots[slot], i) << keys[i];
            slots.insert(slot);
        }
        EXPECT_EQ(slots.size(), count);
    }
}

TEST(PerfectHash, RefusesDuplicatesAndCatchesABadTable)
{
    std::vector<std::string_view> duplicate { "/a", "/b", "/a" };
    // Equal keys land in the same slot under any seed, so no table can exist and the build has to
    // give up.
    EXPECT_FALSE(assets::build_perfect_hash(duplicate).has_value());

    // No keys at all is valid input: the result is a table without slots, not a refusal.
    auto empty = assets::build_perfect_hash(std::vector<std::string_view> {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->slots.empty());

    std::vector<std::string_view> keys { "/index.html", "/assets/a.js", "/assets/b.css" };
    auto hash = assets::build_perfect_hash(keys);
    ASSERT_TRUE(hash.has_value());
    // Swapping the slots that hold 0 and 1 makes two keys point at each other's entry, which
    // `perfect_hash_verify` must notice.
    auto swapped = hash->slots;
    auto first = std::find(swapped.begin(), swapped.end(), 0u);
    auto second = std::find(swapped.begin(), swapped.end(), 1u);
    std::iter_swap(first, second);
    EXPECT_FALSE(assets::perfect_hash_verify(keys, hash->seed, swapped));
    auto twice = hash->slots;
    twice.push_back(0); // a slot that names a key which lands elsewhere (and moves every key's slot)
    EXPECT_FALSE(assets::perfect_hash_verify(keys, hash->seed, twice));
}
