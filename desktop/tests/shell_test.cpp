/*
 * Checks the parts of the shell that can be tried without opening a window: the script text that
 * carries an event to the page, the rules for event names and addresses, the single answer of a
 * responder, and the language tags made from locale names. Most checks are tables of inputs run in
 * a loop, with the failing input printed.
 */
#include "shell/languages.h"
#include "shell/page_script.h"
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace shell = zeltocal_desktop_lib::shell;

namespace {

// The text the page will parse: the string literal between "JSON.parse(" and the closing "));",
// read back as the script engine reads it (a JSON string literal is a valid script string literal).
std::string literal_in(std::string const& script)
{
    // The end is searched from the back because a payload may itself hold the closing characters.
    // The 11 skipped below is the length of "JSON.parse(".
    auto start = script.find("JSON.parse(");
    auto end = script.rfind("));");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    auto literal = script.substr(start + 11, end - start - 11);
    // Parsing undoes one level of quoting, which leaves the payload text itself and not the value
    // it describes.
    return nlohmann::json::parse(literal).get<std::string>();
}

} // namespace

TEST(DispatchScript, CarriesThePayloadUnchangedWhateverItHolds)
{
    // These hold what could end a string or a script early: quotes with a parenthesis, a closing
    // script tag, escaped control characters, and U+2028 and U+2029, which older script engines
    // take as line ends. The last one shows that outer spaces survive, so the text is carried and
    // not written anew.
    std::string const payloads[] = {
        R"({"why":"local"})",
        R"({"text":"\"); alert(1); (\""})",
        R"({"text":"</script><script>alert(1)</script>"})",
        "{\"text\":\"line\\nbreak \\\\ back\\u0000slash\"}",
        "{\"text\":\"sep \xE2\x80\xA8 para \xE2\x80\xA9 \xC3\xA9\"}",
        "[1, 2.5, -3e10, true, null]",
        "  \"padded\"  ",
    };
    for (auto const& payload : payloads) {
        auto script = shell::dispatch_script("changed", payload);
        ASSERT_TRUE(script) << payload;
        EXPECT_TRUE(script->starts_with("window.__zcShell && window.__zcShell.dispatch(\"changed\", JSON.parse("));
        EXPECT_EQ(literal_in(*script), payload);
        // Nothing of the payload stands outside the literal: one line, one statement.
        EXPECT_EQ(script->find('\n'), std::string::npos) << payload;
    }
}

