/*
 * Checks, without any network, the steps between a downloaded feed and what is reported about it.
 * verify_feed() takes the envelope through size, format, key, Base64 and signature before it reads
 * the signed payload, and resolves package addresses against the feed's own. The version it yields
 * is what compare_versions() ranks, its notes are what pick_notes() chooses from, and UpdateState
 * carries the outcome as JSON or debug text. choose_feed_url() belongs before all this and decides
 * which address is asked.
 */
#include "update_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace update_test;
using nlohmann::json;

// The base for relative package addresses: «pkg/zeltocal.deb» lands under its calendar/v1 folder.
// Nothing connects to it.
std::string const FEED_URL = "https://updates.example.com/calendar/v1/stable.json";

// A feed whose envelope is edited after signing.
std::string edited(FeedKey const& key, std::string const& payload_text, std::function<void(json&)> const& edit)
{
    json envelope = json::parse(key.feed(payload_text));
    edit(envelope);
    return envelope.dump();
}

TEST(VerifyFeed, RefusesEachFaultWithItsOwnMessage)
{
    FeedKey key;
    FeedKey other;
    std::string good = payload("1.0.0").dump();
    // Base64 pads unless the length divides by 3: 60 bytes give 80 characters and no «=», 61 give
    // 84 ending in «==». Without padding to strip, the case «payload without padding» would be a
    // valid feed.
    if (good.size() % 3 == 0)
        good += ' '; // so that its Base64 needs padding
    std::string const signature = key.sign(good);
    // Grows a good feed to an exact size with blanks before the closing brace: the envelope stays
    // valid JSON and the signed payload is untouched, so only the size can fail. The size asked
    // for must not be below the feed's own, or the unsigned subtraction wraps round.
    auto const padded = [&](size_t size) {
        std::string feed = key.feed(good);
        feed.insert(feed.size() - 1, std::string(size - feed.size(), ' '));
        return feed;
    };
    std::string unpadded = base64(good);
    while (unpadded.ends_with('='))
        unpadded.pop_back();
    // The changed text parses to the same values as the original, so its refusal shows that the
    // signature covers bytes and not meaning.
    std::string changed = good;
    changed.insert(changed.find(','), " "); // one byte of spacing

    struct Case {
        std::string name, feed, error;
    };
    // A fault is reported by the first step that meets it: «format 1.0» also lacks a payload and a
    // signature, yet ends at the envelope. A missing payload has no message of its own and fails
    // as a bad signature, while a missing signature reads like one of 63 bytes. The payload cases
    // at the end are properly signed, so they get as far as the checks on app and version.
    Case const cases[] = {
        { "one byte over the limit", padded(update::FEED_MAX_BYTES + 1), "canal demasiado grande" },
        { "array envelope", "[1]", "sobre desconocido" },
        { "format 2", edited(key, good, [](json& e) { e["format"] = 2; }), "sobre desconocido" },
        { "format 1.0", R"({"format":1.0,"key":"c1"})", "sobre desconocido" },
        { "format text", edited(key, good, [](json& e) { e["format"] = "1"; }), "sobre desconocido" },
        { "no key", edited(key, good, [](json& e) { e.erase("key"); }), "sin llave" },
        { "numeric key", edited(key, good, [](json& e) { e["key"] = 1; }), "sin llave" },
        { "unknown key", edited(key, good, [](json& e) { e["key"] = "c2"; }), "llave c2 desconocida" },
        { "payload without padding", edited(key, good, [&](json& e) { e["payload"] = unpadded; }),
            "Base64 no válido en «payload»" },
        { "signature with a blank", edited(key, good, [&](json& e) { e["signature"] = " " + signature; }),
            "Base64 no válido en «signature»" },
        { "no signature", edited(key, good, [](json& e) { e.erase("signature"); }), "firma" },
        { "63-byte signature", edited(key, good, [](json& e) { e["signature"] = base64(std::string(63, 'x')); }),
            "firma" },
        { "no payload", edited(key, good, [](json& e) { e.erase("payload"); }), "FIRMA NO VÁLIDA" },
        { "another key's signature", other.feed(good), "FIRMA NO VÁLIDA" },
        { "one payload byte changed", edited(key, good, [&](json& e) { e["payload"] = base64(changed); }),
            "FIRMA NO VÁLIDA" },
        { "app in other case", key.feed(json { { "format", 1 }, { "app", "com.karvonix.Calendar" }, { "version", "2" } }.dump()),
            "canal de otra app" },
        { "payload format 1.0", key.feed(R"({"format":1.0,"app":"com.karvonix.calendar","version":"2"})"),
            "canal de otra app" },
        { "payload array", key.feed("[]"), "canal de otra app" },
        { "no version", key.feed(R"({"format":1,"app":"com.karvonix.calendar","version":2})"), "sin versión" },
    };
    for (auto const& c : cases) {
        auto check = update::verify_feed(c.feed, FEED_URL, key.table());
        ASSERT_FALSE(check.has_value()) << c.name;
        EXPECT_EQ(check.error().to_string(), c.error) << c.name;
    }
    // Exactly at the limit the feed is read.
    EXPECT_TRUE(update::verify_feed(padded(update::FEED_MAX_BYTES), FEED_URL, key.table()).has_value());
    // Bytes that are no JSON give the reader's own text.
    auto broken = update::verify_feed("{\"format\":", FEED_URL, key.table());
    ASSERT_FALSE(broken.has_value());
    EXPECT_NE(broken.error().to_string().find("parse error"), std::string::npos) << broken.error().to_string();
    // The built-in key does not know the test's signature.
    EXPECT_EQ(update::verify_feed(key.feed(good), FEED_URL).error().to_string(), "FIRMA NO VÁLIDA");
}

