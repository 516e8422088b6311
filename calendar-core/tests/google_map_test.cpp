/*
 * Pins down both directions of the mapping between Google Calendar event JSON and iCalendar text.
 * The reading tests turn JSON into text with event_to_ics, parse that text with the model and
 * compare the resulting fields; a few look at the raw text as well. The writing tests start from
 * hand-written iCalendar lines or model values and compare the JSON that comes out. Since the
 * model's parser, and in places recur::expand, sits in the middle of these paths, a failing check
 * can have its cause there as well as in the mapping. The tests share helpers but no mutable
 * state, so they can run in whatever order.
 */
#include "provider/google_map.h"

#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace google = zeltocal_core::provider::google;
namespace model = zeltocal_core::model;
namespace recur = zeltocal_core::recur;
using nlohmann::json;
using zeltocal::Instant;
using zeltocal::LocalDateTime;

namespace {

// The name has to be one that find_zone resolves, because the result is dereferenced directly.
model::Zone zone(std::string_view name) { return *model::find_zone(name); }

// The date and time fields are taken as UTC as they stand, so the machine's own zone has no
// influence on expected values.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0)
{
    return Instant::from_unix(LocalDateTime::make(y, mo, d, h, mi, s).as_utc_seconds());
}

// The zone id is stored as given and need not exist: the writing tests pass Windows names, quoted
// names and invented ones through here.
model::When zoned(std::string tzid, int y, unsigned mo, unsigned d, int h, int mi = 0)
{
    return model::When::make_zoned(LocalDateTime::make(y, mo, d, h, mi), std::move(tzid));
}

model::When date(int y, unsigned mo, unsigned d) { return model::When::make_date(zeltocal::make_date(y, mo, d)); }

// Gives the first property with this exact name. No property (nullopt) and a property with an
// empty value are different answers, and the conference link test depends on telling them apart.
std::optional<std::string> kept(model::Event const& e, std::string_view name)
{
    for (auto const& p : e.properties)
        if (p.name == name)
            return p.value;
    return std::nullopt;
}

// The one event of a text the mapping wrote, read back by the model.
model::Event read_back(std::string const& text)
{
    // Exactly one event must come back, so a mapping that wrote a second VEVENT fails here and not
    // in some later field check.
    auto calendar = model::parse(text);
    EXPECT_TRUE(calendar.has_value()) << text;
    EXPECT_EQ(calendar->events.size(), 1u) << text;
    return calendar->events.at(0);
}

// Runs the two reading steps, mapping and parsing. If the mapping refuses the item, the failure is
// recorded and a default event is returned, so the caller's later checks may fail too as a
// consequence. Tests that expect a refusal call event_to_ics themselves.
model::Event read(json const& item)
{
    auto text = google::event_to_ics(item);
    EXPECT_TRUE(text.has_value()) << item.dump();
    return text ? read_back(*text) : model::Event {};
}

// A timed event resource shaped as Google answers it.
json resource(json extra = json::object())
{
    auto item = json::parse(R"({
        "kind": "calendar#event", "etag": "\"3421876543210000\"",
        "id": "evt1", "iCalUID": "evt1@google.com", "status": "confirmed",
        "summary": "Reunión",
        "start": {"dateTime": "2024-05-10T09:30:00+02:00", "timeZone": "Europe/Madrid"},
        "end": {"dateTime": "2024-05-10T10:30:00+02:00", "timeZone": "Europe/Madrid"}
    })");
    // The merge works on top-level keys only: a key in extra replaces the whole value. Passing a
    // start of {"date": ...} therefore leaves no dateTime or timeZone behind from the base item.
    item.update(extra);
    return item;
}

// The property lines of a written text, unfolded, in order.
std::vector<std::string> lines_of(std::string const& text)
{
    // Undoes iCalendar line folding: a line that begins with a space or tab continues the one
    // before it, and just that one character is removed. "X-A:ab", CRLF, " cd" becomes "X-A:abcd".
    // Checks on line starts need this, as a folded tail would otherwise count as a line of its
    // own.
    std::vector<std::string> out;
    for (auto line : zeltocal::text::split(text, '\n')) {
        // The carriage return has to go before the joining step, or it would end up in the middle
        // of an unfolded value.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty())
            out.back().append(line.substr(1));
        else if (!line.empty())
            out.emplace_back(line);
    }
    return out;
}

// Parses iCalendar input written in a test, where read_back parses what the mapping produced. It
// takes the first event and does not check how many there are.
model::Event stored(std::string_view ics)
{
    auto calendar = model::parse(ics);
    EXPECT_TRUE(calendar.has_value()) << ics;
    return calendar->events.at(0);
}

// A VEVENT text with the usual UID and the given lines.
std::string vevent(std::string_view body)
{
    // The body must end with CRLF, because END:VEVENT is appended straight after it; an empty body
    // also works.
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\n" + std::string(body) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

} // namespace

// ---- Reading ----

