#include "loops_fixture.h"

#include "state/app_handle.h"
#include "loops/background.h"
#include "loops/change_notifier.h"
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
