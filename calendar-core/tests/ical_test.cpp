#include <zeltocal_core/ical.h>

#include <zeltocal/text.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ical = zeltocal_core::ical;

namespace {

// The tree as a short text: names of components with their children in parentheses.
std::string shape(ical::Component const& c)
{
    std::string out = c.name;
    if (!c.components.empty()) {
        out += '(';
        for (size_t i = 0; i < c.components.size(); ++i) {
            if (i)
                out += ',';
            out += shape(c.components[i]);
        }
        out += ')';
    }
    return out;
}

// The outcome of reading a text: its shape, or the display text of its error.
std::string read_outcome(std::string_view text)
{
    auto parsed = ical::parse(text);
    return parsed ? shape(*parsed) : parsed.error().to_string();
}

// The physical lines of written text, each checked to end with CRLF.
std::vector<std::string> physical_lines(std::string_view written)
{
    std::vector<std::string> lines;
    while (!written.empty()) {
        size_t const end = written.find("\r\n");
        EXPECT_NE(end, std::string_view::npos) << "unterminated line in: " << written;
        if (end == std::string_view::npos)
            break;
        lines.emplace_back(written.substr(0, end));
        written.remove_prefix(end + 2);
    }
    return lines;
}

// One property written through the writer, without its component's BEGIN and END lines.
std::string write_property(ical::Property const& p)
{
    ical::Component c("X");
    c.add(p);
    std::string const out = ical::write(c);
    std::string_view body = out;
    body.remove_prefix(std::string_view("BEGIN:X\r\n").size());
    body.remove_suffix(std::string_view("END:X\r\n").size());
    return std::string(body);
}

constexpr std::string_view sample_lf = "BEGIN:VCALENDAR\n"
                                       "VERSION:2.0\n"
                                       "PRODID:-//Pruebas//ES\n"
                                       "BEGIN:VEVENT\n"
                                       "UID:1@example.com\n"
                                       "SUMMARY:Reunión\\, sala 2\n"
                                       "DESCRIPTION:Primera línea\\nsegunda línea con un texto bastante largo para q\n"
                                       " ue haya que plegarlo en varias líneas físicas\n"
                                       "ATTENDEE;CN=\"García, Ana\";RSVP=TRUE:mailto:ana@example.com\n"
                                       "BEGIN:VALARM\n"
                                       "ACTION:DISPLAY\n"
                                       "TRIGGER:-PT15M\n"
                                       "END:VALARM\n"
                                       "END:VEVENT\n"
                                       "END:VCALENDAR\n";

std::string with_crlf(std::string_view lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

TEST(IcalRead, LineEndsAndByteOrderMarkReadAlike)
{
    auto const expected = ical::parse(sample_lf);
    ASSERT_TRUE(expected) << expected.error().to_string();
    EXPECT_EQ(shape(*expected), "VCALENDAR(VEVENT(VALARM))");

    std::string const crlf = with_crlf(sample_lf);
    std::string const bom = "\xEF\xBB\xBF";
    std::string const variants[] = {
        crlf,
        bom + crlf,
        bom + std::string(sample_lf),
        crlf.substr(0, crlf.size() - 2), // no line end after the last line
    };
    for (auto const& text : variants) {
        auto parsed = ical::parse(text);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(*parsed, *expected) << text;
        // Writing and reading again gives the same tree, and writing is stable.
        std::string const written = ical::write(*parsed);
        auto again = ical::parse(written);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *expected);
        EXPECT_EQ(ical::write(*again), written);
    }
    auto const* event = &expected->components.at(0);
    EXPECT_EQ(event->text("description"),
        "Primera línea\nsegunda línea con un texto bastante largo para que haya que plegarlo en varias líneas "
        "físicas");
}

TEST(IcalRead, UnfoldsPhysicalLines)
{
    struct Case {
        std::string_view body; // lines inside one VEVENT
        std::string_view value;
    };
    static constexpr Case cases[] = {
        { "DESCRIPTION:ab\n cd\n\tef\n", "abcdef" },
        { "DESCRIPTION:ab\r\n  cd\r\n", "ab cd" },    // only the first blank of a continuation goes
        { "DESCRIPTION:a\rb\r\n", "a\rb" },           // a CR inside a line stays
        { "DESCRIPTION:ab\r\r\n", "ab\r" },           // only one trailing CR is removed
        { "DESCRIPTION:ab\n \n cd\n", "abcd" },       // an empty continuation adds nothing
        { "DESCRIPTION:a\n\nX:1\n", "a" },            // a blank line ends nothing but itself
        { "DESCRIPTION: a \n", " a " },               // values are not trimmed
    };
    for (auto const& c : cases) {
        std::string const text = "BEGIN:VEVENT\n" + std::string(c.body) + "END:VEVENT\n";
        auto parsed = ical::parse(text);
        ASSERT_TRUE(parsed) << c.body;
        auto const* desc = parsed->components.at(0).property("DESCRIPTION");
        ASSERT_NE(desc, nullptr) << c.body;
        EXPECT_EQ(desc->value, c.value) << c.body;
    }

    // A continuation with nothing before it is a logical line of its own, leading blank included.
    auto parsed = ical::parse(" BEGIN:VCALENDAR\nEND:VCALENDAR\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(shape(*parsed), "VCALENDAR");
}

TEST(IcalRead, ParsesOneLine)
{
    struct Case {
        std::string_view line;
        std::string_view expected; // NAME|P1=v1,v2|P2|...|value with each value in <>; "" when it does not parse
    };
    static constexpr Case cases[] = {
        { "X-FOO;BAR:val", "X-FOO|BAR|<val>" },
        { "ATTENDEE;CN=\"García, Ana\";RSVP=TRUE:mailto:ana",
            "ATTENDEE|CN=<García, Ana>|RSVP=<TRUE>|<mailto:ana>" },
        { "dtStart;tzid=Europe/Madrid:20240101T100000", "DTSTART|TZID=<Europe/Madrid>|<20240101T100000>" },
        { "X;A=:v", "X|A=<>|<v>" },
        { "X;A=a,\"b:c;d,e\",,f:v", "X|A=<a>,<b:c;d,e>,<>,<f>|<v>" },
        { "X;A=x=y\"z:v", "X|A=<x=y\"z>|<v>" }, // a bare value may hold '=' and '"'
        { "X;A=\"\":v", "X|A=<>|<v>" },
        { "X;;=q;B=1:v", "X|B=<1>|<v>" },       // parameters without a name are dropped
        { " x-a ; p = 1 :v", "X-A|P=< 1 >|<v>" },
        { "DESCRIPTION:a:b;c,\"d\"", "DESCRIPTION|<a:b;c,\"d\">" },
        { "X;A=1;A=2:v", "X|A=<1>|A=<2>|<v>" },
        { "X-A-LONG-PROPERTY-NAME;A-LONG-PARAMETER-NAME=first-long-value,second=long=value;B=x:v",
            "X-A-LONG-PROPERTY-NAME|A-LONG-PARAMETER-NAME=<first-long-value>,<second=long=value>|B=<x>|<v>" },
        { ":v", "|<v>" },
        { "X:", "X|<>" },
        { "hello", "" },
        { "X;A=b", "" },          // parameters run to the end
        { "X;A", "" },
        { "X;A=b,c", "" },
        { "X;A=\"b:v", "" },      // unterminated quote
        { "X;A=\"b\"c:v", "" },   // text after a closing quote
        { "X;A=\"b\"", "" },
    };
    for (auto const& c : cases) {
        auto prop = ical::parse_line(c.line);
        if (c.expected.empty()) {
            EXPECT_FALSE(prop) << c.line;
            continue;
        }
        ASSERT_TRUE(prop) << c.line;
        std::string got = prop->name;
        for (auto const& param : prop->params) {
            got += '|' + param.name;
            for (size_t i = 0; i < param.values.size(); ++i)
                got += (i ? ",<" : "=<") + param.values[i] + '>';
        }
        got += "|<" + prop->value + '>';
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

TEST(IcalRead, BuildsComponentsOrFailsWithTheLine)
{
    struct Case {
        std::string_view text;
        std::string_view outcome;
    };
    static constexpr Case cases[] = {
        { "BEGIN:vevent\nEND: VEVENT \n", "VCALENDAR(VEVENT)" },
        { "BEGIN:VCALENDAR\nBEGIN:VEVENT\nBEGIN:VALARM\nEND:VEVENT\nEND:VCALENDAR\n", "VCALENDAR(VEVENT(VALARM))" },
        { "BEGIN:VCALENDAR\nBEGIN:VEVENT\nhello\nEND:VEVENT\nEND:VCALENDAR\n", "VCALENDAR(VEVENT)" },
        { "X:outside\nBEGIN:VCALENDAR\nEND:VCALENDAR\nY:after\n", "VCALENDAR" },
        // Roots: a made-up calendar for a bare component; a later calendar gives only its children.
        { "BEGIN:VEVENT\nEND:VEVENT\nBEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n",
            "VCALENDAR(VEVENT,VTODO)" },
        { "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\nBEGIN:VCALENDAR\nBEGIN:VTODO\nEND:VTODO\n"
          "END:VCALENDAR\nBEGIN:VJOURNAL\nEND:VJOURNAL\n",
            "VCALENDAR(VEVENT,VTODO,VJOURNAL)" },
        // Errors, with logical line numbers: blank lines do not count, folded lines count once.
        { "hello\n", "línea 1: sin «:»" },
        { "\n  \r\n\t\nhello\n", "línea 1: sin «:»" },
        { "BEGIN:VCALENDAR\nEND:VCALENDAR\nX;A=\"b:c\n", "línea 3: sin «:»" },
        { "BEGIN:VCALENDAR\n\nDESCRIPTION:a\n b\n\nEND:VTODO\nEND:VCALENDAR\n", "línea 3: END:VTODO sin BEGIN" },
        { "end:vtodo\n", "línea 1: END:VTODO sin BEGIN" },
        { "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:x\n", "faltan END para VCALENDAR" },
        { "BEGIN:VEVENT\nEND:VEVENT\nBEGIN:VTODO\n", "faltan END para VTODO" },
        { "\n \r\n\t\n", "no hay ningún componente" },
        { "", "no hay ningún componente" },
        { "X:1\nY:2\n", "no hay ningún componente" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;

    // The error carries its parts as well as its text.
    auto failed = ical::parse("BEGIN:A\nEND:B\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (ical::ParseError { ical::ParseError::Kind::UnexpectedEnd, 2, "B" }));
}

// The writer drops a CR from every name, so a name holding one is refused rather than read as
// something the written text would not say: whatever a first reading saw, a reading of the written
// text sees too.
TEST(IcalRead, ANameHoldingACrIsRefused)
{
    struct Case {
        std::string_view text;
        std::string_view outcome;
        size_t calendar_properties;
    };
    static constexpr Case cases[] = {
        // The hidden event stays hidden: its lines are not content lines, its properties the calendar's.
        { "BEGIN:VCALENDAR\nBEGIN:VEVEN\rT\nUID:1\nEND:VEVEN\rT\nEND:VCALENDAR\n", "VCALENDAR", 1 },
        { "BEGIN:VCALENDAR\nBEGIN:VEVEN\rT\nUID:1\nEND:VEVENT\nEND:VCALENDAR\n", "línea 4: END:VEVENT sin BEGIN", 0 },
        { "BEGIN:VCALENDAR\nBEGI\rN:VEVENT\nX:1\nEN\rD:VEVENT\nEND:VCALENDAR\n", "VCALENDAR", 1 },
        { "BEGIN:VCALENDAR\nDTSTA\rRT:20240105\nX;TZ\rID=Europe/Madrid:1\nEND:VCALENDAR\n", "VCALENDAR", 0 },
        { "BEGIN:VCAL\rENDAR\nEND:VCALENDAR\n", "línea 1: sin «:»", 0 },
        // A CR at either end of a name is white space, trimmed as before.
        { "BEGIN:VCALENDAR\r\r\nBEGIN: \rVEVENT\r\r\nX\r;A\r=1:v\nEND:VEVENT\nEND:VCALENDAR\n", "VCALENDAR(VEVENT)", 0 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
        auto const first = ical::parse(c.text);
        if (!first)
            continue;
        EXPECT_EQ(first->properties.size(), c.calendar_properties) << c.text;
        std::string const written = ical::write(*first);
        EXPECT_EQ(written.find("BEGIN:VEVENT") != std::string::npos, c.outcome.find("VEVENT") != std::string::npos)
            << written;
        auto const second = ical::parse(written);
        ASSERT_TRUE(second) << written;
        EXPECT_EQ(*second, *first) << written;
    }

    EXPECT_FALSE(ical::parse_line("SUMM\rARY:x"));
    EXPECT_FALSE(ical::parse_line("X;TZ\rID=UTC:x"));
    EXPECT_TRUE(ical::parse_line("X;A=\r:\rx\r")); // values keep their CRs
}

TEST(IcalRead, KeepsPropertiesOfTheFirstCalendarInOrder)
{
    auto parsed = ical::parse("BEGIN:VCALENDAR\nMETHOD:PUBLISH\nX-A:1\nBEGIN:VEVENT\nEND:VEVENT\nX-B:2\n"
                              "END:VCALENDAR\nBEGIN:VCALENDAR\nMETHOD:REQUEST\nEND:VCALENDAR\n");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->properties.size(), 3u);
    EXPECT_EQ(parsed->properties[0].value, "PUBLISH");
    EXPECT_EQ(parsed->properties[2].name, "X-B");
}

TEST(IcalWrite, WritesParametersAndValues)
{
    struct Case {
        std::string_view line;
        std::string_view written;
    };
    static constexpr Case cases[] = {
        { "X-FOO;BAR:val", "X-FOO;BAR=:val" },
        { "ATTENDEE;CN=\"García, Ana\";RSVP=TRUE:mailto:ana", "ATTENDEE;CN=\"García, Ana\";RSVP=TRUE:mailto:ana" },
        { "X;A=x\"y:v", "X;A=x'y:v" },
        { "X;A=\" lead\",\"a:b\",,c;d:v", "X;A=\" lead\",\"a:b\",,c;D=:v" },
        { "x-lower;tzid=Europe/Madrid:a\\,b\\nc", "X-LOWER;TZID=Europe/Madrid:a\\,b\\nc" },
    };
    for (auto const& c : cases) {
        auto prop = ical::parse_line(c.line);
        ASSERT_TRUE(prop) << c.line;
        EXPECT_EQ(write_property(*prop), std::string(c.written) + "\r\n") << c.line;
    }
}

TEST(IcalWrite, FoldsAt75OctetsOnCharacterBoundaries)
{
    struct Case {
        std::string line;
        std::vector<size_t> octets; // of each physical line, continuation blank included
    };
    auto repeat = [](std::string_view s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    Case const cases[] = {
        { "", { 0 } },
        { repeat("a", 75), { 75 } },
        { repeat("a", 76), { 75, 2 } },
        { repeat("a", 200), { 75, 75, 52 } },
        { repeat("é", 100), { 74, 75, 53 } },              // 2 octets: 37 fit the first line
        { "a" + repeat("€", 60), { 73, 73, 37 } },          // 3 octets
        { repeat("a", 73) + repeat("😀", 3), { 73, 13 } },  // 4 octets
    };
    for (auto const& c : cases) {
        std::string out;
        ical::fold_line(c.line, out);
        auto const lines = physical_lines(out);
        std::vector<size_t> sizes;
        std::string unfolded;
        for (size_t i = 0; i < lines.size(); ++i) {
            sizes.push_back(lines[i].size());
            EXPECT_TRUE(zeltocal::text::is_valid_utf8(lines[i])) << c.line;
            if (i > 0) {
                ASSERT_EQ(lines[i].front(), ' ');
                unfolded += lines[i].substr(1);
            } else {
                unfolded += lines[i];
            }
        }
        EXPECT_EQ(sizes, c.octets) << c.line;
        EXPECT_EQ(unfolded, c.line);
    }

    // The 200-character line exactly: 75 characters, then a blank and 74, then a blank and 51.
    std::string const line = repeat("0123456789", 20);
    std::string out;
    ical::fold_line(line, out);
    EXPECT_EQ(out, line.substr(0, 75) + "\r\n " + line.substr(75, 74) + "\r\n " + line.substr(149) + "\r\n");
}

// Folding follows the written bytes only: a value whose bare CR stands beside stray UTF-8
// continuation bytes is written without the CR, and that text, read and written again, gives the
// same bytes (the stored text's hash must not see a change that is not there).
TEST(IcalWrite, FoldingIsStableAcrossRoundTrips)
{
    for (size_t lead = 0; lead < 80; ++lead) {
        for (size_t run : { 1, 3, 40, 90 }) {
            for (std::string_view around : { "\r", "a\r", "\r\xC3" }) {
                std::string value(lead, 'a');
                value += std::string(2, '\x80');
                value += around;
                value += std::string(run, '\x80');
                ical::Component c("X");
                c.add(ical::Property("DESCRIPTION", value));
                std::string const once = ical::write(c);
                for (auto const& line : physical_lines(once))
                    EXPECT_LE(line.size(), 75u);
                auto const read = ical::parse(once);
                ASSERT_TRUE(read);
                EXPECT_EQ(ical::write(read->components.at(0)), once) << lead << ' ' << run;
            }
        }
    }
}

TEST(IcalText, EscapesUnescapesAndSplits)
{
    EXPECT_EQ(ical::escape_text("a,b;c\\d\n\r"), "a\\,b\\;c\\\\d\\n");
    EXPECT_EQ(ical::unescape_text("a\\,b\\;c\\\\d\\n"), "a,b;c\\d\n");

    struct Case {
        std::string_view raw, unescaped;
    };
    static constexpr Case unescapes[] = {
        { "\\N\\x:", "\nx:" },
        { "end\\", "end\\" }, // a backslash at the very end stays
        { "\\\\n", "\\n" },
    };
    for (auto const& c : unescapes)
        EXPECT_EQ(ical::unescape_text(c.raw), c.unescaped) << c.raw;

    struct Split {
        std::string_view raw;
        std::vector<std::string> pieces;
    };
    Split const splits[] = {
        { "", {} },
        { "a", { "a" } },
        { "a,b,", { "a", "b", "" } },
        { ",", { "", "" } },
        { "a\\,b,c\\nd", { "a,b", "c\nd" } },
        { "a\\\\,b", { "a\\", "b" } },
        { "a\\", { "a" } }, // a lone backslash at the end is dropped
    };
    for (auto const& s : splits)
        EXPECT_EQ(ical::split_list(s.raw), s.pieces) << s.raw;
}

TEST(IcalModel, LooksUpNamesCaseInsensitivelyFirstMatch)
{
    ical::Component c("vevent");
    EXPECT_EQ(c.name, "VEVENT");
    c.add(ical::Property("summary", "a\\, b"));
    c.add(ical::Property::from_strs("Summary", "second"));
    ASSERT_NE(c.property("SUMMARY"), nullptr);
    EXPECT_EQ(c.property("Summary")->value, "a\\, b");
    EXPECT_EQ(c.text("summary"), "a, b");
    EXPECT_EQ(c.all("SUMMARY").size(), 2u);
    EXPECT_EQ(c.property("LOCATION"), nullptr);
    EXPECT_EQ(c.text("LOCATION"), std::nullopt);

    ical::Property p("X", "v");
    p.set_param_str("cn", "Ana");
    p.set_param_str("Role", "CHAIR");
    p.set_param("CN", "Luis");
    ASSERT_EQ(p.params.size(), 2u);
    EXPECT_EQ(p.params[0].name, "CN");
    EXPECT_EQ(p.params[1].name, "ROLE");
    EXPECT_EQ(p.param("cn"), "Luis");
    p.params.push_back({ "EMPTY", {} });
    EXPECT_EQ(p.param("EMPTY"), std::nullopt);
    EXPECT_NE(p.find_param("empty"), nullptr);
    EXPECT_EQ(p.param("MISSING"), std::nullopt);
}

// Values and parameter values come from outside (names, addresses, rule texts): a line break in
// any of them must not let the text add a property or a component.
TEST(IcalWrite, LineBreaksInOutsideTextCannotAddLines)
{
    std::string const evil = "x\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nSUMMARY:injected\r\nX-LF:y\nX-CR:z\r";
    ical::Component cal("VCALENDAR");
    ical::Component event("VEVENT");
    event.add(ical::Property("DESCRIPTION", evil));
    ical::Property attendee("ATTENDEE", "mailto:ana@example.com");
    attendee.set_param("CN", evil);
    attendee.set_param("X-LEAD", "\r\nBEGIN:VTODO");
    event.add(attendee);
    event.add(ical::Property("X-NAME\r\nBEGIN:VTODO\r\nX", "1"));
    cal.components.push_back(event);

    std::string const written = ical::write(cal);
    // Every line end is a CRLF pair, and each line is either folded or one of ours.
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\r') {
            ASSERT_EQ(written[i + 1], '\n') << written;
        }
        if (written[i] == '\n') {
            ASSERT_EQ(written[i - 1], '\r') << written;
        }
    }

    auto parsed = ical::parse(written);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(shape(*parsed), "VCALENDAR(VEVENT)");
    auto const& read = parsed->components.at(0);
    ASSERT_EQ(read.properties.size(), 3u);
    EXPECT_EQ(read.property("SUMMARY"), nullptr);
    // A value keeps its lines as TEXT escapes; a parameter value gets a blank per line break.
    EXPECT_EQ(read.text("DESCRIPTION"), "x\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:injected\nX-LF:y\nX-CR:z");
    EXPECT_EQ(read.properties[1].param("CN"), "x END:VEVENT BEGIN:VEVENT SUMMARY:injected X-LF:y X-CR:z ");
    EXPECT_EQ(read.properties[1].param("X-LEAD"), " BEGIN:VTODO");
    EXPECT_TRUE(read.properties[2].name.starts_with("X-NAMEBEGIN"));

    // A line break anywhere in a value, near or far from its start, is caught.
    for (size_t at = 0; at < 20; ++at) {
        std::string const value = std::string(at, 'a') + "\nEND:X\rb";
        ical::Component c("X");
        c.add(ical::Property("DESCRIPTION", value));
        auto again = ical::parse(ical::write(c));
        ASSERT_TRUE(again) << at;
        ASSERT_EQ(again->components.size(), 1u) << at;
        EXPECT_EQ(again->components[0].text("DESCRIPTION"), std::string(at, 'a') + "\nEND:Xb") << at;
    }

    std::string folded;
    ical::fold_line("A:b\r\nEND:VCALENDAR", folded);
    EXPECT_EQ(folded, "A:bEND:VCALENDAR\r\n");
}
