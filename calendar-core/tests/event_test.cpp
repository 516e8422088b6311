/*
 * Checks how a VEVENT's text becomes an Event record and how that record becomes text again. The
 * helpers wrap loose property lines into a component, read it through model::read_event and
 * serialise the result through model::write_event, so the tests compare records and plain strings.
 * Reading is shown to be lenient: bad optional values are dropped or kept aside, while an
 * unreadable DTSTART refuses the event. Writing is shown to give one fixed order and form that
 * reads back to the same text. The remaining tests cover the model's own logic: trigger rounding,
 * addresses, lengths, join links and new UIDs. The tests share no state, so their order does not
 * matter.
 */
#include <zeltocal_core/model/event.h>

#include <zeltocal_core/model/calendar.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zeltocal_core;
using model::Event;

// Adds the BEGIN and END lines, so callers pass only the inner lines, without a final line break.
// A failed parse is recorded but does not stop the test: an empty VEVENT comes back, which
// read_event then refuses for want of a DTSTART.
ical::Component vevent_component(std::string_view lines)
{
    auto root = ical::parse("BEGIN:VEVENT\n" + std::string(lines) + "\nEND:VEVENT\n");
    EXPECT_TRUE(root.has_value());
    return root.has_value() && !root->components.empty() ? root->components.front() : ical::Component("VEVENT");
}

// The component is a temporary, so the tests that go through here exercise the reading that takes
// strings over from the tree. MovingOutOfTheTreeGivesTheSameRecord ties that path to the copying
// one.
std::optional<Event> read(std::string_view lines) { return model::read_event(vevent_component(lines)); }

// For input that has to be readable. On failure it reports the lines and returns a default Event,
// so the checks after it still run and may fail as a consequence.
Event must_read(std::string_view lines)
{
    auto e = read(lines);
    EXPECT_TRUE(e) << lines;
    return e ? *e : Event {};
}

// The text has CRLF line ends and folds long lines, so a search for a whole line works only while
// that line fits in 75 octets.
std::string written(Event const& e)
{
    std::string out;
    ical::write_component(model::write_event(e), out);
    return out;
}

std::vector<std::string> names(std::vector<ical::Property> const& properties)
{
    std::vector<std::string> out;
    for (auto const& p : properties)
        out.push_back(p.name);
    return out;
}

// A UID is not required, but a DTSTART is: both a missing and an unreadable one give no event.
TEST(ReadEvent, NeedsAReadableDtstart)
{
    EXPECT_FALSE(read("UID:a\nSUMMARY:x"));
    EXPECT_FALSE(read("UID:a\nDTSTART:tomorrow"));
    EXPECT_TRUE(read("DTSTART:20240105"));
}

