// What an organizer's messages may cost the person's program, through the engine's own calls:
//
//   cancel/N     engine::import_ics of a CANCEL naming N occurrences of a daily invitation (Madrid time)
//                stored as mail; a fresh data folder each time. "refused" counts a CANCEL the import
//                turns down.
//   minutely     engine::invitations, and engine::agenda (8 days, 40 entries: what the link's
//                calendar.agenda asks, with its count of pending invitations), beside 3 FREQ=MINUTELY
//                series from a stranger naming the person NEEDS-ACTION in a synchronised calendar and
//                50 daily series of the person's own.
//   huge/KiB     engine::invitations beside five REQUESTs whose DESCRIPTION holds that many KiB, imported
//                as mail first ("refused" counts the imports turned down).
//
// Prints Google Benchmark's table, then a summary.
//
//   build/bench/itip_costs_bench [--benchmark_filter=...]
#include "bench_support.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/store.h>
#include <zeltocal_testing/temp_dir.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

namespace {

using namespace zeltocal_core;
using namespace zeltocal_bench;

// The fixture's clock stands still at this second, so what counts as past or upcoming is the same
// on each run. The other dates lean on it: the invitation to be cancelled starts on 1 January
// 2027, and the minutely series start at 10:00, 11:00 and 12:00 UTC on this very day.
constexpr int64_t now_seconds = 1'797'336'000; // 2026-12-15T12:00:00Z
constexpr char const* head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//bench//EN\r\n";
constexpr char const* ana = "ORGANIZER:mailto:ana@bench.example\r\n";
constexpr char const* me_waiting = "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:yo@bench.example\r\n";

// The engine is given the addresses of the clock and the random source and works in the folder.
// Members are destroyed in reverse order, so the engine must stay declared last to go before the
// things it points at. A built fixture must not be moved either, as the addresses would then be
// stale.
struct Fixture {
    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now_seconds };
    zeltocal::SeededRandom random { 5 };
    std::shared_ptr<engine::Engine> engine;

    Fixture()
    {
        engine::EngineOptions options;
        options.clock = &clock;
        options.random = &random;
        engine = open_engine(folder.path(), std::move(options));
        // This is the address in me_waiting, which is what makes the person the one those events
        // are waiting for. Change both together, or the invitation counts lose their meaning.
        if (auto set = engine->store().set_setting("identities", "yo@bench.example"); !set)
            die(set.error().to_string());
    }

    // Stores the document as the server gave it to a sync of the calendar.
    void pulled(std::string const& calendar_id, std::string const& remote_id, std::string const& text)
    {
        // The text goes straight into the store under the given remote id, without the parse and
        // commit that put() goes through.
        if (auto done = engine->store().upsert_object(calendar_id, remote_id, std::string_view("e1"), text,
                store::Dirty::No);
            !done)
            die(done.error().to_string());
    }

    // Commits the document as a new series of the calendar.
    void put(std::string const& calendar_id, std::string const& text)
    {
        // Both results are tested together before either is used, and the lines after rely on
        // die() not returning.
        auto target = engine::resolve_calendar(*engine, calendar_id);
        auto document = model::parse(text);
        if (!target || !document)
            die("no se pudo guardar la serie");
        if (auto done = engine::commit(*engine, target->calendar, target->account, {}, document.release_value(), "create");
            !done)
            die(done.error().to_string());
    }

    // A CalDAV account with one writable calendar, "dav:0".
    void add_synced_calendar()
    {
        // The account is stored before the calendar that refers to it by account_id; the || keeps
        // that order and skips the calendar if the account fails.
        store::Account account;
        account.id = "dav";
        account.kind = "caldav";
        account.position = 1;
        store::Calendar calendar;
        calendar.id = "dav:0";
        calendar.account_id = "dav";
        calendar.remote_id = "/cal/dav/";
        if (!engine->store().upsert_account(account) || !engine->store().upsert_calendar(calendar))
            die("no se pudo guardar la cuenta");
    }
};

// ---- cancel/N ----

