#pragma once

#include "support/fake_provider.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_testing/temp_dir.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine_test {

namespace core = zeltocal_core;

// The engine tests' data folders.
using TempFolder = zeltocal_testing::TempDir;

// A timed one-hour event.
inline zeltocal_core::model::Event event(std::string const& uid, std::string const& summary, int day = 20, int hour = 10)
{
    using zeltocal_core::model::When;
    auto start = When::make_zoned(zeltocal::LocalDateTime::make(2025, 6, unsigned(day), hour), "Europe/Madrid");
    auto end = When::make_zoned(zeltocal::LocalDateTime::make(2025, 6, unsigned(day), hour + 1), "Europe/Madrid");
    return zeltocal_core::model::Event::make(uid, summary, start, end);
}

// The draft of a daily series at 09:00-10:00 in Madrid from the given day of January 2026.
inline zeltocal_core::engine::EventDraft daily_draft(std::string calendar_id, unsigned day, std::string rule)
{
    zeltocal_core::engine::EventDraft d;
    d.calendar_id = std::move(calendar_id);
    d.summary = "Serie";
    d.start = zeltocal::LocalDateTime::make(2026, 1, day, 9);
    d.end = zeltocal::LocalDateTime::make(2026, 1, day, 10);
    d.tzid = "Europe/Madrid";
    d.rrule = std::move(rule);
    return d;
}

// A document of VEVENT bodies (each without BEGIN/END) under an optional METHOD.
inline std::string document(std::string const& method, std::vector<std::string> const& events)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\n";
    if (!method.empty())
        text += "METHOD:" + method + "\r\n";
    for (auto const& body : events)
        text += "BEGIN:VEVENT\r\n" + body + "END:VEVENT\r\n";
    return text + "END:VCALENDAR\r\n";
}

// The VEVENT bodies of a weekly series on the four Mondays from 2 June 2025, 10:00 to 11:00 in
// Madrid, whose second week is deleted (EXDATE) and whose third is moved to 15:00 (an override), with
// a property no record models; `extra` is added to the master.
inline std::vector<std::string> weekly_with_exceptions(std::string const& uid, std::string const& extra = "")
{
    return {
        "UID:" + uid + "\r\nDTSTART;TZID=Europe/Madrid:20250602T100000\r\nDTEND;TZID=Europe/Madrid:20250602T110000\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE;TZID=Europe/Madrid:20250609T100000\r\nSUMMARY:Semanal\r\n"
            "X-ZELTO-TEST:se conserva\r\n" + extra,
        "UID:" + uid + "\r\nRECURRENCE-ID;TZID=Europe/Madrid:20250616T100000\r\n"
            "DTSTART;TZID=Europe/Madrid:20250616T150000\r\nDTEND;TZID=Europe/Madrid:20250616T160000\r\n"
            "SUMMARY:Semanal movida\r\n" + extra,
    };
}

// A version of Ana's weekly meeting "Semanal" (UID weekly@ana): four Fridays from 20 June 2025, 08:00
// to 09:00 UTC unless `start` moves it, with the person's attendee line `me`.
inline std::string ana_weekly(int sequence, std::string const& stamp, std::string const& place,
    std::string const& start = "20250620T080000Z",
    std::string const& me = "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@example.com\r\n")
{
    return "UID:weekly@ana\r\nDTSTAMP:" + stamp + "\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Semanal\r\nLOCATION:" + place + "\r\nSEQUENCE:" + std::to_string(sequence)
        + "\r\nORGANIZER;CN=Ana:mailto:ana@example.com\r\n" + me;
}

// One occurrence of Ana's weekly meeting (its RECURRENCE-ID `rid`) at `start`, as a version of its own.
inline std::string ana_occurrence(int sequence, std::string const& stamp, std::string const& rid, std::string const& start,
    std::string const& place = "Sala B",
    std::string const& me = "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@example.com\r\n")
{
    return "UID:weekly@ana\r\nDTSTAMP:" + stamp + "\r\nRECURRENCE-ID:" + rid + "\r\nDTSTART:" + start
        + "\r\nDURATION:PT1H\r\nSUMMARY:Semanal\r\nLOCATION:" + place + "\r\nSEQUENCE:" + std::to_string(sequence)
        + "\r\nORGANIZER;CN=Ana:mailto:ana@example.com\r\n" + me;
}

// One occurrence as the meeting tests compare them: its UTC start, its location and the person's
// answer ("-" without one).
inline std::string occurrence_line(zeltocal::Instant start, std::string const& location,
    std::optional<zeltocal_core::model::PartStat> answer)
{
    return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(start.seconds)) + " " + location
        + " " + (answer ? std::string(answer->text()) : "-");
}

// The UTC instant that opens June 2025, and the one that closes August 2025: the meeting tests' summer.
inline constexpr int64_t summer_from = 1'748'736'000;
inline constexpr int64_t summer_to = 1'756'684'800;

// The occurrences of the UID the engine lists in the summer, as occurrence_line gives them.
inline std::vector<std::string> summer_occurrences(zeltocal_core::engine::Engine& engine, std::string const& uid)
{
    auto listed = zeltocal_core::engine::instances(engine, zeltocal::Instant::from_unix(summer_from),
        zeltocal::Instant::from_unix(summer_to));
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> out;
    for (auto const& i : listed ? *listed : std::vector<zeltocal_core::engine::Instance> {}) {
        if (i.uid == uid)
            out.push_back(occurrence_line(i.start, i.location, i.my_partstat));
    }
    return out;
}

