/*
 * Checks the mapping between Graph event resources and iCalendar in both directions, with no
 * server involved. The reading tests turn a JSON resource into calendar text and parse that text
 * again with the model, so they judge what a later reader gets. The writing tests build a model
 * event and compare the JSON body made from it. The repeat rule tests go from rule to Graph
 * pattern and back, and compare occurrences through the expander. The last tests cover a series
 * stored as one object and the form in which a sent event equals Graph's copy. The helpers keep no
 * state, so order does not matter.
 */
#include "provider/graph_map.h"

#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace graph = zeltocal_core::provider::graph;
namespace model = zeltocal_core::model;
namespace recur = zeltocal_core::recur;
using nlohmann::json;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

namespace {

// The result of the lookup is dereferenced unchecked, so pass only names that find_zone knows.
model::Zone zone(std::string_view name) { return *model::find_zone(name); }

// Takes the fields as UTC wall-clock time, so expected instants can be written without any zone
// rules.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0)
{
    return Instant::from_unix(LocalDateTime::make(y, mo, d, h, mi).as_utc_seconds());
}

// The one event of a text the reader wrote, read back by the model.
model::Event read_back(std::string const& text)
{
    auto calendar = model::parse(text);
    EXPECT_TRUE(calendar.has_value()) << text;
    EXPECT_EQ(calendar->events.size(), 1u) << text;
    // EXPECT does not leave the function, so at(0) is used: with an empty list it throws, and the
    // test fails with a message.
    return calendar->events.at(0);
}

// Gives the value of the first property with exactly this name. nullopt means that the property is
// absent, which the tests tell apart from a property with an empty value.
std::optional<std::string> kept(model::Event const& e, std::string_view name)
{
    for (auto const& p : e.properties)
        if (p.name == name)
            return p.value;
    return std::nullopt;
}

// An event resource shaped as Graph answers it: seven decimals, no offset, zone names in `timeZone`.
json resource(json extra = json::object())
{
    auto item = json::parse(R"({
        "id": "AAMk-1", "iCalUId": "040000008200E00074C5B7101A82E008",
        "subject": "Reunión", "type": "singleInstance",
        "start": {"dateTime": "2024-01-15T11:00:00.0000000", "timeZone": "UTC"},
        "end": {"dateTime": "2024-01-15T12:30:00.0000000", "timeZone": "UTC"},
        "lastModifiedDateTime": "2024-01-10T08:15:30.1234567Z",
        "createdDateTime": "2024-01-09T10:00:00+02:00"
    })");
    // update replaces whole top-level members and does not merge inside them: an extra "start"
    // must bring both its dateTime and its timeZone. A member given as null stays present as null,
    // which the all-day cases use.
    item.update(extra);
    return item;
}

model::Event read(json const& item)
{
    auto text = graph::event_to_ics(item);
    EXPECT_TRUE(text.has_value()) << item.dump();
    // On a refused resource an empty event comes back, so the caller's own checks fail instead of
    // reading a missing value.
    return text ? read_back(*text) : model::Event {};
}

} // namespace

// One resource with nearly everything filled in, checked field by field, including parts that
// iCalendar has no place for and that are kept as X- properties.
TEST(GraphRead, MapsTheResource)
{
    // "type" here overrides the "singleInstance" of the base resource. The time 0001-01-01 stands
    // where Graph has no answer time, and the last attendee is a bare string to see what an entry
    // of the wrong shape does.
    auto item = resource(json::parse(R"({
        "body": {"contentType": "html", "content": "<p>Orden</p><p>del día &amp; más</p>"},
        "location": {"displayName": "Sala 2"},
        "showAs": "tentative",
        "organizer": {"emailAddress": {"address": "ana@example.com", "name": "Ana"}},
        "attendees": [
            {"type": "required", "emailAddress": {"address": "bo@example.com", "name": "Bo"},
             "status": {"response": "accepted", "time": "2024-01-10T09:00:00Z"}},
            {"type": "optional", "emailAddress": {"address": "cy@example.com"},
             "status": {"response": "none", "time": "0001-01-01T00:00:00Z"}},
            {"type": "resource", "emailAddress": {"address": "di@example.com"}, "status": {"response": "tentativelyAccepted"}},
            {"emailAddress": {"address": "ed@example.com"}, "status": {"response": "declined"}},
            {"emailAddress": {"address": "fa@example.com"}, "status": {"response": "organizer"}},
            "not an object"
        ],
        "isOrganizer": false,
        "responseStatus": {"response": "tentativelyAccepted", "time": "0001-01-01T00:00:00Z"},
        "isReminderOn": true, "reminderMinutesBeforeStart": 30,
        "onlineMeeting": {"joinUrl": "https://teams.example/join"}, "onlineMeetingUrl": "https://old.example",
        "type": "occurrence", "seriesMasterId": "AAMk-master", "webLink": "https://outlook.example/e?id=1"
    })"));
    auto e = read(item);
    // The UID is the iCalUId, not the "id" of the resource.
    EXPECT_EQ(e.uid, "040000008200E00074C5B7101A82E008");
    EXPECT_EQ(e.dtstart, model::When::make_utc(utc(2024, 1, 15, 11)));
    EXPECT_EQ(e.dtend, model::When::make_utc(utc(2024, 1, 15, 12, 30)));
    EXPECT_EQ(e.summary, "Reunión");
    // The end of one paragraph and the start of the next make a single line break, and &amp; is
    // decoded.
    EXPECT_EQ(e.description, "Orden\ndel día & más");
    EXPECT_EQ(e.location, "Sala 2");
    EXPECT_EQ(e.status, "TENTATIVE");
    // Only "free" sets TRANSP; a tentative event shows up in STATUS alone.
    EXPECT_FALSE(e.transp.has_value());
    // The fraction .1234567 is dropped, not rounded: the result is 08:15:30.
    EXPECT_EQ(e.last_modified, Instant::from_unix(utc(2024, 1, 10, 8, 15).seconds + 30));
    // DTSTAMP is taken from the last change, which keeps it the same however often the resource is
    // read.
    EXPECT_EQ(e.dtstamp, e.last_modified);
    // 10:00 at +02:00 is 08:00 UTC, so the offset in the text is honoured.
    EXPECT_EQ(e.created, utc(2024, 1, 9, 8));
    EXPECT_EQ(e.organizer, (model::Person { "ana@example.com", "Ana" }));
    // The bare string counts as an attendee too, with an empty address and default values, so the
    // list stays as long as Graph's.
    ASSERT_EQ(e.attendees.size(), 6u);
    struct Expect { std::string email; model::PartStat::Value stat; std::string role; };
    // Only "optional" gives OPT-PARTICIPANT; "resource" and a missing type become REQ-PARTICIPANT.
    // The answer "organizer" counts as accepted, while "none" and a missing status mean that no
    // answer has come yet.
    std::vector<Expect> const expected = {
        { "bo@example.com", model::PartStat::Accepted, "REQ-PARTICIPANT" },
        { "cy@example.com", model::PartStat::NeedsAction, "OPT-PARTICIPANT" },
        { "di@example.com", model::PartStat::Tentative, "REQ-PARTICIPANT" },
        { "ed@example.com", model::PartStat::Declined, "REQ-PARTICIPANT" },
        { "fa@example.com", model::PartStat::Accepted, "REQ-PARTICIPANT" },
        { "", model::PartStat::NeedsAction, "REQ-PARTICIPANT" },
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(e.attendees[i].email, expected[i].email) << i;
        EXPECT_EQ(e.attendees[i].partstat, expected[i].stat) << i;
        EXPECT_EQ(e.attendees[i].role, expected[i].role) << i;
        EXPECT_TRUE(e.attendees[i].rsvp) << i;
    }
    EXPECT_EQ(e.attendees[0].name, "Bo");
    ASSERT_EQ(e.alarms.size(), 1u);
    // Minutes before the start are a negative offset in the trigger, so 30 becomes -30.
    EXPECT_EQ(e.alarms[0].trigger, model::Trigger::relative(-30, false));
    // The user's own answer is kept under Graph's name for it, because the event is someone else's
    // ("isOrganizer" is false).
    EXPECT_EQ(kept(e, "X-ZELTO-GRAPH-RESPONSE"), "tentativelyAccepted");
    // When both are given, the joinUrl inside onlineMeeting wins over the separate
    // onlineMeetingUrl.
    EXPECT_EQ(kept(e, "X-MICROSOFT-SKYPETEAMSMEETINGURL"), "https://teams.example/join");
    EXPECT_EQ(kept(e, "X-ZELTO-GRAPH-TYPE"), "occurrence");
    EXPECT_EQ(kept(e, "X-ZELTO-GRAPH-SERIES"), "AAMk-master");
    EXPECT_EQ(kept(e, "X-ZELTO-WEB"), "https://outlook.example/e?id=1");
    // An occurrence read on its own carries neither a rule nor a RECURRENCE-ID. Its tie to the
    // series lies only in the X- properties checked above.
    EXPECT_FALSE(e.rrule.has_value());
    EXPECT_FALSE(e.recurrence_id.has_value());

    // Nothing comes from the clock: the same resource gives the same bytes.
    EXPECT_EQ(graph::event_to_ics(item), graph::event_to_ics(item));
}