TEST(GoogleRead, StartAndEndValues)
{
    // An expected value of nullopt means that the object must be refused as a time.
    struct Case {
        std::string_view json;
        std::optional<model::When> expected;
    };
    // 09:30 in Madrid in May is summer time, two hours ahead of UTC, so the first two cases name
    // the same instant, once as 09:30+02:00 and once as 07:30Z.
    auto const madrid = zoned("Europe/Madrid", 2024, 5, 10, 9, 30);
    // A string in "date" wins over dateTime, while a number there is passed over. A zone that
    // cannot be resolved does not make the time unreadable: the instant is kept in UTC form. Plain
    // "UTC" also gives the UTC form, but "Etc/UTC" stays a named zone. A dateTime needs an offset
    // with two hour digits, even when a zone is present; fractions of a second are cut off. An
    // offset is subtracted to reach UTC: 09:30-02:30 is 12:00Z.
    Case const cases[] = {
        { R"({"dateTime": "2024-05-10T09:30:00+02:00", "timeZone": "Europe/Madrid"})", madrid },
        { R"({"dateTime": "2024-05-10T07:30:00Z", "timeZone": "Europe/Madrid"})", madrid },
        // The offset only fixes the instant; the zone gives the wall-clock time.
        { R"({"dateTime": "2024-05-10T09:30:00+00:00", "timeZone": "Europe/Madrid"})",
            zoned("Europe/Madrid", 2024, 5, 10, 11, 30) },
        // Zone names are exact; Windows names go through their table, paths end in a name.
        { R"({"dateTime": "2024-01-10T09:30:00+01:00", "timeZone": "/usr/share/zoneinfo/Europe/Madrid"})",
            zoned("Europe/Madrid", 2024, 1, 10, 9, 30) },
        { R"({"dateTime": "2024-01-10T09:30:00+01:00", "timeZone": "europe/madrid"})",
            model::When::make_utc(utc(2024, 1, 10, 8, 30)) },
        { R"({"dateTime": "2024-05-10T09:30:00+02:00", "timeZone": "Romance Standard Time"})",
            zoned("Europe/Paris", 2024, 5, 10, 9, 30) },
        { R"({"dateTime": "2024-05-10T07:30:00Z"})", model::When::make_utc(utc(2024, 5, 10, 7, 30)) },
        { R"({"dateTime": "2024-05-10T07:30:00Z", "timeZone": "UTC"})", model::When::make_utc(utc(2024, 5, 10, 7, 30)) },
        { R"({"dateTime": "2024-05-10T07:30:00Z", "timeZone": "Mars/Olympus"})",
            model::When::make_utc(utc(2024, 5, 10, 7, 30)) },
        { R"({"dateTime": "2024-05-10T07:30:00Z", "timeZone": 5})", model::When::make_utc(utc(2024, 5, 10, 7, 30)) },
        { R"({"dateTime": "2024-05-10T07:30:00Z", "timeZone": "Etc/UTC"})", zoned("Etc/UTC", 2024, 5, 10, 7, 30) },
        { R"({"dateTime": "2024-05-10t07:30:00.123456z"})", model::When::make_utc(utc(2024, 5, 10, 7, 30)) },
        { R"({"dateTime": "2024-05-10 09:30:00-02:30"})", model::When::make_utc(utc(2024, 5, 10, 12, 0)) },
        { R"({"date": "2024-05-10"})", date(2024, 5, 10) },
        { R"({"date": "2024-05-10", "dateTime": "2024-05-10T07:30:00Z"})", date(2024, 5, 10) },
        // An unreadable date is not rescued by a readable dateTime.
        { R"({"date": "2024-02-30", "dateTime": "2024-05-10T07:30:00Z"})", std::nullopt },
        { R"({"date": 20240510, "dateTime": "2024-05-10T07:30:00Z"})", model::When::make_utc(utc(2024, 5, 10, 7, 30)) },
        { R"({"dateTime": "2024-05-10T09:30:00", "timeZone": "Europe/Madrid"})", std::nullopt },
        { R"({"dateTime": "2024-05-10T09:30:00+2:00"})", std::nullopt },
        { R"({"dateTime": "2024-05-10T24:00:00Z"})", std::nullopt },
        { R"({"timeZone": "Europe/Madrid"})", std::nullopt },
        { R"("2024-05-10")", std::nullopt },
        { "null", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(google::read_start_end(json::parse(c.json)), c.expected) << c.json;
}

// Follows one richly filled item through to the model and then to the raw lines. Several values
// are deliberately of the wrong type or letter case, to fix what the mapping falls back to.
TEST(GoogleRead, MapsTheResource)
{
    auto item = resource(json::parse(R"({
        "description": "Orden del día\nsegunda línea", "location": "Sala 2",
        "transparency": "transparent", "status": "tentative", "sequence": 3,
        "created": "2024-04-30T08:00:00.000Z", "updated": "2024-05-01T10:00:00.123Z",
        "organizer": {"email": "ana@example.com", "displayName": "Ana", "self": true},
        "attendees": [
            {"email": "bo@example.com", "displayName": "Bo", "responseStatus": "accepted"},
            {"email": "cy@example.com", "responseStatus": "needsAction", "optional": true},
            {"email": "di@example.com", "responseStatus": "Accepted", "optional": "true"},
            {"email": "ed@example.com", "responseStatus": "declined", "organizer": true},
            {"email": "fa@example.com", "responseStatus": "tentative", "resource": true},
            {"email": "gu@example.com", "responseStatus": "acepted"},
            {"email": "ha@example.com"},
            "not an object"
        ],
        "recurringEventId": "series1",
        "originalStartTime": {"dateTime": "2024-05-10T09:00:00+02:00", "timeZone": "Europe/Madrid"},
        "reminders": {"useDefault": true, "overrides": [{"method": "popup", "minutes": 10}]},
        "hangoutLink": "https://meet.google.com/abc-defg-hij",
        "htmlLink": "https://www.google.com/calendar/event?eid=ZXZ0MQ",
        "colorId": "5", "visibility": "private"
    })"));
    // The text itself is kept here, instead of going through read(), because the order of the
    // lines and the repeatability of the output are checked further down.
    auto text = google::event_to_ics(item);
    ASSERT_TRUE(text.has_value());
    auto e = read_back(*text);
    EXPECT_EQ(e.uid, "evt1@google.com");
    EXPECT_EQ(e.summary, "Reunión");
    EXPECT_EQ(e.description, "Orden del día\nsegunda línea");
    EXPECT_EQ(e.location, "Sala 2");
    EXPECT_EQ(e.dtstart, zoned("Europe/Madrid", 2024, 5, 10, 9, 30));
    EXPECT_EQ(e.dtend, zoned("Europe/Madrid", 2024, 5, 10, 10, 30));
    EXPECT_EQ(e.status, "TENTATIVE");
    EXPECT_EQ(e.transp, "TRANSPARENT");
    EXPECT_EQ(e.sequence, 3);
    EXPECT_EQ(e.created, utc(2024, 4, 30, 8));
    // "updated" supplies both LAST-MODIFIED and DTSTAMP, with its .123 seconds dropped.
    EXPECT_EQ(e.last_modified, utc(2024, 5, 1, 10));
    EXPECT_EQ(e.dtstamp, utc(2024, 5, 1, 10));
    // The recurrence id is the original 09:00 start and not the current 09:30 one, so it still
    // names the slot in the series after the occurrence was moved.
    EXPECT_EQ(e.recurrence_id, zoned("Europe/Madrid", 2024, 5, 10, 9));
    EXPECT_EQ(e.organizer, (model::Person { "ana@example.com", "Ana" }));

    struct Expect {
        std::string email;
        model::PartStat::Value stat;
        std::string role;
    };
    // Entries are in item order. Response statuses match by exact spelling: "Accepted" and
    // "acepted" both fall back to NeedsAction, as does a missing one. Only a boolean true in
    // "optional" gives OPT-PARTICIPANT; the string "true" does not. The array element that is no
    // object still yields an attendee, with an empty address.
    std::vector<Expect> const expected = {
        { "bo@example.com", model::PartStat::Accepted, "REQ-PARTICIPANT" },
        { "cy@example.com", model::PartStat::NeedsAction, "OPT-PARTICIPANT" },
        { "di@example.com", model::PartStat::NeedsAction, "REQ-PARTICIPANT" },
        { "ed@example.com", model::PartStat::Declined, "REQ-PARTICIPANT" },
        { "fa@example.com", model::PartStat::Tentative, "REQ-PARTICIPANT" },
        { "gu@example.com", model::PartStat::NeedsAction, "REQ-PARTICIPANT" },
        { "ha@example.com", model::PartStat::NeedsAction, "REQ-PARTICIPANT" },
        { "", model::PartStat::NeedsAction, "REQ-PARTICIPANT" },
    };
    // This one is an ASSERT because the loop indexes e.attendees by the size of the expected list
    // and would run past the end of a shorter one.
    ASSERT_EQ(e.attendees.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(e.attendees[i].email, expected[i].email) << i;
        EXPECT_EQ(e.attendees[i].partstat, expected[i].stat) << i;
        EXPECT_EQ(e.attendees[i].role, expected[i].role) << i;
        EXPECT_TRUE(e.attendees[i].rsvp) << i;
        // No stray parameters may be left over, for instance from "resource" or "organizer" on an
        // attendee.
        EXPECT_TRUE(e.attendees[i].params.empty()) << i;
    }
    EXPECT_EQ(e.attendees[0].name, "Bo");
    // useDefault is true, so the popup override in the item is ignored and only the marker
    // property records the reminders.
    EXPECT_TRUE(e.alarms.empty());

    // The kept properties come last among the event's lines, in a fixed order.
    std::vector<std::string> x_lines;
    for (auto const& line : lines_of(*text))
        if (line.starts_with("X-"))
            x_lines.push_back(line);
    // Comparing the complete list also proves that colorId and visibility leave no X- line behind.
    EXPECT_EQ(x_lines,
        (std::vector<std::string> {
            "X-ZELTO-GOOGLE-SERIES:series1",
            "X-ZELTO-GOOGLE-DEFAULT-REMINDERS:TRUE",
            "X-GOOGLE-CONFERENCE:https://meet.google.com/abc-defg-hij",
            "X-ZELTO-WEB:https://www.google.com/calendar/event?eid=ZXZ0MQ",
        }));

    // Nothing comes from the clock: the same item gives the same bytes.
    EXPECT_EQ(google::event_to_ics(item), text);
}

// Covers what happens when fields are missing, have the wrong type or cannot be read: some get a
// default, others are left out, and an item without a usable start or identifier is refused
// altogether.
TEST(GoogleRead, DefaultsAndRefusals)
{
    // With no iCalUID, the UID is taken from "id".
    auto bare = json::parse(R"({"id": "abc", "start": {"date": "2024-05-10"}})");
    auto text = google::event_to_ics(bare);
    ASSERT_TRUE(text.has_value());
    auto e = read_back(*text);
    EXPECT_EQ(e.uid, "abc");
    EXPECT_EQ(e.dtstart, date(2024, 5, 10));
    // No end: neither DTEND nor DURATION, rather than an invented one.
    EXPECT_FALSE(e.dtend.has_value());
    EXPECT_FALSE(e.duration.has_value());
    // A missing summary still produces an empty SUMMARY line, whereas a missing description
    // produces no line.
    EXPECT_NE(text->find("SUMMARY:\r\n"), std::string::npos);
    EXPECT_EQ(text->find("DESCRIPTION"), std::string::npos);
    EXPECT_FALSE(e.status.has_value());
    EXPECT_FALSE(e.organizer.has_value());
    // An organizer without an address is still written, with its name.
    auto nameless = google::event_to_ics(resource(json { { "organizer", { { "displayName", "Ana" } } } }));
    ASSERT_TRUE(nameless.has_value());
    EXPECT_NE(nameless->find("\r\nORGANIZER;CN=Ana:mailto:\r\n"), std::string::npos) << *nameless;

    // An empty iCalUID is still the UID.
    EXPECT_EQ(read(resource(json { { "iCalUID", "" } })).uid, "");
    // A number is not accepted as iCalUID, so the UID falls back to the base item's id, "evt1".
    // The empty string above is a string and is used.
    EXPECT_EQ(read(resource(json { { "iCalUID", 7 } })).uid, "evt1");

    // Only a positive integer that fits int64_t is carried over. 2.0 is a JSON float, "4" a
    // string, and 18446744073709551615 is 2^64 - 1, above the signed maximum; these read back as
    // 0.
    struct Seq {
        std::string_view value;
        int64_t expected;
    };
    for (auto const& c : { Seq { "3", 3 }, Seq { "2.0", 0 }, Seq { "-1", 0 }, Seq { "0", 0 },
             Seq { "18446744073709551615", 0 }, Seq { "\"4\"", 0 } }) {
        auto item = resource();
        // Parsing the value from text keeps its JSON type, which is the very thing that separates
        // 2.0 from 2 and "4" from 4.
        item["sequence"] = json::parse(c.value);
        EXPECT_EQ(read(item).sequence, c.expected) << c.value;
    }

    // One value is no timestamp and the other lacks an offset. Both are dropped without refusing
    // the event.
    auto bad_times = resource(json { { "updated", "yesterday" }, { "created", "2024-05-01T10:00:00" } });
    auto b = read(bad_times);
    EXPECT_FALSE(b.last_modified.has_value());
    EXPECT_FALSE(b.created.has_value());

    // An all-day end is the exclusive end date, copied as it stands.
    auto all_day = read(resource(json { { "start", { { "date", "2024-05-10" } } }, { "end", { { "date", "2024-05-11" } } } }));
    EXPECT_EQ(all_day.dtend, date(2024, 5, 11));

    // These lack either a start that can be read or a string to serve as UID, or are no object at
    // all. An id is not needed when iCalUID is there: the round trip at the end of the file reads
    // a body without one.
    for (auto const* refused : {
             R"({"id": "a"})",
             R"({"id": "a", "start": {"date": "2024-13-01"}})",
             R"({"id": "a", "start": "2024-05-10"})",
             R"({"id": 5, "start": {"date": "2024-05-10"}})",
             R"({"start": {"date": "2024-05-10"}})",
             R"(["id", "start"])",
         })
        EXPECT_FALSE(google::event_to_ics(json::parse(refused)).has_value()) << refused;
    // Text that is not complete JSON must come back as a refusal and not as an exception. The
    // second input opens ten thousand arrays and closes none, so deep nesting has to be survived
    // too.
    EXPECT_FALSE(google::event_text_to_ics("{\"id\": ").has_value());
    EXPECT_FALSE(google::event_text_to_ics(std::string(10'000, '[')).has_value());
}

// Checks that recurrence lines survive as model values, and that a real expansion of them lands on
// the right instants.
TEST(GoogleRead, RecurrenceLinesExpandInTheStartZone)
{
    auto item = resource(json::parse(R"({
        "start": {"dateTime": "2024-03-18T09:30:00+01:00", "timeZone": "Europe/Madrid"},
        "end": {"dateTime": "2024-03-18T10:00:00+01:00", "timeZone": "Europe/Madrid"},
        "recurrence": [
            "RRULE:FREQ=DAILY",
            "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=4",
            "EXDATE;TZID=Europe/Madrid:20240325T093000,20240408T093000",
            "rdate;tzid=Europe/Madrid:20240420T093000",
            "EXRULE:FREQ=MONTHLY",
            "X-SOMETHING:1",
            "not a line",
            5
        ]
    })"));
    auto e = read(item);
    // Two RRULE lines were given; the later, weekly one is what the event ends up with.
    EXPECT_EQ(e.rrule, "FREQ=WEEKLY;BYDAY=MO;COUNT=4");
    // One EXDATE line with a comma-separated list becomes two values.
    EXPECT_EQ(e.exdate,
        (std::vector<model::When> { zoned("Europe/Madrid", 2024, 3, 25, 9, 30), zoned("Europe/Madrid", 2024, 4, 8, 9, 30) }));
    // The lower-case "rdate;tzid=" was accepted, so the names in these lines are matched without
    // regard to case.
    EXPECT_EQ(e.rdate, (std::vector<model::When> { zoned("Europe/Madrid", 2024, 4, 20, 9, 30) }));
    // EXRULE and X-SOMETHING are not stored as extra properties either; like the text that is no
    // line and the number 5, they vanish without harming the rest.
    EXPECT_TRUE(e.properties.empty());

    // Mondays at 09:30 in Madrid on both sides of the change to summer time, less the two exceptions,
    // plus the added day.
    std::vector<model::Event> events { e };
    // The zone passed in is New York while the event is in Madrid, so the result shows that the
    // event's own zone drives the expansion.
    auto occurrences = recur::expand(events, utc(2024, 3, 1), utc(2024, 5, 1), zone("America/New_York"));
    std::vector<Instant> starts;
    for (auto const& o : occurrences)
        starts.push_back(o.start);
    // COUNT=4 gives 18 and 25 March and 1 and 8 April, and excluded days still use up the count.
    // Without 25 March and 8 April two remain, and 20 April is added. 09:30 in Madrid is 08:30Z
    // before the change on 31 March and 07:30Z after it.
    EXPECT_EQ(starts,
        (std::vector<Instant> { utc(2024, 3, 18, 8, 30), utc(2024, 4, 1, 7, 30), utc(2024, 4, 20, 7, 30) }));
}

TEST(GoogleRead, Reminders)
{
    // Replaces the "reminders" value of the usual item, reads the item and returns the event.
    auto with = [](std::string_view reminders) { return read(resource(json { { "reminders", json::parse(reminders) } })); };

    auto by_default = with(R"({"useDefault": true, "overrides": [{"method": "popup", "minutes": 10}]})");
    EXPECT_EQ(kept(by_default, "X-ZELTO-GOOGLE-DEFAULT-REMINDERS"), "TRUE");
    EXPECT_TRUE(by_default.alarms.empty());

    // Ten overrides go in and five alarms come out. Entries need an integer "minutes", so 2.5,
    // "7", the missing value and the bare 12 are skipped, and so is the largest 64-bit integer.
    // Only the exact method "email" gives EMAIL; "sms", "EMAIL" and no method give DISPLAY.
    auto own = with(R"({"useDefault": false, "overrides": [
        {"method": "email", "minutes": 30}, {"method": "popup", "minutes": 10}, {"method": "sms", "minutes": 5},
        {"minutes": 2.5}, {"method": "EMAIL", "minutes": 0}, {"method": "popup"}, {"minutes": "7"}, 12,
        {"minutes": -5}, {"minutes": 9223372036854775807}
    ]})");
    EXPECT_FALSE(kept(own, "X-ZELTO-GOOGLE-DEFAULT-REMINDERS").has_value());
    struct Expect {
        std::string action;
        int64_t trigger;
    };
    // The sign flips on the way in: Google counts minutes before the start, a trigger counts from
    // it. 30 becomes -30, and -5 becomes 5, an alarm after the start.
    std::vector<Expect> const expected = { { "EMAIL", -30 }, { "DISPLAY", -10 }, { "DISPLAY", -5 }, { "DISPLAY", 0 },
        { "DISPLAY", 5 } };
    ASSERT_EQ(own.alarms.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(own.alarms[i].action, expected[i].action) << i;
        EXPECT_EQ(own.alarms[i].trigger, model::Trigger::relative(expected[i].trigger, false)) << i;
    }

    // The cap of five belongs to what is sent to Google, not to what is read from it.
    auto many = with(R"({"overrides": [{"minutes": 1}, {"minutes": 2}, {"minutes": 3}, {"minutes": 4},
        {"minutes": 5}, {"minutes": 6}]})");
    // This item has no useDefault key, so a missing key does not stop the overrides from being
    // read.
    EXPECT_EQ(many.alarms.size(), 6u);
}

// Fixes which link is kept when an item offers several, and when none is kept.
TEST(GoogleRead, ConferenceLink)
{
    struct Case {
        std::string_view extra;
        std::optional<std::string> link;
    };
    // hangoutLink beats conferenceData, and an empty one still counts as a link. Otherwise the
    // first entry point of type "video", spelled exactly so, decides: if it has no uri the search
    // ends without a link, although a later entry has one. entryPoints must be an array; a single
    // object is not read.
    Case const cases[] = {
        { R"({"hangoutLink": "https://meet.example/a", "conferenceData": {"entryPoints": [
            {"entryPointType": "video", "uri": "https://meet.example/b"}]}})",
            "https://meet.example/a" },
        { R"({"hangoutLink": ""})", "" },
        { R"({"conferenceData": {"entryPoints": [{"entryPointType": "phone", "uri": "tel:+34-900"},
            {"entryPointType": "video", "uri": "https://meet.example/v"}]}})",
            "https://meet.example/v" },
        { R"({"conferenceData": {"entryPoints": [{"entryPointType": "video"},
            {"entryPointType": "video", "uri": "https://meet.example/late"}]}})",
            std::nullopt },
        { R"({"conferenceData": {"entryPoints": [{"entryPointType": "Video", "uri": "https://meet.example/v"}]}})",
            std::nullopt },
        { R"({"conferenceData": {"entryPoints": {"entryPointType": "video", "uri": "https://meet.example/v"}}})",
            std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(kept(read(resource(json::parse(c.extra))), "X-GOOGLE-CONFERENCE"), c.link) << c.extra;
}