// The text of a file under the tests' data folder.
inline std::string data_file(std::string const& relative)
{
    std::ifstream in(std::string(ZC_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in) << relative;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An engine on a temporary data folder with an in-memory credential store, a fixed clock, repeatable
// randomness, the zone Europe/Madrid as local zone and scripted providers for every kind but local.
class EngineTest : public ::testing::Test {
protected:
    static constexpr int64_t now = 1'750'000'000; // 2025-06-15T15:06:40Z

    // The person's zone; a test that sets another one opens the engine again.
    std::string local_zone_name = "Europe/Madrid";

    EngineTest() { reopen(); }

    // Opens the engine again on the same data folder; `providers`, when given, builds the providers in
    // place of the scripted fakes.
    void reopen(core::engine::ProviderFactory providers = {})
    {
        engine.reset();
        core::engine::EngineOptions options;
        options.clock = engine_clock ? engine_clock : &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone(local_zone_name);
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = keyring;
        options.keyring = setup;
        options.vault = vault_options;
        options.provider_factory = providers ? std::move(providers) : scripted_providers();
        auto opened = core::engine::open(folder.path(), std::nullopt, std::nullopt, std::move(options));
        ASSERT_TRUE(opened) << opened.error().to_string();
        engine = opened.release_value();
    }

    // The scripted fakes: one per account that is not local, following `script`, `new_ids` and
    // `instance_id`; the kind "bogus" has none.
    core::engine::ProviderFactory scripted_providers()
    {
        return [this](core::engine::Engine&, core::store::Account const& account)
                   -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
            if (account.kind == "bogus")
                return zeltocal::fail("tipo de cuenta desconocido: " + account.kind);
            auto fake = std::make_unique<FakeProvider>();
            fake->kind_text = account.kind;
            fake->family_value = core::engine::family_of_kind(account.kind);
            fake->new_ids = new_ids;
            new_ids.clear();
            fake->instance_id = instance_id;
            fake->script = script;
            return std::unique_ptr<core::provider::Provider>(std::move(fake));
        };
    }

    core::store::Store& store() { return engine->store(); }

    // Stores an account of the kind with one writable calendar "{id}:0".
    void add_account(std::string const& id, std::string const& kind, bool readonly = false)
    {
        core::store::Account account;
        account.id = id;
        account.kind = kind;
        account.position = 1;
        ASSERT_TRUE(store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = id + ":0";
        calendar.account_id = id;
        calendar.remote_id = "/cal/" + id + "/";
        calendar.readonly = readonly;
        ASSERT_TRUE(store().upsert_calendar(calendar));
    }

    core::engine::ResolvedCalendar resolved(std::string const& calendar_id)
    {
        auto r = core::engine::resolve_calendar(*engine, calendar_id);
        EXPECT_TRUE(r) << r.error().to_string();
        return r.release_value();
    }

    // Commits the document as a change of the series stored under `remote_ids` (none: a new series).
    int64_t commit(std::string const& calendar_id, std::vector<core::store::StoredObject> old,
        core::model::VCalendar document, std::string const& label = "update")
    {
        auto r = resolved(calendar_id);
        auto id = core::engine::commit(*engine, r.calendar, r.account, old, std::move(document), label);
        EXPECT_TRUE(id) << id.error().to_string();
        return id ? *id : 0;
    }

    std::vector<core::store::StoredObject> objects(std::string const& calendar_id)
    {
        auto list = store().objects_in_calendar(calendar_id);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<core::store::StoredObject> {};
    }

    std::vector<core::store::OutboxEntry> outbox(std::string const& calendar_id)
    {
        auto list = store().outbox(calendar_id);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<core::store::OutboxEntry> {};
    }

    // The occurrences of the UID in the summer of 2025 (summer_occurrences).
    std::vector<std::string> summer(std::string const& uid) { return summer_occurrences(*engine, uid); }

    // The UTC starts of the listed occurrences of the UID in June 2025, with their summaries.
    std::vector<std::pair<zeltocal::LocalDateTime, std::string>> june(std::string const& uid)
    {
        auto listed = core::engine::instances(*engine, zeltocal::Instant::from_unix(1'748'736'000),
            zeltocal::Instant::from_unix(1'751'328'000));
        EXPECT_TRUE(listed) << listed.error().to_string();
        std::vector<std::pair<zeltocal::LocalDateTime, std::string>> out;
        for (auto const& i : listed ? *listed : std::vector<core::engine::Instance> {}) {
            if (i.uid == uid)
                out.emplace_back(zeltocal::LocalDateTime::from_utc_seconds(i.start.seconds), i.summary);
        }
        return out;
    }

    // Pretends the object reached the server under the same id with the etag.
    void mark_pushed(core::store::StoredObject const& object, std::string const& etag)
    {
        ASSERT_TRUE(store().mark_pushed(object.calendar_id, object.remote_id, object.remote_id, etag, std::nullopt));
        for (auto const& row : outbox(object.calendar_id)) {
            if (row.remote_id == object.remote_id) {
                ASSERT_TRUE(store().delete_outbox(row.id));
            }
        }
    }

    TempFolder folder;
    zeltocal::FixedClock clock { now };
    // The clock the engine is opened with when set (reopen); `clock` otherwise.
    zeltocal::Clock const* engine_clock = nullptr;
    zeltocal::SeededRandom random { 7 };
    std::shared_ptr<core::secrets::MemoryCredentialStore> keyring = std::make_shared<core::secrets::MemoryCredentialStore>();
    core::secrets::VaultOptions vault_options;
    std::deque<std::string> new_ids;
    std::function<std::string(std::string const&, std::string const&)> instance_id;
    // Followed by every provider the engine builds, for the operations that reach a server.
    std::shared_ptr<ProviderScript> script = std::make_shared<ProviderScript>();
    std::shared_ptr<core::engine::Engine> engine;
};

} // namespace engine_test
