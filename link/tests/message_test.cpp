/*
 * Pins down the text form of requests and replies, and the tables of apps and actions behind their
 * checks. A request goes through parse_message, and validate_for_app then asks whether a given app
 * serves its action. Replies are read more strictly: a repeated field is refused there, while a
 * request keeps the last id it was given. Whole error texts are compared in many places, so a
 * change of wording or of the order of checks shows up here.
 */
#include <zeltocal_link/apps.h>
#include <zeltocal_link/message.h>

#include <gtest/gtest.h>

namespace {

using namespace zeltocal_link;

struct Refusal {
    std::string text;
    LinkErrorKind kind;
    std::string message;
};

TEST(LinkMessage, RefusesRequestLinesWithTheFirstFailingCheck)
{
    // Version, id and sender are already valid here, so the rows that use it can fail on the
    // action or the payload alone.
    std::string const ok_prefix = R"({"v":1,"id":"abcdefgh","from":"mail",)";
    // The version is judged first: the row with the largest unsigned 64-bit number lacks all other
    // fields, yet is refused for its version. An id needs 8 to 64 characters; "abcdéfgh" has
    // eight, so it is the é that fails. Sender ids are compared by case, which makes "Mail"
    // unknown.
    Refusal const cases[] = {
        { R"({"v":"1"})", LinkErrorKind::BadJson, "JSON no válido: falta v" },
        { R"({"v":1.0})", LinkErrorKind::BadJson, "JSON no válido: falta v" },
        { R"({"v":-1})", LinkErrorKind::BadJson, "JSON no válido: falta v" },
        { R"([1])", LinkErrorKind::BadJson, "JSON no válido: falta v" },
        { R"({"v":18446744073709551615})", LinkErrorKind::UnsupportedVersion,
            "versión del contrato no soportada: 18446744073709551615" },
        { R"({"v":1,"id":"abcdefgh","from":"mail"})", LinkErrorKind::BadJson, "JSON no válido: missing field `action`" },
        { R"({"v":1,"action":5,"id":"abcdefgh","from":"mail"})", LinkErrorKind::BadJson,
            "JSON no válido: invalid type: integer `5`, expected a string" },
        { R"({"v":1,"id":"abcdefg","from":"mail","action":"app.open"})", LinkErrorKind::BadId, "id no válido" },
        { R"({"v":1,"id":"abcdéfgh","from":"mail","action":"app.open"})", LinkErrorKind::BadId, "id no válido" },
        { R"({"v":1,"id":")" + std::string(65, 'a') + R"(","from":"mail","action":"app.open"})", LinkErrorKind::BadId,
            "id no válido" },
        { R"({"v":1,"id":"abcdefgh","from":"com.karvonix.app.Mail","action":"app.open"})", LinkErrorKind::UnknownApp,
            "app desconocida: com.karvonix.app.Mail" },
        { ok_prefix + R"("action":"app.open","payload":[]})", LinkErrorKind::BadPayload,
            "payload no válido: payload debe ser un objeto" },
        { ok_prefix + R"("action":"mail.unread","payload":{"a":1}})", LinkErrorKind::BadPayload,
            "payload no válido: las lecturas van sin payload" },
    };
    for (auto const& c : cases) {
        auto r = message::parse_message(c.text);
        // Ends the test if a line is accepted by mistake, because the checks below read an error
        // that would not be there.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(LinkMessage, SyntaxFaultsNameTheirPositionAndNestingIsLimited)
{
    auto r = message::parse_message("{\"v\":1,\n  x}");
    ASSERT_FALSE(r);
    // Lines and columns count from 1: two blanks precede the x on the second line, so it stands in
    // column 3.
    EXPECT_TRUE(r.error().text.ends_with(" at line 2 column 3")) << r.error().text;

    std::string deep_ok = R"({"v":1,"id":"abcdefgh","from":"mail","action":"calendar.respond","payload":)";
    // Gives one pair of brackets fewer than asked. With the request and the payload object around
    // them, nest(126) makes 125 + 2 = 127 levels and nest(127) makes 128.
    auto nest = [](int levels) { return std::string(size_t(levels - 1), '[') + std::string(size_t(levels - 1), ']'); };
    // The payload object is one level inside the request; 127 levels in all are read, 128 are not.
    auto accepted = message::parse_message(deep_ok + "{\"a\":" + nest(126) + "}}");
    EXPECT_TRUE(accepted) << accepted.error().message();
    auto refused = message::parse_message(deep_ok + "{\"a\":" + nest(127) + "}}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LinkErrorKind::BadJson);
}

TEST(LinkMessage, ReadsRequestsAsSent)
{
    // A repeated id keeps its last value, a missing payload is an empty object, and a sender given
    // by its app id is read as its code.
    auto m = message::parse_message(
        R"(  {"v":1,"id":"first-id","id":"second-id","from":"com.karvonix.app.mail","action":"app.open"} )");
    // Blanks around the object are accepted as well.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->id, "second-id");
    EXPECT_EQ(m->from, "mail");
    EXPECT_EQ(m->payload, "{}");

    // In the raw string, \n is a backslash and an n, so the written message stays on one line. It
    // turns into a line feed when parsed, and the link check refuses it then; make() and
    // message_line() let it pass.
    message::Message out = message::Message::make("calendar", "app.open", R"({"link":"zeltocal:día\n"})");
    EXPECT_EQ(message::message_line(out),
        R"({"v":1,"id":")" + out.id + R"(","from":"calendar","action":"app.open","payload":{"link":"zeltocal:día\n"}})");
    auto back = message::parse_message(message::message_line(out));
    ASSERT_FALSE(back); // the link holds a line feed
    EXPECT_EQ(back.error().message(), "payload no válido: link no válido");
}

TEST(LinkMessage, MadeIdsAreVersionFourUuids)
{
    // Ids are random, so one sample proves little: a random digit would fit the variant place
    // (index 19) one time in four. Index 14 holds the version digit.
    for (int i = 0; i < 50; ++i) {
        auto const id = message::Message::make("mail", "app.open", "{}").id;
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(message::valid_id(id));
    }
}

TEST(LinkMessage, ValidatesForTheServingApp)
{
    auto m = message::Message::make("mail", "note.create", R"({"title":"t"})");
    // The app that serves decides, not the sender: mail may send note.create to "note" but not to
    // "calendar".
    EXPECT_TRUE(message::validate_for_app(m, "note"));
    EXPECT_EQ(message::validate_for_app(m, "calendar").error().message(), "la app no atiende note.create");
    EXPECT_EQ(message::validate_for_app(m, "nobody").error().message(), "app desconocida: nobody");
    // The calendar's row lists calendar.respond, which has no payload rules.
    EXPECT_TRUE(message::validate_for_app(message::Message::make("mail", "calendar.respond", R"({"x":[1]})"), "calendar"));
}

TEST(LinkReply, ReadsRepliesStrictly)
{
    struct Case {
        std::string text;
        std::string error; // empty: read
    };
    // A reply with ok true must carry no error and one with ok false must carry one; null counts
    // as absent. Repeated keys inside result are let through, but not in the reply itself or in
    // error. A repeated key is reported at its closing quote: in the row with two "ok" keys, the
    // second one ends at column 32.
    Case const cases[] = {
        { R"({"v":1,"re":"abc","ok":true})", "" },
        { "{\"v\":1,\"re\":\"\",\"ok\":false,\"error\":{\"code\":\"io\"}}\r", "" },
        { R"({"v":1,"re":"abc","ok":true,"result":null,"error":null})", "" },
        { R"({"v":1,"re":"abc","ok":true,"result":{"a":1,"a":2}})", "" },
        { R"({"v":1,"re":"abc","ok":false,"error":{"code":"io","code":"io"}})",
            "JSON no válido: duplicate field `code` at line 1 column 56" },
        { R"({"v":1,"re":"abc","ok":true,"error":{"code":"io"}})", "JSON no válido: ok y error no cuadran" },
        { R"({"v":1,"re":"abc","ok":false})", "JSON no válido: ok y error no cuadran" },
        { R"({"v":2,"re":"abc","ok":true})", "versión del contrato no soportada: 2" },
        { R"({"v":1,"re":"abc","ok":true,"ok":true})", "JSON no válido: duplicate field `ok` at line 1 column 32" },
        { R"({"v":1,"re":"abc"})", "JSON no válido: missing field `ok` at line 1 column 18" },
        { R"({"v":1,"re":"abc","ok":true,"x":1})",
            "JSON no válido: unknown field `x`, expected one of `v`, `re`, `ok`, `result`, `error` at line 1 column 34" },
        { R"({"v":1,"re":"abc","ok":false,"error":{"code":"io","why":1}})",
            "JSON no válido: unknown field `why`, expected `code` or `msg` at line 1 column 59" },
        { "", "" },
    };
    for (auto const& c : cases) {
        auto r = message::parse_reply(c.text);
        // The empty text needs a branch of its own, since its empty error field would otherwise
        // mean that it should be read.
        if (c.text.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, LinkErrorKind::BadJson);
        } else if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // One byte over 256 KiB. The size is judged before the content, as a line of blanks would
    // otherwise be refused as bad JSON.
    EXPECT_EQ(message::parse_reply(std::string(262'145, ' ')).error().message(), "mensaje demasiado grande (262145 bytes)");
}

TEST(LinkReply, WritesRepliesInTheirKeyOrder)
{
    // A null result is written out, not dropped.
    EXPECT_EQ(message::reply_line(message::ok_reply("abc", "null")), R"({"v":1,"re":"abc","ok":true,"result":null})");
    // The reply's own keys have a fixed order, while those inside result come out sorted: b and a
    // go in, a and b come out.
    EXPECT_EQ(message::reply_line(message::ok_reply("abc", R"({"b":1,"a":[true]})")),
        R"({"v":1,"re":"abc","ok":true,"result":{"a":[true],"b":1}})");
    EXPECT_EQ(message::reply_line(message::error_reply("abc", LinkError::bad_id())),
        R"({"v":1,"re":"abc","ok":false,"error":{"code":"bad_id","msg":"id no válido"}})");
    // An empty msg is left out of the line but an empty re is kept. parse_reply accepts both
    // forms.
    message::Reply bare { 1, "", false, std::nullopt, message::ErrorBody { "io", "" } };
    EXPECT_EQ(message::reply_line(bare), R"({"v":1,"re":"","ok":false,"error":{"code":"io"}})");
    auto round = message::parse_reply(message::reply_line(message::error_reply("x", LinkError::too_big(7))));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->error->msg, "mensaje demasiado grande (7 bytes)");
}

TEST(LinkMessage, SalvagesTheIdOfAFailedRequest)
{
    // The id is taken as found, even with a blank in it or under an unsupported version, so that
    // an error reply can still name its request. Where no text id can be had the result is empty,
    // which parse_reply accepts as re.
    EXPECT_EQ(message::salvage_id(R"({"v":2,"id":"a b"})"), "a b");
    EXPECT_EQ(message::salvage_id(R"({"v":2,"id":5})"), "");
    EXPECT_EQ(message::salvage_id(R"(["id"])"), "");
    EXPECT_EQ(message::salvage_id("{"), "");
}

TEST(LinkApps, LooksUpTheTables)
{
    // Lookups return a pointer to the row in the table, or null when nothing fits.
    EXPECT_EQ(apps::by_code("mail"), &apps::APPS[0]);
    EXPECT_EQ(apps::by_code("Mail"), nullptr);
    EXPECT_EQ(apps::by_code("com.karvonix.app.mail"), nullptr);
    // Ids follow no single pattern: mail has "app" in its id and note does not. They have to come
    // from the table and cannot be put together from the code.
    EXPECT_EQ(apps::by_code_or_id("com.karvonix.note")->code, "note");
    EXPECT_EQ(apps::by_code_or_id("com.karvonix.app.note"), nullptr);
    EXPECT_EQ(apps::by_code_or_id("dock")->code, "dock");
    EXPECT_EQ(apps::action("app.open")->launch_class, 2);
    EXPECT_EQ(apps::action("calendar.respond")->launch_class, 1);
    EXPECT_EQ(apps::action("note.sticky.lists"), nullptr);
    EXPECT_FALSE(apps::may_launch("calendar.agenda"));
    // An app can have a row and still not serve app.open.
    EXPECT_FALSE(apps::by_code("files")->serves("app.open"));
    // Every listed action exists, and every action is served by some app.
    for (auto const& row : apps::APPS)
        for (auto a : row.actions)
            EXPECT_NE(apps::action(a), nullptr) << a;
    // With the loop above, this keeps the two tables in step: an action added to just one of them
    // fails here.
    for (auto const& a : apps::ACTIONS)
        EXPECT_TRUE(std::any_of(apps::APPS.begin(), apps::APPS.end(), [&](auto const& r) { return r.serves(a.action); }));
}

TEST(LinkApps, ChecksLinks)
{
    struct Case {
        std::string link;
        bool valid;
    };
    // A link needs a known scheme in lower case and something after it; https needs the two
    // slashes as well. Blanks, tabs and U+0085 are refused, but the no-break space U+00A0 passes.
    // "zeltocal:" takes 9 characters, so the last two rows are 2048 long, the limit, and 2049.
    Case const cases[] = {
        { "https://a", true }, { "zeltocal:x", true }, { "zeltonote:page/1", true }, { "zeltorec:a\u00a0b", true },
        { "https://", false }, { "https:a", false }, { "HTTPS://a", false }, { "http://a", false },
        { "mailto:x", false }, { "zeltocal:", false }, { ":x", false }, { "zeltocal", false },
        { "zeltocal:a b", false }, { "zeltocal:a\tb", false }, { "zeltocal:a\u0085b", false },
        { "zeltocal:" + std::string(2048 - 9, 'x'), true }, { "zeltocal:" + std::string(2049 - 9, 'x'), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(apps::link_valid(c.link), c.valid) << c.link;
}

} // namespace
