/*
 * Checks how command-line arguments and link texts become events for the page. The file tests
 * write calendars into temporary folders, pass the paths through `handle_args`,
 * `on_second_instance` or a `HandOverQueue` working on the fixture's `AppState`, and read the
 * outcome back from what an `EventCapture` collected. The link tests do the same with a
 * `LinkQueue` and need no engine. A capture has to exist before the call under test, and the order
 * of its events is part of what is checked.
 */
#include "app_fixture.h"
#include "state/app_handle.h"
#include "commands/args.h"
#include "link/link.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_testing/begin_spellings.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

namespace lib = zeltocal_desktop_lib::lib;
namespace dlink = zeltocal_desktop_lib::link;
using desktop_test::AppFixture;
using zeltocal::log::Level;

namespace {

// Only the summary differs between the files of a test, so it tells which file an import came
// from. It is inserted raw, which lets a test put invalid bytes in it, but a line break in it
// would start a new calendar line.
std::string calendar(std::string const& summary)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:u1@test\r\n"
           "DTSTAMP:20250101T000000Z\r\nDTSTART:20250301T093000Z\r\nDTEND:20250301T103000Z\r\nSUMMARY:"
        + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The stream closes when `out` leaves scope, so the file is complete on disk before the code under
// test opens it.
void write(std::filesystem::path const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Keeps the order in which the events were emitted, which the tests index into. A payload that is
// not JSON throws and so fails the test.
std::vector<nlohmann::json> imports(lib::EventCapture const& capture)
{
    std::vector<nlohmann::json> out;
    for (auto const& e : capture.events())
        if (e.name == "import")
            out.push_back(nlohmann::json::parse(e.payload));
    return out;
}

// Runs in the folder for one scope.
struct InFolder {
    // The old folder is read in the initializer list, before the body changes it. The working
    // folder belongs to the whole process, so other threads see the change too.
    explicit InFolder(std::filesystem::path const& folder)
        : m_old(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    // Runs on an early return from a failed ASSERT as well, so later tests do not inherit a
    // temporary folder as their working folder.
    ~InFolder() { std::filesystem::current_path(m_old); }
    std::filesystem::path m_old;
};

} // namespace

using HandleArgs = AppFixture;

// Six paths go in and two imports come out: `Cita.ICS`, since the case of the extension does not
// matter, and `rel.ics`, found through the working folder. The `.txt` file, the argument that
// begins with a dash, the folder and the missing file are passed over.
TEST_F(HandleArgs, ImportsExistingIcsFilesOnlyAndEmitsTheirOutcome)
{
    zeltocal_testing::TempDir files;
    write(files / "Cita.ICS", calendar("Mayúsculas"));
    write(files / "nota.ics.txt", calendar("No"));
    write(files / "-x.ics", calendar("Guion"));
    write(files / "rel.ics", calendar("Relativa"));
    // A folder with a calendar's extension: the name alone must not be enough.
    std::filesystem::create_directory(files / "carpeta.ics");

    lib::EventCapture capture;
    zeltocal::log::CaptureSink log;
    {
        // `-x.ics` and `rel.ics` are given as relative names, so they lead to the files only while
        // this is the working folder. That way `-x.ics` is skipped for its dash and not because it
        // is missing.
        InFolder in(files.path());
        lib::handle_args(*app, { "/usr/bin/zeltocalendar", (files / "Cita.ICS").string(), (files / "nota.ics.txt").string(),
                                   "-x.ics", "rel.ics", (files / "carpeta.ics").string(), (files / "falta.ics").string() });
    }
    auto const got = imports(capture);
    ASSERT_EQ(got.size(), 2u);
    auto const& preview = got[0]["preview"];
    EXPECT_EQ(preview["kind"], "events");
    EXPECT_EQ(preview["count"], 1);
    EXPECT_TRUE(preview["inviteId"].is_null());
    ASSERT_EQ(preview["events"].size(), 1u);
    auto const& draft = preview["events"][0];
    EXPECT_EQ(draft["summary"], "Mayúsculas");
    // The start is a wall time without a zone suffix, and its zone stands beside it: DTSTART
    // 20250301T093000Z comes out as 09:30:00 with tzid UTC.
    EXPECT_EQ(draft["start"], "2025-03-01T09:30:00");
    EXPECT_EQ(draft["tzid"], "UTC");
    EXPECT_EQ(draft["calendarId"], "local:personal");
    // Only the presence of the keys is checked; a key whose value is null passes as well.
    for (char const* key : { "location", "description", "allDay", "end", "rrule", "alarms", "attendees", "free" })
        EXPECT_TRUE(draft.contains(key)) << key;
    EXPECT_EQ(got[1]["preview"]["events"][0]["summary"], "Relativa");
    // Skipped arguments leave no record.
    for (auto const& r : log.records())
        EXPECT_LT(r.level, Level::Warn) << r.message;
}

// Four files give three import events. The one that is not a calendar leaves only a warning in the
// log, so the entries in `got` do not line up with the arguments after it.
TEST_F(HandleArgs, InvalidTextIsRepairedWhileUnreadableOrForeignFilesAreWarnings)
{
    zeltocal_testing::TempDir files;
    write(files / "roto.ics", calendar("Caf\xe9"));
    write(files / "texto.ics", "no soy un calendario");
    write(files / "grande.ics", std::string(zeltocal_core::engine::MAX_IMPORT_BYTES + 1, 'x'));
    // Line feeds pad this file to exactly MAX_IMPORT_BYTES. With `grande.ics` one byte above, the
    // pair pins the limit as inclusive.
    write(files / "justo.ics", calendar("Justo") + std::string(zeltocal_core::engine::MAX_IMPORT_BYTES - calendar("Justo").size(), '\n'));

    lib::EventCapture capture;
    zeltocal::log::CaptureSink log;
    auto const path = [&](char const* name) { return (files / name).string(); };
    lib::handle_args(*app, { "prog", path("roto.ics"), path("texto.ics"), path("grande.ics"), path("justo.ics") });

    auto const got = imports(capture);
    ASSERT_EQ(got.size(), 3u);
    // The lone byte e9 is not valid UTF-8 and is replaced by U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(got[0]["preview"]["events"][0]["summary"], "Caf\xef\xbf\xbd");
    // A file over the size limit is not dropped in silence: the page is told, and says so to the person.
    EXPECT_EQ(got[1], nlohmann::json({ { "error", "too_big" } }));
    EXPECT_EQ(got[2]["preview"]["events"][0]["summary"], "Justo");
    EXPECT_TRUE(log.contains(Level::Warn, "zeltocal_desktop_lib",
        "abrir " + path("grande.ics")
            + ": el fichero es demasiado grande para importarlo de una vez (más de 20 MiB): divídelo en ficheros más pequeños"));
    // Only the beginning of this message is pinned, so the text after it may change.
    bool foreign = false;
    for (auto const& r : log.records())
        foreign |= r.level == Level::Warn && r.message.starts_with("abrir " + path("texto.ics") + ": el fichero no es un calendario");
    EXPECT_TRUE(foreign);
}

// `handed_over_args` puts the folder before relative calendar files and `--link` values and leaves
// the rest alone. The number and order of arguments never change in these cases: a path that
// cannot be resolved becomes an empty string instead of being removed.
TEST(HandedOverArgs, RelativeFilesAreTakenInTheLaterStartsFolder)
{
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::string folder;
        Args expected;
    };
    // `zeltocal:x.ics` counts as a link despite its ending, and `../up.ics` is joined without
    // being normalised, giving `/w/../up.ics`. An empty `--link=` and a final `--link` with no
    // value stay as they are. The folder `relativo` is not absolute, so it helps no more than an
    // empty one.
    Case const cases[] = {
        { { "zeltocalendar", "invite.ics", "sub/B.ICS", "/abs/c.ics", "-x.ics", "notas.txt" }, "/home/ana/descargas",
            { "zeltocalendar", "/home/ana/descargas/invite.ics", "/home/ana/descargas/sub/B.ICS", "/abs/c.ics", "-x.ics",
                "notas.txt" } },
        { { "prog", "--link", "h.json", "--link=k.json", "--link=", "--link" }, "/w",
            { "prog", "--link", "/w/h.json", "--link=/w/k.json", "--link=", "--link" } },
        { { "prog", "zeltocal://day/2027-06-10", "zeltocal:x.ics", "../up.ics" }, "/w",
            { "prog", "zeltocal://day/2027-06-10", "zeltocal:x.ics", "/w/../up.ics" } },
        // A later start that could not tell its folder: its relative paths name nothing here.
        { { "prog", "invite.ics", "/abs/c.ics", "--link", "h.json" }, "", { "prog", "", "/abs/c.ics", "--link", "" } },
        { { "prog", "invite.ics" }, "relativo", { "prog", "" } },
    };
    // The failure message reads `args[1]`, so each case needs at least one argument after the
    // program name.
    for (auto const& c : cases)
        EXPECT_EQ(lib::handed_over_args(c.args, c.folder), c.expected) << c.folder << " " << c.args[1];
}

// Both folders hold an `invite.ics`, so the summary shows which was opened: the folder handed over
// must win over the working folder.
TEST_F(HandleArgs, ALaterStartsRelativeFileIsOpenedInItsOwnFolder)
{
    zeltocal_testing::TempDir here;
    zeltocal_testing::TempDir there;
    write(here / "invite.ics", calendar("De esta carpeta"));
    write(there / "invite.ics", calendar("De la carpeta del segundo arranque"));
    lib::EventCapture capture;
    {
        InFolder in(here.path());
        lib::on_second_instance(*app, { "zeltocalendar", "invite.ics" }, there.path().string());
    }
    auto const got = imports(capture);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["preview"]["events"][0]["summary"], "De la carpeta del segundo arranque");
}

