/*
 * Checks how the link's action payloads are read from JSON and judged. Tables of action, payload
 * and expected text go through verdict, which turns payload::validate's answer into a string, so
 * that one comparison covers both success and the exact error wording. The decode functions are
 * called directly where the decoded fields matter, and the shape rules for dates, addresses and
 * file names are called on their own. The tests share no state, so their order does not matter.
 */
#include <zeltocal_link/payload.h>

#include <gtest/gtest.h>

namespace {

using namespace zeltocal_link;

// payload::validate's answer: "" for success, else the bad_payload text.
std::string verdict(std::string_view action, std::string const& payload)
{
    auto r = payload::validate(action, payload);
    if (r)
        return "";
    // A wrong error kind is recorded but does not stop the helper, so the text is still returned
    // and compared by the caller.
    EXPECT_EQ(r.error().kind, LinkErrorKind::BadPayload);
    return r.error().text;
}

// One table row. An empty expected means the payload must be accepted, as verdict gives "" for
// success.
struct Case {
    std::string action;
    std::string payload;
    std::string expected;
};

// These faults come from turning JSON into fields, before rules such as lengths or allowed values,
// so the wording has to match to the letter, including the list of expected names.
TEST(LinkPayload, ReaderFaultsUseTheirFixedTexts)
{
    // Fields are visited in name order, not in the order of the text: {"b":1,"a":1} complains
    // about `a`. The first fault met wins, so title 5 beside `zzz` reports the title's type, while
    // title 5 beside `abc` reports the unknown field. The integers sit just past their types:
    // 4294967296 is 2^32, one over the largest u32, and 9223372036854775808 is 2^63, one over the
    // largest i64. A whole number written as 2.0 is still refused as floating point.
    Case const cases[] = {
        { "note.create", R"({"title":"t","aaa":1})",
            "unknown field `aaa`, expected one of `title`, `body_md`, `source`, `attachments`, `kind`" },
        { "note.search", R"({"q":"x","Q":1})", "unknown field `Q`, expected `q` or `limit`" },
        { "app.open", R"({"url":"x"})", "unknown field `url`, expected `link`" },
        { "app.open", R"({"b":1,"a":1})", "unknown field `a`, expected `link`" },
        { "calendar.create", "{}", "missing field `title`" },
        { "calendar.create", R"({"title":"t"})", "missing field `start`" },
        { "calendar.create", R"({"title":null,"start":"2024-05-01"})", "invalid type: null, expected a string" },
        { "calendar.create", R"({"title":5,"start":"x","zzz":1})", "invalid type: integer `5`, expected a string" },
        { "calendar.create", R"({"title":5,"start":"x","abc":1})",
            "unknown field `abc`, expected one of `title`, `start`, `end`, `all_day`, `tzid`, `location`, "
            "`description`, `url`, `attendees`, `source`" },
        { "calendar.create", R"({"title":"t","start":"2024-05-01","location":null})", "invalid type: null, expected a string" },
        { "note.search", R"({"q":"x","limit":-1})", "invalid value: integer `-1`, expected u32" },
        { "note.search", R"({"q":"x","limit":4294967296})", "invalid value: integer `4294967296`, expected u32" },
        { "note.search", R"({"q":"x","limit":2.5})", "invalid type: floating point `2.5`, expected u32" },
        { "note.search", R"({"q":"x","limit":2.0})", "invalid type: floating point `2.0`, expected u32" },
        { "note.search", R"({"q":"x","limit":"5"})", "invalid type: string \"5\", expected u32" },
        { "note.sticky.delete", R"({"id":"abcdefgh"})", "missing field `base_rev`" },
        { "note.sticky.delete", R"({"id":"abcdefgh","base_rev":null})", "invalid type: null, expected i64" },
        { "note.sticky.delete", R"({"id":"abcdefgh","base_rev":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { "talk.share", R"({"attachments":null})", "invalid type: null, expected a sequence" },
        { "note.create", R"({"title":"t","attachments":null})", "invalid type: null, expected a sequence" },
        { "note.create", R"({"title":"t","source":[]})", "invalid length 0, expected struct Source with 4 elements" },
        { "note.create", R"({"title":"t","source":["email",null,null,null,null]})",
            "invalid length 5, expected fewer elements in array" },
        { "note.create", R"({"title":"t","source":"email"})", "invalid type: string \"email\", expected struct Source" },
        { "mail.compose", R"({"to":[{"name":"x"}]})", "missing field `email`" },
        { "mail.compose", R"({"to":[true]})", "invalid type: boolean `true`, expected struct Person" },
        { "calendar.import_ics", R"({"file":{"name":"a","mime":"text/calendar","size":-2}})",
            "invalid value: integer `-2`, expected u64" },
        { "calendar.import_ics", R"({"file":{}})", "missing field `name`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(verdict(c.action, c.payload), c.expected) << c.action << " " << c.payload;
}

// Covers input the reader accepts without every field being given: absent fields, null where a
// field allows it, and objects written as arrays.
TEST(LinkPayload, ReadsDefaultsNullsAndArrays)
{
    auto e = payload::decode_calendar_create(R"({"title":"Cita","start":"2024-05-01T09:00:00Z"})");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->all_day);
    EXPECT_FALSE(e->end || e->tzid || e->url || e->source);
    // Unset optional fields and the empty attendee list are left out of the output, while all_day
    // is written even when false. The keys come out in alphabetical order, not in the order of the
    // input.
    EXPECT_EQ(payload::to_json(*e), R"({"all_day":false,"start":"2024-05-01T09:00:00Z","title":"Cita"})");

    // A person or a source may also be an array whose elements are taken by position: ["c@d","C"]
    // is the email and then the name, and ["email"] sets only the source's kind, leaving the later
    // fields unset.
    auto full = payload::decode_calendar_create(R"({"title":"t","start":"s","attendees":[{"email":"a@b"},["c@d","C"]],)"
                                                R"("source":["email"],"location":"L"})");
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->attendees.size(), 2u);
    EXPECT_EQ(full->attendees[1], (payload::Person { "c@d", "C" }));
    EXPECT_EQ(full->source->kind, "email");
    EXPECT_FALSE(full->source->link);
    // Writing and reading again must give an equal value, although the people and the source were
    // first read from mixed object and array forms.
    auto again = payload::decode_calendar_create(payload::to_json(*full));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *full);

    // A null limit reads the same as no limit. This holds per field: a null location in
    // calendar.create is a type error in the table above.
    auto search = payload::decode_note_search(R"({"q":"x","limit":null})");
    ASSERT_TRUE(search);
    EXPECT_FALSE(search->limit);
    auto att = payload::decode_attachment(R"({"name":"a","mime":"b/c","size":null})");
    ASSERT_TRUE(att);
    EXPECT_FALSE(att->size);
    // base_rev may be missing when a sticky note is put, whereas note.sticky.delete demands it.
    auto put = payload::decode_sticky_put(R"({"id":"abcdefgh","text":""})");
    ASSERT_TRUE(put);
    EXPECT_FALSE(put->base_rev);
    EXPECT_TRUE(payload::decode_mail_compose("{}"));
    // No field of mail.compose is required, so the array form may be empty too.
    EXPECT_TRUE(payload::decode_mail_compose("[]"));
}

// These payloads have fields of the right types and are judged by the rules on their values, which
// answer with Spanish texts. Each row expects the first rule that fails.
TEST(LinkPayload, RulesRunInOrder)
{
    // The title limit is 300 characters, not bytes: 300 two-byte letters take 600 bytes in UTF-8
    // and pass, while 300 x's plus the one added in the table make 301 and fail.
    std::string const title300(300, 'x');
    std::string title300_2byte;
    for (int i = 0; i < 300; ++i)
        title300_2byte += "é";
    std::string cc101 = "[";
    // Builds 101 valid recipients, so that only their number can be refused. The comma goes before
    // each entry but the first.
    for (int i = 0; i < 101; ++i)
        cc101 += std::string(i ? "," : "") + R"({"email":"a@b"})";
    cc101 += "]";
    // The extra fields must bring their own leading comma: passing ,"path":"/p" gives an object
    // with name, mime and path.
    auto attachment = [](std::string const& fields) { return R"({"name":"a.ics","mime":"text/calendar")" + fields + "}"; };

    // Several rows sit on a boundary. A text of 65,537 spaces is one over 65,536 and is refused
    // for its length, though a blank text with an attachment is fine. An attachment size of
    // 52428801 is one byte over 50 * 1024 * 1024. The limit range includes 50 and excludes 0, and
    // base_rev may be 0 but not -1. The calendar type is matched without regard to case or
    // parameters, yet a lower-case vcalendar in the ics text is not recognised.
    Case const cases[] = {
        { "mail.compose", "{}", "" },
        { "talk.share", "{}", "text vacío y sin adjuntos" },
        { "talk.share", R"({"text":"  ","attachments":[)" + attachment(R"(,"path":"/p")") + "]}", "" },
        { "talk.share", R"({"text":")" + std::string(65'537, ' ') + R"(","attachments":[)" + attachment(R"(,"path":"/p")") + "]}",
            "text demasiado largo" },
        { "calendar.import_ics", "{}", "lleva ics (texto) o file (adjunto), uno de los dos" },
        { "calendar.import_ics", R"({"ics":"begin:vcalendar"})", "ics vacío, demasiado largo o sin VCALENDAR" },
        { "calendar.import_ics", R"({"file":)" + attachment(R"(,"path":"/p","uri":"content://x")") + "}",
            "el adjunto lleva path (escritorio) o uri content:// (Android), uno de los dos" },
        { "calendar.import_ics", R"({"file":{"name":"a","mime":"Text/Calendar; method=REPLY","uri":"content://"}})", "" },
        { "calendar.import_ics", R"({"file":{"name":"a","mime":"text/plain","path":"/p"}})", "file debe ser text/calendar" },
        { "note.pinned", "{}", "" },
        { "calendar.agenda", R"({"a":1})", "las lecturas van sin payload" },
        { "calendar.respond", R"({"anything":[1,2]})", "" },
        { "app.open", "{}", "" },
        { "app.open", R"({"link":"mailto:x"})", "link no válido" },
        { "calendar.create", R"({"title":")" + title300_2byte + R"(","start":"2024-05-01","all_day":true})", "" },
        { "calendar.create", R"({"title":")" + title300 + R"(x","start":"2024-05-01","all_day":true})",
            "title vacío o demasiado largo" },
        { "calendar.create", R"({"title":"   ","start":"2024-05-01"})", "title vacío o demasiado largo" },
        { "calendar.create", R"({"title":"t","start":"2024-05-01"})",
            "start no válido (RFC 3339 con zona, o AAAA-MM-DD si all_day)" },
        { "calendar.create", R"({"title":"t","start":"2024-05-01t09:00:00.5+02:00","end":"2024-05-01"})", "end no válido" },
        { "calendar.create", R"({"title":"t","start":"2024-05-01T09:00:00Z","tzid":"Europe/ Madrid"})", "tzid no válido" },
        { "calendar.create", R"({"title":"t","start":"2024-05-01T09:00:00Z","attendees":[{"email":"a@@b"}]})",
            "attendees: dirección no válida" },
        { "calendar.create", R"({"title":"t","start":"2024-05-01T09:00:00Z","source":{"kind":"fax"}})",
            "source.kind desconocido" },
        { "mail.compose", R"({"cc":)" + cc101 + "}", "demasiados en cc" },
        { "mail.compose", R"({"to":[{"email":"  a@b  "}],"in_reply_to":"<>"})", "" },
        { "mail.compose", R"({"subject":"a\nb"})", "subject no válido" },
        { "mail.compose", R"({"in_reply_to":"<a b>"})", "in_reply_to debe ser un Message-ID con <>" },
        { "note.export", R"({"link":"zeltonote:page/"})", "id de página no válido" },
        { "note.export", R"({"link":"zeltonote:pages/x"})", "link debe ser zeltonote:page/<id>" },
        { "note.export", R"({"link":"zeltonote:page/a_b-1","format":"pdf"})", "format desconocido" },
        { "note.sticky.put", R"({"id":"abc_defgh","text":""})", "id no válido" },
        { "note.sticky.put", R"({"id":")" + std::string(64, 'a') + R"(","text":"","base_rev":0})", "" },
        { "note.sticky.delete", R"({"id":"abcdefgh","base_rev":-1})", "base_rev no válido" },
        { "note.search", R"({"q":"x","limit":0})", "limit fuera de 1–50" },
        { "note.search", R"({"q":"x","limit":50})", "" },
        { "note.create", R"({"title":"t","attachments":[{"name":"..","mime":"a/b","path":"/p"}]})",
            "nombre de adjunto no válido" },
        { "note.create", R"({"title":"t","attachments":[{"name":"a","mime":"a/b","path":"/p","size":52428801}]})",
            "adjunto demasiado grande" },
        { "note.create", R"({"title":"t","kind":"list"})", "kind desconocido" },
    };
    // The payload is cut to 120 characters in the failure message, since some rows run to tens of
    // thousands.
    for (auto const& c : cases)
        EXPECT_EQ(verdict(c.action, c.payload), c.expected) << c.action << " " << c.payload.substr(0, 120);
}

TEST(LinkPayload, ShapeRules)
{
    // bare_allowed is the second argument of valid_date_time and says whether a date without a
    // time may pass.
    struct DateCase {
        std::string text;
        bool bare_allowed;
        bool valid;
    };
    // Only the shape is checked, not the calendar: month 13 with hour 25 passes. Allowing a bare
    // date does not rule out a full one, but a time must come with a zone.
    DateCase const dates[] = {
        { "2024-05-01", true, true }, { "2024-05-01", false, false }, { "2024-05-01T09:00:00Z", false, true },
        { "2024-05-01t09:00:00.5+02:00", true, true }, { "2024-05-01T09:00:00", true, false },
        { "2024-05-01 09:00:00Z", true, false }, { "2024-05-01T09:00:00.Z+01:00", true, false },
        { "2024-13-45T25:61:61Z", false, true }, { "2024-05-01T09:00:00.Z", false, true }, { "2024-05-01T", true, false },
    };
    for (auto const& d : dates)
        EXPECT_EQ(payload::valid_date_time(d.text, d.bare_allowed), d.valid) << d.text;

    // Spaces around an address are ignored, but a space inside it is refused.
    EXPECT_TRUE(payload::valid_email(" a@b "));
    EXPECT_FALSE(payload::valid_email("@b"));
    EXPECT_FALSE(payload::valid_email("a@"));
    EXPECT_FALSE(payload::valid_email("a b@c"));
    EXPECT_FALSE(payload::valid_email("<a@b>"));
    EXPECT_TRUE(payload::valid_file_name(std::string(255, 'a')));
    EXPECT_FALSE(payload::valid_file_name(std::string(256, 'a')));
    EXPECT_FALSE(payload::valid_file_name("a\\b"));
    // U+0085 is a control character outside ASCII, so a check of single bytes below 0x20 would
    // miss it.
    EXPECT_FALSE(payload::valid_file_name("a\u0085"));
    // The length 3 is needed: without it the string would end at the NUL and the plain name "a"
    // would be tested.
    EXPECT_FALSE(payload::valid_file_name(std::string("a\0b", 3)));
}

} // namespace
