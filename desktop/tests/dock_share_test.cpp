#include "loops_fixture.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/change_notifier.h"
#include "loops/dock_loop.h"
#include "state/change_tail.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_platform/files.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace loops_test {
namespace {

std::string read_all(std::istream& in)
{
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DockShareTest : public LoopsTest {
protected:
    DockShareTest()
    {
        auto text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\n"
                    "UID:cena\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250617T190000Z\r\nDTEND:20250617T210000Z\r\n"
                    "SUMMARY:Cena\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        EXPECT_TRUE(store().upsert_object("local:personal", "cena", std::nullopt, text, core::store::Dirty::No));
    }

    std::filesystem::path agenda() const { return folder.path() / "agenda.ics"; }

    std::string agenda_text() const
    {
        std::ifstream in(agenda(), std::ios::binary);
        return read_all(in);
    }

    std::string expected_text()
    {
        auto text = core::engine::export_agenda_ics(*engine, {});
        EXPECT_TRUE(text) << text.error().to_string();
        return text ? *text : std::string();
    }
};

TEST_F(DockShareTest, WritesTheFortnightThroughATemporaryFile)
{
    // The appointments are for the dock, which runs as the same user, and for no one else, whatever
    // the umask.
    auto const mask = ::umask(022);
    lib::refresh_dock_share(*app);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(agenda().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto first = agenda_text();
    EXPECT_EQ(first, expected_text());
    EXPECT_NE(first.find("SUMMARY:Cena"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "agenda.ics.tmp"));

    // A reader of the old file keeps reading it whole: the new text arrives by rename, not by
    // rewriting the old file in place.
    std::ifstream reader(agenda(), std::ios::binary);
    auto const before = zeltocal_platform::file_stamp(agenda());
    ASSERT_TRUE(store().delete_object("local:personal", "cena"));
    lib::refresh_dock_share(*app);
    EXPECT_EQ(read_all(reader), first);
    EXPECT_NE(zeltocal_platform::file_stamp(agenda()), before);
    EXPECT_EQ(agenda_text(), expected_text());
    EXPECT_EQ(agenda_text().find("SUMMARY:Cena"), std::string::npos);
}

TEST_F(DockShareTest, TheFileIsWrittenOnlyWhenWhatItHoldsChangedAndStaysSmall)
{
    lib::refresh_dock_share(*app);
    auto const first = zeltocal_platform::file_stamp(agenda());
    auto const first_text = agenda_text();
    // A sync pass, a second refresh after an edit and a later clock change nothing the dock sees.
    clock.set(now + 600);
    lib::refresh_dock_share(*app);
    lib::refresh_dock_share(*app);
    EXPECT_EQ(zeltocal_platform::file_stamp(agenda()), first);
    EXPECT_EQ(agenda_text(), first_text);

    // A calendar of more events in a day than the dock shows: it gets the earliest ones, in a bounded
    // file.
    for (int i = 0; i < 1200; ++i) {
        auto const uid = "e" + std::to_string(i);
        auto const text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
            + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250616T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Turno\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n";
        ASSERT_TRUE(store().upsert_object("local:personal", uid, std::nullopt, text, core::store::Dirty::No));
    }
    lib::refresh_dock_share(*app);
    auto const written = agenda_text();
    EXPECT_NE(zeltocal_platform::file_stamp(agenda()), first);
    size_t events = 0;
    for (size_t at = written.find("BEGIN:VEVENT"); at != std::string::npos; at = written.find("BEGIN:VEVENT", at + 1))
        ++events;
    EXPECT_EQ(events, 1000u);
    EXPECT_NE(written.find("DTSTAMP:20250615T151640Z"), std::string::npos) << "a change carries its own time";

    // The file removed behind the program's back comes back with the next refresh.
    std::filesystem::remove(agenda());
    lib::refresh_dock_share(*app);
    EXPECT_EQ(agenda_text(), written);
}

TEST_F(DockShareTest, DockShareOffRemovesTheFileAndATextCountsAsOn)
{
    lib::refresh_dock_share(*app);
    ASSERT_TRUE(std::filesystem::exists(agenda()));
    set_ui(R"({"dockShare":false})");
    lib::refresh_dock_share(*app);
    EXPECT_FALSE(std::filesystem::exists(agenda()));
    lib::refresh_dock_share(*app); // nothing to remove: no harm

    set_ui(R"({"dockShare":"false"})");
    lib::refresh_dock_share(*app);
    EXPECT_TRUE(std::filesystem::exists(agenda()));
}

TEST_F(DockShareTest, AFailedWriteIsLoggedAndKeepsTheOldFile)
{
    lib::refresh_dock_share(*app);
    auto const old = agenda_text();
    std::filesystem::create_directory(folder.path() / "agenda.ics.tmp"); // the temporary cannot be opened
    ASSERT_TRUE(store().delete_object("local:personal", "cena"));
    zeltocal::log::CaptureSink sink;
    lib::refresh_dock_share(*app);
    EXPECT_TRUE(sink.contains(zeltocal::log::Level::Warn, "zeltocal_desktop_lib",
        "no se pudo escribir " + agenda().string()));
    EXPECT_EQ(agenda_text(), old);
}

TEST_F(DockShareTest, RefreshesFromManyThreadsLeaveOneWholeFile)
{
    zeltocal::log::CaptureSink sink;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 5; ++i)
                lib::refresh_dock_share(*app);
        });
    }
    threads.clear();
    EXPECT_TRUE(sink.records().empty()) << sink.records().front().message;
    EXPECT_EQ(agenda_text(), expected_text());
}