// A file of more events than a preview holds is not dropped in silence either, however its events are
// opened: the page hears of the refusal through the same event, and the files after it are still offered.
TEST_F(HandleArgs, FileOfTooManyEventsIsToldToThePage)
{
    zeltocal_testing::TempDir files;
    std::vector<std::string> args { "prog" };
    // One file for each spelling, each with a single event more than the limit, so the refusal
    // cannot depend on how the BEGIN line is written.
    for (size_t i = 0; i < std::size(zeltocal_testing::begin_spellings); ++i) {
        auto const name = files / ("muchos-" + std::to_string(i) + ".ics");
        write(name, zeltocal_testing::events_document(zeltocal_core::engine::MAX_IMPORT_EVENTS + 1,
                        zeltocal_testing::begin_spellings[i].line));
        args.push_back(name.string());
    }
    write(files / "cita.ics", calendar("Cita"));
    args.push_back((files / "cita.ics").string());

    lib::EventCapture capture;
    zeltocal::log::CaptureSink log;
    lib::handle_args(*app, args);

    auto const got = imports(capture);
    // `args` also holds the program name, so one event per file makes `args.size() - 1`.
    ASSERT_EQ(got.size(), args.size() - 1);
    // The last entry is the good file, so the loop stops before it. `got[i]` belongs to `args[i +
    // 1]`, because `args[0]` is the program name.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i], nlohmann::json({ { "error", "too_big" } })) << zeltocal_testing::begin_spellings[i].name;
        EXPECT_TRUE(log.contains(Level::Warn, "zeltocal_desktop_lib",
            "abrir " + args[i + 1]
                + ": el fichero es demasiado grande para importarlo de una vez (más de 75000 eventos): divídelo en ficheros más pequeños"))
            << zeltocal_testing::begin_spellings[i].name;
    }
    EXPECT_EQ(got.back()["preview"]["events"][0]["summary"], "Cita");
}