TEST(DispatchScript, DropsBadNamesAndPayloadsThatAreNotJson)
{
    struct Case {
        std::string_view event;
        std::string_view payload;
    };
    // The first four rows have a bad name with a good payload and the other six the reverse, so
    // each row has one reason to be refused. A complete value followed by a second one also counts
    // as bad.
    Case const cases[] = {
        { "", "null" },
        { "bad name", "null" },
        { "quote\"", "null" },
        { "paren(", "null" },
        { "changed", "" },
        { "changed", "{\"a\":1" },
        { "changed", "{\"a\":1} {}" },
        { "changed", "undefined" },
        { "changed", "{\"a\":\"\xFF\"}" }, // not UTF-8
        { "changed", "1); alert(1" },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(shell::dispatch_script(c.event, c.payload)) << c.event << " / " << c.payload;
}

TEST(EventName, AllowsLettersDigitsAndFourMarks)
{
    // Together the two good names use all four marks: hyphen, slash, colon and underscore.
    EXPECT_TRUE(shell::is_valid_event_name("open-link"));
    EXPECT_TRUE(shell::is_valid_event_name("a/b:c_D9"));
    for (std::string_view bad : { "", "a b", "a.b", "a'b", "é", "a\nb", "a\\b" })
        EXPECT_FALSE(shell::is_valid_event_name(bad)) << bad;
}

TEST(ExternalLink, OnlyWebMailAndPhoneSchemes)
{
    // The scheme is matched without regard to case but must stand at the very start and be
    // complete: a leading space or dash and "httpx" are all refused.
    for (std::string_view ok : { "http://x", "https://example.com/a", "HTTPS://EXAMPLE.COM", "mailto:a@b.c", "tel:+341" })
        EXPECT_TRUE(shell::is_external_link(ok)) << ok;
    for (std::string_view bad : { "", "javascript:alert(1)", "file:///etc/passwd", "zc-app://calendar/index.html",
             "data:text/html,x", "-http://x", " https://x", "httpx://x", "ftp://x" })
        EXPECT_FALSE(shell::is_external_link(bad)) << bad;
}

TEST(OwnOrigin, OnlyOurSchemeAndHost)
{
    EXPECT_TRUE(shell::is_own_origin("zc-app://calendar/index.html"));
    // The host has to match as a whole, since this one merely begins with ours.
    EXPECT_FALSE(shell::is_own_origin("zc-app://calendar.evil/index.html"));
    EXPECT_FALSE(shell::is_own_origin("zc-app://other/index.html"));
    EXPECT_FALSE(shell::is_own_origin("https://calendar/"));
}

TEST(OpenWithSystemHandler, RefusesOtherSchemesAndControlCharactersWithoutStartingAnything)
{
    // The fourth text starts with an allowed scheme, so the line break inside it must be what gets
    // it refused.
    for (std::string bad : { "javascript:alert(1)", "file:///etc/passwd", "--help", "https://x\n--new-window", "" })
        EXPECT_TRUE(shell::open_with_system_handler(bad).is_error()) << bad;
}

namespace {

// Records each answer in order. The handler may run on another thread, hence the mutex, and it
// keeps a pointer to this object, so an Answers must outlive the responders it hands out.
struct Answers {
    std::mutex mutex;
    std::vector<std::pair<shell::Responder::Outcome, std::string>> list;

    shell::Responder responder()
    {
        return shell::Responder::to_handler([this](shell::Responder::Outcome outcome, std::string text) {
            std::lock_guard lock(mutex);
            list.emplace_back(outcome, std::move(text));
        });
    }
};

} // namespace

TEST(Responder, AnswersOnceWhicheverCopyAnswersFirst)
{
    Answers answers;
    {
        // The inner block destroys both copies before the count, so an extra rejection on
        // destruction would show up. Joining the thread first makes its answer the earliest.
        auto responder = answers.responder();
        auto copy = responder;
        std::thread([copy] { copy.resolve("42"); }).join();
        EXPECT_TRUE(responder.answered());
        responder.reject("too late");
        responder.resolve("43");
    }
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0].first, shell::Responder::Outcome::Resolved);
    EXPECT_EQ(answers.list[0].second, "42");
}

TEST(Responder, DroppedWithoutAnswerRejectsOnce)
{
    Answers answers;
    {
        auto responder = answers.responder();
        // The closure owns the responder and is gone after join. The moved-from original dies at
        // the end of the block and must not add a second rejection.
        std::thread([moved = std::move(responder)] {}).join();
    }
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0].first, shell::Responder::Outcome::Rejected);
    EXPECT_EQ(answers.list[0].second, "sin respuesta");

    shell::Responder empty;
    empty.resolve("null"); // a default responder answers nothing and does not crash
    EXPECT_FALSE(empty.answered());
}

TEST(PreferredLanguages, TagsFromLocaleNames)
{
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> tags;
    };
    // The encoding after the dot and the modifier after @ are cut and the underscore becomes a
    // hyphen. Repeats are dropped: "es_ES.UTF-8" and "es_ES" give one "es-ES". C, POSIX and
    // malformed names give no tag, and an empty result becomes "en-US".
    Case const cases[] = {
        { { "es_ES.UTF-8", "es_ES", "es.UTF-8", "es", "C" }, { "es-ES", "es" } },
        { { "fr", "en_GB@euro", "en", "C" }, { "fr", "en-GB", "en" } },
        { { "C.UTF-8", "C" }, { "en-US" } },
        { { "POSIX" }, { "en-US" } },
        { {}, { "en-US" } },
        { { "de_DE", "bad'tag", "" }, { "de-DE" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::preferred_languages(c.names), c.tags) << (c.names.empty() ? "" : c.names[0]);
}
