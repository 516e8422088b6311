#include <zeltocal_core/model/calendar.h>

#include <zeltocal/log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace zeltocal_core;
using model::VCalendar;

VCalendar must_parse(std::string_view text)
{
    auto cal = model::parse(text);
    EXPECT_TRUE(cal.has_value()) << text;
    return cal.has_value() ? cal.release_value() : VCalendar {};
}

std::string lines(std::string_view text)
{
    // The written text with CRLF shown as LF, for readable expectations.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::vector<std::string> component_names(ical::Component const& c)
{
    std::vector<std::string> out;
    for (auto const& child : c.components)
        out.push_back(child.name + (child.property("TZID") ? ":" + child.property("TZID")->value : ""));
    return out;
}

TEST(Calendar, HeaderPropertiesAndOtherComponents)
{
    auto const cal = must_parse("BEGIN:VCALENDAR\nPRODID:-//Other//EN\nVERSION:1.0\nMETHOD: request \n"
                                "X-WR-CALNAME:Casa\nBEGIN:VJOURNAL\nSUMMARY:j\nEND:VJOURNAL\nEND:VCALENDAR\n");
    EXPECT_TRUE(cal.events.empty());
    EXPECT_EQ(cal.method, "REQUEST");
    EXPECT_EQ(model::write(cal), "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Karvonix//Zelto Calendar//EN\r\n"
                                 "CALSCALE:GREGORIAN\r\nMETHOD:REQUEST\r\nX-WR-CALNAME:Casa\r\n"
                                 "BEGIN:VJOURNAL\r\nSUMMARY:j\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n");
}

TEST(Calendar, ContentLineErrorsComeBackUnchanged)
{
    auto cal = model::parse("BEGIN:VCALENDAR\nBEGIN:VEVENT\n");
    ASSERT_TRUE(cal.is_error());
    EXPECT_EQ(cal.error().kind, ical::ParseError::Kind::Unclosed);
}

TEST(Calendar, EventsWithoutDtstartAreSkippedWithAWarning)
{
    zeltocal::log::CaptureSink sink;
    auto const cal = must_parse("BEGIN:VEVENT\nUID:a\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nDTSTART:x\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nUID:c\nDTSTART:20240101\nEND:VEVENT\n");
    ASSERT_EQ(cal.events.size(), 1u);
    EXPECT_EQ(cal.events[0].uid, "c");
    int warnings = 0;
    for (auto const& r : sink.records())
        warnings += r.level == zeltocal::log::Level::Warn && r.target == "zeltocal_core::model"
            && r.message == "VEVENT sin DTSTART válido: se ignora";
    EXPECT_EQ(warnings, 2);
}

// The reader turns each event into its record as soon as it ends; the record must be the one read from
// the whole tree, in every shape of document the tree reader joins into one root.
TEST(Calendar, ReadingEventByEventGivesTheRecordOfTheWholeTree)
{
    static constexpr std::string_view cases[] = {
        // zones, events with and without alarms, other components and properties, in one calendar
        "BEGIN:VCALENDAR\nMETHOD:PUBLISH\nX-WR-CALNAME:Casa\nBEGIN:VTIMEZONE\nTZID:Europe/Madrid\nEND:VTIMEZONE\n"
        "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Europe/Madrid:20240101T100000\nBEGIN:VALARM\nTRIGGER:-PT5M\n"
        "END:VALARM\nEND:VEVENT\nBEGIN:VTODO\nSUMMARY:t\nEND:VTODO\nBEGIN:VEVENT\nUID:b\nDTSTART:20240102\n"
        "X-ODD:1\nEND:VEVENT\nEND:VCALENDAR\n",
        // an event before the first calendar: the calendar's own properties are dropped
        "BEGIN:VEVENT\nUID:bare\nDTSTART:20240101\nEND:VEVENT\nBEGIN:VCALENDAR\nMETHOD:REQUEST\nX-A:1\n"
        "BEGIN:VEVENT\nUID:in\nDTSTART:20240102\nEND:VEVENT\nEND:VCALENDAR\n",
        // two calendars: the second gives its components only
        "BEGIN:VCALENDAR\nX-A:1\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101\nEND:VEVENT\nEND:VCALENDAR\n"
        "BEGIN:VCALENDAR\nMETHOD:CANCEL\nBEGIN:VEVENT\nUID:b\nDTSTART:20240102\nEND:VEVENT\n"
        "BEGIN:VJOURNAL\nEND:VJOURNAL\nEND:VCALENDAR\nBEGIN:VEVENT\nUID:c\nDTSTART:20240103\nEND:VEVENT\n",
        // events only, one of them without DTSTART
        "BEGIN:VEVENT\nUID:a\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nDTSTART:20240101\nEND:VEVENT\n",
        // an event closed by the calendar's END; an event inside another component stays inside it
        "BEGIN:VCALENDAR\nBEGIN:VTODO\nBEGIN:VEVENT\nUID:deep\nDTSTART:20240101\nEND:VEVENT\nEND:VTODO\n"
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:nested\nDTSTART:20240101\nEND:VEVENT\nEND:VCALENDAR\n"
        "BEGIN:VEVENT\nUID:open\nDTSTART:20240101\nEND:VCALENDAR\n",
        // names in other cases
        "begin:vcalendar\nbegin:vevent\nuid:a\ndtstart:20240101\nend:vevent\nend:vcalendar\n",
    };
    for (auto const text : cases) {
        auto const tree = ical::parse(text);
        ASSERT_TRUE(tree.has_value()) << text;
        EXPECT_EQ(must_parse(text), model::read_calendar(tree.value())) << text;
    }
    // The events handed over as they end are not part of the tree; the other children are, in order.
    std::vector<std::string> taken;
    auto const rest = ical::parse(cases[2], [&](ical::Component& child) {
        if (child.name != "VEVENT")
            return false;
        taken.push_back(child.property("UID")->value);
        return true;
    });
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(taken, (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_EQ(component_names(rest.value()), std::vector<std::string> { "VJOURNAL" });
    EXPECT_EQ(rest.value().properties.size(), 1u);
    // Events already handed over do not hide a failure later in the text.
    EXPECT_TRUE(model::parse("BEGIN:VEVENT\nUID:a\nDTSTART:20240101\nEND:VEVENT\nEND:VTODO\n").is_error());
}

TEST(Calendar, GeneratesOnlyTheMissingTimeZones)
{
    auto const madrid = *model::find_zone("Europe/Madrid");
    auto cal = must_parse("BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Europe/Madrid:20260105T090000\nDTEND:20260105T100000\n"
                          "EXDATE;TZID=Foo/Bar:20260106T090000\nRDATE;TZID=America/New_York:20260107T090000\nEND:VEVENT\n"
                          "BEGIN:VEVENT\nUID:b\nDTSTART;TZID=Europe/Madrid:20230105T090000\nEND:VEVENT\n");
    EXPECT_EQ(model::tzids_used(cal), (std::vector<std::string> { "Europe/Madrid", "Foo/Bar", "America/New_York" }));
    EXPECT_EQ(model::earliest_start_year(cal.events), 2023);

    auto const root = model::write_component(cal);
    EXPECT_EQ(component_names(root),
        (std::vector<std::string> { "VTIMEZONE:Europe/Madrid", "VTIMEZONE:America/New_York", "VEVENT", "VEVENT" }));
    EXPECT_EQ(root.components[0], model::vtimezone("Europe/Madrid", madrid, 2023));
    EXPECT_NE(lines(model::write(cal)).find("EXDATE;TZID=Foo/Bar:20260106T090000\n"), std::string::npos);

    // A VTIMEZONE the document already has is written as it was, and none is generated for it.
    cal.timezones.push_back(ical::Component("VTIMEZONE"));
    cal.timezones.back().add(ical::Property("TZID", "Europe/Madrid"));
    cal.timezones.back().add(ical::Property("X-MINE", "1"));
    auto const again = model::write_component(cal);
    EXPECT_EQ(component_names(again),
        (std::vector<std::string> { "VTIMEZONE:Europe/Madrid", "VTIMEZONE:America/New_York", "VEVENT", "VEVENT" }));
    EXPECT_EQ(again.components[0], cal.timezones.back());
}

TEST(Calendar, WritingIsDeterministicAndStable)
{
    std::string const source = "BEGIN:VCALENDAR\nX-B:2\nX-A:1\nBEGIN:VTIMEZONE\nTZID:Unused\nEND:VTIMEZONE\n"
                               "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Europe/Berlin:20240105T090000\n"
                               "RRULE:FREQ=WEEKLY\nX-Z;P=\"a:b\":3\nX-Y:4\nSUMMARY:hola\\, qué tal\nEND:VEVENT\nEND:VCALENDAR\n";
    auto const cal = must_parse(source);
    auto const first = model::write(cal);
    EXPECT_EQ(first, model::write(cal));
    // Reading the written text and writing it again gives the same bytes.
    EXPECT_EQ(model::write(must_parse(first)), first);
    // The text is exactly that of the component, generated zones and other components included.
    auto with_more = cal;
    with_more.events.push_back(with_more.events.front());
    with_more.events.back().dtstart.tzid = "America/New_York";
    with_more.components.push_back(ical::Component("VJOURNAL"));
    with_more.method = "PUBLISH";
    EXPECT_EQ(model::write(with_more), ical::write(model::write_component(with_more)));
    auto const text = lines(first);
    EXPECT_LT(text.find("X-B:2\nX-A:1\n"), text.find("BEGIN:VTIMEZONE\nTZID:Unused\n"));
    EXPECT_NE(text.find("X-Z;P=\"a:b\":3\nX-Y:4\nEND:VEVENT"), std::string::npos);
}

TEST(Calendar, SplitByUid)
{
    auto const cal = must_parse("BEGIN:VCALENDAR\nMETHOD:PUBLISH\nX-WR-CALNAME:c\n"
                                "BEGIN:VTIMEZONE\nTZID:Europe/Madrid\nEND:VTIMEZONE\n"
                                "BEGIN:VTIMEZONE\nTZID:Unused\nEND:VTIMEZONE\n"
                                "BEGIN:VEVENT\nUID:A\nDTSTART;TZID=Europe/Madrid:20240101T090000\nRRULE:FREQ=DAILY\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nUID:A\nRECURRENCE-ID:20240102T080000Z\nDTSTART:20240102T100000Z\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nUID:B\nDTSTART:20240101T090000Z\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nUID:A\nRECURRENCE-ID:20240103T080000Z\nDTSTART:20240103T100000Z\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nDTSTART:20240101\nEND:VEVENT\n"
                                "BEGIN:VEVENT\nUID:\nDTSTART:20240102\nEND:VEVENT\n"
                                "BEGIN:VTODO\nEND:VTODO\nEND:VCALENDAR\n");
    auto const docs = model::split_by_uid(cal);
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[0].events.size(), 3u);
    EXPECT_EQ(docs[0].events[2].recurrence_id, model::When::make_utc(zeltocal::Instant::from_unix(1704268800)));
    EXPECT_EQ(docs[1].events[0].uid, "B");
    // An empty UID names no series: each event without one is a document of its own.
    EXPECT_EQ(docs[2].events.size(), 1u);
    EXPECT_EQ(docs[3].events.size(), 1u);
    for (auto const& d : docs) {
        EXPECT_EQ(d.method, "PUBLISH");
        EXPECT_TRUE(d.properties.empty());
        EXPECT_TRUE(d.components.empty());
    }
    ASSERT_EQ(docs[0].timezones.size(), 1u);
    EXPECT_EQ(docs[0].timezones[0].property("TZID")->value, "Europe/Madrid");
    EXPECT_TRUE(docs[1].timezones.empty());
    // The unused zone is still written for the whole document.
    EXPECT_NE(model::write(cal).find("TZID:Unused"), std::string::npos);
}

TEST(Calendar, FromEvent)
{
    auto const e = model::Event::make("u", "s", model::When::make_date(zeltocal::make_date(2024, 1, 1)),
        model::When::make_date(zeltocal::make_date(2024, 1, 2)));
    auto const cal = VCalendar::from_event(e);
    ASSERT_EQ(cal.events.size(), 1u);
    EXPECT_EQ(cal.events[0], e);
    EXPECT_FALSE(cal.method);
    EXPECT_EQ(lines(model::write(cal)), "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Karvonix//Zelto Calendar//EN\n"
                                        "CALSCALE:GREGORIAN\nBEGIN:VEVENT\nUID:u\nDTSTAMP:19700101T000000Z\n"
                                        "DTSTART;VALUE=DATE:20240101\nDTEND;VALUE=DATE:20240102\nSUMMARY:s\n"
                                        "END:VEVENT\nEND:VCALENDAR\n");
}

TEST(Calendar, WriteAppendsToWhatTheBufferHolds)
{
    auto const cal = must_parse("BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Europe/Berlin:20240101T090000\nEND:VEVENT\n");
    std::string out = "previous document\r\n";
    model::write(cal, out);
    EXPECT_EQ(out, "previous document\r\n" + model::write(cal));
}

// Standard input for the tools: a redirected file, or the same bytes through a pipe.
enum class Input { File, Pipe };

TEST(Tool, ZcIcalWritesDocumentsAndRefusesBadInput)
{
    auto const tool = std::string(ZC_BINARY_DIR) + "/tools/zc-ical";
    auto run = [&](std::string const& input, int& status, Input how = Input::File) {
        auto const path = std::filesystem::temp_directory_path() / ("zc-ical-test-" + std::to_string(::getpid()) + ".ics");
        std::ofstream(path, std::ios::binary) << input;
        std::string out;
        std::string const command = how == Input::File ? tool + " < '" + path.string() + "' 2>&1"
                                                       : "cat '" + path.string() + "' | " + tool + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        size_t n;
        while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        int const raw = pipe ? ::pclose(pipe) : -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::filesystem::remove(path);
        return out;
    };
    int status = -1;
    auto const out = run("BEGIN:VEVENT\nUID:a\nDTSTART:20240101\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nDTSTART:20240101\nEND:VEVENT\n", status);
    EXPECT_EQ(status, 0);
    auto const a = model::write(VCalendar::from_event(must_parse("BEGIN:VEVENT\nUID:a\nDTSTART:20240101\nEND:VEVENT\n").events.at(0)));
    EXPECT_EQ(out.substr(0, a.size()), a);
    EXPECT_EQ(out.size(), 2 * a.size());

    EXPECT_EQ(run("END:VTODO\n", status), "zc-ical: línea 1: END:VTODO sin BEGIN\n");
    EXPECT_EQ(status, 1);

    // A file is mapped rather than read, except when its length is a whole number of pages and no
    // zeroed byte follows it; the document ends without a line end, right at the end of the input.
    for (size_t const length : { size_t(300), size_t(4096), size_t(8192), size_t(8193) }) {
        std::string const head = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101\nDESCRIPTION:";
        std::string const tail = "\nEND:VEVENT\nEND:VCALENDAR";
        std::string const input = head + std::string(length - head.size() - tail.size(), 'x') + tail;
        ASSERT_EQ(input.size(), length);
        int file_status = -1;
        int pipe_status = -1;
        auto const from_file = run(input, file_status, Input::File);
        EXPECT_EQ(file_status, 0) << length;
        EXPECT_EQ(from_file, model::write(must_parse(input))) << length;
        EXPECT_EQ(run(input, pipe_status, Input::Pipe), from_file) << length;
        EXPECT_EQ(pipe_status, 0) << length;
    }
}

} // namespace