// One event with a clean, a padded, a repeated or a broken value for many fields, to pin down what
// happens to each.
TEST(ReadEvent, ReadsTheModelledFields)
{
    auto const e = must_read(
        "UID: abc \n"
        "SUMMARY:a\\, b\n"
        "SUMMARY:second\n"
        "DESCRIPTION:line\\nnext\n"
        "DTSTART;TZID=Europe/Madrid:20240105T093000\n"
        "DTEND;TZID=Europe/Madrid:20240105T103000\n"
        "DURATION:PT2H\n"
        "RECURRENCE-ID;RANGE=thisandfuture:nonsense\n"
        "RRULE: FREQ=DAILY \n"
        "RDATE:20240110T093000Z,bad,20240111T093000Z\n"
        "RDATE;VALUE=PERIOD:20240112T093000Z/PT1H\n"
        "EXDATE;VALUE=DATE:20240106\n"
        "STATUS: cancelled \n"
        "TRANSP:opaque\n"
        "CLASS:private\n"
        "COLOR: red \n"
        "ORGANIZER;CN=Ana;ROLE=CHAIR:mailto:ana@example.com\n"
        "CATEGORIES:a,b\\,c\n"
        "CATEGORIES:\n"
        "CATEGORIES:d\n"
        "CREATED:20230101T000000Z\n"
        "DTSTAMP:bad");
    EXPECT_EQ(e.uid, "abc");
    // The first SUMMARY wins; the second is dropped and does not turn up among the unknown
    // properties either.
    EXPECT_EQ(e.summary, "a, b");
    EXPECT_EQ(e.description, "line\nnext");
    EXPECT_EQ(e.dtstart.kind, model::When::Kind::Zoned);
    ASSERT_TRUE(e.dtend);
    // DTEND and DURATION are both kept on reading, even when they disagree as here (one hour
    // against two). The choice between them is left to the writer, which puts out DTEND.
    EXPECT_EQ(e.duration, model::Duration::from_seconds(7200));
    // The RANGE parameter is read on its own, without regard to case, so it survives a
    // RECURRENCE-ID whose value cannot be read.
    EXPECT_FALSE(e.recurrence_id);
    EXPECT_TRUE(e.this_and_future);
    EXPECT_EQ(e.rrule, "FREQ=DAILY");
    // Two readable date-times plus the period's start make three; "bad" is skipped without losing
    // its neighbours.
    EXPECT_EQ(e.rdate.size(), 3u); // the period's start is an RDATE too
    ASSERT_EQ(e.rdate_periods.size(), 1u);
    EXPECT_EQ(e.rdate_periods[0].start, e.rdate[2]);
    EXPECT_EQ(e.exdate, std::vector<model::When> { model::When::make_date(zeltocal::make_date(2024, 1, 6)) });
    EXPECT_EQ(e.status, "CANCELLED");
    EXPECT_TRUE(e.is_cancelled());
    EXPECT_EQ(e.transp, "OPAQUE");
    EXPECT_EQ(e.class_, "PRIVATE");
    // Unlike UID, RRULE and STATUS, the colour is kept with its surrounding spaces.
    EXPECT_EQ(e.color, " red ");
    EXPECT_EQ(e.organizer, (model::Person { "ana@example.com", "Ana" }));
    // The three lines are joined into one list. Only an unescaped comma separates, so "b\,c" is
    // one category, and the empty line adds none.
    EXPECT_EQ(e.categories, (std::vector<std::string> { "a", "b,c", "d" }));
    EXPECT_EQ(e.created, zeltocal::Instant::from_unix(1672531200));
    EXPECT_FALSE(e.dtstamp);
    // This list is for lines the model does not know. Repeated or unreadable lines of known names,
    // such as DTSTAMP:bad, must not land here.
    EXPECT_TRUE(e.properties.empty());
}

TEST(ReadEvent, RdatePeriodsAreKeptWithTheirLength)
{
    struct Case {
        std::string_view line;
        std::vector<int64_t> lengths; // of the periods read, in order
        // Each period gets a line of its own, so a list of two valid periods comes back as two
        // lines. A period keeps the form it was given in, start with duration or start with end.
        std::string_view written;     // the RDATE lines written back
    };
    Case const cases[] = {
        { "RDATE;VALUE=PERIOD:20240913T120000Z/PT2H", { 7200 }, "RDATE;VALUE=PERIOD:20240913T120000Z/PT2H\n" },
        { "RDATE;VALUE=PERIOD;TZID=Europe/Madrid:20240913T120000/20240913T150000", { 10800 },
            "RDATE;VALUE=PERIOD;TZID=Europe/Madrid:20240913T120000/20240913T150000\n" },
        { "RDATE;VALUE=PERIOD:20240913T120000Z/PT1H,bad/PT1H,20240914T120000Z/20240914T130000Z", { 3600, 3600 },
            "RDATE;VALUE=PERIOD:20240913T120000Z/PT1H\nRDATE;VALUE=PERIOD:20240914T120000Z/20240914T130000Z\n" },
        // A period starts at a date-time, and its duration is positive (RFC 5545 3.3.9).
        { "RDATE;VALUE=PERIOD:20240913/PT2H", {}, "" },
        { "RDATE;VALUE=PERIOD:20240913T120000Z/-PT2H", {}, "" },
        { "RDATE;VALUE=PERIOD:20240913T120000Z", {}, "" },
    };
    auto const zone = model::utc_zone();
    for (auto const& c : cases) {
        auto const e = must_read("DTSTART:20240912T120000Z\n" + std::string(c.line));
        std::vector<int64_t> lengths;
        for (auto const& p : e.rdate_periods)
            lengths.push_back(p.length(zone).seconds);
        EXPECT_EQ(lengths, c.lengths) << c.line;
        // A refused period must not leave its start behind as a plain RDATE, which would add an
        // occurrence nobody asked for.
        EXPECT_EQ(e.rdate.size(), c.lengths.size()) << c.line;
        std::string rdates;
        auto text = written(e);
        // Collects the RDATE lines in order and swaps each CRLF for a plain line feed to match the
        // table. The longest one has 69 characters, so none is folded.
        for (size_t at = text.find("RDATE"); at != std::string::npos; at = text.find("RDATE", at + 1))
            rdates += text.substr(at, text.find("\r\n", at) - at) + "\n";
        EXPECT_EQ(rdates, c.written) << c.line;
    }
    // A period whose start is no longer among the RDATEs is written no more.
    auto e = must_read("DTSTART:20240912T120000Z\nRDATE;VALUE=PERIOD:20240913T120000Z/PT2H");
    // The period itself stays in rdate_periods. Removing its start from rdate is enough to drop
    // the occurrence from the text.
    e.rdate.clear();
    EXPECT_EQ(written(e).find("RDATE"), std::string::npos);
}

