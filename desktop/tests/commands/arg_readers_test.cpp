/*
 * Pins how JSON arguments become typed values, and the exact words of each refusal. Most tests are
 * tables: `refusal_of` wraps a reader so that it gives back only its message, and `check` compares
 * that with the expected one, an empty text standing for acceptance. Because this hides the value
 * that was read, the tests also read some values directly and compare them. Structured values are
 * tried both as objects and as arrays, and some are written back to JSON to show that nothing
 * changes on the way.
 */
#include "commands/arg_readers.h"

#include "wire/results.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zeltocal_desktop_lib::commands {
namespace {

namespace model = zeltocal_core::model;
namespace engine = zeltocal_core::engine;

// `ADD_FAILURE` marks the test as failed without leaving it, since a helper that returns a value
// cannot use ASSERT. The caller goes on with a default `JsonValue`.
JsonValue json(std::string_view text)
{
    auto parsed = parse_json(text);
    if (parsed.is_error()) {
        ADD_FAILURE() << "not JSON: " << text;
        return {};
    }
    return parsed.release_value();
}

// The reader's refusal of the JSON text, or "" when it accepted it.
template<typename T>
std::string refusal(ArgResult<T> (*reader)(JsonValue const&), std::string_view text)
{
    auto result = reader(json(text));
    return result.is_error() ? result.error().text : std::string();
}

using Reader = std::function<std::string(std::string_view)>;

// Hides the result type `T`, so that readers of different types fit in one table. The lambda
// copies the function pointer and can outlive this call.
template<typename T>
Reader refusal_of(ArgResult<T> (*reader)(JsonValue const&))
{
    return [reader](std::string_view text) { return refusal(reader, text); };
}

struct RefusalCase {
    // Used only in the failure message, to tell which reader a row belongs to.
    char const* reader_name;
    Reader reader;
    std::string text;
    std::string refusal; // "" for an accepted value
};

// A failed row does not stop the others. All rows report the same source line, so the reader's
// name and the text are printed to find the right one.
void check(std::vector<RefusalCase> const& cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(c.reader(c.text), c.refusal) << c.reader_name << " " << c.text;
}

// Covers the readers for single values and simple lists. A wrong JSON type is refused by naming
// both what came and what was expected, and there is no conversion between kinds: `"3"` is not an
// integer and 1 is not a boolean.
TEST(ArgReaders, PlainKinds)
{
    auto const text = refusal_of(read_text);
    auto const integer = refusal_of(read_integer);
    auto const boolean = refusal_of(read_boolean);
    auto const texts = refusal_of(read_texts);
    auto const pair = refusal_of(read_text_pair);
    auto const instant = refusal_of(read_instant);
    auto const any_array = refusal_of(read_any_array);
    // Integers go by how they are written: `3.0` and `1e3` are refused although their values are
    // whole. The two ends of the i64 range also differ. One above the maximum is reported as an
    // integer of invalid value, while one below the minimum is reported as floating point. For
    // pairs, a short array is told the size expected and a long one that it has too many elements.
    // `read_any_array` looks only at the outer array, so mixed elements pass.
    check({
        { "text", text, R"(" padded ")", "" },
        { "text", text, "null", "invalid type: null, expected a string" },
        { "text", text, "5", "invalid type: integer `5`, expected a string" },
        { "text", text, "[]", "invalid type: sequence, expected a string" },
        { "integer", integer, "9223372036854775807", "" },
        { "integer", integer, "-9223372036854775808", "" },
        { "integer", integer, "3.0", "invalid type: floating point `3.0`, expected i64" },
        { "integer", integer, "1.5", "invalid type: floating point `1.5`, expected i64" },
        { "integer", integer, "1e3", "invalid type: floating point `1e3`, expected i64" },
        { "integer", integer, "9223372036854775808",
            "invalid value: integer `9223372036854775808`, expected i64" },
        { "integer", integer, "-9223372036854775809",
            "invalid type: floating point `-9223372036854775809`, expected i64" },
        { "integer", integer, R"("3")", R"(invalid type: string "3", expected i64)" },
        { "boolean", boolean, "false", "" },
        { "boolean", boolean, "1", "invalid type: integer `1`, expected a boolean" },
        { "boolean", boolean, "null", "invalid type: null, expected a boolean" },
        { "texts", texts, "[]", "" },
        { "texts", texts, R"(["a", 1])", "invalid type: integer `1`, expected a string" },
        { "texts", texts, R"("a")", R"(invalid type: string "a", expected a sequence)" },
        { "pair", pair, R"(["a","b"])", "" },
        { "pair", pair, R"("a")", R"(invalid type: string "a", expected a tuple of size 2)" },
        { "pair", pair, "[]", "invalid length 0, expected a tuple of size 2" },
        { "pair", pair, R"(["a"])", "invalid length 1, expected a tuple of size 2" },
        { "pair", pair, R"(["a","b","c"])", "invalid length 3, expected fewer elements in array" },
        { "pair", pair, R"(["a",2])", "invalid type: integer `2`, expected a string" },
        { "instant", instant, R"("2025-03-01T09:30:00.000Z")", "" },
        { "instant", instant, "0", "invalid type: integer `0`, expected an RFC 3339 formatted date and time string" },
        { "instant", instant, R"("2025-03-01T09:30:00")", "input is not enough for unique date and time" },
        { "any array", any_array, R"([{"email":"a@b","name":"A"}, 1])", "" },
        { "any array", any_array, "{}", "invalid type: map, expected a sequence" },
    });
    // The table shows only that a pair is accepted; this shows that its order is kept.
    auto const pair_value = read_text_pair(json(R"(["first","second"])"));
    ASSERT_TRUE(pair_value.has_value());
    EXPECT_EQ(pair_value->first, "first");
    EXPECT_EQ(pair_value->second, "second");
    // Outer spaces belong to the text and are not trimmed.
    EXPECT_EQ(read_text(json(R"(" padded ")")).value(), " padded ");
}

TEST(ArgReaders, DateAndTimeTexts)
{
    // These parsers take the bare text and not a JSON value, so they need a case type of their
    // own.
    struct Case {
        std::function<std::string(std::string_view)> reader;
        char const* text;
        char const* refusal;
    };
    // Does for the text parsers what `refusal_of` does for the JSON readers. It is generic because
    // each parser returns a different result type.
    auto words = [](auto parse) {
        return [parse](std::string_view text) {
            auto r = parse(text);
            return r.is_error() ? r.error().text : std::string();
        };
    };
    auto const date = words(parse_date_text);
    auto const local = words(parse_local_text);
    auto const instant = words(parse_instant_text);
    // The message shows where parsing stopped. `2025-03` ends too early, `2025-03-01x` goes on
    // after a full date, `2025/03/01` has a wrong character, and `2025-02-30` is well formed but
    // no real day. Second 60 gets a message of its own, unlike hour 24, which is out of range. An
    // instant without an offset is refused because it does not fix one moment.
    Case const cases[] = {
        { date, "2025-03-01", "" },
        { date, "0000-01-01", "" },
        { date, "2025/03/01", "input contains invalid characters" },
        { date, "2025-03", "premature end of input" },
        { date, "2025-03-01x", "trailing input" },
        { date, "2025-13-01", "input is out of range" },
        { date, "2025-02-30", "input is out of range" },
        { date, "2025-00-10", "input is out of range" },
        { local, "2025-03-01T09:30:00", "" },
        { local, "2025-03-01t09:30:00.5", "" },
        { local, "2025-03-01", "premature end of input" },
        { local, "2025-03-01T09:30", "premature end of input" },
        { local, "2025-03-01T24:00:00", "input is out of range" },
        { local, "2025-03-01T23:59:60", "no possible date and time matching input" },
        { local, "2025-03-01T09:30:00Z", "trailing input" },
        { local, "2025-03-01T09:30:00.", "premature end of input" },
        { local, "2025-03-01T09:30:00.x", "input contains invalid characters" },
        { instant, "2025-03-01T09:30:00Z", "" },
        { instant, "2025-03-01T09:30:00-05:30", "" },
        { instant, "2025-03-01T09:30:00", "input is not enough for unique date and time" },
        { instant, "2025-03-01T09:30:00+01", "premature end of input" },
        { instant, "2025-03-01T09:30:00+24:00", "input is out of range" },
        { instant, "2025-03-01T09:30:00 Z", "input contains invalid characters" },
        { instant, "2025-03-01T09:30:00Zx", "trailing input" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.reader(c.text), c.refusal) << c.text;

    // 1740821400 is 2025-03-01T09:30:00 UTC: midnight of that day is 1740787200, and nine and a
    // half hours add 34200 seconds.
    EXPECT_EQ(parse_instant_text("2025-03-01T09:30:00.000Z").value(), zeltocal::Instant::from_unix(1740821400));
    // The offset only shifts the value; the fraction keeps its nanoseconds.
    EXPECT_EQ(parse_instant_text("2025-03-01T10:30:00.123456789+01:00").value(),
        (zeltocal::Instant { 1740821400, 123456789 }));
    // 04:00 at -05:30 is 09:30 UTC: the offset is subtracted, so a negative one moves the time
    // forward.
    EXPECT_EQ(parse_instant_text("2025-03-01T04:00:00-05:30").value(), zeltocal::Instant::from_unix(1740821400));
    // A local time drops its fraction without rounding: 59.999 stays at second 59.
    EXPECT_EQ(parse_local_text("2025-03-01T09:30:59.999").value(), zeltocal::LocalDateTime::make(2025, 3, 1, 9, 30, 59));
}

// A `When` is an object with a `kind` field, or an array whose first element is the kind. The kind
// decides which other fields are needed, and its spelling is exact: `Date` is unknown where `date`
// is accepted.
TEST(ArgReaders, WhenObjectAndArrayForms)
{
    auto const when = refusal_of(when_from_json);
    // In an object `kind` may stand anywhere, and fields that the kind does not use are ignored,
    // even with a wrong type, as in the row with `at` set to 5. A repeated field is refused even
    // when both values agree. The lengths in the array messages leave out the kind: `["zoned",
    // local]` has length 1 where 2 are expected.
    check({
        { "when", when, R"({"kind":"date","date":"2025-03-01"})", "" },
        { "when", when, R"({"date":"2025-03-01","kind":"date"})", "" },
        { "when", when, R"({"kind":"date","date":"2025-03-01","at":5})", "" },
        { "when", when, R"({"kind":"floating","local":"2025-03-01T09:30:00"})", "" },
        { "when", when, R"({"kind":"utc","at":"2025-03-01T09:30:00Z"})", "" },
        { "when", when, R"(["zoned","2025-03-01T09:30:00","Europe/Madrid"])", "" },
        { "when", when, R"(["date","2025-03-01"])", "" },
        { "when", when, R"({"date":"2025-03-01"})", "missing field `kind`" },
        { "when", when, "[]", "missing field `kind`" },
        { "when", when, R"({"kind":"date","kind":"date","date":"2025-03-01"})", "duplicate field `kind`" },
        { "when", when, R"({"kind":"Date","date":"2025-03-01"})",
            "unknown variant `Date`, expected one of `date`, `floating`, `utc`, `zoned`" },
        { "when", when, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier" },
        { "when", when, R"("2025-03-01")", R"(invalid type: string "2025-03-01", expected internally tagged enum When)" },
        { "when", when, R"({"kind":"zoned","local":"2025-03-01T09:30:00"})", "missing field `tzid`" },
        { "when", when, R"({"kind":"zoned","local":"2025-03-01T09:30:00","tzid":null})",
            "invalid type: null, expected a string" },
        { "when", when, R"({"kind":"floating","local":"2025-03-01T09:30:00","local":"2025-03-01T09:30:00"})",
            "duplicate field `local`" },
        { "when", when, R"({"kind":"date","date":20250301})",
            "invalid type: integer `20250301`, expected a formatted date string" },
        { "when", when, R"({"kind":"floating","local":1})",
            "invalid type: integer `1`, expected a formatted date and time string" },
        { "when", when, R"({"kind":"utc","at":"2025-03-01T09:30:00"})", "input is not enough for unique date and time" },
        { "when", when, R"(["zoned","2025-03-01T09:30:00"])",
            "invalid length 1, expected struct variant When::Zoned with 2 elements" },
        { "when", when, R"(["utc"])", "invalid length 0, expected struct variant When::Utc with 1 element" },
        { "when", when, R"(["date","2025-03-01","x"])", "invalid length 2, expected fewer elements in array" },
    });

    // Here `kind` comes last, so the result cannot depend on the order of the fields. The space
    // before the zone name must survive, which shows that the reader neither trims the name nor
    // checks it against known zones.
    auto const zoned = when_from_json(json(R"({"tzid":" Europe/Madrid","local":"2025-03-01T09:30:00","kind":"zoned"})"));
    ASSERT_TRUE(zoned.has_value());
    EXPECT_EQ(zoned.value(), model::When::make_zoned(zeltocal::LocalDateTime::make(2025, 3, 1, 9, 30), " Europe/Madrid"));
    // Written again: `kind` first, the zone text as it came.
    EXPECT_EQ(json_text(when_json(zoned.value())),
        R"({"kind":"zoned","local":"2025-03-01T09:30:00","tzid":" Europe/Madrid"})");
    // A date has no `at`, so its value is passed over although it is no valid instant.
    EXPECT_EQ(when_from_json(json(R"({"kind":"date","date":"2025-03-01","at":"x"})")).value(),
        model::When::make_date(zeltocal::make_date(2025, 3, 1)));
    // The array form also takes an offset: 10:30 at +01:00 is stored as 09:30 UTC.
    EXPECT_EQ(when_from_json(json(R"(["utc","2025-03-01T10:30:00+01:00"])")).value(),
        model::When::make_utc(zeltocal::Instant::from_unix(1740821400)));
}

// Both enums can come as a plain string or as an object with the name as its single key and null
// as its value, so `{"tentative":null}` is accepted like `"tentative"`. Any other value under the
// key is refused, and so is a second key.
TEST(ArgReaders, PartStatAndScope)
{
    auto const partstat = refusal_of(partstat_from_json);
    auto const scope = refusal_of(scope_from_json);
    check({
        { "partstat", partstat, R"({"tentative":null})", "" },
        { "partstat", partstat, R"("Accepted")",
            "unknown variant `Accepted`, expected one of `needs-action`, `accepted`, `declined`, `tentative`, "
            "`delegated`" },
        { "partstat", partstat, R"({"accepted":1})", "invalid type: integer `1`, expected unit" },
        { "partstat", partstat, R"({"accepted":null,"declined":null})",
            "invalid value: map, expected map with a single key" },
        { "partstat", partstat, "2", "invalid type: integer `2`, expected enum PartStat" },
        { "scope", scope, R"("following")", "" },
        { "scope", scope, R"("some")", "unknown variant `some`, expected one of `this`, `following`, `all`" },
        { "scope", scope, "null", "invalid type: null, expected enum Scope" },
    });
    // Must stand in the order of the `PartStat` values, because the loop turns the index into the
    // value: `accepted` at index 1 has to read as `Value(1)`. Writing each value back must give
    // the same name.
    char const* const names[] = { "needs-action", "accepted", "declined", "tentative", "delegated" };
    for (uint8_t i = 0; i < 5; ++i) {
        auto const value = partstat_from_json(json("\"" + std::string(names[i]) + "\""));
        ASSERT_TRUE(value.has_value()) << names[i];
        EXPECT_EQ(value->value, model::PartStat::Value(i));
        EXPECT_EQ(partstat_json(value.value()), names[i]);
    }
    EXPECT_EQ(scope_from_json(json(R"("this")")).value(), engine::EditScope::This);
    EXPECT_EQ(scope_from_json(json(R"({"all":null})")).value(), engine::EditScope::All);
}

// Only `email` is required; what is left out gets a default, with `needs-action` as the
// participation status. Unknown fields such as `x` are ignored along with their content.
TEST(ArgReaders, AttendeeDefaultsAndForms)
{
    auto const alone = attendee_from_json(json(R"({"email":"ana@example.com","x":[1]})"));
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone.value(), (model::Attendee { "ana@example.com", "", model::PartStat::NeedsAction, "", false, {} }));

    // The array form goes by position and not by name, so the order of the elements is part of the
    // format.
    auto const full = attendee_from_json(json(R"(["ana@example.com","Ana","accepted","CHAIR",true])"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full.value(), (model::Attendee { "ana@example.com", "Ana", model::PartStat::Accepted, "CHAIR", true, {} }));
    // An array may stop early once the email is there: the elements after the second take the same
    // defaults as missing fields do.
    auto const short_array = attendee_from_json(json(R"(["ana@example.com","Ana"])"));
    ASSERT_TRUE(short_array.has_value());
    EXPECT_EQ(short_array->partstat, model::PartStat::NeedsAction);

    auto const attendee = refusal_of(attendee_from_json);
    // Surplus is treated differently in the two forms: an unknown object field is ignored, but a
    // sixth array element is refused. An empty array is reported by its length and not as a
    // missing `email`.
    check({
        { "attendee", attendee, R"({"name":"Ana"})", "missing field `email`" },
        { "attendee", attendee, R"({"email":"a","email":"b"})", "duplicate field `email`" },
        { "attendee", attendee, R"({"email":"a","rsvp":"yes"})", R"(invalid type: string "yes", expected a boolean)" },
        { "attendee", attendee, R"({"email":"a","partstat":"ACCEPTED"})",
            "unknown variant `ACCEPTED`, expected one of `needs-action`, `accepted`, `declined`, `tentative`, "
            "`delegated`" },
        { "attendee", attendee, "[]", "invalid length 0, expected struct Attendee with 5 elements" },
        { "attendee", attendee, R"(["a","","accepted","",false,1])", "invalid length 6, expected fewer elements in array" },
        { "attendee", attendee, R"("a")", R"(invalid type: string "a", expected struct Attendee)" },
    });
}

// Holds the twelve fields in the same order as the array form. One attendee is an object and the
// other an array, which shows that one list may mix the two.
constexpr char const* full_draft = R"({"calendarId":"local:personal","summary":"Comida","location":"Bar",
    "description":"Notas","allDay":false,"start":"2025-03-01T09:30:00","end":"2025-03-01T10:30:00",
    "tzid":"Europe/Madrid","rrule":"FREQ=WEEKLY","alarms":[10,0],
    "attendees":[{"email":"ana@example.com"},["luis@example.com","Luis","declined"]],"free":true})";

TEST(ArgReaders, EventDraftObject)
{
    auto const draft = event_draft_from_json(json(full_draft));
    ASSERT_TRUE(draft.has_value()) << draft.error().text;
    EXPECT_EQ(draft->calendar_id, "local:personal");
    EXPECT_EQ(draft->start, zeltocal::LocalDateTime::make(2025, 3, 1, 9, 30));
    EXPECT_EQ(draft->end, zeltocal::LocalDateTime::make(2025, 3, 1, 10, 30));
    EXPECT_EQ(draft->tzid, "Europe/Madrid");
    EXPECT_EQ(draft->rrule, "FREQ=WEEKLY");
    // The alarms stay in the order sent; they are not sorted.
    EXPECT_EQ(draft->alarms, (std::vector<int64_t> { 10, 0 }));
    ASSERT_EQ(draft->attendees.size(), 2u);
    EXPECT_EQ(draft->attendees[1].partstat, model::PartStat::Declined);
    EXPECT_TRUE(draft->free);
    // The text names no source, so the member stays without a value.
    EXPECT_FALSE(draft->source);

    // The four fields given here are the required ones. Start and end are equal and still
    // accepted, so this reader does not ask for a positive length.
    auto const minimal = event_draft_from_json(
        json(R"({"calendarId":"c","summary":"s","start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal.value(),
        (engine::EventDraft { "c", "s", "", "", false, zeltocal::LocalDateTime::make(2025, 3, 1),
            zeltocal::LocalDateTime::make(2025, 3, 1), std::nullopt, std::nullopt, {}, {}, false, std::nullopt }));

    auto const draft_reader = refusal_of(event_draft_from_json);
    // The first missing field in the draft's own order is named: the second row lacks both
    // `summary` and `start` and reports `summary`. Names are case-sensitive, so `CalendarId` is
    // ignored and `calendarId` counts as missing. Leaving a field out is not the same as null:
    // `tzid` and `rrule` take null, but `location`, `allDay` and `alarms` refuse it although they
    // may be absent.
    check({
        { "draft", draft_reader, R"({"calendarId":"c","summary":"s","end":"2025-03-01T00:00:00"})",
            "missing field `start`" },
        { "draft", draft_reader, R"({"calendarId":"c","end":"2025-03-01T00:00:00"})", "missing field `summary`" },
        { "draft", draft_reader, R"({"CalendarId":"c","summary":"s","start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "missing field `calendarId`" },
        { "draft", draft_reader, R"({"calendarId":"c","summary":"s","start":"2025-03-01","end":"2025-03-01"})",
            "premature end of input" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","summary":"t","start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "duplicate field `summary`" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","location":null,"start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "invalid type: null, expected a string" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","allDay":null,"start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "invalid type: null, expected a boolean" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","alarms":null,"start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "invalid type: null, expected a sequence" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","alarms":[10.5],"start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "invalid type: floating point `10.5`, expected i64" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","attendees":[{"name":"x"}],"start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "missing field `email`" },
        { "draft", draft_reader,
            R"({"calendarId":"c","summary":"s","tzid":null,"rrule":null,"start":"2025-03-01T00:00:00","end":"2025-03-01T00:00:00"})",
            "" },
        { "draft", draft_reader, "1", "invalid type: integer `1`, expected struct EventDraft" },
    });
}

TEST(ArgReaders, EventDraftArrayForm)
{
    // Elements are read in order and the first bad one ends the reading. The fifth must be a
    // boolean, so it is reported before the invalid start and end behind it.
    auto const element_fault = event_draft_from_json(
        json(R"(["c","s","loc","","true_is_not_here"," ","x"])"));
    EXPECT_EQ(element_fault.error().text, R"(invalid type: string "true_is_not_here", expected a boolean)");

    // Seven elements reach `end`, the last one required; the five after it take their defaults.
    auto const until_end
        = event_draft_from_json(json(R"(["c","s","loc","",true,"2025-03-01T00:00:00","2025-03-02T00:00:00"])"));
    ASSERT_TRUE(until_end.has_value()) << until_end.error().text;
    EXPECT_TRUE(until_end->all_day);
    EXPECT_EQ(until_end->location, "loc");
    EXPECT_FALSE(until_end->tzid);

    // With all twelve given, null still stands for no rule, and the attendee is itself an array
    // with only an email.
    auto const twelve = event_draft_from_json(json(R"(["c","s","","",false,"2025-03-01T09:00:00","2025-03-01T10:00:00",
        "UTC",null,[5],[["ana@example.com"]],true])"));
    ASSERT_TRUE(twelve.has_value()) << twelve.error().text;
    EXPECT_EQ(twelve->tzid, "UTC");
    EXPECT_EQ(twelve->alarms, std::vector<int64_t> { 5 });
    ASSERT_EQ(twelve->attendees.size(), 1u);
    EXPECT_TRUE(twelve->free);

    auto const draft_reader = refusal_of(event_draft_from_json);
    // Six elements stop just short of `end`, and the message asks for the full twelve. A
    // thirteenth is refused even when it is a text, so the array form has no place for a source.
    check({
        { "draft", draft_reader, R"(["c","s","","",false,"2025-03-01T09:00:00"])",
            "invalid length 6, expected struct EventDraft with 12 elements" },
        { "draft", draft_reader, "[]", "invalid length 0, expected struct EventDraft with 12 elements" },
        { "draft", draft_reader,
            R"(["c","s","","",false,"2025-03-01T09:00:00","2025-03-01T10:00:00",null,null,[],[],false,"src"])",
            "invalid length 13, expected fewer elements in array" },
    });
}

TEST(ArgReaders, EventDraftKeepsItsSourceBothWays)
{
    // Only the members set here are really tested. One left at its default would compare equal
    // even if the writer or the reader dropped it, so a new member of the draft needs a value in
    // this test.
    engine::EventDraft draft;
    draft.calendar_id = "local:personal";
    draft.summary = "Importado";
    draft.start = zeltocal::LocalDateTime::make(2025, 3, 1, 9);
    draft.end = zeltocal::LocalDateTime::make(2025, 3, 1, 10);
    draft.tzid = "UTC";
    draft.attendees.push_back(model::Attendee { "ana@example.com", "Ana", model::PartStat::Tentative, "", true, {} });
    draft.source = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    // Goes through text and not only through the JSON value, so the line breaks in `source` also
    // have to survive escaping and parsing.
    auto const text = json_text(event_draft_json(draft));
    auto const back = event_draft_from_json(json(text));
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back.value(), draft);
}

TEST(ArgReaders, DraftListsAndRequests)
{
    EXPECT_TRUE(event_drafts_from_json(json("[]")).value().empty());
    // A list fails with the message of the draft that is wrong, which does not say where in the
    // list it stands.
    EXPECT_EQ(event_drafts_from_json(json(R"([{"calendarId":"c"}])")).error().text, "missing field `summary`");

    // Only the three texts are given; the optional members stay without a value and the flag is
    // false.
    auto const pick = pick_req_from_json(json(R"({"kind":"open","purpose":"attach","title":"T"})"));
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick.value(), (PickReq { "open", "attach", "T", std::nullopt, std::nullopt, false, std::nullopt }));
    // The purpose `x` is accepted, so the reader asks only for a text and leaves its meaning to
    // the caller.
    auto const full_pick = pick_req_from_json(json(
        R"({"kind":"save","purpose":"x","title":"T","filterName":"iCalendar","extensions":["ics"],"multiple":true,"name":"a.ics"})"));
    ASSERT_TRUE(full_pick.has_value());
    EXPECT_EQ(full_pick->extensions, std::vector<std::string> { "ics" });
    EXPECT_EQ(full_pick->name, "a.ics");
    EXPECT_EQ(pick_req_from_json(json(R"({"kind":"open","title":"T"})")).error().text, "missing field `purpose`");

    // The two optional fields differ: `email` takes null and then has no value, while `lang` may
    // be left out, giving an empty text, but refuses null.
    auto const suggest = suggest_req_from_json(json(R"({"kind":"fallo","text":"No va","email":null})"));
    ASSERT_TRUE(suggest.has_value());
    EXPECT_EQ(suggest.value(), (SuggestReq { "fallo", "No va", std::nullopt, "" }));
    EXPECT_EQ(suggest_req_from_json(json(R"({"kind":"fallo","text":"x","lang":null})")).error().text,
        "invalid type: null, expected a string");
}

} // namespace
} // namespace zeltocal_desktop_lib::commands