std::string daily_invitation()
{
    return std::string(head) + "METHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:daily@bench.example\r\nDTSTAMP:20261201T000000Z\r\n"
        "DTSTART;TZID=Europe/Madrid:20270101T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Diaria\r\n"
        + ana + me_waiting + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Each VEVENT carries the UID of daily_invitation() and a RECURRENCE-ID at 09:00 Madrid time, the
// hour of that series, so it names a real occurrence. The UID, the zone and the hour have to match
// in both functions.
std::string cancel_of(int64_t occurrences)
{
    std::string text = std::string(head) + "METHOD:CANCEL\r\n";
    for (int64_t i = 0; i < occurrences; ++i) {
        // Steps of 86,400 seconds from midnight UTC give one new date each, with no clock change
        // to skip or repeat a day. For i = 31 the first eight characters are 20270201; with N =
        // 16,000 the last date is 20701021.
        std::string const day = compact_utc(1'798'761'600 + i * 86'400).substr(0, 8); // from 2027-01-01
        text += "BEGIN:VEVENT\r\nUID:daily@bench.example\r\nDTSTAMP:20261202T000000Z\r\nRECURRENCE-ID;TZID=Europe/Madrid:"
            + day + "T090000\r\nDTSTART;TZID=Europe/Madrid:" + day + "T090000\r\nSEQUENCE:1\r\n" + ana
            + "END:VEVENT\r\n";
    }
    return text + "END:VCALENDAR\r\n";
}

void BM_Cancel(benchmark::State& state)
{
    // The message is built once, outside the loop, so its cost stays out of the timing.
    std::string const cancel = cancel_of(state.range(0));
    double refused = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<Fixture>();
        // The kind is checked as well as the success: a CANCEL would have nothing to act on if the
        // invitation had been stored as something else, and the time would then measure the wrong
        // work.
        if (auto stored = engine::import_ics(*f->engine, daily_invitation(), "mail"); !stored || stored->kind != "invite")
            die("la invitación no se guardó");
        state.ResumeTiming();
        auto done = engine::import_ics(*f->engine, cancel, "mail");
        // A refusal is a result to report here, not an error that ends the program, because
        // turning down a large CANCEL is one of the outcomes being measured.
        refused = done ? 0 : 1;
        benchmark::DoNotOptimize(done);
        state.PauseTiming();
        // The engine and its folder are torn down with the timer stopped. The timer is started
        // again afterwards because the benchmark loop stops it itself when it ends, and expects to
        // find it running.
        f.reset();
        state.ResumeTiming();
    }
    state.counters["refused"] = refused;
    state.counters["MB"] = double(cancel.size()) / 1e6;
}