// Shows the least a resource needs, an id and a start, and which defects cost only a field and
// which cost the whole event.
TEST(GraphRead, DefaultsAndRefusals)
{
    auto bare = read(json::parse(R"({"id": "x", "start": {"dateTime": "2024-03-01T09:00:00"}})"));
    // With no iCalUId the UID falls back to the Graph id, and with no end the event ends when it
    // starts.
    EXPECT_EQ(bare.uid, "x");
    EXPECT_EQ(bare.dtend, bare.dtstart);
    EXPECT_EQ(kept(bare, "X-ZELTO-GRAPH-TYPE"), "singleInstance");
    // No response is written here because "isOrganizer" is missing. The next case sets it to false
    // without a responseStatus, and then "none" is written.
    EXPECT_FALSE(kept(bare, "X-ZELTO-GRAPH-RESPONSE").has_value());
    EXPECT_TRUE(bare.alarms.empty());

    auto no_answer = read(resource({ { "isOrganizer", false } }));
    EXPECT_EQ(kept(no_answer, "X-ZELTO-GRAPH-RESPONSE"), "none");

    struct Case { std::string_view json; bool read; };
    // The id must be a string and the start a real date in the exact form with "T", so 30 February
    // is refused. A "Z" straight after the seconds is refused, but one after the seven decimals is
    // let through. An unreadable end does not refuse the event, unlike an unreadable start.
    static constexpr Case cases[] = {
        { R"({"start": {"dateTime": "2024-03-01T09:00:00"}})", false },
        { R"({"id": 7, "start": {"dateTime": "2024-03-01T09:00:00"}})", false },
        { R"({"id": "x"})", false },
        { R"({"id": "x", "start": {"dateTime": 20240301}})", false },
        { R"({"id": "x", "start": {"dateTime": "2024-03-01T09:00:00Z"}})", false },
        { R"({"id": "x", "start": {"dateTime": "2024-03-01 09:00:00"}})", false },
        { R"({"id": "x", "start": {"dateTime": "2024-02-30T09:00:00"}})", false },
        { R"({"id": "x", "start": {"dateTime": "2024-03-01T09:00:00.0000000Z"}})", true },
        { R"({"id": "x", "start": {"dateTime": "2024-03-01T09:00:00"}, "end": "tomorrow"})", true },
        { R"([1, 2])", false },
        { R"("text")", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(graph::event_text_to_ics(c.json).has_value(), c.read) << c.json;
}

TEST(GraphRead, TimesInNamedZones)
{
    struct Case { std::string_view zone; LocalDateTime local; Instant expected; };
    // Windows and IANA zone names are both understood, with the offset of the date itself: Paris
    // in January is an hour ahead, so 9:00 is 8:00 UTC, and W. Europe in July is two hours ahead,
    // so 9:00 is 7:00. Pacific time in January is eight hours behind, giving 17:00. Graph's custom
    // zone name says nothing about an offset and is read as UTC.
    Case const cases[] = {
        { "Romance Standard Time", LocalDateTime::make(2025, 1, 15, 9), utc(2025, 1, 15, 8) },
        { "W. Europe Standard Time", LocalDateTime::make(2025, 7, 15, 9), utc(2025, 7, 15, 7) },
        { "Pacific Standard Time", LocalDateTime::make(2025, 1, 15, 9), utc(2025, 1, 15, 17) },
        { "Europe/Berlin", LocalDateTime::make(2025, 1, 15, 9), utc(2025, 1, 15, 8) },
        { "tzone://Microsoft/Custom", LocalDateTime::make(2025, 1, 15, 9), utc(2025, 1, 15, 9) },
        { "UTC", LocalDateTime::make(2025, 1, 15, 9), utc(2025, 1, 15, 9) },
        // A wall-clock time that does not exist is read with the offset before the gap (03:30 after it).
        { "Europe/Berlin", LocalDateTime::make(2025, 3, 30, 2, 30), utc(2025, 3, 30, 1, 30) },
    };
    for (auto const& c : cases) {
        char text[40];
        // Rebuilds the text as Graph writes it, with seven decimals. The casts are needed because
        // snprintf takes plain int and unsigned values and does not convert calendar types.
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:00.0000000", static_cast<int>(c.local.date.year()),
            static_cast<unsigned>(c.local.date.month()), static_cast<unsigned>(c.local.date.day()), c.local.hour(),
            c.local.minute());
        EXPECT_EQ(graph::read_date_time({ { "dateTime", text }, { "timeZone", c.zone } }), c.expected) << c.zone;
    }
}

// All-day events must keep their calendar dates. DTEND is exclusive, so an event on 1 May ends on
// 2 May.
TEST(GraphRead, AllDayDates)
{
    struct Case { json start, end; zeltocal::Date from, to; };
    auto at = [](std::string date, std::string zone) {
        return json { { "dateTime", date + "T00:00:00.0000000" }, { "timeZone", zone } };
    };
    // An end equal to the start, or no end at all, gives one day: 1 May to 2 May. An end on 4 May
    // is already exclusive and is taken as it is, which makes three days.
    Case const cases[] = {
        { at("2024-05-01", "UTC"), at("2024-05-01", "UTC"), zeltocal::make_date(2024, 5, 1), zeltocal::make_date(2024, 5, 2) },
        { at("2024-05-01", "UTC"), at("2024-05-04", "UTC"), zeltocal::make_date(2024, 5, 1), zeltocal::make_date(2024, 5, 4) },
        { at("2024-05-01", "UTC"), nullptr, zeltocal::make_date(2024, 5, 1), zeltocal::make_date(2024, 5, 2) },
        // Midnight in the named zone is still that day, not the evening before in UTC.
        { at("2024-05-01", "W. Europe Standard Time"), at("2024-05-02", "W. Europe Standard Time"),
            zeltocal::make_date(2024, 5, 1), zeltocal::make_date(2024, 5, 2) },
    };
    for (auto const& c : cases) {
        // The null end replaces the 12:30 of the base resource, so the reader really meets an
        // event without an end.
        auto e = read(resource({ { "isAllDay", true }, { "start", c.start }, { "end", c.end } }));
        EXPECT_EQ(e.dtstart, model::When::make_date(c.from)) << c.start.dump();
        EXPECT_EQ(e.dtend, model::When::make_date(c.to)) << c.end.dump();
    }
}

// STATUS and TRANSP are set independently: the first from isCancelled and "tentative", the second
// only from "free".
TEST(GraphRead, StatusAndFreeBusy)
{
    struct Case { json flags; std::optional<std::string> status, transp; };
    // Cancelled wins over tentative, yet a cancelled event can still be free. The text "true" is
    // not a boolean and "Tentative" with a capital is not the known value, so both are ignored.
    // Busy and out of office leave both properties out.
    Case const cases[] = {
        { { { "isCancelled", true }, { "showAs", "tentative" } }, "CANCELLED", std::nullopt },
        { { { "isCancelled", true }, { "showAs", "free" } }, "CANCELLED", "TRANSPARENT" },
        { { { "isCancelled", "true" }, { "showAs", "Tentative" } }, std::nullopt, std::nullopt },
        { { { "showAs", "busy" } }, std::nullopt, std::nullopt },
        { { { "showAs", "oof" } }, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        auto e = read(resource(c.flags));
        EXPECT_EQ(e.status, c.status) << c.flags.dump();
        EXPECT_EQ(e.transp, c.transp) << c.flags.dump();
    }
}

// Covers the change of sign from minutes before the start to a trigger offset, the default of 15
// minutes and the numbers that cannot be used.
TEST(GraphRead, Reminders)
{
    struct Case { json flags; std::optional<int64_t> trigger; };
    // 1440 minutes before gives -1440, and -5, which means after the start, gives +5. A missing,
    // fractional or text value falls back to 15 minutes. INT64_MIN cannot be negated in 64 bits,
    // so it must be caught before the sign is changed. Without isReminderOn set to true there is
    // no alarm, whatever the minutes say.
    Case const cases[] = {
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", 1440 } }, -1440 },
        { { { "isReminderOn", true } }, -15 },
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", -5 } }, 5 },
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", 2.5 } }, -15 },
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", "30" } }, -15 },
        // Numbers no trigger can hold: past 64 bits, and past what minutes x 60 seconds allows.
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", 18446744073709551615ull } }, -15 },
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", INT64_MAX } }, -15 },
        { { { "isReminderOn", true }, { "reminderMinutesBeforeStart", INT64_MIN } }, -15 },
        { { { "isReminderOn", false }, { "reminderMinutesBeforeStart", 30 } }, std::nullopt },
        { { { "reminderMinutesBeforeStart", 30 } }, std::nullopt },
    };
    for (auto const& c : cases) {
        auto e = read(resource(c.flags));
        // An empty trigger in the table means that no alarm may be written at all.
        if (!c.trigger) {
            EXPECT_TRUE(e.alarms.empty()) << c.flags.dump();
            continue;
        }
        // ASSERT rather than EXPECT, because alarms[0] is read next.
        ASSERT_EQ(e.alarms.size(), 1u) << c.flags.dump();
        EXPECT_EQ(e.alarms[0].trigger, model::Trigger::relative(*c.trigger, false)) << c.flags.dump();
        EXPECT_EQ(e.alarms[0].action, "DISPLAY");
    }
}

// Calendar text is built from lines, so a raw line break in a server value could start a property
// or even end the event. The same value is put into the texts that the reader copies.
TEST(GraphRead, LineBreaksInServerTextsAddNoLines)
{
    // Has the three kinds of break: CR LF, LF alone and CR alone.
    std::string const evil = "a\r\nATTENDEE:mailto:evil@example.com\r\nX-EVIL:1\nEND:VEVENT\rBEGIN:VEVENT";
    auto item = resource({
        { "subject", evil },
        { "location", { { "displayName", evil } } },
        { "body", { { "contentType", "text" }, { "content", evil } } },
        { "organizer", { { "emailAddress", { { "address", evil }, { "name", evil } } } } },
        { "attendees", json::array({ { { "emailAddress", { { "address", evil }, { "name", evil } } } } }) },
        { "isOrganizer", false },
        { "responseStatus", { { "response", evil } } },
        { "onlineMeetingUrl", evil },
        { "type", evil },
        { "seriesMasterId", evil },
        { "webLink", evil },
    });
    auto text = graph::event_to_ics(item);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("\nX-EVIL"), std::string::npos) << *text;
    EXPECT_EQ(text->find("\nATTENDEE:mailto:evil"), std::string::npos) << *text;
    // A line feed is allowed only as the second half of CR LF, which shows that none was copied
    // from a value.
    for (size_t at = text->find('\n'); at != std::string::npos; at = text->find('\n', at + 1))
        EXPECT_EQ((*text)[at - 1], '\r');
    auto e = read_back(*text);
    EXPECT_EQ(e.attendees.size(), 1u);
    // Read back, CR LF and LF have both become one line break inside the summary. The lone CR is
    // dropped, which is why END:VEVENT and BEGIN:VEVENT stand joined.
    EXPECT_EQ(e.summary, "a\nATTENDEE:mailto:evil@example.com\nX-EVIL:1\nEND:VEVENTBEGIN:VEVENT");
}

// Tests the plain text made from HTML descriptions directly, then the choice in the reader of when
// to use it.
TEST(GraphRead, HtmlToText)
{
    struct Case { std::string_view html, text; };
    // Block ends and <br>, in any case and with spaces inside the tag, become line breaks, and a
    // run of blank lines shrinks to one. An unclosed "<" takes the rest of the text with it, so "a
    // < b and more" leaves "a", while a lone ">" stays. &nbsp; turns into a space, an entity that
    // is not known stays as written, and spaces at line ends and around the text go.
    static constexpr Case cases[] = {
        { "<p>uno</p><p>dos</p>", "uno\ndos" },
        { "<p>uno</p>\r\n\r\n\r\n\r\n<p>dos</p>", "uno\n\ndos" },
        { "a<BR/>b<br>c< Br >d", "a\nb\nc\nd" },
        { "<ul><li>x</li><li>y</li></ul>", "x\ny" },
        { "<div>a</div><div>b</div>", "a\nb" },
        { "x &lt;y&gt; &amp;lt; &quot;q&quot; &#39;s&#39;&nbsp;&euro;", "x <y> < \"q\" 's' &euro;" },
        { "a < b and more", "a" },
        { "a > b", "a > b" },
        { "<<b>x", "x" },
        { "  <p>  hola  </p>  \n", "hola" },
        { "línea   \nmás\u00a0", "línea\nmás" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(graph::html_to_text(c.html), c.text) << c.html;

    // A body of type "text" is passed on untouched, with its tags and outer spaces.
    auto plain = read(resource({ { "body", { { "contentType", "text" }, { "content", "  <p>tal cual</p> " } } } }));
    EXPECT_EQ(plain.description, "  <p>tal cual</p> ");
    // The type is compared exactly: "HTML" in capitals is not taken as html, so its tags stay in
    // the description.
    auto capitals = read(resource({ { "body", { { "contentType", "HTML" }, { "content", "<p>x</p>" } } } }));
    EXPECT_EQ(capitals.description, "<p>x</p>");
}

// The depth limit lies somewhere between the 100 levels accepted here and the 200 refused.
TEST(GraphRead, DeepNestingIsRefused)
{
    std::string deep = R"({"id": "x", "start": {"dateTime": "2024-03-01T09:00:00"}, "extra": )";
    // The lists are all closed, so this is valid JSON with a usable id and start, and only the
    // depth can refuse it.
    deep += std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_FALSE(graph::event_text_to_ics(deep).has_value());
    // A text that breaks off gives an empty result, not an exception.
    EXPECT_FALSE(graph::parse_json("{\"a\": ").has_value());
    EXPECT_TRUE(graph::parse_json(std::string(100, '[') + std::string(100, ']')).has_value());
}

// ---- Writing ----

namespace {

// make wants an end, so the start stands in for it until the next line sets dtend to what the
// caller gave. This is how the cases get events that have no DTEND.
model::Event event_at(model::When start, std::optional<model::When> end)
{
    auto e = model::Event::make("u1", "Título", start, end ? *end : start);
    e.dtend = end;
    return e;
}

model::When zoned(std::string tzid, int y, unsigned mo, unsigned d, int h, int mi = 0)
{
    // The zone name is not checked here, so the cases can use Windows names and names that do not
    // exist.
    return model::When::make_zoned(LocalDateTime::make(y, mo, d, h, mi), std::move(tzid));
}

} // namespace

// Madrid is the zone passed in as the default; it decides the result for floating times and for
// zones that nobody knows.
TEST(GraphWrite, Times)
{
    auto madrid = zone("Europe/Madrid");
    auto two_days = event_at(model::When::make_date(zeltocal::make_date(2025, 5, 1)), std::nullopt);
    // Two days as a length in seconds, with no DTEND: an all-day event from 1 May must then end on
    // 3 May.
    two_days.duration = model::Duration::from_seconds(2 * 86'400);
    struct Case { model::Event event; std::string start, end, start_zone; bool all_day; };
    auto with_duration = event_at(zoned("Europe/Berlin", 2025, 3, 3, 9), std::nullopt);
    with_duration.duration = model::Duration::from_seconds(90 * 60);
    // All-day events go out as midnight to midnight in UTC, with at least one day between. In the
    // timed cases, 9:00 plus 90 minutes ends at 10:30 in Berlin. A floating 9:00 is read in
    // Madrid, an hour ahead in January, and sent as 8:00 UTC. The Windows name Romance Standard
    // Time goes out as Europe/Paris. An unknown zone keeps its wall-clock time and takes the
    // default zone's name.
    std::vector<Case> const cases = {
        { event_at(model::When::make_date(zeltocal::make_date(2025, 5, 1)), model::When::make_date(zeltocal::make_date(2025, 5, 2))),
            "2025-05-01T00:00:00", "2025-05-02T00:00:00", "UTC", true },
        { event_at(model::When::make_date(zeltocal::make_date(2025, 5, 1)), std::nullopt), "2025-05-01T00:00:00",
            "2025-05-02T00:00:00", "UTC", true },
        { two_days, "2025-05-01T00:00:00", "2025-05-03T00:00:00", "UTC", true },
        // The day the clocks go back has 25 hours; the event still ends the next day.
        { event_at(model::When::make_date(zeltocal::make_date(2025, 10, 26)), std::nullopt), "2025-10-26T00:00:00",
            "2025-10-27T00:00:00", "UTC", true },
        { event_at(model::When::make_utc(utc(2025, 1, 15, 11)), std::nullopt), "2025-01-15T11:00:00", "2025-01-15T11:00:00",
            "UTC", false },
        { with_duration, "2025-03-03T09:00:00", "2025-03-03T10:30:00", "Europe/Berlin", false },
        { event_at(model::When::make_floating(LocalDateTime::make(2025, 1, 15, 9)), std::nullopt), "2025-01-15T08:00:00",
            "2025-01-15T08:00:00", "UTC", false },
        { event_at(zoned("Romance Standard Time", 2025, 1, 15, 9), zoned("Romance Standard Time", 2025, 1, 15, 10)),
            "2025-01-15T09:00:00", "2025-01-15T10:00:00", "Europe/Paris", false },
        { event_at(zoned("Nowhere/Special", 2025, 1, 15, 9), std::nullopt), "2025-01-15T09:00:00", "2025-01-15T09:00:00",
            "Europe/Madrid", false },
    };
    for (auto const& c : cases) {
        auto body = graph::ics_to_event(c.event, madrid, graph::Schedule::Include);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ((*body)["start"]["dateTime"], c.start) << c.start;
        EXPECT_EQ((*body)["end"]["dateTime"], c.end) << c.start;
        EXPECT_EQ((*body)["start"]["timeZone"], c.start_zone) << c.start;
        EXPECT_EQ((*body)["isAllDay"], c.all_day) << c.start;
    }
}

// Starts with a full event whose body is compared as a whole, so a member too many fails as well,
// and then changes one field at a time on the same event.
TEST(GraphWrite, BodyReminderFreeBusyAndAttendees)
{
    auto e = event_at(model::When::make_utc(utc(2025, 1, 15, 11)), model::When::make_utc(utc(2025, 1, 15, 12)));
    e.description = "línea 1\nlínea 2";
    e.location = "Sala";
    auto end_alarm = model::Alarm::display(5);
    end_alarm.trigger.related_end = true;
    // Graph holds one reminder, counted back from the start. The alarm tied to the end, the one
    // after the start (-10) and the one at a fixed time do not fit, so the first that does is
    // sent: 30, not the longer 60.
    e.alarms = { end_alarm, model::Alarm::display(-10), model::Alarm { "DISPLAY", "", {}, model::Trigger::absolute(utc(2025, 1, 1)) },
        model::Alarm::display(30), model::Alarm::display(60) };
    model::Attendee opt;
    opt.email = "a@example.com";
    opt.name = "A";
    // Role names are compared exactly: only the capital form gives "optional". The lower-case role
    // and CHAIR are both sent as "required".
    opt.role = "OPT-PARTICIPANT";
    model::Attendee lower = opt;
    lower.email = "b@example.com";
    lower.name = "";
    lower.role = "opt-participant";
    model::Attendee chair = lower;
    chair.role = "CHAIR";
    e.attendees = { opt, lower, chair };
    // Transparent and tentative at once: showAs has room for one value, and "free" wins in the
    // body below.
    e.transp = "TRANSPARENT";
    e.status = "TENTATIVE";

    auto body = graph::ics_to_event(e, zone("Europe/Berlin"), graph::Schedule::Include);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, json::parse(R"({
        "attendees": [
            {"emailAddress": {"address": "a@example.com", "name": "A"}, "type": "optional"},
            {"emailAddress": {"address": "b@example.com", "name": ""}, "type": "required"},
            {"emailAddress": {"address": "b@example.com", "name": ""}, "type": "required"}],
        "body": {"content": "línea 1\nlínea 2", "contentType": "text"},
        "end": {"dateTime": "2025-01-15T12:00:00", "timeZone": "UTC"},
        "isAllDay": false, "isReminderOn": true, "location": {"displayName": "Sala"},
        "reminderMinutesBeforeStart": 30, "showAs": "free",
        "start": {"dateTime": "2025-01-15T11:00:00", "timeZone": "UTC"},
        "subject": "Título"})"));
    // Keys go out in byte order.
    EXPECT_EQ(body->dump().find("\"attendees\""), 1u);

    struct Case { std::optional<std::string> transp, status; std::string_view show_as; };
    // With TRANSP out of the way, tentative comes through. A cancelled event is sent as plain
    // busy, since showAs has no value for it.
    Case const cases[] = {
        { std::nullopt, "TENTATIVE", "tentative" },
        { std::nullopt, "CANCELLED", "busy" },
        { "OPAQUE", std::nullopt, "busy" },
    };
    for (auto const& c : cases) {
        e.transp = c.transp;
        e.status = c.status;
        EXPECT_EQ((*graph::ics_to_event(e, zone("UTC"), graph::Schedule::Include))["showAs"], c.show_as);
    }

    // Zero is a valid reminder, at the start itself, and must not be mistaken for none.
    e.alarms = { model::Alarm::display(0) };
    // A rule Graph cannot hold. Omit leaves out times, rule, showAs and attendees, so the body can
    // still be made; Include has to send the rule, so the check after it expects no body at all.
    e.rrule = "FREQ=SECONDLY";
    auto slim = graph::ics_to_event(e, zone("UTC"), graph::Schedule::Omit);
    ASSERT_TRUE(slim.has_value());
    EXPECT_EQ(*slim, json::parse(R"({"body": {"content": "línea 1\nlínea 2", "contentType": "text"},
        "isReminderOn": true, "location": {"displayName": "Sala"}, "reminderMinutesBeforeStart": 0, "subject": "Título"})"));
    EXPECT_FALSE(graph::ics_to_event(e, zone("UTC"), graph::Schedule::Include).has_value());
    e.alarms.clear();
    e.rrule = "FREQ=WEEKLY";
    auto weekly = graph::ics_to_event(e, zone("UTC"), graph::Schedule::Include);
    ASSERT_TRUE(weekly.has_value());
    // With no alarm the reminder is switched off in so many words, and no minutes are sent with
    // it.
    EXPECT_EQ((*weekly)["isReminderOn"], false);
    EXPECT_FALSE(weekly->contains("reminderMinutesBeforeStart"));
    EXPECT_EQ((*weekly)["recurrence"]["pattern"]["type"], "weekly");

    auto unsupported = graph::unsupported_recurrence();
    EXPECT_EQ(unsupported.kind, zeltocal_core::provider::ProviderErrorKind::Other);
    // This text is compared literally, so a change of wording has to be made here too.
    EXPECT_EQ(unsupported.error.to_string(), "repetición que Outlook no admite");
}

// The JSON library's dump throws on text that is not UTF-8, so one bad byte from an imported event
// would otherwise stop the write.
TEST(GraphWrite, IllFormedTextStillGivesABodyThatCanBeSent)
{
    auto e = event_at(model::When::make_utc(utc(2025, 1, 15, 11)), std::nullopt);
    // The byte E9 is an accented e in Latin-1 but an unfinished sequence in UTF-8, and the body
    // carries U+FFFD in its place. FF can never occur in UTF-8, and C3 below lacks its second
    // byte.
    e.summary = "caf\xe9";
    e.location = "\xff";
    model::Attendee a;
    a.name = "B\xc3";
    e.attendees = { a };
    auto body = graph::ics_to_event(e, zone("UTC"), graph::Schedule::Include);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["subject"], "caf\uFFFD");
    EXPECT_NO_THROW((void)body->dump());
}

// Reading and then writing must not change the event. The times come back without decimals, and
// the attendee goes out without the answer, which is not ours to send.
TEST(GraphWrite, ReadEventGoesBackAsItCame)
{
    auto e = read(resource(json::parse(R"({"showAs": "free", "isReminderOn": true, "reminderMinutesBeforeStart": 10,
        "attendees": [{"type": "optional", "emailAddress": {"address": "x@example.com", "name": "X"}, "status": {"response": "accepted"}}]})")));
    auto body = graph::ics_to_event(e, zone("Europe/Berlin"), graph::Schedule::Include);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["start"], json::parse(R"({"dateTime": "2024-01-15T11:00:00", "timeZone": "UTC"})"));
    EXPECT_EQ((*body)["end"], json::parse(R"({"dateTime": "2024-01-15T12:30:00", "timeZone": "UTC"})"));
    EXPECT_EQ((*body)["showAs"], "free");
    EXPECT_EQ((*body)["reminderMinutesBeforeStart"], 10);
    EXPECT_EQ((*body)["attendees"], json::parse(R"([{"emailAddress": {"address": "x@example.com", "name": "X"}, "type": "optional"}])"));
}

// ---- Repeat rules ----

TEST(GraphRecurrence, ParseByday)
{
    struct Case { std::string_view entry; std::optional<graph::ByDay> day; };
    // The last two bytes must be a weekday in capitals, and what stands before them is the
    // ordinal. If that is not a usable number the ordinal is 0, meaning every such weekday: "XMO",
    // " TU" and the far too large 99999999999 all end that way. "MO " fails because its last two
    // bytes are "O ". The entry with an accented letter makes sure that bytes outside ASCII are
    // refused without harm.
    Case const cases[] = {
        { "MO", graph::ByDay { 0, "monday" } },
        { "+2TU", graph::ByDay { 2, "tuesday" } },
        { "-1FR", graph::ByDay { -1, "friday" } },
        { "0MO", graph::ByDay { 0, "monday" } },
        { "XMO", graph::ByDay { 0, "monday" } },
        { " TU", graph::ByDay { 0, "tuesday" } },
        { "99999999999SU", graph::ByDay { 0, "sunday" } },
        { "MO ", std::nullopt },
        { "mo", std::nullopt },
        { "XX", std::nullopt },
        { "", std::nullopt },
        { "1\xc3\xa9", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(graph::parse_byday(c.entry), c.day) << c.entry;
}

// Compares the exact JSON for rules that Graph can hold. Whether the result also repeats on the
// same days is checked by the next test.
TEST(GraphRecurrence, RulesToGraph)
{
    auto berlin = zone("Europe/Berlin");
    auto monday = zoned("Europe/Berlin", 2025, 3, 3, 9);
    // An empty pattern or range is not compared, so a row can deal with one half only.
    struct Case { std::string_view rule; model::When start; std::optional<std::string_view> pattern, range; };
    // UNTIL=20250630T215959Z is 23:59:59 on 30 June in Berlin, so the end date is 30 June. Graph
    // moves a day that a month lacks to its last day, so BYMONTHDAY=-1 goes out as day 31, and the
    // last of 28, 29 and 30 as day 30. In New York, 3:00 on 1 April is before that day's 9:00, so
    // the range ends on 31 March. Names, spaces, doubled days and empty parts of the rule are
    // tolerated.
    Case const cases[] = {
        { "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20250630T215959Z", monday,
            R"({"type":"weekly","interval":2,"daysOfWeek":["monday","wednesday"],"firstDayOfWeek":"monday"})",
            R"({"type":"endDate","startDate":"2025-03-03","endDate":"2025-06-30","recurrenceTimeZone":"Europe/Berlin"})" },
        // 00:30 on 1 April in Berlin: that day's 09:00 is past the end, so the range ends the day before.
        { "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20250331T223000Z", monday, std::nullopt,
            R"({"type":"endDate","startDate":"2025-03-03","endDate":"2025-03-31","recurrenceTimeZone":"Europe/Berlin"})" },
        { "FREQ=WEEKLY;BYDAY=SU,MO;INTERVAL=2;WKST=SU", zoned("Europe/Berlin", 2025, 3, 2, 9),
            R"({"type":"weekly","interval":2,"daysOfWeek":["sunday","monday"],"firstDayOfWeek":"sunday"})", std::nullopt },
        { "FREQ=MONTHLY;BYDAY=-1FR;COUNT=6", model::When::make_date(zeltocal::make_date(2025, 1, 31)),
            R"({"type":"relativeMonthly","interval":1,"daysOfWeek":["friday"],"index":"last"})",
            R"({"type":"numbered","startDate":"2025-01-31","numberOfOccurrences":6,"recurrenceTimeZone":"Europe/Berlin"})" },
        { "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2", zoned("Europe/Berlin", 2025, 3, 11, 9),
            R"({"type":"relativeMonthly","interval":1,"daysOfWeek":["tuesday"],"index":"second"})", std::nullopt },
        { "FREQ=MONTHLY;BYMONTHDAY=+3", monday, R"({"type":"absoluteMonthly","interval":1,"dayOfMonth":3})", std::nullopt },
        { "FREQ=MONTHLY;BYMONTHDAY=-1", zoned("Europe/Berlin", 2025, 4, 30, 9),
            R"({"type":"absoluteMonthly","interval":1,"dayOfMonth":31})", std::nullopt },
        { "FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1", zoned("Europe/Berlin", 2025, 2, 28, 9),
            R"({"type":"absoluteMonthly","interval":1,"dayOfMonth":30})", std::nullopt },
        { "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", zoned("Europe/Berlin", 2025, 11, 27, 9),
            R"({"type":"relativeYearly","interval":1,"daysOfWeek":["thursday"],"index":"fourth","month":11})", std::nullopt },
        { "FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1",
            model::When::make_date(zeltocal::make_date(2028, 2, 29)),
            R"({"type":"absoluteYearly","interval":4,"dayOfMonth":29,"month":2})", std::nullopt },
        { "FREQ=WEEKLY", monday, R"({"type":"weekly","interval":1,"daysOfWeek":["monday"],"firstDayOfWeek":"monday"})", std::nullopt },
        { "FREQ=WEEKLY;BYDAY=MO,MO", monday,
            R"({"type":"weekly","interval":1,"daysOfWeek":["monday"],"firstDayOfWeek":"monday"})", std::nullopt },
        { "freq = daily; interval=3", monday, R"({"type":"daily","interval":3})", std::nullopt },
        { "FREQ=DAILY;;X-FOO=1;", monday, R"({"type":"daily","interval":1})",
            R"({"type":"noEnd","startDate":"2025-03-03","recurrenceTimeZone":"Europe/Berlin"})" },
        { "FREQ=DAILY;COUNT=+5", monday, std::nullopt,
            R"({"type":"numbered","startDate":"2025-03-03","numberOfOccurrences":5,"recurrenceTimeZone":"Europe/Berlin"})" },
        { "FREQ=DAILY;UNTIL=20250310", monday, std::nullopt,
            R"({"type":"endDate","startDate":"2025-03-03","endDate":"2025-03-10","recurrenceTimeZone":"Europe/Berlin"})" },
        // An end before the start leaves the start alone.
        { "FREQ=DAILY;UNTIL=20250301", monday, std::nullopt,
            R"({"type":"numbered","startDate":"2025-03-03","numberOfOccurrences":1,"recurrenceTimeZone":"Europe/Berlin"})" },
        // A UTC series repeats on UTC days: its first day is the UTC date, not the one in Berlin.
        { "FREQ=DAILY", model::When::make_utc(utc(2025, 3, 10, 23, 30)), std::nullopt,
            R"({"type":"noEnd","startDate":"2025-03-10","recurrenceTimeZone":"UTC"})" },
        { "FREQ=DAILY;UNTIL=20250401T030000", zoned("America/New_York", 2025, 3, 3, 9), std::nullopt,
            R"({"type":"endDate","startDate":"2025-03-03","endDate":"2025-03-31","recurrenceTimeZone":"America/New_York"})" },
        { "FREQ=DAILY", zoned("W. Europe Standard Time", 2025, 3, 3, 9), std::nullopt,
            R"({"type":"noEnd","startDate":"2025-03-03","recurrenceTimeZone":"Europe/Berlin"})" },
        { "FREQ=DAILY", zoned("Nowhere/Special", 2025, 3, 3, 9), std::nullopt,
            R"({"type":"noEnd","startDate":"2025-03-03","recurrenceTimeZone":"Europe/Berlin"})" },
    };
    for (auto const& c : cases) {
        auto result = graph::recurrence(c.rule, c.start, berlin);
        ASSERT_TRUE(result.has_value()) << c.rule;
        if (c.pattern) {
            EXPECT_EQ((*result)["pattern"], json::parse(*c.pattern)) << c.rule;
        }
        if (c.range) {
            EXPECT_EQ((*result)["range"], json::parse(*c.range)) << c.rule;
        }
        // Nothing but "pattern" and "range" may be in the object.
        EXPECT_EQ(result->size(), 2u) << c.rule;
    }
}

// Every kind of Graph pattern with rules it repeats exactly and rules it cannot. An accepted rule,
// read back from the pattern Graph gets, gives the expander the same occurrences over twelve years;
// every other rule is refused rather than sent as something else.
TEST(GraphRecurrence, SendsOnlyRulesGraphRepeatsExactly)
{
    auto berlin = zone("Europe/Berlin");
    // Timed starts are at 9:00 in Berlin, and "day" below makes all-day ones. The dates are chosen
    // so that, in the accepted rows, the start is itself an occurrence.
    auto at = [](int y, unsigned mo, unsigned d) { return zoned("Europe/Berlin", y, mo, d, 9); };
    auto day = [](int y, unsigned mo, unsigned d) { return model::When::make_date(zeltocal::make_date(y, mo, d)); };
    // Builds the least the expander needs: a UID, a start and a rule.
    auto series = [](model::When const& start, std::string_view rule) {
        model::Event e;
        e.uid = "serie";
        e.dtstart = start;
        e.rrule = std::string(rule);
        return e;
    };
    struct Case { std::string_view rule; model::When start; std::string_view type; }; // "" for a refusal
    // A start that the rule does not hit is refused: 4 March 2025 is the first Tuesday of its
    // month, so it does not fit 2TU, while 11 March does. FREQ=YEARLY alone takes day and month
    // from the start. The daily rule until 26 October ends on the day the clocks go back, when
    // 9:00 in Berlin is 8:00 UTC, exactly its UNTIL, so that day still counts. Zero counts,
    // unreadable numbers, COUNT together with UNTIL, and a part given twice are refused.
    Case const cases[] = {
        { "FREQ=DAILY;INTERVAL=3;COUNT=40", at(2025, 3, 3), "daily" },
        { "FREQ=DAILY;UNTIL=20251026T080000Z", at(2025, 10, 20), "daily" },
        { "FREQ=DAILY;BYDAY=MO", at(2025, 3, 3), "" },
        { "FREQ=DAILY;BYMONTH=3", at(2025, 3, 3), "" },
        { "FREQ=DAILY;BYHOUR=9,17", at(2025, 3, 3), "" },

        // Two-weekly on Sunday and Monday: which Sunday goes with which Monday depends on the week start.
        { "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU", at(2025, 3, 2), "weekly" },
        { "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO", at(2025, 3, 2), "weekly" },
        { "FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20250630", day(2025, 3, 3), "weekly" },
        { "FREQ=WEEKLY;BYDAY=TU,TH", at(2025, 3, 3), "" },
        { "FREQ=WEEKLY;BYDAY=MO;BYMONTH=3", at(2025, 3, 3), "" },
        { "FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=1", at(2025, 3, 3), "" },

        { "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=30", at(2025, 3, 15), "absoluteMonthly" },
        { "FREQ=MONTHLY;INTERVAL=2", at(2025, 1, 28), "absoluteMonthly" },
        { "FREQ=MONTHLY;BYMONTHDAY=-1", at(2025, 1, 31), "absoluteMonthly" },
        { "FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1", at(2025, 1, 30), "absoluteMonthly" },
        { "FREQ=MONTHLY;BYMONTHDAY=15,30", at(2025, 3, 3), "" },
        { "FREQ=MONTHLY;BYMONTHDAY=15", at(2025, 3, 3), "" },
        { "FREQ=MONTHLY;BYMONTHDAY=30", at(2025, 1, 30), "" }, // skips February; Graph would not
        { "FREQ=MONTHLY", at(2025, 1, 31), "" },
        { "FREQ=MONTHLY;BYMONTHDAY=3;BYMONTH=3,9", at(2025, 3, 3), "" },

        { "FREQ=MONTHLY;BYDAY=-1FR;COUNT=6", day(2025, 1, 31), "relativeMonthly" },
        { "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2", at(2025, 3, 11), "relativeMonthly" },
        { "FREQ=MONTHLY;INTERVAL=3;BYDAY=4SA", at(2025, 3, 22), "relativeMonthly" },
        { "FREQ=MONTHLY;BYDAY=2TU,4TU", at(2025, 3, 11), "" },
        { "FREQ=MONTHLY;BYDAY=2TU", at(2025, 3, 4), "" },
        { "FREQ=MONTHLY;BYDAY=5FR", at(2025, 1, 31), "" },
        { "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1", at(2025, 3, 3), "" },

        { "FREQ=YEARLY", at(2025, 3, 10), "absoluteYearly" },
        { "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15;COUNT=5", at(2025, 3, 15), "absoluteYearly" },
        { "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28,29;BYSETPOS=-1", day(2028, 2, 29), "absoluteYearly" },
        { "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15", at(2025, 1, 10), "" },
        { "FREQ=YEARLY", day(2028, 2, 29), "" }, // leap years only; Graph would add 28 February
        { "FREQ=YEARLY;BYMONTH=1,2", at(2025, 1, 10), "" },
        { "FREQ=YEARLY;BYYEARDAY=100", at(2025, 4, 10), "" },
        { "FREQ=YEARLY;BYWEEKNO=10", at(2025, 3, 3), "" },

        { "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", at(2025, 11, 27), "relativeYearly" },
        { "FREQ=YEARLY;BYMONTH=5;BYDAY=-1MO;UNTIL=20350101T000000Z", day(2025, 5, 26), "relativeYearly" },
        { "FREQ=YEARLY;BYDAY=1MO", at(2025, 1, 6), "" }, // the first Monday of the year, not of a month
        { "FREQ=YEARLY;BYMONTH=11;BYDAY=-2SU", at(2025, 11, 23), "" },

        { "FREQ=HOURLY", at(2025, 3, 3), "" },
        { "INTERVAL=2", at(2025, 3, 3), "" },
        { "", at(2025, 3, 3), "" },
        { "FREQ=DAILY;COUNT=", at(2025, 3, 3), "" },
        { "FREQ=DAILY;COUNT=0", at(2025, 3, 3), "" },
        { "FREQ=DAILY;COUNT=ten", at(2025, 3, 3), "" },
        { "FREQ=DAILY;INTERVAL=-2", at(2025, 3, 3), "" },
        { "FREQ=DAILY;UNTIL=2025", at(2025, 3, 3), "" },
        { "FREQ=DAILY;COUNT=3;UNTIL=20250310", at(2025, 3, 3), "" },
        { "BYDAY=MO;FREQ=WEEKLY;BYDAY=TU", at(2025, 3, 3), "" },
    };
    // The window begins before the earliest start and is long enough to take in several leap
    // years, where yearly rules on 29 February would drift apart.
    Instant const from = utc(2024, 1, 1);
    Instant const to = utc(2037, 1, 1);
    for (auto const& c : cases) {
        auto sent = graph::recurrence(c.rule, c.start, berlin);
        if (c.type.empty()) {
            EXPECT_FALSE(sent.has_value()) << c.rule << " -> " << sent->dump();
            model::Event event = series(c.start, c.rule);
            // The whole event is refused along with its rule. Sending it without the rule would
            // turn a series into a single event.
            EXPECT_FALSE(graph::ics_to_event(event, berlin, graph::Schedule::Include).has_value()) << c.rule;
            continue;
        }
        ASSERT_TRUE(sent.has_value()) << c.rule;
        EXPECT_EQ((*sent)["pattern"]["type"], c.type) << c.rule;
        auto back = graph::recurrence_to_rrule(*sent, c.start, berlin);
        ASSERT_TRUE(back.has_value()) << c.rule;
        model::Event mine = series(c.start, c.rule);
        // A copy that differs in its rule alone, so any difference in the occurrences comes from
        // the mapping.
        model::Event graphs = mine;
        graphs.rrule = *back;
        auto expected = recur::instants(mine, from, to, berlin);
        // Makes sure that there is something to compare; two empty lists would be equal as well.
        EXPECT_GT(expected.size(), 2u) << c.rule;
        EXPECT_EQ(recur::instants(graphs, from, to, berlin), expected) << c.rule << " came back as " << *back;
    }
}

// Graph's own answers fill the members a pattern does not use with placeholders.
TEST(GraphRecurrence, GraphToRulesIgnoringPlaceholders)
{
    auto berlin = zone("Europe/Berlin");
    auto monday = zoned("Europe/Berlin", 2025, 3, 3, 9);
    // Lays the given members over a full set of placeholders. "index" is "first" and the week
    // starts on Sunday unless a case says otherwise, while day, month and count are zero and the
    // end date is in year 1.
    auto with = [](std::string pattern, std::string range) {
        auto p = json::parse(R"({"interval":1,"month":0,"dayOfMonth":0,"index":"first","firstDayOfWeek":"sunday","daysOfWeek":[]})");
        auto r = json::parse(R"({"startDate":"2025-03-03","endDate":"0001-01-01","numberOfOccurrences":0,
            "recurrenceTimeZone":"W. Europe Standard Time"})");
        p.update(json::parse(pattern));
        r.update(json::parse(range));
        return json { { "pattern", p }, { "range", r } };
    };
    struct Case { json recurrence; model::When start; std::optional<std::string_view> rule; };
    // WKST=SU comes from the placeholder, and an interval of 1 is not written. The end date 30
    // June becomes the last second of that day in the range's zone, 21:59:59 UTC, or just the date
    // for an all-day start. Day 31 turns into -1, as does day 29 in February. One weekday with an
    // index becomes 1FR, while several need BYSETPOS. A placeholder that the type does need, such
    // as day 0 or a count of 0, refuses the pattern.
    Case const cases[] = {
        { with(R"({"type":"daily","interval":3})", R"({"type":"noEnd"})"), monday, "FREQ=DAILY;INTERVAL=3" },
        { with(R"({"type":"weekly","daysOfWeek":["monday","wednesday"]})", R"({"type":"noEnd"})"), monday,
            "FREQ=WEEKLY;BYDAY=MO,WE;WKST=SU" },
        { with(R"({"type":"weekly","interval":2,"daysOfWeek":["Friday"]})", R"({"type":"numbered","numberOfOccurrences":10})"),
            monday, "FREQ=WEEKLY;INTERVAL=2;BYDAY=FR;WKST=SU;COUNT=10" },
        { with(R"({"type":"absoluteMonthly","dayOfMonth":15})", R"({"type":"endDate","endDate":"2025-06-30"})"), monday,
            "FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20250630T215959Z" },
        { with(R"({"type":"absoluteMonthly","dayOfMonth":15})", R"({"type":"endDate","endDate":"2025-06-30"})"),
            model::When::make_date(zeltocal::make_date(2025, 3, 15)), "FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20250630" },
        { with(R"({"type":"relativeMonthly","daysOfWeek":["friday"],"index":"last"})", R"({"type":"noEnd"})"), monday,
            "FREQ=MONTHLY;BYDAY=-1FR" },
        { with(R"({"type":"relativeMonthly","daysOfWeek":["friday"]})", R"({"type":"noEnd"})"), monday, "FREQ=MONTHLY;BYDAY=1FR" },
        { with(R"({"type":"relativeMonthly","daysOfWeek":["monday","tuesday","wednesday","thursday","friday"],"index":"second"})",
              R"({"type":"noEnd"})"),
            monday, "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=2" },
        // Graph keeps a day that a month lacks on that month's last day.
        { with(R"({"type":"absoluteMonthly","dayOfMonth":30})", R"({"type":"noEnd"})"), monday,
            "FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1" },
        { with(R"({"type":"absoluteMonthly","dayOfMonth":31})", R"({"type":"noEnd"})"), monday, "FREQ=MONTHLY;BYMONTHDAY=-1" },
        { with(R"({"type":"absoluteYearly","dayOfMonth":29,"month":2})", R"({"type":"noEnd"})"), monday,
            "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1" },
        { with(R"({"type":"absoluteYearly","dayOfMonth":31,"month":4})", R"({"type":"noEnd"})"), monday,
            "FREQ=YEARLY;BYMONTH=4;BYMONTHDAY=-1" },
        { with(R"({"type":"absoluteYearly","dayOfMonth":10,"month":3})", R"({"type":"noEnd"})"), monday,
            "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=10" },
        { with(R"({"type":"relativeYearly","daysOfWeek":["thursday"],"index":"fourth","month":11})", R"({"type":"noEnd"})"),
            monday, "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH" },
        // What an RRULE here cannot be made of.
        { with(R"({"type":"hourly"})", R"({"type":"noEnd"})"), monday, std::nullopt },
        { with(R"({"type":"weekly"})", R"({"type":"noEnd"})"), monday, std::nullopt },
        { with(R"({"type":"weekly","daysOfWeek":["lunes"]})", R"({"type":"noEnd"})"), monday, std::nullopt },
        { with(R"({"type":"absoluteMonthly"})", R"({"type":"noEnd"})"), monday, std::nullopt },
        { with(R"({"type":"absoluteYearly","dayOfMonth":10})", R"({"type":"noEnd"})"), monday, std::nullopt },
        { with(R"({"type":"relativeMonthly","daysOfWeek":["friday"],"index":"fifth"})", R"({"type":"noEnd"})"), monday, std::nullopt },
        { with(R"({"type":"daily"})", R"({"type":"numbered"})"), monday, std::nullopt },
        { with(R"({"type":"daily"})", R"({"type":"endDate"})"), monday, std::nullopt },
        { with(R"({"type":"daily"})", R"({"type":"forever"})"), monday, std::nullopt },
        { json::object(), monday, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(graph::recurrence_to_rrule(c.recurrence, c.start, berlin), c.rule) << c.recurrence.dump();
}

// Every pattern and range of the mapping goes to Graph and comes back as the same Graph object.
TEST(GraphRecurrence, RoundTrip)
{
    auto berlin = zone("Europe/Berlin");
    struct Case { std::string_view rule; model::When start; };
    // Among them is an UNTIL of 1 March with a start on 30 April: an end before the start goes out
    // as a single occurrence and must come back as one.
    Case const cases[] = {
        { "FREQ=DAILY;INTERVAL=2;COUNT=5", zoned("Europe/Berlin", 2025, 3, 3, 9) },
        { "FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20250630T215959Z", zoned("Europe/Berlin", 2025, 3, 3, 9) },
        { "FREQ=WEEKLY;UNTIL=20250630", model::When::make_date(zeltocal::make_date(2025, 3, 3)) },
        { "FREQ=MONTHLY;BYMONTHDAY=15", zoned("Europe/Berlin", 2025, 3, 15, 9) },
        { "FREQ=MONTHLY;BYDAY=-1FR;COUNT=6", model::When::make_date(zeltocal::make_date(2025, 1, 31)) },
        { "FREQ=YEARLY", model::When::make_utc(utc(2025, 3, 10, 12)) },
        { "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", zoned("America/New_York", 2025, 11, 27, 12) },
        { "FREQ=MONTHLY;BYMONTHDAY=-1;UNTIL=20250301", model::When::make_date(zeltocal::make_date(2025, 4, 30)) },
        { "FREQ=MONTHLY;BYMONTHDAY=28,29;BYSETPOS=-1", zoned("Europe/Berlin", 2025, 1, 29, 9) },
        { "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", zoned("Europe/Berlin", 2028, 2, 29, 9) },
        { "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU", zoned("Europe/Berlin", 2025, 3, 2, 9) },
    };
    for (auto const& c : cases) {
        auto there = graph::recurrence(c.rule, c.start, berlin);
        ASSERT_TRUE(there.has_value()) << c.rule;
        auto back = graph::recurrence_to_rrule(*there, c.start, berlin);
        ASSERT_TRUE(back.has_value()) << c.rule;
        // The Graph objects are compared, not the rule texts, because the text may come back
        // longer: FREQ=YEARLY from 10 March returns with its month and day written out.
        EXPECT_EQ(graph::recurrence(*back, c.start, berlin), there) << c.rule << " -> " << *back;
    }
}

// ---- Series kept as one object ----

TEST(GraphSeries, WeeklySeriesWithExceptionAndCancelledOccurrence)
{
    // Mondays at 09:00 in Berlin, as Graph lists it when asked for UTC.
    auto master = json::parse(R"({
        "id": "M1", "iCalUId": "series-uid", "type": "seriesMaster", "subject": "Semanal",
        "start": {"dateTime": "2025-01-06T08:00:00.0000000", "timeZone": "UTC"},
        "end": {"dateTime": "2025-01-06T09:00:00.0000000", "timeZone": "UTC"},
        "originalStartTimeZone": "tzone://Microsoft/Custom",
        "recurrence": {
            "pattern": {"type": "weekly", "interval": 1, "month": 0, "dayOfMonth": 0, "daysOfWeek": ["monday"],
                        "firstDayOfWeek": "sunday", "index": "first"},
            "range": {"type": "numbered", "startDate": "2025-01-06", "endDate": "0001-01-01",
                      "recurrenceTimeZone": "W. Europe Standard Time", "numberOfOccurrences": 4}}
    })");
    // One instance of each kind: an unchanged occurrence, which adds nothing, a moved one, a
    // cancelled one, and an exception of another series, which must be ignored.
    std::vector<json> const instances = {
        json::parse(R"({"id": "O1", "type": "occurrence", "seriesMasterId": "M1", "originalStart": "2025-01-06T08:00:00Z",
            "start": {"dateTime": "2025-01-06T08:00:00.0000000", "timeZone": "UTC"}})"),
        json::parse(R"({"id": "E1", "type": "exception", "seriesMasterId": "M1", "subject": "Movida",
            "originalStart": "2025-01-13T08:00:00Z",
            "start": {"dateTime": "2025-01-13T10:00:00.0000000", "timeZone": "UTC"},
            "end": {"dateTime": "2025-01-13T11:00:00.0000000", "timeZone": "UTC"}})"),
        json::parse(R"({"id": "C1", "type": "exception", "seriesMasterId": "M1", "isCancelled": true,
            "originalStart": "2025-01-20T08:00:00Z",
            "start": {"dateTime": "2025-01-20T08:00:00.0000000", "timeZone": "UTC"}})"),
        json::parse(R"({"id": "X1", "type": "exception", "seriesMasterId": "OTHER", "originalStart": "2025-01-27T08:00:00Z",
            "start": {"dateTime": "2025-01-27T08:00:00.0000000", "timeZone": "UTC"}})"),
    };
    // The prefix sets the id of the stored series apart from the Graph id of its master.
    EXPECT_EQ(graph::series_remote_id("M1"), "series:M1");
    auto text = graph::series_to_ics(master, instances);
    ASSERT_TRUE(text.has_value());
    auto calendar = model::parse(*text);
    ASSERT_TRUE(calendar.has_value());
    ASSERT_EQ(calendar->events.size(), 2u) << *text;
    auto const& m = calendar->events[0];
    EXPECT_EQ(m.uid, "series-uid");
    EXPECT_EQ(m.rrule, "FREQ=WEEKLY;BYDAY=MO;WKST=SU;COUNT=4");
    // Graph gave 8:00 UTC, but the series is kept at 9:00 in Berlin so that it stays at 9:00 when
    // summer time begins. The zone comes from the range, since originalStartTimeZone holds only
    // the custom name.
    EXPECT_EQ(m.dtstart, zoned("Europe/Berlin", 2025, 1, 6, 9));
    EXPECT_EQ(kept(m, "X-ZELTO-GRAPH-TYPE"), "seriesMaster");
    ASSERT_EQ(m.exdate.size(), 1u);
    // The cancelled occurrence becomes an excluded date in the master, in the same zone as
    // DTSTART, and not an event of its own.
    EXPECT_EQ(m.exdate[0], zoned("Europe/Berlin", 2025, 1, 20, 9));
    auto const& moved = calendar->events[1];
    EXPECT_EQ(moved.uid, "series-uid");
    // RECURRENCE-ID is the time the occurrence had before the move, 9:00 in Berlin; it is what
    // ties the exception to its place in the series. The new time is in its DTSTART.
    EXPECT_EQ(moved.recurrence_id, zoned("Europe/Berlin", 2025, 1, 13, 9));
    EXPECT_EQ(moved.summary, "Movida");
    EXPECT_EQ(kept(moved, "X-ZELTO-GRAPH-TYPE"), "exception");

    // The stored object expands to what Graph shows: four Mondays less the cancelled one, one moved.
    auto occurrences = recur::expand(calendar->events, utc(2025, 1, 1), utc(2025, 3, 1), zone("UTC"));
    // The count of 4 gives 6, 13, 20 and 27 January. The 13th moves from 8:00 to 10:00 UTC and the
    // 20th drops out. The 27th stays at 8:00, which also shows that the exception of the other
    // series had no effect.
    std::vector<Instant> starts;
    for (auto const& o : occurrences)
        starts.push_back(o.start);
    EXPECT_EQ(starts, (std::vector<Instant> { utc(2025, 1, 6, 8), utc(2025, 1, 13, 10), utc(2025, 1, 27, 8) }));

    // A master whose pattern cannot be read gives no object.
    auto broken = master;
    // Without a rule the series would shrink to its first date, so an unreadable pattern refuses
    // the object, and so does a master with no recurrence at all.
    broken["recurrence"]["pattern"]["type"] = "hourly";
    EXPECT_FALSE(graph::series_to_ics(broken, instances).has_value());
    EXPECT_FALSE(graph::series_to_ics(json::parse(R"({"id": "M"})"), instances).has_value());
}

