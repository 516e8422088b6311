#include "loops_fixture.h"

#include "state/app_handle.h"
#include "loops/os_notification.h"
#include "loops/reminder_loop.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

namespace loops_test {
namespace {

using zeltocal::Instant;

// 2025-06-15 at 15:00, 15:30, 15:40, 15:45, 15:50 and 16:00 UTC (17:00 ... 18:00 in Madrid).
constexpr int64_t at_1500 = 1'749'999'600;
constexpr int64_t at_1540 = at_1500 + 40 * 60;
constexpr int64_t at_1550 = at_1500 + 50 * 60;
constexpr int64_t at_1551 = at_1500 + 51 * 60;

class ReminderLoopTest : public LoopsTest {
protected:
    ReminderLoopTest()
    {
        // A meeting at 16:00 UTC with an alarm 15 minutes before, and an all-day event tomorrow whose
        // alarm fires today at 15:30 UTC.
        put("reunion",
            "UID:reunion\r\nDTSTART:20250615T160000Z\r\nDTEND:20250615T170000Z\r\nSUMMARY:Reunión\r\n"
            "LOCATION:<b>Sala & Co</b>\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n");
        put("dia",
            "UID:dia\r\nDTSTART;VALUE=DATE:20250616\r\nDTEND;VALUE=DATE:20250617\r\nSUMMARY:Todo el día\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20250615T153000Z\r\nEND:VALARM\r\n");
    }

    void put(std::string const& remote_id, std::string const& body)
    {
        auto text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\n"
                    "DTSTAMP:20250601T000000Z\r\n"
            + body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
        auto id = store().upsert_object("local:personal", remote_id, std::nullopt, text, core::store::Dirty::No);
        ASSERT_TRUE(id) << id.error().to_string();
    }

    std::jthread launch()
    {
        size_t const before = sleeper.request_count();
        auto loop = lib::launch_reminder_loop(app, { &sleeper, &notifier },
            [this](std::string const& title, std::string const& body) {
                std::lock_guard lock(mutex);
                shown.emplace_back(title, body);
            });
        sleeper.await_request(before + 1); // the thread has taken its start time
        return loop;
    }

    // Moves the engine's clock to `to` and lets one pass run.
    void pass_at(int64_t to)
    {
        clock.set(to);
        size_t const before = sleeper.request_count();
        sleeper.advance(15s);
        EXPECT_EQ(sleeper.await_request(before + 1), sleep_of(15s));
    }