// Covers items that stand for one occurrence of a series, from the moved one to the cancelled one,
// and how they tie in with instance_id and the expansion.
TEST(GoogleRead, OccurrencesAndCancelledInstances)
{
    // The occurrence of 20 May was moved to 21 May, so original and current start differ and
    // cannot be confused in the checks.
    auto all_day = read(resource(json::parse(R"({"recurringEventId": "abc", "originalStartTime": {"date": "2024-05-20"},
        "start": {"date": "2024-05-21"}, "end": {"date": "2024-05-22"}})")));
    EXPECT_EQ(all_day.recurrence_id, date(2024, 5, 20));
    EXPECT_EQ(kept(all_day, "X-ZELTO-GOOGLE-SERIES"), "abc");
    // The id is built from the original date and not from the new one, since the former is what
    // identifies the occurrence.
    EXPECT_EQ(google::instance_id("abc", *all_day.recurrence_id), "abc_20240520");

    // The series is recorded even when the original start is missing; only the recurrence id stays
    // empty.
    auto no_original = read(resource(json { { "recurringEventId", "abc" } }));
    EXPECT_EQ(kept(no_original, "X-ZELTO-GOOGLE-SERIES"), "abc");
    EXPECT_FALSE(no_original.recurrence_id.has_value());
    // Without recurringEventId the original start is not read.
    auto lone = read(resource(json::parse(R"({"originalStartTime": {"date": "2024-05-20"}})")));
    EXPECT_FALSE(lone.recurrence_id.has_value());
    EXPECT_FALSE(kept(lone, "X-ZELTO-GOOGLE-SERIES").has_value());

    // A cancelled occurrence as the listing hands it over: Google sends only the id, the series, the
    // original start (an offset, no zone) and the status; the listing copies the original start into
    // start and end and the series' iCalUID into the item.
    auto master_json = resource(json::parse(R"({
        "id": "ser", "iCalUID": "ser@google.com",
        "start": {"dateTime": "2024-01-10T09:30:00+01:00", "timeZone": "Europe/Madrid"},
        "end": {"dateTime": "2024-01-10T10:00:00+01:00", "timeZone": "Europe/Madrid"},
        "recurrence": ["RRULE:FREQ=WEEKLY;COUNT=3"]
    })"));
    auto cancelled_json = json::parse(R"({"id": "ser_20240117T083000Z", "recurringEventId": "ser",
        "originalStartTime": {"dateTime": "2024-01-17T09:30:00+01:00"}, "status": "cancelled",
        "iCalUID": "ser@google.com"})");
    // The copying done by the listing is repeated here by hand, because event_to_ics refuses an
    // item that has no start.
    cancelled_json["start"] = cancelled_json["originalStartTime"];
    cancelled_json["end"] = cancelled_json["originalStartTime"];
    auto master = read(master_json);
    auto cancelled = read(cancelled_json);
    EXPECT_EQ(cancelled.uid, "ser@google.com");
    EXPECT_EQ(cancelled.status, "CANCELLED");
    // The original start came with an offset but no zone, so it is held in UTC form: 09:30+01:00
    // is 08:30Z.
    EXPECT_EQ(cancelled.recurrence_id, model::When::make_utc(utc(2024, 1, 17, 8, 30)));
    EXPECT_EQ(kept(cancelled, "X-ZELTO-GOOGLE-SERIES"), "ser");
    // Its id is the one built from the series id and its recurrence id.
    EXPECT_EQ(google::instance_id("ser", *cancelled.recurrence_id), "ser_20240117T083000Z");

    // Stored with its master, the cancelled override takes away the Madrid occurrence it names.
    std::vector<model::Event> events { master, cancelled };
    std::vector<Instant> starts;
    for (auto const& o : recur::expand(events, utc(2024, 1, 1), utc(2024, 2, 1), zone("UTC")))
        starts.push_back(o.start);
    // The series falls on 10, 17 and 24 January at 08:30Z. The override's recurrence id is in UTC
    // form and the master's times are in Madrid, so the two must be matched by instant for the
    // 17th to disappear.
    EXPECT_EQ(starts, (std::vector<Instant> { utc(2024, 1, 10, 8, 30), utc(2024, 1, 24, 8, 30) }));
}