TEST(VerifyFeed, ReadsTheOptionalPartsAndDropsFaultyOnes)
{
    FeedKey key;
    json full = payload("1.2.0");
    full["notes"] = { { "es-ES", "Novedades" }, { "en", "News" } };
    // A download has two accepted spellings, an object with sha256 and size or a list of the two
    // in that order. The hash keeps its case: AB is not folded to lower case.
    full["downloads"] = { { "deb", { { "sha256", "AB" }, { "size", 1000 } } }, { "appimage", json::array({ "cd", 5 }) } };
    full["released"] = "2026-12-01";
    full["page"] = "http://example.com/release"; // carried as it is: no address rule for the page
    full["format"] = 1;
    std::string text = full.dump();
    text.insert(1, R"("version":"0.0.1",)"); // a key written twice: the last one counts
    // One address for each outcome: relative is joined to the feed's folder, https passes, plain
    // http is dropped unless it points at this machine, and a number is dropped. A dropped address
    // leaves the others in place.
    json const urls { { "deb", "pkg/zeltocal.deb" }, { "appimage", "https://cdn.example.com/z.AppImage" },
        { "rpm", "http://cdn.example.com/z.rpm" }, { "nsis", 5 }, { "flatpak", "http://127.0.0.1:8080/z.flatpak" } };

    auto check = update::verify_feed(key.feed(text, urls), FEED_URL, key.table());
    ASSERT_TRUE(check.has_value()) << check.error().to_string();
    EXPECT_EQ(check->version, "1.2.0");
    EXPECT_EQ(check->notes.at("es-ES"), "Novedades");
    EXPECT_EQ(check->downloads.at("deb"), (update::Download { "AB", 1000 }));
    EXPECT_EQ(check->downloads.at("appimage"), (update::Download { "cd", 5 }));
    EXPECT_EQ(check->released, "2026-12-01");
    EXPECT_EQ(check->page, "http://example.com/release");
    std::map<std::string, std::string> const expected_urls {
        { "appimage", "https://cdn.example.com/z.AppImage" },
        { "deb", "https://updates.example.com/calendar/v1/pkg/zeltocal.deb" },
        { "flatpak", "http://127.0.0.1:8080/z.flatpak" },
    };
    EXPECT_EQ(check->urls, expected_urls);

    struct Case {
        char const* name;
        json notes, downloads;
        bool notes_empty, downloads_empty;
    };
    // Unlike addresses, notes and downloads stand or fall as a whole: the rpm entry with size 2 is
    // sound, but the deb beside it has no size, so downloads come out empty. The feed itself is
    // still accepted, and a fault in one part does not empty the other.
    Case const cases[] = {
        { "a note that is no text", { { "en", "x" }, { "es", 1 } }, { { "deb", { "aa", 1 } } }, true, false },
        { "a download without size", { { "en", "x" } }, { { "deb", { { "sha256", "aa" } } }, { "rpm", { "bb", 2 } } },
            false, true },
        { "a negative size", { { "en", "x" } }, { { "deb", { "aa", -1 } } }, false, true },
        { "a fractional size", { { "en", "x" } }, { { "deb", { "aa", 1.5 } } }, false, true },
        { "a list of three", { { "en", "x" } }, { { "deb", { "aa", 1, 2 } } }, false, true },
        { "notes that are a list", json::array({ "x" }), json::object(), true, true },
    };
    for (auto const& c : cases) {
        json p = payload("2.0.0");
        p["notes"] = c.notes;
        p["downloads"] = c.downloads;
        auto got = update::verify_feed(key.feed(p.dump()), FEED_URL, key.table());
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->notes.empty(), c.notes_empty) << c.name;
        EXPECT_EQ(got->downloads.empty(), c.downloads_empty) << c.name;
    }
    // An exponent form is no size either (nlohmann reads 1e3 as a float).
    auto exponent = update::verify_feed(
        key.feed(R"({"format":1,"app":"com.karvonix.calendar","version":"2","downloads":{"deb":["aa",1e3]}})"), FEED_URL,
        key.table());
    ASSERT_TRUE(exponent.has_value());
    EXPECT_TRUE(exponent->downloads.empty());
}