    std::vector<nlohmann::json> reminders()
    {
        std::vector<nlohmann::json> out;
        for (auto const& e : capture.events()) {
            if (e.name == "reminder")
                out.push_back(nlohmann::json::parse(e.payload));
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> notifications()
    {
        std::lock_guard lock(mutex);
        return shown;
    }

    FakeSleeper sleeper;
    lib::ChangeNotifier notifier;
    lib::EventCapture capture;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown; // guarded by mutex
};

TEST_F(ReminderLoopTest, EachAlarmIsAnnouncedOnce)
{
    auto loop = launch();
    pass_at(at_1540);
    ASSERT_EQ(reminders().size(), 1u);
    EXPECT_EQ(reminders()[0]["summary"], "Todo el día");

    pass_at(at_1500); // the clock went back: an empty window
    pass_at(at_1550); // (15:00, 15:50] holds the 15:30 alarm again and the 15:45 one

    auto list = reminders();
    ASSERT_EQ(list.size(), 2u);
    auto const expected = nlohmann::json::parse(R"({"key":"reunion:1750003200:1750002300","summary":"Reunión",
        "start":"2025-06-15T16:00:00Z","allDay":false,"location":"<b>Sala & Co</b>","join":null,
        "at":"2025-06-15T15:45:00Z"})");
    EXPECT_EQ(list[1], expected);
    std::vector<std::pair<std::string, std::string>> const shown_expected {
        { "Todo el día", "" },
        { "Reunión", "18:00 · <b>Sala & Co</b>" },
    };
    EXPECT_EQ(notifications(), shown_expected);
}

TEST_F(ReminderLoopTest, NothingIsAnnouncedWhileNotificationsAreOffNorLater)
{
    set_ui(R"({"notifications":false,"theme":"dark"})");
    auto loop = launch();
    pass_at(at_1550);
    EXPECT_TRUE(reminders().empty());
    EXPECT_TRUE(notifications().empty());

    set_ui(R"({"notifications":true})");
    pass_at(at_1551);
    EXPECT_TRUE(reminders().empty()) << "the alarms of the silent window stay silent";
}

TEST_F(ReminderLoopTest, ANotificationsSettingThatIsNotABooleanCountsAsOn)
{
    set_ui(R"({"notifications":"false"})");
    auto loop = launch();
    pass_at(at_1550);
    EXPECT_EQ(reminders().size(), 2u);
}

TEST_F(ReminderLoopTest, AFloodOfAlarmsGivesAFewNotificationsAndOneSummary)
{
    // 200 more meetings at 16:00 whose alarms fire at 15:45 with the first one's.
    for (int i = 0; i < 200; ++i) {
        put("flood-" + std::to_string(i),
            "UID:flood-" + std::to_string(i) + "\r\nDTSTART:20250615T160000Z\r\nDTEND:20250615T170000Z\r\n"
            "SUMMARY:Reunión " + std::to_string(i) + "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
            "END:VALARM\r\n");
    }
    auto loop = launch();
    pass_at(at_1550);
    auto const seen = notifications();
    ASSERT_EQ(seen.size(), lib::reminder_notifications_per_pass + 1);
    // 202 alarms: "Todo el día" and 201 at 15:45, of which the last three are shown.
    EXPECT_EQ(seen.back(), std::make_pair(std::string("Zelto Calendar"), std::string("… y 199 avisos más")));
    EXPECT_EQ(reminders().size(), lib::reminder_notifications_per_pass);

    pass_at(at_1551);
    EXPECT_EQ(notifications().size(), seen.size()) << "the summed-up alarms are not announced again";
}

TEST_F(ReminderLoopTest, AfterALongSleepWhatIsOverIsSummedUpAndWhatIsAheadIsShown)
{
    // Every ten minutes from 08:00 to 23:50 UTC a ten-minute event with an alarm four minutes before.
    for (int i = 0; i < 96; ++i) {
        int const hour = 8 + i / 6, minute = (i % 6) * 10;
        auto two = [](int v) { return std::string { char('0' + v / 10), char('0' + v % 10) }; };
        std::string const start = "20250615T" + two(hour) + two(minute) + "00Z";
        put("slot-" + std::to_string(i),
            "UID:slot-" + std::to_string(i) + "\r\nDTSTART:" + start + "\r\nDURATION:PT10M\r\nSUMMARY:Turno "
                + two(hour) + ":" + two(minute) + "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT4M\r\nEND:VALARM\r\n");
    }
    clock.set(at_1500 - 8 * 3600); // 07:00
    auto loop = launch();
    // The machine sleeps until 15:56. Still ahead or under way: "Todo el día" (15:30, tomorrow),
    // "Reunión" (15:45), the 15:50 slot (15:46) and the 16:00 one (15:56); the last three are shown.
    // Over: the 47 slots from 08:00 to 15:40, summed up with "Todo el día".
    pass_at(at_1500 + 56 * 60);
    auto const seen = notifications();
    std::vector<std::string> titles;
    for (auto const& n : seen)
        titles.push_back(n.first);
    EXPECT_EQ(titles, (std::vector<std::string> { "Reunión", "Turno 15:50", "Turno 16:00", "Zelto Calendar" }));
    EXPECT_EQ(seen.back().second, "… y 48 avisos más");
}

// Over the cap the meetings closest to now are shown and the later ones summed up, whether the pass
// comes at the alarms' instant or after the machine slept through most of the first meeting.
TEST_F(ReminderLoopTest, OverTheCapTheMeetingUnderWayOrSoonestIsShown)
{
    // Hour-long meetings at 16:00, 16:15, 16:30 and 17:00 UTC, each with its alarm at 16:00.
    struct Meeting { char const* id; char const* start; char const* end; char const* trigger; };
    static constexpr Meeting meetings[] = {
        { "ahora", "20250615T160000Z", "20250615T170000Z", "PT0M" },
        { "mas-15", "20250615T161500Z", "20250615T171500Z", "-PT15M" },
        { "mas-30", "20250615T163000Z", "20250615T173000Z", "-PT30M" },
        { "mas-60", "20250615T170000Z", "20250615T180000Z", "-PT60M" },
    };
    for (auto const& m : meetings)
        put(m.id, std::string("UID:") + m.id + "\r\nDTSTART:" + m.start + "\r\nDTEND:" + m.end + "\r\nSUMMARY:" + m.id
                + "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:" + m.trigger + "\r\nEND:VALARM\r\n");
    constexpr int64_t at_1600 = at_1500 + 3600;
    // The program ran until these starts: the alarms of the hour before are not missed ones.
    ASSERT_TRUE(store().set_setting(lib::reminders_announced_until_row, std::to_string(at_1600 - 60)));
    struct Case { char const* name; int64_t start; int64_t pass; };
    Case const cases[] = {
        { "at the alarms' instant", at_1600 - 10, at_1600 + 5 },
        { "after a sleep of almost an hour", at_1600 - 60, at_1600 + 55 * 60 },
    };
    for (auto const& c : cases) {
        capture.clear();
        {
            std::lock_guard lock(mutex);
            shown.clear();
        }
        clock.set(c.start);
        auto loop = launch();
        pass_at(c.pass);
        auto const seen = notifications();
        std::vector<std::string> titles;
        for (auto const& n : seen)
            titles.push_back(n.first);
        EXPECT_EQ(titles, (std::vector<std::string> { "ahora", "mas-15", "mas-30", "Zelto Calendar" })) << c.name;
        EXPECT_EQ(seen.empty() ? "" : seen.back().second, "… y 1 aviso más") << c.name;
        std::vector<std::string> told;
        for (auto const& r : reminders())
            told.push_back(r["summary"]);
        EXPECT_EQ(told, (std::vector<std::string> { "ahora", "mas-15", "mas-30" })) << c.name;
    }
}

// An alarm that fell due while the program was not running is shown at the next start when its
// occurrence is still ahead or under way, and not again at the start after.
TEST_F(ReminderLoopTest, AnAlarmDueBeforeTheStartIsShownOnceAtTheStart)
{
    // Over by the start: a morning meeting whose alarm fired at 09:50 UTC.
    put("manana",
        "UID:manana\r\nDTSTART:20250615T100000Z\r\nDTEND:20250615T110000Z\r\nSUMMARY:Mañana\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n");
    // Fired two days before the start, for a week-long course still under way: past the look-back.
    put("curso",
        "UID:curso\r\nDTSTART:20250613T080000Z\r\nDTEND:20250620T080000Z\r\nSUMMARY:Curso\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n");
    auto titles = [&] {
        std::vector<std::string> out;
        for (auto const& n : notifications())
            out.push_back(n.first);
        return out;
    };
    // The program starts 30 seconds after the 15:45 alarm of the 16:00 meeting; "Todo el día" fired at
    // 15:30 for tomorrow.
    clock.set(at_1500 + 45 * 60 + 30);
    {
        auto loop = launch();
        pass_at(at_1500 + 45 * 60 + 45);
        EXPECT_EQ(titles(), (std::vector<std::string> { "Todo el día", "Reunión" }));
        EXPECT_EQ(reminders().size(), 2u);
    }
    // The next start, a minute later: nothing is shown again.
    clock.set(at_1500 + 47 * 60);
    {
        auto loop = launch();
        pass_at(at_1500 + 47 * 60 + 15);
    }
    EXPECT_EQ(titles(), (std::vector<std::string> { "Todo el día", "Reunión" }));
    EXPECT_EQ(reminders().size(), 2u);
}

// The silence of notifications switched off also holds over a restart.
TEST_F(ReminderLoopTest, AlarmsOfASilentRunStaySilentAtTheNextStart)
{
    set_ui(R"({"notifications":false})");
    clock.set(at_1500); // the run sees both alarms fall due in silence
    {
        auto loop = launch();
        pass_at(at_1550);
    }
    set_ui(R"({"notifications":true})");
    clock.set(at_1551);
    auto loop = launch();
    pass_at(at_1551 + 15);
    EXPECT_TRUE(notifications().empty());
}

TEST(ReminderStart, TheFirstWindowLooksBackToTheLastAnnouncementWithinADay)
{
    namespace lib = zeltocal_desktop_lib::lib;
    constexpr int64_t start = 1'750'000'000;
    constexpr int64_t day = lib::reminder_lookback_seconds;
    struct Case { char const* what; std::optional<int64_t> record; int64_t since; };
    Case const cases[] = {
        { "no record: the whole look-back", std::nullopt, start - day },
        { "an hour ago", start - 3600, start - 3600 },
        { "a week ago: held to the look-back", start - 7 * day, start - day },
        { "ahead of the start (clock turned back)", start + 600, start },
    };
    for (auto const& c : cases)
        EXPECT_EQ(lib::missed_reminders_since(c.record, Instant::from_unix(start)).seconds, c.since) << c.what;
}

TEST(ReminderPlan, SummaryTexts)
{
    EXPECT_EQ(lib::more_reminders_text(1, true), "… y 1 aviso más");
    EXPECT_EQ(lib::more_reminders_text(1998, true), "… y 1998 avisos más");
    EXPECT_EQ(lib::more_reminders_text(5, false), "5 avisos pasados");
}

TEST(ReminderBody, TimeInTheEngineZoneThenTheLocation)
{
    auto madrid = *zeltocal_core::model::find_zone("Europe/Madrid");
    struct Case {
        int64_t start;
        bool all_day;
        char const* location;
        char const* body;
    };
    Case const cases[] = {
        { 1'750'003'200, false, "", "18:00" },                // summer: UTC+2
        { 1'736'496'300, false, "Sala 2", "09:05 · Sala 2" }, // 2025-01-10T08:05Z, winter: UTC+1
        { 1'750'030'200, false, "", "01:30" },                // 23:30 UTC: already the next day here
        { 1'750'032'000, true, "", "" },
        { 1'750'032'000, true, "Playa", "Playa" },
    };
    for (auto const& c : cases) {
        zeltocal_core::engine::DueReminder reminder;
        reminder.start = Instant::from_unix(c.start);
        reminder.all_day = c.all_day;
        reminder.location = c.location;
        EXPECT_EQ(zeltocal_desktop_lib::lib::reminder_body(reminder, madrid), c.body) << c.start;
    }
}

TEST(NotificationMarkup, RemoteTextCannotBecomeMarkup)
{
    struct Case {
        char const* in;
        char const* out;
    };
    Case const cases[] = {
        { "18:00 · Sala 2", "18:00 · Sala 2" },
        { "<b>Sala</b> & <a href=\"x\">", "&lt;b&gt;Sala&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;" },
        { "&amp;", "&amp;amp;" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(zeltocal_desktop_lib::lib::notification_markup(c.in), c.out) << c.in;
}

} // namespace
} // namespace loops_test