TEST_F(DockShareTest, ChangeTailTellsThePageRewritesTheAgendaAndWakesTheSync)
{
    while (lib::change_notifier().try_take()) { }
    lib::EventCapture capture;
    zeltocal_desktop_lib::commands::after_local_change(*app);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "changed");
    EXPECT_EQ(events[0].payload, R"({"why":"local"})");
    EXPECT_EQ(agenda_text(), expected_text());
    EXPECT_TRUE(lib::change_notifier().try_take());
}

// With only the local calendar nothing else rewrites the file while the person leaves the program
// alone: the dock's own timer takes in what the moving fortnight reaches, within the hour, and what it
// reaches at midnight, at midnight.
TEST_F(DockShareTest, TheFileMovesOnWithTheDaysOnItsOwnTimer)
{
    auto const put = [&](char const* uid, char const* start, char const* end) {
        auto const text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n")
            + "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end
            + "\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        ASSERT_TRUE(store().upsert_object("local:personal", uid, std::nullopt, text, core::store::Dirty::No));
    };
    // Now is 17:06:40 in Madrid. "Entra" comes within the fourteen days 30 minutes from now,
    // "Medianoche" a minute before midnight, which falls at 22:00 UTC.
    put("Entra", "20250629T153640Z", "20250629T163640Z");
    put("Medianoche", "20250629T215900Z", "20250629T225900Z");
    lib::refresh_dock_share(*app); // the first pass of the sync loop
    ASSERT_EQ(agenda_text().find("Entra"), std::string::npos);

    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    auto loop = lib::launch_dock_loop(app, { &sleeper, &notifier });
    int64_t at = now;
    size_t n = 1;
    // Lets the loop's waits run out on the engine's clock as well until it reaches `to`; the refresh due
    // then is done once the loop asks for its next wait. No single wait is longer than a step.
    auto const run_until = [&](int64_t to) {
        while (at < to) {
            auto const wait = sleeper.await_request(n++);
            ASSERT_GT(wait.duration, 0ms);
            ASSERT_LE(wait.duration, std::chrono::seconds(lib::dock_wall_clock_step_seconds));
            at += wait.duration.count() / 1000;
            clock.set(at);
            sleeper.advance(wait.duration);
        }
        sleeper.await_request(n);
    };
    run_until(now + 3600);
    EXPECT_NE(agenda_text().find("SUMMARY:Entra"), std::string::npos) << "taken in within the hour";
    run_until(1'750'024'800 - 60); // 23:59 in Madrid
    EXPECT_EQ(agenda_text().find("Medianoche"), std::string::npos);
    auto const before_midnight = agenda_text();
    run_until(1'750'024'800); // 2025-06-16T00:00:00+02:00
    EXPECT_EQ(at, 1'750'024'800);
    EXPECT_NE(agenda_text(), before_midnight);
    EXPECT_NE(agenda_text().find("SUMMARY:Medianoche"), std::string::npos);
}

// The loop's waits run on the steady clock, which stands still while the machine is suspended: a
// machine put to sleep in the evening and woken after midnight has the new day in the file within one
// step of waking, not up to an hour later.
TEST_F(DockShareTest, AMachineWokenPastMidnightMovesTheFileOnWithinAStep)
{
    auto const text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n")
        + "BEGIN:VEVENT\r\nUID:Medianoche\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250629T215900Z\r\n"
          "DTEND:20250629T225900Z\r\nSUMMARY:Medianoche\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    ASSERT_TRUE(store().upsert_object("local:personal", "Medianoche", std::nullopt, text, core::store::Dirty::No));
    clock.set(1'750'024'800 - 30 * 60); // 23:30 in Madrid
    lib::refresh_dock_share(*app);
    ASSERT_EQ(agenda_text().find("Medianoche"), std::string::npos);

    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    auto loop = lib::launch_dock_loop(app, { &sleeper, &notifier });
    sleeper.await_request(1);
    // Suspended from 23:30 to 07:00: the wall clock moves on, the steady clock only by a minute.
    clock.set(1'750'024'800 + 7 * 3600);
    sleeper.advance(60s);
    sleeper.await_request(2);
    EXPECT_NE(agenda_text().find("SUMMARY:Medianoche"), std::string::npos);
}

TEST(DockLoop, AReadingGoesStaleAfterAnHourOrAtLocalMidnight)
{
    auto const berlin = *core::model::find_zone("Europe/Berlin");
    struct Case { char const* what; int64_t read_at; int64_t stale_at; };
    Case const cases[] = {
        { "a summer afternoon: an hour", 1'749'999'600, 1'750'003'200 },            // 2025-06-15T15:00Z
        { "23:30 in summer: midnight", 1'750'023'000, 1'750'024'800 },              // 2025-06-15T21:30Z
        { "23:30 before the spring change", 1'743'287'400, 1'743'289'200 },        // 2025-03-29T22:30Z -> 23:00Z
        { "23:30 on the day of the spring change", 1'743'370'200, 1'743'372'000 }, // 2025-03-30T21:30Z -> 22:00Z
        { "02:30 summer time on the autumn change", 1'761'438'600, 1'761'442'200 }, // 2025-10-26T00:30Z: an hour
        { "23:30 on the day of the autumn change", 1'761'517'800, 1'761'519'600 }, // 2025-10-26T22:30Z -> 23:00Z
        { "midnight itself: the next one is a day on", 1'750'024'800, 1'750'028'400 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(lib::dock_agenda_stale_at(zeltocal::Instant::from_unix(c.read_at), berlin).seconds, c.stale_at)
            << c.what;
    }
}

TEST(VaultListener, WakesTheSyncOnceOpenAndTellsNoPageBeforeTheSetup)
{
    namespace lib = zeltocal_desktop_lib::lib;
    ASSERT_EQ(lib::app_handle(), nullptr);
    while (lib::change_notifier().try_take()) { }
    lib::EventCapture capture;
    lib::on_vault_lock(true);
    EXPECT_FALSE(lib::change_notifier().try_take());
    lib::on_vault_lock(false);
    EXPECT_TRUE(lib::change_notifier().try_take());
    EXPECT_TRUE(capture.events().empty());
}

} // namespace
} // namespace loops_test