// What later starts hand over while this one opens waits for the page, which would not hear of an
// import before it listens, and comes after the program's own files; then it goes straight through.
// The program's own files are offered once: a reload of the page offers nothing again. Files are read
// off the thread that says the page is ready (the window's).
TEST_F(HandleArgs, HandOversWaitUntilThePageIsReadyThenComeInOrder)
{
    zeltocal_testing::TempDir files;
    for (auto const* name : { "propio", "primero", "segundo", "tercero" })
        write(files / (std::string(name) + ".ics"), calendar(name));
    auto const hand_over = [&](char const* name) {
        return zeltocal_platform::HandOver { { "zeltocalendar", std::string(name) + ".ics" }, files.path().string() };
    };
    std::vector<std::string> const own { "prog", (files / "propio.ics").string() };
    lib::EventCapture capture;
    lib::HandOverQueue queue;
    // Arrives before `attach`, when the queue has no `AppState` to import with, so it has to be
    // kept.
    queue.receive(hand_over("primero"));
    queue.attach(app); // the engine is open, the page not yet
    queue.receive(hand_over("segundo"));
    EXPECT_TRUE(capture.events().empty());

    queue.page_ready(own);
    // Files are read on another thread, so the events are complete only once the queue is idle.
    // The wait after the second `page_ready` gives a repeated import time to show up.
    queue.wait_idle();
    queue.page_ready(own); // a reload of the page
    queue.wait_idle();
    // No wait follows: once the page is ready and the queue idle, the import must be done when
    // `receive` returns.
    queue.receive(hand_over("tercero"));
    std::vector<std::string> summaries;
    for (auto const& got : imports(capture))
        summaries.push_back(got["preview"]["events"][0]["summary"]);
    EXPECT_EQ(summaries, (std::vector<std::string> { "propio", "primero", "segundo", "tercero" }));
    size_t read = 0;
    for (auto const& event : capture.events()) {
        // Covers the first three imports only, since `tercero` goes straight through and may run
        // on the calling thread. `read` is already incremented when the message is built, so it
        // counts from 1.
        if (event.name == "import" && read++ < 3) {
            EXPECT_NE(event.thread, std::this_thread::get_id()) << "file " << read << " was read on the page's thread";
        }
    }
}