// The whole trimmed value must be one integer with an optional sign. Anything else gives 0,
// including a number too large for 64 bits, which is not clamped. Negative numbers are kept on
// reading, though the writer leaves them out.
TEST(ReadEvent, Sequence)
{
    struct Case {
        std::string_view value;
        int64_t sequence;
    };
    static constexpr Case cases[] = {
        { " 7 ", 7 }, { "+3", 3 }, { "-2", -2 }, { "abc", 0 }, { "-", 0 }, { "99999999999999999999", 0 }, { "1 2", 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(must_read("DTSTART:20240105\nSEQUENCE:" + std::string(c.value)).sequence, c.sequence) << c.value;
}

// Reading a tree that is discarded takes its strings over instead of copying them; the record must
// be the same as the one read from a tree that is kept.
TEST(ReadEvent, MovingOutOfTheTreeGivesTheSameRecord)
{
    // The texts mix values that can be taken over as they are ("plain") with ones that must be
    // rewritten: escapes, a lone backslash at the end, empty categories, quoted parameters and
    // percent escapes.
    static constexpr std::string_view cases[] = {
        "DTSTART:20250101T100000Z\nUID: u1 \nSUMMARY:a\\, b\\nc\\;d\\\\e\\\nDESCRIPTION:\\Nx\\\\\nLOCATION:plain",
        "DTSTART;TZID=Europe/Madrid:20250101T100000\nCATEGORIES:a,,b\\,c\nCATEGORIES:d,\nCATEGORIES:",
        "DTSTART:20250101\nORGANIZER;CN=Org:  MAILTO: boss@x.org \nATTENDEE;CN=\"Doe, Jo\";X-A=1,2;ROLE=CHAIR;RSVP=TRUE:mailto:jo%40x.org\n"
        "ATTENDEE;PARTSTAT=accepted:mailto:Íñigo@x.org\nATTENDEE:mailto:\nX-ONE:1\nCOLOR:red\nX-TWO;P=q:2",
        "DTSTART:20250101T100000Z\nBEGIN:VALARM\nTRIGGER:-PT5M\nACTION:audio\nDESCRIPTION:x\\,y\nX-A:1\nEND:VALARM\n"
        "BEGIN:VALARM\nACTION:DISPLAY\nEND:VALARM\nBEGIN:X-OTHER\nX-B:2\nEND:X-OTHER",
    };
    for (auto const text : cases) {
        auto const tree = vevent_component(text);
        // The copy is the one consumed, so the comparison still has the whole tree to read.
        auto copy = tree;
        EXPECT_EQ(model::read_event(std::move(copy)), model::read_event(tree)) << text;
    }

    // Names in another case than upper case (possible only in a tree built by hand) are read and
    // kept verbatim as well.
    auto tree = vevent_component("DTSTART:20250101T100000Z\nSUMMARY:a\\,b\nATTENDEE;CN=Jo:mailto:jo@x.org\n"
                                 "BEGIN:VALARM\nTRIGGER:-PT5M\nDESCRIPTION:d\nEND:VALARM");
    // The parser turns names into upper case, so other spellings have to be set afterwards. The
    // indexes follow the order of the lines above: 1 is SUMMARY, 2 is ATTENDEE, and 1 within the
    // alarm is DESCRIPTION.
    tree.properties[1].name = "Summary";
    tree.properties[2].params[0].name = "cn";
    tree.components[0].properties[1].name = "description";
    auto const kept = model::read_event(tree);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->summary, "a,b");
    EXPECT_EQ(kept->attendees.at(0).name, "Jo");
    EXPECT_EQ(kept->attendees.at(0).params.at(0).values.at(0), "Jo");
    EXPECT_EQ(kept->alarms.at(0).description, "d");
    EXPECT_EQ(kept->alarms.at(0).properties.at(0).value, "d");
    // The oddly spelled line is needed twice: decoded in summary and raw among the properties.
    // Taking the string over for one must not empty the other.
    ASSERT_EQ(kept->properties.size(), 1u);
    EXPECT_EQ(kept->properties[0].value, "a\\,b");
    // Comes last because it gives up the tree's strings; the tree must not be read after this.
    EXPECT_EQ(model::read_event(std::move(tree)), kept);
}

// The input is deliberately out of order and holds values the writer drops: DURATION beside a
// DTEND, an empty DESCRIPTION and a SEQUENCE of 0. An empty SUMMARY is still written. With no
// DTSTAMP given, LAST-MODIFIED supplies it.
TEST(WriteEvent, WritesOneFixedFormAndKeepsUnknownLinesInOrder)
{
    auto e = must_read(
        "x-custom;x-p=1:v\n"
        "UID:u1\n"
        "DTSTART:20240105T090000Z\n"
        "DTEND:20240105T100000Z\n"
        "DURATION:PT1H\n"
        "X-SECOND:2\n"
        "SUMMARY:\n"
        "DESCRIPTION:\n"
        "SEQUENCE:0\n"
        "LAST-MODIFIED:20240102T030405Z\n"
        "CATEGORIES:a\\,b,c\n"
        "ATTENDEE;CUTYPE=INDIVIDUAL;PARTSTAT=accepted;CN=Bo;X-NUM-GUESTS=0;RSVP=true;ROLE=CHAIR:mailto:bo@x.org\n"
        "ATTENDEE:MAILTO:cy@x.org\n"
        "BEGIN:VALARM\nTRIGGER;RELATED=END:P1D\nACTION:audio\nX-A:1\nEND:VALARM\n"
        "BEGIN:VALARM\nTRIGGER:soon\nEND:VALARM\n"
        "BEGIN:X-THING\nFOO:bar\nEND:X-THING\n"
        "BEGIN:VALARM\nTRIGGER:-PT90S\nDESCRIPTION:ring\nEND:VALARM");
    EXPECT_EQ(names(e.properties), (std::vector<std::string> { "X-CUSTOM", "X-SECOND" }));
    EXPECT_EQ(e.attendees[0].partstat, model::PartStat::Accepted);
    EXPECT_TRUE(e.attendees[0].rsvp);
    EXPECT_EQ(e.attendees[1].partstat, model::PartStat::NeedsAction);
    ASSERT_EQ(e.alarms.size(), 2u);
    // The alarm with the unreadable trigger is kept here whole, next to X-THING. That is why it is
    // written after both modelled alarms, although it stood between them.
    EXPECT_EQ(e.components.size(), 2u);

    std::string const expected = "BEGIN:VEVENT\r\n"
                                 "UID:u1\r\n"
                                 "DTSTAMP:20240102T030405Z\r\n"
                                 "DTSTART:20240105T090000Z\r\n"
                                 "DTEND:20240105T100000Z\r\n"
                                 "SUMMARY:\r\n"
                                 "ATTENDEE;CN=Bo;PARTSTAT=ACCEPTED;ROLE=CHAIR;RSVP=TRUE;CUTYPE=INDIVIDUAL;X-N\r\n"
                                 " UM-GUESTS=0:mailto:bo@x.org\r\n"
                                 "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:cy@x.org\r\n"
                                 "CATEGORIES:a\\,b,c\r\n"
                                 "LAST-MODIFIED:20240102T030405Z\r\n"
                                 "X-CUSTOM;X-P=1:v\r\n"
                                 "X-SECOND:2\r\n"
                                 "BEGIN:VALARM\r\nTRIGGER;RELATED=END:P1D\r\nACTION:AUDIO\r\nDESCRIPTION:\r\nX-A:1\r\nEND:VALARM\r\n"
                                 "BEGIN:VALARM\r\nTRIGGER:-PT1M\r\nACTION:DISPLAY\r\nDESCRIPTION:ring\r\nEND:VALARM\r\n"
                                 "BEGIN:VALARM\r\nTRIGGER:soon\r\nEND:VALARM\r\n"
                                 "BEGIN:X-THING\r\nFOO:bar\r\nEND:X-THING\r\n"
                                 "END:VEVENT\r\n";
    EXPECT_EQ(written(e), expected);
    EXPECT_EQ(written(e), written(e.clone()));
    // Reading the written text gives the same record back.
    EXPECT_EQ(written(must_read(expected.substr(14, expected.size() - 14 - 12))), expected);
}

// A component reused for event after event holds only the last one.
TEST(WriteEvent, IntoAReusedComponentGivesTheSameComponent)
{
    auto const large = must_read("UID:a\nDTSTART:20240105T100000Z\nRRULE:FREQ=DAILY\nATTENDEE;CN=A;X-P=1:mailto:a@x\n"
                                 "X-ONE:1\nBEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\nBEGIN:X-C\nX-B:2\nEND:X-C");
    auto const small = must_read("UID:b\nDTSTART:20240106");
    // Starts under another component name to show that the name is replaced too. Going from large
    // to small would reveal leftovers, and going back to large shows that nothing is lost by the
    // reuse.
    ical::Component reused("VTODO");
    for (auto const* e : { &large, &small, &large }) {
        model::write_event_into(*e, reused);
        EXPECT_EQ(reused, model::write_event(*e)) << e->uid;
    }
}

// Without DTSTAMP and LAST-MODIFIED the stamp falls back to CREATED, and without that to the Unix
// epoch. The same record thus gives the same text whenever it is written.
TEST(WriteEvent, DtstampComesFromTheRecordNeverTheClock)
{
    auto e = must_read("UID:a\nDTSTART:20240105\nCREATED:20230101T000000Z");
    EXPECT_NE(written(e).find("DTSTAMP:20230101T000000Z\r\n"), std::string::npos);
    e.created.reset();
    EXPECT_NE(written(e).find("DTSTAMP:19700101T000000Z\r\n"), std::string::npos);
    e.sequence = -4;
    EXPECT_EQ(written(e).find("SEQUENCE"), std::string::npos);
}

// Triggers are held in whole minutes, cut towards zero: 90 seconds before becomes -1 and P1D
// becomes 1440. A date-time without a Z is taken as UTC. A VALUE that contradicts the text, such
// as DATE-TIME with -PT5M, makes the trigger unreadable.
TEST(Alarm, Triggers)
{
    using model::Trigger;
    struct Case {
        std::string_view lines;
        std::optional<Trigger> trigger;
        std::string_view written;
    };
    Case const cases[] = {
        { "TRIGGER:-PT15M", Trigger::relative(-15, false), "TRIGGER:-PT15M" },
        { "TRIGGER:-PT90S", Trigger::relative(-1, false), "TRIGGER:-PT1M" },
        { "TRIGGER:PT90S", Trigger::relative(1, false), "TRIGGER:PT1M" },
        { "TRIGGER:PT0S", Trigger::relative(0, false), "TRIGGER:PT0S" },
        { "TRIGGER;RELATED=end:P1D", Trigger::relative(1440, true), "TRIGGER;RELATED=END:P1D" },
        { "TRIGGER:20240101T090000Z", Trigger::absolute(zeltocal::Instant::from_unix(1704099600)),
            "TRIGGER;VALUE=DATE-TIME:20240101T090000Z" },
        { "TRIGGER;VALUE=date-time:20240101T090000", Trigger::absolute(zeltocal::Instant::from_unix(1704099600)),
            "TRIGGER;VALUE=DATE-TIME:20240101T090000Z" },
        { "TRIGGER:soon", std::nullopt, "" },
        { "TRIGGER;VALUE=DATE-TIME:-PT5M", std::nullopt, "" },
        { "ACTION:DISPLAY", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        // The alarms leave out DESCRIPTION, and mostly ACTION as well. Reading fills in DISPLAY,
        // and writing borrows the event's summary, whose semicolon must come out escaped.
        auto const e = must_read("SUMMARY:a;b\nDTSTART:20240105\nBEGIN:VALARM\n" + std::string(c.lines) + "\nEND:VALARM");
        // An alarm without a usable trigger is not lost: it stays among the event's other
        // components.
        if (!c.trigger) {
            EXPECT_TRUE(e.alarms.empty()) << c.lines;
            EXPECT_EQ(e.components.size(), 1u) << c.lines;
            continue;
        }
        ASSERT_EQ(e.alarms.size(), 1u) << c.lines;
        EXPECT_EQ(e.alarms[0].trigger, *c.trigger) << c.lines;
        EXPECT_EQ(e.alarms[0].action, "DISPLAY");
        auto const text = written(e);
        EXPECT_NE(text.find(std::string(c.written) + "\r\nACTION:DISPLAY\r\nDESCRIPTION:a\\;b\r\n"), std::string::npos) << text;
    }

    auto const display = model::Alarm::display(10);
    EXPECT_EQ(display.trigger, model::Trigger::relative(-10, false));
    // Beyond the model's range (no reading produces it) the writer clamps instead of overflowing.
    auto e = must_read("DTSTART:20240105");
    // display() takes minutes before the start, and the negative of INT64_MIN does not fit in 64
    // bits. The check covers just the sign of the result, not the value it is clamped to.
    e.alarms.push_back(model::Alarm::display(INT64_MIN));
    EXPECT_NE(written(e).find("TRIGGER:P"), std::string::npos);
}

TEST(Attendee, ParametersAndPartStat)
{
    struct Case {
        std::string_view text;
        model::PartStat partstat;
    };
    // Case is ignored but spaces are not, so " ACCEPTED" counts as unknown. Unknown values fall
    // back to NeedsAction.
    static constexpr Case cases[] = {
        { "accepted", model::PartStat::Accepted },
        { "DECLINED", model::PartStat::Declined },
        { "Tentative", model::PartStat::Tentative },
        { "delegated", model::PartStat::Delegated },
        { " ACCEPTED", model::PartStat::NeedsAction },
        { "IN-PROCESS", model::PartStat::NeedsAction },
    };
    for (auto const& c : cases)
        EXPECT_EQ(model::PartStat::parse(c.text), c.partstat) << c.text;

    auto const p = ical::parse_line("ATTENDEE;CN=\"Doe, Jo\";X-A=1,2;RSVP=false;X-A=3:mailto:jo%40x.org");
    ASSERT_TRUE(p);
    auto const a = model::Attendee::from_property(*p);
    EXPECT_EQ(a.email, "jo@x.org");
    EXPECT_EQ(a.name, "Doe, Jo");
    EXPECT_FALSE(a.rsvp);
    // CN and RSVP went into their own fields; what is left are the two X-A parameters, kept apart
    // and in order rather than merged.
    ASSERT_EQ(a.params.size(), 2u);
    EXPECT_EQ(a.params[0].values, (std::vector<std::string> { "1", "2" }));
}

TEST(Model, StripMailto)
{
    struct Case {
        std::string_view in, out;
    };
    // Spaces around the value go and percent escapes are decoded. An incomplete escape stays as it
    // is, and bytes that are not valid UTF-8 become U+FFFD, so the result is always valid text
    // here.
    static constexpr Case cases[] = {
        { " mailto:ana%20maria ", "ana maria" },
        { "Mailto:x", "x" }, // the scheme is read without regard to case
        { "mAiLtO:x", "x" },
        { "MAILTO:x", "x" },
        { "mailto", "mailto" },
        { "a%2", "a%2" },
        { "mailto:%FF@x", "\xEF\xBF\xBD@x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(model::strip_mailto(c.in), c.out) << c.in;
}

// An address is decoded once: what is written reads back as the same address, so a store round
// trip never peels off another level of escapes.
TEST(WriteEvent, AddressesReadBackUnchanged)
{
    struct Case {
        std::string_view value, email, written;
    };
    static constexpr Case cases[] = {
        { "mailto:boss%2540example.com", "boss%40example.com", "mailto:boss%2540example.com" },
        { "mailto:100%25@x.org", "100%@x.org", "mailto:100%25@x.org" },
        { "mailto:a%0Ab%0D@x.org", "a\nb\r@x.org", "mailto:a%0Ab%0D@x.org" },
        { "mailto:jos%C3%A9%20luis@x.org", "jos\xC3\xA9 luis@x.org", "mailto:jos\xC3\xA9 luis@x.org" },
        { "ana@x.org", "ana@x.org", "mailto:ana@x.org" },
    };
    for (auto const& c : cases) {
        auto const first = must_read("DTSTART:20240105T090000Z\nORGANIZER:" + std::string(c.value)
            + "\nATTENDEE:" + std::string(c.value));
        ASSERT_TRUE(first.organizer) << c.value;
        ASSERT_EQ(first.attendees.size(), 1u) << c.value;
        EXPECT_EQ(first.organizer->email, c.email) << c.value;
        EXPECT_EQ(first.attendees.front().email, c.email) << c.value;

        std::string const text = written(first);
        EXPECT_NE(text.find("ORGANIZER:" + std::string(c.written) + "\r\n"), std::string::npos) << text;
        auto const again = ical::parse(text);
        ASSERT_TRUE(again.has_value());
        auto const second = model::read_event(again->components.front());
        ASSERT_TRUE(second && second->organizer && second->attendees.size() == 1) << text;
        EXPECT_EQ(second->organizer->email, c.email) << text;
        EXPECT_EQ(second->attendees.front().email, c.email) << text;
    }
}

TEST(Event, Length)
{
    auto const madrid = *model::find_zone("Europe/Madrid");
    struct Case {
        std::string_view lines;
        int64_t seconds;
    };
    // An all-day event lasts at least one day, even when its end equals its start. An end before
    // the start counts as 0, yet a negative DURATION is returned as it stands. In the last case
    // 12:00 in Madrid in January is 11:00 UTC, one hour after the start.
    static constexpr Case cases[] = {
        { "DTSTART;VALUE=DATE:20240101\nDTEND;VALUE=DATE:20240101", 86400 },
        { "DTSTART;VALUE=DATE:20240101\nDTEND;VALUE=DATE:20240104", 3 * 86400 },
        { "DTSTART:20240101T100000Z\nDTEND:20240101T090000Z", 0 },
        { "DTSTART;VALUE=DATE:20240101", 86400 },
        { "DTSTART:20240101T100000Z", 0 },
        { "DTSTART:20240101T100000Z\nDURATION:-PT1H", -3600 },
        // A floating end is placed in the given zone, the UTC start is not.
        { "DTSTART:20240101T100000Z\nDTEND:20240101T120000", 3600 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(must_read(c.lines).length(madrid), model::Duration::from_seconds(c.seconds)) << c.lines;
}

TEST(Event, JoinLinkAndAttendeeFor)
{
    // Each source is removed in turn to show the order: X-ZELTO-JOIN, then the location, then the
    // description. Closing punctuation such as ")." or ";" is not part of the link, and a plain
    // http address is passed over.
    auto e = must_read("DTSTART:20240105\n"
                       "LOCATION:Room (https://meet.google.com/abc-defg-hij).\n"
                       "DESCRIPTION:http://zoom.us/j/1 or https://zoom.us/j/2;\n"
                       "ATTENDEE:mailto:Ana@X.org\nATTENDEE:mailto:ana@x.org");
    EXPECT_EQ(e.join_link(), "https://meet.google.com/abc-defg-hij");
    e.properties.push_back(ical::Property("X-ZELTO-JOIN", "zeltotalk:room-1"));
    EXPECT_EQ(e.join_link(), "zeltotalk:room-1");
    e.properties.clear();
    e.location.clear();
    EXPECT_EQ(e.join_link(), "https://zoom.us/j/2");
    e.description = "http://zoom.us/j/1";
    EXPECT_FALSE(e.join_link());

    std::vector<std::string> const ids = { "someone@else", "ANA@x.org" };
    // Addresses match without regard to case. Both attendees match the second id, and the one
    // listed first in the event is returned.
    auto const a = e.attendee_for(ids);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->email, "Ana@X.org");
    EXPECT_FALSE(e.attendee_for({}));
}

TEST(Model, NewUid)
{
    auto const a = model::new_uid();
    auto const b = model::new_uid();
    EXPECT_NE(a, b);
    // In the 8-4-4-4-12 layout of a UUID, index 14 holds the version digit, 4 for a random one.
    // The UUID fills indexes 0 to 35, so the "@" follows at 36.
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a[36], '@');
}

} // namespace