// Text from Google never adds lines to the stored object or control characters to its values.
TEST(GoogleRead, ControlCharactersNeverReachTheText)
{
    auto item = resource(json::parse(R"({
        "hangoutLink": "https://meet.example/x\r\nATTENDEE:mailto:intruso@example.com",
        "htmlLink": "https://www.google.com/calendar/event?eid=1\u0001",
        "recurringEventId": "abc\nX-INTRUSO:1",
        "originalStartTime": {"date": "2024-05-20"},
        "status": "confirmed\r\nX-INTRUSO:2",
        "organizer": {"email": "ana@example.com\r\nX-INTRUSO:3", "displayName": "Ana\r\nX-INTRUSO:4"},
        "attendees": [{"email": "bo@exa\u0000mple.com", "displayName": "Bo\u001b[31m\tRojo\r\nX-INTRUSO:5"}],
        "recurrence": ["RRULE:FREQ=DAILY;COUNT=2\r\nX-INTRUSO:6", "EXDATE;TZID=Europe/Madrid\n:20240511T093000",
            "RDATE;VALUE=DATE:20240530"],
        "summary": "Título\r\nX-INTRUSO:7"
    })"));
    auto text = google::event_to_ics(item);
    ASSERT_TRUE(text.has_value());
    // A line break let through unescaped would split its value, and the rest would turn up here as
    // a line beginning with X-INTRUSO or ATTENDEE.
    for (auto const& line : lines_of(*text)) {
        EXPECT_FALSE(line.starts_with("X-INTRUSO")) << line;
        EXPECT_FALSE(line.starts_with("ATTENDEE:mailto:intruso")) << line;
        // The cast to unsigned char matters: where char is signed, the UTF-8 bytes of "ú" are
        // negative and would pass the test for below 0x20. Tabs are allowed.
        EXPECT_FALSE(std::any_of(line.begin(), line.end(), [](char c) {
            auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && c != '\t') || b == 0x7F;
        })) << line;
    }
    auto e = read_back(*text);
    EXPECT_FALSE(kept(e, "X-GOOGLE-CONFERENCE").has_value());
    EXPECT_FALSE(kept(e, "X-ZELTO-WEB").has_value());
    EXPECT_FALSE(kept(e, "X-ZELTO-GOOGLE-SERIES").has_value());
    // The occurrence is still one.
    EXPECT_EQ(e.recurrence_id, date(2024, 5, 20));
    // Removing the CR and LF joins the two halves into one value, which is also upper-cased as a
    // status.
    EXPECT_EQ(e.status, "CONFIRMEDX-INTRUSO:2");
    EXPECT_EQ(e.organizer, (model::Person { "ana@example.comX-INTRUSO:3", "AnaX-INTRUSO:4" }));
    ASSERT_EQ(e.attendees.size(), 1u);
    EXPECT_EQ(e.attendees[0].email, "bo@example.com");
    // The escape character is gone but its printable remainder "[31m" stays, and so does the tab.
    EXPECT_EQ(e.attendees[0].name, "Bo[31m\tRojoX-INTRUSO:5");
    // Recurrence lines with a control character are dropped whole; the others stay.
    EXPECT_FALSE(e.rrule.has_value());
    EXPECT_TRUE(e.exdate.empty());
    EXPECT_EQ(e.rdate, (std::vector<model::When> { date(2024, 5, 30) }));
    // The summary is escaped text: its line break stays inside the value.
    EXPECT_EQ(e.summary, "Título\nX-INTRUSO:7");
}