TEST(LinkQueue, HoldsLinksUntilReadyThenEmitsInOrder)
{
    lib::EventCapture capture;
    zeltocal::log::CaptureSink log;
    dlink::LinkQueue queue;
    queue.open_link("zeltocal://day/2025-03-01");
    queue.open_link("zeltocal://day/2025-02-30");
    queue.open_link("zeltocal://event/42");
    EXPECT_TRUE(capture.events().empty());
    // 30 February is refused inside `open_link`, before any flush, and never reaches the page.
    EXPECT_TRUE(log.contains(Level::Info, "zeltocal_desktop_lib::link", "link: día no válido en zeltocal://day/2025-02-30"));

    queue.flush();
    // After the flush a link is emitted at once. 2024 is a leap year, so 29 February is a real
    // day.
    queue.open_link("zeltocal://day/2024-02-29");
    std::vector<std::string> payloads;
    for (auto const& e : capture.events()) {
        EXPECT_EQ(e.name, "open-link");
        payloads.push_back(e.payload);
    }
    // The payloads are compared as text, so the order of their keys matters. A link that names no
    // day is still sent, with `day` null.
    EXPECT_EQ(payloads,
        (std::vector<std::string> { R"({"link":"zeltocal://day/2025-03-01","day":"2025-03-01"})",
            R"({"link":"zeltocal://event/42","day":null})", R"({"link":"zeltocal://day/2024-02-29","day":"2024-02-29"})" }));
}

// Query, fragment and trailing slashes are cut off first, and what is left must be a full
// YYYY-MM-DD that exists. So `2026-03-01/?view=week` gives 2026-03-01, while `?2025-03-01` leaves
// nothing before the query.
TEST(LinkQueue, DayLinksNeedAWholeRealDateAndIgnoreQueryFragmentAndTrailingSlashes)
{
    struct Case {
        char const* link;
        std::optional<std::string> day;
    };
    // `+025-03-01` has the right ten characters, but a sign is not a digit. `zeltocal:day/` lacks
    // the two slashes and is not a day link.
    Case const cases[] = {
        { "zeltocal://day/2025-12-31", "2025-12-31" },
        { "zeltocal://day/2026-03-01/", "2026-03-01" },
        { "zeltocal://day/2026-03-01/?view=week", "2026-03-01" },
        { "zeltocal://day/2026-03-01#top", "2026-03-01" },
        { "zeltocal://day/2026-03-01//", "2026-03-01" },
        { "zeltocal://day/", std::nullopt },
        { "zeltocal://day/2025-3-01", std::nullopt },
        { "zeltocal://day/2025-03-01x", std::nullopt },
        { "zeltocal://day/2025-13-01", std::nullopt },
        { "zeltocal://day/2025-02-30", std::nullopt },
        { "zeltocal://day/+025-03-01", std::nullopt },
        { "zeltocal://day/?2025-03-01", std::nullopt },
        { "zeltocal:day/2025-12-31", std::nullopt },
        { "zeltocal://event/42", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dlink::parse_day_link(c.link), c.day) << c.link;
}
