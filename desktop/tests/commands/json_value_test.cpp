/*
 * Parses JSON text with parse_json and checks both what comes out and what is refused. A good text
 * gives a JsonValue tree, which describe puts into words and to_nlohmann turns into the tree that
 * json_text writes. A bad one gives an error whose whole text is compared, so a change of wording
 * shows here too.
 */
#include "wire/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace zeltocal_desktop_lib::commands {
namespace {

TEST(JsonValue, KeepsRepeatedKeysInOrderAndTellsNumbersApart)
{
    // 18446744073709551615 is 2^64 - 1, past the signed 64-bit range, so it gets a kind of its
    // own. `3.0` and `1e3` are whole numbers but count as floating point by their spelling.
    auto parsed = parse_json(R"({"b":1,"a":3.0,"b":-2,"c":18446744073709551615,"d":1e3})");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    auto const& v = parsed.value();
    ASSERT_EQ(v.members.size(), 5u);
    EXPECT_EQ(v.members[0].key, "b");
    EXPECT_EQ(v.members[2].key, "b");
    EXPECT_EQ(v.members[0].value.kind, JsonValue::Kind::Integer);
    EXPECT_EQ(v.members[1].value.kind, JsonValue::Kind::Float);
    EXPECT_EQ(describe(v.members[1].value), "floating point `3.0`");
    EXPECT_EQ(v.members[3].value.kind, JsonValue::Kind::Unsigned);
    EXPECT_EQ(describe(v.members[4].value), "floating point `1e3`");
    ASSERT_NE(v.find_last("b"), nullptr);
    EXPECT_EQ(v.find_last("b")->integer, -2);
    // The tree for command bodies keeps the first place of a repeated key and its last value.
    EXPECT_EQ(json_text(to_nlohmann(v)), R"({"b":-2,"a":3.0,"c":18446744073709551615,"d":1000.0})");
}

TEST(JsonValue, RefusesBadTextAndDeepNestingWithoutThrowing)
{
    struct Case {
        std::string text;
        std::string fault;
    };
    // Columns count from 1: in `{"a":1} x` the stray x is the ninth character. The lone byte 0xff
    // cannot stand in UTF-8 text, so the fault shows U+FFFD in its place.
    Case const cases[] = {
        { "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
              "column 1" },
        { "{\"a\":1} x",
            "syntax error while parsing value - invalid literal; last read: '1} x'; expected end of input at line 1 "
            "column 9" },
        { std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded" },
        { "\"\xff\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                      "'\"\xef\xbf\xbd' at line 1 column 2" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed.is_error()) << c.text;
        EXPECT_EQ(parsed.error().to_string(), c.fault);
    }
    // 128 nested arrays are the deepest accepted; the 129 above are one too many.
    EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(JsonValue, Describes)
{
    struct Case {
        char const* text;
        char const* description;
    };
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is still
    // described as an integer.
    Case const cases[] = {
        { "null", "null" },
        { "true", "boolean `true`" },
        { "-1", "integer `-1`" },
        { "9223372036854775808", "integer `9223372036854775808`" },
        { "2.5", "floating point `2.5`" },
        { R"("a\"b")", R"(string "a\"b")" },
        { "[1]", "sequence" },
        { "{}", "map" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(describe(parsed.value()), c.description);
    }
}

} // namespace
} // namespace zeltocal_desktop_lib::commands