// What a write sends compares equal with Graph's copy of it, although Graph answers in UTC, keeps
// the description as HTML, names attendees itself and gives the event its own UID; a changed field
// does not.
TEST(GraphWrittenForm, MatchesGraphsCopyOfAWrite)
{
    auto berlin = zone("Europe/Berlin");
    // The sent text differs from Graph's copy on purpose: 10:00 in Madrid against 8:00 UTC, its
    // own UID, capitals in the address, another attendee name, and an indented second line that
    // the HTML does not keep. It also has a rule where the copy has none, so the rule plays no
    // part in the comparison.
    std::string const sent = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:local-1\r\n"
                             "DTSTART;TZID=Europe/Madrid:20250624T100000\r\nDTEND;TZID=Europe/Madrid:20250624T110000\r\n"
                             "SUMMARY:Revisión\r\nDESCRIPTION:Orden del día:\\n  1. presupuesto\r\nLOCATION:Sala 2\r\n"
                             "ATTENDEE;CN=Ana:mailto:Ana@Example.com\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto copy = resource(json::parse(R"({
        "iCalUId": "040000008200E00074C5B7101A82E00800000000", "subject": "Revisión",
        "start": {"dateTime": "2025-06-24T08:00:00.0000000", "timeZone": "UTC"},
        "end": {"dateTime": "2025-06-24T09:00:00.0000000", "timeZone": "UTC"},
        "body": {"contentType": "html", "content": "<html><body><p>Orden del día:</p><p>1. presupuesto</p></body></html>"},
        "location": {"displayName": "Sala 2"}, "showAs": "busy",
        "attendees": [{"emailAddress": {"address": "ana@example.com", "name": "Ana García"}, "type": "required",
                       "status": {"response": "accepted"}}]})"));
    auto server = graph::event_to_ics(copy);
    ASSERT_TRUE(server.has_value());
    // Both sides go through written_form, with the same default zone, before they are compared;
    // the texts themselves would not match.
    EXPECT_EQ(graph::written_form(*server, berlin), graph::written_form(sent, berlin));

    // One change at a time, to the title, to free or busy, and to the end, which moves from 9:00
    // to 9:30 UTC. If the form left out too much, one of these would pass as unchanged.
    for (auto change : { json { { "subject", "Otra" } }, json { { "showAs", "free" } },
             json { { "end", { { "dateTime", "2025-06-24T09:30:00" }, { "timeZone", "UTC" } } } } }) {
        // A fresh copy for each turn, so that a difference can come only from the change under
        // test.
        auto changed = copy;
        changed.update(change);
        EXPECT_NE(graph::written_form(*graph::event_to_ics(changed), berlin), graph::written_form(sent, berlin))
            << change.dump();
    }
}