// ---- Writing ----

TEST(GoogleWrite, StartEndObjects)
{
    // New York shows up only in the cases whose own zone is missing or cannot be resolved.
    auto const fallback = zone("America/New_York");
    struct Case {
        model::When when;
        std::string_view expected;
    };
    // Builds a UTC time with a fraction, to see how many digits are written.
    auto with_nanos = [](uint32_t nanos) {
        auto at = utc(2024, 5, 10, 7, 30);
        at.nanos = nanos;
        return model::When::make_utc(at);
    };
    // Times go out as the UTC instant with offset +00:00, and the zone name travels beside it;
    // Windows and quoted names are replaced by the plain zone name. Fractions use three, six or
    // nine digits, the shortest that loses nothing: 500,000,000 ns is .500, 1,000 ns is .000001
    // and 7 ns is .000000007. 09:30 in New York is 14:30Z in January and 13:30Z in July. A date
    // carries no zone.
    Case const cases[] = {
        { zoned("Europe/Madrid", 2024, 5, 10, 9, 30),
            R"({"dateTime":"2024-05-10T07:30:00+00:00","timeZone":"Europe/Madrid"})" },
        { zoned("Romance Standard Time", 2024, 1, 10, 9, 30),
            R"({"dateTime":"2024-01-10T08:30:00+00:00","timeZone":"Europe/Paris"})" },
        { zoned("\"Europe/Madrid\"", 2024, 1, 10, 9, 30),
            R"({"dateTime":"2024-01-10T08:30:00+00:00","timeZone":"Europe/Madrid"})" },
        // No zone to be had: the local time is read in the computer's zone and sent with its name.
        { zoned("Hora de Marte", 2024, 1, 10, 9, 30),
            R"({"dateTime":"2024-01-10T14:30:00+00:00","timeZone":"America/New_York"})" },
        { model::When::make_floating(LocalDateTime::make(2024, 7, 10, 9, 30)),
            R"({"dateTime":"2024-07-10T13:30:00+00:00","timeZone":"America/New_York"})" },
        { model::When::make_utc(utc(2024, 5, 10, 7, 30)), R"({"dateTime":"2024-05-10T07:30:00+00:00","timeZone":"UTC"})" },
        { zoned("Etc/UTC", 2024, 5, 10, 7, 30), R"({"dateTime":"2024-05-10T07:30:00+00:00","timeZone":"Etc/UTC"})" },
        { with_nanos(500'000'000), R"({"dateTime":"2024-05-10T07:30:00.500+00:00","timeZone":"UTC"})" },
        { with_nanos(1'000), R"({"dateTime":"2024-05-10T07:30:00.000001+00:00","timeZone":"UTC"})" },
        { with_nanos(7), R"({"dateTime":"2024-05-10T07:30:00.000000007+00:00","timeZone":"UTC"})" },
        { date(2024, 5, 10), R"({"date":"2024-05-10"})" },
        // A time in the spring gap is read with the offset before it: 02:30 is 03:30 summer time.
        { zoned("Europe/Madrid", 2024, 3, 31, 2, 30),
            R"({"dateTime":"2024-03-31T01:30:00+00:00","timeZone":"Europe/Madrid"})" },
    };
    // The serialized text is compared, so an additional key would fail as well as a wrong value.
    for (auto const& c : cases)
        EXPECT_EQ(google::write_start_end(c.when, fallback).dump(), c.expected) << c.when.value_text();
}

// Checks the end that is sent for stored events with DTEND, with DURATION or with neither.
TEST(GoogleWrite, EndsOfEventsStoredWithoutOne)
{
    auto const fallback = zone("UTC");
    struct Case {
        std::string_view lines;
        std::string_view end;
    };
    // With neither, an all-day event ends on the next day and a timed one at its start. A duration
    // on an all-day event counts in whole days, so PT36H adds one. Three days past 9999-12-31
    // gives 9999-12-31 again. In the summer time case 01:30 in Madrid is 00:30Z, and ninety
    // minutes later is 02:00Z.
    Case const cases[] = {
        { "DTSTART;VALUE=DATE:20240510\r\nDTEND;VALUE=DATE:20240511\r\n", R"({"date":"2024-05-11"})" },
        { "DTSTART;VALUE=DATE:20240510\r\n", R"({"date":"2024-05-11"})" },
        { "DTSTART;VALUE=DATE:20240510\r\nDURATION:P3D\r\n", R"({"date":"2024-05-13"})" },
        { "DTSTART;VALUE=DATE:20240510\r\nDURATION:PT36H\r\n", R"({"date":"2024-05-11"})" },
        { "DTSTART;VALUE=DATE:99991231\r\nDURATION:P3D\r\n", R"({"date":"9999-12-31"})" },
        { "DTSTART;TZID=Europe/Madrid:20240510T093000\r\n",
            R"({"dateTime":"2024-05-10T07:30:00+00:00","timeZone":"Europe/Madrid"})" },
        { "DTSTART;TZID=Europe/Madrid:20240510T093000\r\nDURATION:PT90M\r\n",
            R"({"dateTime":"2024-05-10T09:00:00+00:00","timeZone":"Europe/Madrid"})" },
        // Across the change to summer time: ninety minutes of real time.
        { "DTSTART;TZID=Europe/Madrid:20240331T013000\r\nDURATION:PT90M\r\n",
            R"({"dateTime":"2024-03-31T02:00:00+00:00","timeZone":"Europe/Madrid"})" },
        // An end that would fall past the representable dates is sent as the start.
        { "DTSTART:20240510T073000Z\r\nDURATION:P100000000W\r\n",
            R"({"dateTime":"2024-05-10T07:30:00+00:00","timeZone":"UTC"})" },
        // A stored end is sent as stored, even when it equals the start.
        { "DTSTART:20240510T073000Z\r\nDTEND:20240510T073000Z\r\n",
            R"({"dateTime":"2024-05-10T07:30:00+00:00","timeZone":"UTC"})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(google::ics_to_event(stored(vevent(c.lines)), fallback)["end"].dump(), c.end) << c.lines;
}

// Checks the complete body: a minimal event first, then a series that uses most fields, then an
// override and a summary with broken bytes.
TEST(GoogleWrite, Body)
{
    auto const fallback = zone("Europe/Madrid");
    auto single = stored(vevent("DTSTART:20240510T073000Z\r\nSUMMARY:Hola\r\n"));
    auto body = google::ics_to_event(single, fallback);
    // Absent description, location, attendees, recurrence and reminders are sent as empty values
    // and not left out. Status and transparency, which this event does not have, are omitted. Keys
    // come out in alphabetical order, as nlohmann::json sorts them.
    EXPECT_EQ(body.dump(), R"({"attendees":[],"description":"","end":{"dateTime":"2024-05-10T07:30:00+00:00",)"
                           R"("timeZone":"UTC"},"iCalUID":"u1","location":"","recurrence":[],)"
                           R"("reminders":{"overrides":[],"useDefault":false},"start":{"dateTime":)"
                           R"("2024-05-10T07:30:00+00:00","timeZone":"UTC"},"summary":"Hola"})");

    auto series = stored(vevent("DTSTART;TZID=Europe/Madrid:20240506T093000\r\n"
                                "DTEND;TZID=Europe/Madrid:20240506T100000\r\n"
                                "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                                "EXDATE;TZID=Europe/Madrid:20240513T093000,20240520T093000\r\n"
                                "EXDATE:20240527T073000Z\r\n"
                                "EXDATE:20240603T093000\r\n"
                                "RDATE;VALUE=DATE:20240601\r\n"
                                "STATUS:CANCELLED\r\nTRANSP:TRANSPARENT\r\n"
                                "ATTENDEE;PARTSTAT=DELEGATED;ROLE=opt-participant;RSVP=TRUE:mailto:a@example.com\r\n"
                                "ATTENDEE;CN=Bea;PARTSTAT=ACCEPTED;ROLE=OPT-PARTICIPANT:mailto:b@example.com\r\n"
                                "ATTENDEE;PARTSTAT=TENTATIVE:mailto:c@example.com\r\n"
                                "ATTENDEE;PARTSTAT=DECLINED:mailto:d@example.com\r\n"
                                "ORGANIZER:mailto:o@example.com\r\nSEQUENCE:4\r\nX-GOOGLE-CONFERENCE:https://m\r\n"));
    body = google::ics_to_event(series, fallback);
    EXPECT_EQ(body["status"], "cancelled");
    EXPECT_EQ(body["transparency"], "transparent");
    // A stored list is sent as one line for each value, and the values keep their form: zoned,
    // UTC, floating (no Z, no TZID) or date.
    EXPECT_EQ(body["recurrence"],
        json::parse(R"(["RRULE:FREQ=WEEKLY;BYDAY=MO", "EXDATE;TZID=Europe/Madrid:20240513T093000",
            "EXDATE;TZID=Europe/Madrid:20240520T093000", "EXDATE:20240527T073000Z", "EXDATE:20240603T093000",
            "RDATE;VALUE=DATE:20240601"])"));
    // DELEGATED has no counterpart here and becomes needsAction. The role is compared with case,
    // so "opt-participant" does not make the first attendee optional, and its RSVP is not sent.
    EXPECT_EQ(body["attendees"],
        json::parse(R"([{"email": "a@example.com", "responseStatus": "needsAction"},
            {"email": "b@example.com", "responseStatus": "accepted", "displayName": "Bea", "optional": true},
            {"email": "c@example.com", "responseStatus": "tentative"},
            {"email": "d@example.com", "responseStatus": "declined"}])"));
    // The stored event does have an organizer, a sequence number and a conference link, so this
    // shows that they are held back and not merely missing.
    for (auto const* absent : { "organizer", "sequence", "hangoutLink", "conferenceData", "id" })
        EXPECT_FALSE(body.contains(absent)) << absent;

    // An override names neither its series nor a repeat rule.
    auto moved = stored(vevent("RECURRENCE-ID;TZID=Europe/Madrid:20240513T093000\r\n"
                               "DTSTART;TZID=Europe/Madrid:20240513T110000\r\nRRULE:FREQ=DAILY\r\n"));
    EXPECT_FALSE(google::ics_to_event(moved, fallback).contains("recurrence"));

    // Bytes that are not UTF-8 are replaced, so the body can always be written out.
    auto broken = single;
    // 0xE9 is "é" in Latin-1 but an incomplete sequence in UTF-8. It becomes U+FFFD, the bytes EF
    // BF BD; by default nlohmann::json throws when it has to dump invalid UTF-8.
    broken.summary = "caf\xE9";
    EXPECT_EQ(google::ics_to_event(broken, fallback)["summary"], "caf\xEF\xBF\xBD");
}

TEST(GoogleWrite, Reminders)
{
    auto const fallback = zone("UTC");
    // Puts the given lines into a UTC event at 07:30 and returns just the "reminders" part of its
    // body.
    auto reminders = [&](std::string_view lines) {
        return google::ics_to_event(stored(vevent("DTSTART:20240510T073000Z\r\n" + std::string(lines))), fallback)["reminders"];
    };
    // The trigger text is appended directly to the property name, so it must begin with ":" or,
    // when it has parameters, with ";".
    auto alarm = [](std::string_view trigger, std::string_view action = "DISPLAY") {
        return "BEGIN:VALARM\r\nACTION:" + std::string(action) + "\r\nTRIGGER" + std::string(trigger)
            + "\r\nEND:VALARM\r\n";
    };

    // The marker counts by its presence and not by its value: even FALSE selects the default
    // reminders.
    EXPECT_EQ(reminders("X-ZELTO-GOOGLE-DEFAULT-REMINDERS:FALSE\r\n"), json::parse(R"({"useDefault": true})"));
    // An alarm in the event outweighs the marker, so alarms added to an event that once had the
    // defaults are sent.
    EXPECT_EQ(reminders("X-ZELTO-GOOGLE-DEFAULT-REMINDERS:TRUE\r\n" + alarm(":-PT10M")),
        json::parse(R"({"useDefault": false, "overrides": [{"method": "popup", "minutes": 10}]})"));

    std::string seven;
    for (int i = 0; i < 7; ++i)
        seven += alarm(":-PT10M");
    EXPECT_EQ(reminders(seven)["overrides"].size(), google::kMaxReminderOverrides);

    // Only alarms before or at the start, relative to it, can be sent; the cap counts those sent.
    EXPECT_EQ(reminders(alarm(";RELATED=END:-PT5M") + alarm(":PT5M") + alarm(";VALUE=DATE-TIME:20240510T070000Z")
                  + alarm(":-PT15M", "EMAIL") + alarm(":-P1D") + alarm(":-PT90S", "AUDIO") + alarm(":PT0S")
                  + alarm(":-PT1M") + alarm(":-PT2M") + alarm(":-PT3M")),
        json::parse(R"({"useDefault": false, "overrides": [{"method": "email", "minutes": 15},
            {"method": "popup", "minutes": 1440}, {"method": "popup", "minutes": 1}, {"method": "popup", "minutes": 0},
            {"method": "popup", "minutes": 1}]})"));
}

TEST(GoogleIds, InstanceIdsAndPathSegments)
{
    struct Case {
        model::When rid;
        std::string_view id;
    };
    // A date gives its digits alone and a zoned time is converted to UTC first: 09:30 in Madrid is
    // 07:30Z in May and 08:30Z in January. A floating time, or one in an unknown zone, keeps its
    // local digits and still gets the Z.
    Case const cases[] = {
        { date(2024, 5, 20), "abc_20240520" },
        { zoned("Europe/Madrid", 2024, 5, 20, 9, 30), "abc_20240520T073000Z" },
        { zoned("Europe/Madrid", 2024, 1, 17, 9, 30), "abc_20240117T083000Z" },
        { model::When::make_utc(utc(2024, 1, 17, 8, 30)), "abc_20240117T083000Z" },
        { model::When::make_floating(LocalDateTime::make(2024, 5, 20, 9, 30)), "abc_20240520T093000Z" },
        { zoned("Hora de Marte", 2024, 5, 20, 9, 30), "abc_20240520T093000Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(google::instance_id("abc", c.rid), c.id) << c.rid.value_text();

    struct Segment {
        std::string_view in, out;
    };
    // Letters, digits and -._~ pass unchanged; other bytes become % and two upper-case hex digits,
    // one byte at a time, so "é" gives two groups. A slash must be encoded or it would split the
    // path. The view with the NUL states its length of 4, since it would otherwise end at the
    // first byte.
    Segment const segments[] = {
        { "AZaz09-._~", "AZaz09-._~" },
        { "primary", "primary" },
        { "a/b?c d#e%f", "a%2Fb%3Fc%20d%23e%25f" },
        { "é", "%C3%A9" },
        { "ana@example.com", "ana%40example.com" },
        { "en.spain#holiday@group.v.calendar.google.com", "en.spain%23holiday%40group.v.calendar.google.com" },
        { std::string_view("\0\r\n+", 4), "%00%0D%0A%2B" },
        { "", "" },
    };
    for (auto const& s : segments)
        EXPECT_EQ(google::encode_segment(s.in), s.out) << s.in;
}

// What one direction writes, the other reads back to the same values where both carry them.
TEST(GoogleRoundTrip, ItemToStoredTextAndBack)
{
    // The item is already in the form the writer produces, or the comparison could not hold: times
    // at +00:00, one value per EXDATE line, and the rule first, then exceptions, then added days.
    // The offset still has to survive a conversion, as the stored text holds 09:30 Madrid time and
    // not 08:30Z.
    auto item = json::parse(R"({
        "id": "ser", "iCalUID": "ser@google.com", "summary": "Semanal", "description": "d", "location": "l",
        "status": "confirmed", "transparency": "opaque",
        "start": {"dateTime": "2024-03-18T08:30:00+00:00", "timeZone": "Europe/Madrid"},
        "end": {"dateTime": "2024-03-18T09:00:00+00:00", "timeZone": "Europe/Madrid"},
        "recurrence": ["RRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=20240630T215959Z",
            "EXDATE;TZID=Europe/Madrid:20240325T093000", "EXDATE;VALUE=DATE:20240401",
            "RDATE:20240420T070000Z"],
        "attendees": [{"email": "b@example.com", "responseStatus": "accepted", "displayName": "Bea", "optional": true},
            {"email": "c@example.com", "responseStatus": "needsAction"}],
        "reminders": {"useDefault": false, "overrides": [{"method": "email", "minutes": 1440},
            {"method": "popup", "minutes": 10}]}
    })");
    // The fallback zone differs from the item's zone, so a start that lost its Madrid zone on the
    // way would not compare equal.
    auto body = google::ics_to_event(read(item), zone("America/New_York"));
    // "id" is not among the keys, because the writer does not put it into the body.
    for (auto const* key : { "iCalUID", "summary", "description", "location", "status", "transparency", "start", "end",
             "recurrence", "attendees", "reminders" })
        EXPECT_EQ(body[key], item[key]) << key;

    // And from the stored side: an all-day event with its default reminders.
    auto event = stored(vevent("DTSTART;VALUE=DATE:20240510\r\nDTEND;VALUE=DATE:20240513\r\nSUMMARY:Viaje\r\n"
                               "RRULE:FREQ=YEARLY\r\nX-ZELTO-GOOGLE-DEFAULT-REMINDERS:TRUE\r\n"));
    // This body has no "id"; reading it works because iCalUID is present.
    auto again = read(google::ics_to_event(event, zone("UTC")));
    EXPECT_EQ(again.uid, event.uid);
    EXPECT_EQ(again.dtstart, event.dtstart);
    EXPECT_EQ(again.dtend, event.dtend);
    EXPECT_EQ(again.rrule, event.rrule);
    EXPECT_EQ(again.summary, event.summary);
    // The marker made the full circle: it was sent as useDefault true, which the reader turns back
    // into the property.
    EXPECT_EQ(kept(again, "X-ZELTO-GOOGLE-DEFAULT-REMINDERS"), "TRUE");
}