TEST(CompareVersions, ReadsDottedNumbers)
{
    struct Case {
        char const* a;
        char const* b;
        std::strong_ordering order;
    };
    // Parts are compared as numbers, so 10 beats 9, and a missing part counts as 0. A part that is
    // not wholly a number also counts as 0: in 1.2.3+7 the last part is «3+7», which makes it
    // equal to 1.2.0, and v2.0 reads as 0.0, below 1.0. A leading plus is accepted, so +2 is 2.
    Case const cases[] = {
        { "1.2.10", "1.2.9", std::strong_ordering::greater },
        { "1.2", "1.2.0", std::strong_ordering::equal },
        { "1.3.0-beta", "1.3.0", std::strong_ordering::equal },
        { "v2.0", "1.0", std::strong_ordering::less },
        { "1.2.3+7", "1.2.0", std::strong_ordering::equal },
        { "01.2", "1.2", std::strong_ordering::equal },
        { "1.2.3.1", "1.2.3", std::strong_ordering::greater },
        { "+2", "1", std::strong_ordering::greater },
        { "18446744073709551616", "0", std::strong_ordering::equal }, // past 64 bits reads as 0
        { "18446744073709551615", "1", std::strong_ordering::greater },
        { "", "0.0", std::strong_ordering::equal },
    };
    for (auto const& c : cases)
        EXPECT_EQ(update::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(PickNotes, ChoosesByLanguage)
{
    struct Case {
        std::map<std::string, std::string> notes;
        char const* lang;
        std::optional<std::string> chosen;
    };
    // The exact tag wins, with «_» read as «-», then another tag of the same language, then
    // English, then nothing. Among regional variants the cases take the first in the map's key
    // order: es-ES before es-MX, es-419 before es-MX. Letter case matters: «ES» does not find
    // es-ES and falls to en.
    Case const cases[] = {
        { { { "es-ES", "es-ES" }, { "es-MX", "es-MX" } }, "es", "es-ES" },
        { { { "es-419", "es-419" }, { "es-MX", "es-MX" } }, "es", "es-419" },
        { { { "pt-BR", "pt-BR" } }, "pt_BR", "pt-BR" },
        { { { "fr", "fr" } }, "fr-CA", "fr" },
        { { { "es-ES", "es-ES" }, { "en", "en" } }, "ES", "en" },
        { { { "fr", "fr" } }, "de", std::nullopt },
        { { { "es", "es" }, { "es-ES", "es-ES" } }, "es", "es" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(update::pick_notes(c.notes, c.lang), c.chosen) << c.lang;
}

TEST(UpdateState, JsonAndDebugForms)
{
    using namespace update::states;
    struct Case {
        update::UpdateState state;
        char const* json_text;
        char const* debug;
    };
    // Both forms are compared as text, so field order and spacing are fixed. An absent value is
    // null in JSON and None in the debug form. Line breaks and quotes are escaped in both, accents
    // are not, and the single backslash of the last case is doubled in both.
    Case const cases[] = {
        { Idle {}, R"({"state":"idle"})", "Idle" },
        { Checking {}, R"({"state":"checking"})", "Checking" },
        { UpToDate { 1700000000123 }, R"({"state":"upToDate","at":1700000000123})", "UpToDate { at: 1700000000123 }" },
        { Available { "1.2.0", "", std::nullopt, std::nullopt, std::nullopt },
            R"({"state":"available","version":"1.2.0","notes":"","kind":null,"page":null,"size":null})",
            R"(Available { version: "1.2.0", notes: "", kind: None, page: None, size: None })" },
        { Available { "1.2.0", "Línea\n\"nueva\"", "deb", "https://x", 10 },
            R"({"state":"available","version":"1.2.0","notes":"Línea\n\"nueva\"","kind":"deb","page":"https://x","size":10})",
            R"(Available { version: "1.2.0", notes: "Línea\n\"nueva\"", kind: Some("deb"), page: Some("https://x"), size: Some(10) })" },
        { Downloading { "1.2.0", 5, 10 }, R"({"state":"downloading","version":"1.2.0","done":5,"total":10})",
            R"(Downloading { version: "1.2.0", done: 5, total: 10 })" },
        { Ready { "1.2.0", "/d/updates/z.deb" }, R"({"state":"ready","version":"1.2.0","path":"/d/updates/z.deb"})",
            R"(Ready { version: "1.2.0", path: "/d/updates/z.deb" })" },
        { Failed { "HTTP 404 Not Found\\x" }, R"({"state":"failed","error":"HTTP 404 Not Found\\x"})",
            R"(Failed { error: "HTTP 404 Not Found\\x" })" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.state.write_json(), c.json_text);
        EXPECT_EQ(c.state.debug_text(), c.debug);
    }
}

TEST(ChooseFeedUrl, TakesOnlyAllowedAddresses)
{
    std::string const fallback(update::default_feed_url());
    EXPECT_EQ(fallback, "https://karvonix.com/calendar/updates/v1/stable.json");
    struct Case {
        std::optional<std::string_view> value;
        std::string chosen;
    };
    // An https mirror is taken, plain http only when it names this machine by number or by name.
    // The rest, an unset value included, gives the built-in address and no error.
    Case const cases[] = {
        { "http://127.0.0.1:8080/f.json", "http://127.0.0.1:8080/f.json" },
        { "http://localhost/f.json", "http://localhost/f.json" },
        { "https://mirror.example.com/f.json", "https://mirror.example.com/f.json" },
        { "http://mirror.example.com/f.json", fallback },
        { "", fallback },
        { "no es una dirección", fallback },
        { std::nullopt, fallback },
    };
    for (auto const& c : cases)
        EXPECT_EQ(update::choose_feed_url(c.value), c.chosen) << c.value.value_or("(unset)");
}

} // namespace