// A single iteration is enough because each one needs a fresh fixture, whose untimed setup would
// otherwise be repeated many times over.
BENCHMARK(BM_Cancel)->Name("cancel")->Arg(1'000)->Arg(16'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- minutely ----

std::string own_daily(int i)
{
    char start[32];
    // The 50 series are spread over the working day: i = 37 gives hour 8 + 7 = 15 and minute 3 *
    // 15 = 45, so 15:45. From i = 40 the minutes wrap to 00 and the starts of the first ten series
    // come round again.
    std::snprintf(start, sizeof start, "20261201T%02d%02d00", 8 + i % 10, (i / 10) % 4 * 15);
    return std::string(head) + "BEGIN:VEVENT\r\nUID:serie-" + std::to_string(i)
        + "@bench.example\r\nDTSTAMP:20261201T000000Z\r\nDTSTART;TZID=Europe/Madrid:" + start
        + "\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5000\r\nSUMMARY:Serie " + std::to_string(i)
        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string stranger_minutely(int i)
{
    // The index is a single digit of the hour, so i has to stay below 10. The rule has no COUNT or
    // UNTIL: over eight days one such series has 8 * 1,440 = 11,520 occurrences, against 8 for a
    // daily one.
    return std::string(head) + "BEGIN:VEVENT\r\nUID:minutely-" + std::to_string(i)
        + "@stranger.example\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:20261215T1" + std::to_string(i)
        + "0000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY\r\nSUMMARY:Cada minuto\r\n"
          "ORGANIZER:mailto:stranger@stranger.example\r\n"
        + me_waiting + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

Fixture& minutely_fixture()
{
    // Google Benchmark calls a benchmark function several times while it looks for an iteration
    // count that fills MinTime. Keeping the fixture in a static builds it once, for those calls
    // and for both minutely benchmarks.
    static std::unique_ptr<Fixture> f;
    if (f)
        return *f;
    f = std::make_unique<Fixture>();
    f->add_synced_calendar();
    for (int i = 0; i < 50; ++i)
        f->put(engine::local_calendar_id, own_daily(i));
    for (int i = 0; i < 3; ++i)
        f->pulled("dav:0", "/cal/dav/minutely-" + std::to_string(i) + ".ics", stranger_minutely(i));
    return *f;
}

void BM_MinutelyListing(benchmark::State& state)
{
    auto& f = minutely_fixture();
    size_t listed = 0;
    for (auto _ : state) {
        auto list = engine::invitations(*f.engine, engine::IncludeAnswered::No);
        if (!list)
            die(list.error().to_string());
        listed = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["listed"] = double(listed);
}

void BM_MinutelyAgenda(benchmark::State& state)
{
    auto& f = minutely_fixture();
    uint64_t pending = 0;
    for (auto _ : state) {
        auto agenda = engine::agenda(*f.engine, 8, 40);
        if (!agenda)
            die(agenda.error().to_string());
        // The count is kept so that the table shows whether the agenda saw the stranger's
        // invitations, not just how long it took.
        pending = agenda->pending_invites;
        benchmark::DoNotOptimize(agenda);
    }
    state.counters["pending"] = double(pending);
}

BENCHMARK(BM_MinutelyListing)->Name("minutely/invitations")->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinutelyAgenda)->Name("minutely/agenda")->MinTime(1.0)->Unit(benchmark::kMillisecond);

// ---- huge/KiB ----

std::string huge_invitation(int i, int64_t kib)
{
    // The description is one unfolded content line of kib * 1024 octets: 921,600 for 900 KiB. The
    // day of DTSTART is the digit i + 1, so i has to stay below 9.
    return std::string(head) + "METHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:huge-" + std::to_string(i)
        + "@bench.example\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:2027010" + std::to_string(i + 1)
        + "T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Grande\r\nDESCRIPTION:" + std::string(size_t(kib) * 1024, 'x') + "\r\n"
        + ana + me_waiting + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct HugeFixture {
    Fixture fixture;
    int refused = 0;
};

HugeFixture& huge_fixture(int64_t kib)
{
    static std::map<int64_t, std::unique_ptr<HugeFixture>> fixtures;
    // Looking up a new size inserts an empty pointer, which the code below fills; later calls with
    // that size find it set and import nothing. References into a std::map survive later
    // insertions.
    auto& slot = fixtures[kib];
    if (slot)
        return *slot;
    slot = std::make_unique<HugeFixture>();
    for (int i = 0; i < 5; ++i) {
        // Refusals are counted while the fixture is built, so the number belongs to the size and
        // is the same for each call that reuses it.
        if (!engine::import_ics(*slot->fixture.engine, huge_invitation(i, kib), "mail"))
            ++slot->refused;
    }
    return *slot;
}

void BM_HugeListing(benchmark::State& state)
{
    auto& f = huge_fixture(state.range(0));
    size_t listed = 0;
    for (auto _ : state) {
        auto list = engine::invitations(*f.fixture.engine, engine::IncludeAnswered::No);
        if (!list)
            die(list.error().to_string());
        listed = list->size();
        benchmark::DoNotOptimize(list);
    }
    state.counters["listed"] = double(listed);
    // Read this beside "listed": a fast listing means little if the large messages were refused
    // and never stored.
    state.counters["refused"] = double(f.refused);
}

// The second size is 19 * 1,024 = 19,456 KiB, or 19 MiB in each of the five messages.
BENCHMARK(BM_HugeListing)->Name("huge")->Arg(900)->Arg(19 * 1024)->MinTime(1.0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Initialize takes the --benchmark flags out of argv and has to come before the run, which
    // applies the filter to the registered cases.
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter(SummaryReporter::Key::WholeName, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n| case | ms | listed or pending | refused |\n|---|---:|---:|---:|\n");
    for (auto const& [name, ms] : reporter.time_per_iteration) {
        auto& counters = reporter.counters[name];
        // The listing cases set "listed" and the agenda sets "pending". The cancel rows set
        // neither, so they show 0 in this column.
        double const count = counters.count("listed") ? counters["listed"] : counters["pending"];
        std::printf("| %s | %.1f | %.0f | %.0f |\n", name.c_str(), ms, count, counters["refused"]);
    }
    return 0;
}
