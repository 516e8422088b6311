#include "engine_fixture.h"
#include "store_fixture.h"

#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/scoped.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zeltocal_core::store::testing {
namespace {

// One completed write as the writer reports it on the pipe.
struct Report {
    char kind; // 'o' object, 'q' outbox entry, 'j' journal row
    int32_t round;
    int64_t value; // sequence number, or the journal id
};

// What a writer killed part way reported before it died.
struct Killed {
    bool by_signal = false; // false: it ended by itself, with `status`
    int status = 0;
    std::string reported;   // whole records only
};

// Forks a child that runs `work` with the write end of a pipe on which it reports each completed write
// as a record of `record_size` bytes. Once `wait_for` records have arrived, the child runs on for
// `extra` and is killed with SIGKILL. Waiting on the child's progress rather than on a fixed time keeps
// the kill inside the writes however busy the machine is. `work` never returns.
Killed kill_after_progress(std::function<void(int)> const& work, size_t record_size, size_t wait_for,
    std::chrono::microseconds extra)
{
    Killed out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return out;
    pid_t child = fork();
    if (child < 0)
        return out;
    if (child == 0) {
        close(fds[0]);
        work(fds[1]);
        _exit(5);
    }
    close(fds[1]);
    auto read_some = [&] {
        char buffer[4096];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got > 0)
            out.reported.append(buffer, size_t(got));
        return got > 0 || (got < 0 && errno == EINTR);
    };
    // A guard against a writer that hangs, far above any real wait; it never decides a result.
    pollfd pending { fds[0], POLLIN, 0 };
    while (out.reported.size() < wait_for * record_size && poll(&pending, 1, 120'000) > 0 && read_some()) {
    }
    std::this_thread::sleep_for(extra);
    kill(child, SIGKILL);
    waitpid(child, &out.status, 0);
    out.by_signal = WIFSIGNALED(out.status);
    // The writer is gone, so the pipe ends after its last report.
    while (read_some()) {
    }
    close(fds[0]);
    out.reported.resize(out.reported.size() / record_size * record_size);
    return out;
}

[[noreturn]] void run_writer(std::filesystem::path const& path, int round, int report_fd)
{
    auto opened = open(path, model::utc_zone());
    if (!opened)
        _exit(2);
    auto store = opened.release_value();
    for (int64_t i = 0;; ++i) {
        std::string id = std::to_string(round) + "-" + std::to_string(i);
        auto text = event_ics("u" + id, "Escrito " + id, "20240105T100000Z", "20240105T110000Z");
        if (!store->upsert_object("cal", "o" + id, std::nullopt, text, Dirty::Yes))
            _exit(3);
        Report r { 'o', round, i };
        if (write(report_fd, &r, sizeof r) != sizeof r)
            _exit(4);
        if (!store->enqueue("cal", "q" + id, "put", std::nullopt))
            _exit(3);
        r = { 'q', round, i };
        if (write(report_fd, &r, sizeof r) != sizeof r)
            _exit(4);
        auto journal = store->add_journal("create", { { "cal", "o" + id, std::nullopt } });
        if (!journal)
            _exit(3);
        r = { 'j', round, *journal };
        if (write(report_fd, &r, sizeof r) != sizeof r)
            _exit(4);
    }
}

TEST(StoreCrash, EveryReportedWriteSurvivesSigkill)
{
    TempDir dir;
    auto path = dir.path() / "calendar.db";
    {
        auto store = open(path, model::utc_zone()).release_value();
        ASSERT_TRUE(store->upsert_account(Account { .id = "acc", .kind = "caldav", .name = "C" }));
        ASSERT_TRUE(store->upsert_calendar(Calendar { .id = "cal", .account_id = "acc", .remote_id = "r", .name = "A" }));
    }
    std::random_device device;
    unsigned seed = device();
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> wait_for(2, 40);
    std::uniform_int_distribution<int> extra_us(0, 3'000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<Report> reported;
    for (int round = 0; round < 30; ++round) {
        auto killed = kill_after_progress([&](int fd) { run_writer(path, round, fd); }, sizeof(Report),
            wait_for(random), std::chrono::microseconds(extra_us(random)));
        ASSERT_TRUE(killed.by_signal) << "writer ended by itself with status " << WEXITSTATUS(killed.status);
        for (size_t at = 0; at < killed.reported.size(); at += sizeof(Report)) {
            Report r;
            std::memcpy(&r, killed.reported.data() + at, sizeof r);
            reported.push_back(r);
        }

        auto opened = open(path, model::utc_zone());
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto store = opened.release_value();
        {
            RawDb raw(path);
            ASSERT_EQ(raw.text("PRAGMA integrity_check"), "ok") << "round " << round;
        }
        auto pending = store->pending_remote_ids("cal").value();
        std::set<std::string> queued(pending.begin(), pending.end());
        RawDb raw(path);
        // The newest row may be one the writer committed but could not report before it died.
        int64_t newest_journal = raw.integer("SELECT ifnull(MAX(id), 0) FROM journal");
        for (auto const& rep : reported) {
            std::string id = std::to_string(rep.round) + "-" + std::to_string(rep.value);
            if (rep.kind == 'o') {
                auto object = store->object_by_remote("cal", "o" + id);
                ASSERT_TRUE(object && *object) << "object o" << id << " lost";
            } else if (rep.kind == 'q') {
                ASSERT_TRUE(queued.count("q" + id)) << "outbox entry q" << id << " lost";
            } else if (rep.value > newest_journal - 200) {
                // Older journal rows are trimmed by design.
                ASSERT_EQ(raw.integer("SELECT COUNT(*) FROM journal WHERE id=" + std::to_string(rep.value)), 1)
                    << "journal row " << rep.value << " lost";
            }
        }
    }
    EXPECT_GT(reported.size(), 30u);
}

TEST_F(StoreTest, ConcurrentCallersShareTheConnection)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string id = std::to_string(t) + "-" + std::to_string(i);
                auto object_id = store->upsert_object("cal", id, std::nullopt,
                    event_ics(id, "x", "20240105T100000Z", "20240105T110000Z"), Dirty::Yes);
                if (!object_id || !store->enqueue("cal", id, "put", std::nullopt))
                    ++failures;
                auto stored = store->object(*object_id);
                if (!stored || !*stored || !store->parsed_object(**stored))
                    ++failures;
                if (!store->objects_in_range({ "cal" }, zeltocal::Instant::from_unix(0),
                        zeltocal::Instant::from_unix(2'000'000'000)))
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store->outbox_count().value(), 200);
}

} // namespace
} // namespace zeltocal_core::store::testing

namespace engine_test {
namespace {

using core::engine::EditScope;
using core::model::When;
using zeltocal::LocalDateTime;
using zeltocal_core::store::testing::kill_after_progress;
using zeltocal_core::store::testing::RawDb;

class CrashTest : public EngineTest {
public: // the tests name the writers by member pointer
    // Creates series and splits each at its fourth day, reporting one byte per finished operation,
    // until killed.
    [[noreturn]] void run_splitter(int fd)
    {
        reopen();
        for (unsigned i = 0;; i = (i + 1) % 20) {
            auto created = core::engine::create_event(*engine, daily_draft("cd:0", 1 + i, "FREQ=DAILY;COUNT=10"));
            if (!created || write(fd, "c", 1) != 1)
                _exit(3);
            When const cut = When::make_zoned(LocalDateTime::make(2026, 1, 4 + i, 9), "Europe/Madrid");
            auto split = core::engine::update_event(*engine, created->object_id, cut, EditScope::Following,
                daily_draft("cd:0", 4 + i, "FREQ=DAILY;COUNT=7"));
            if (!split || write(fd, "s", 1) != 1)
                _exit(3);
        }
    }

    static constexpr size_t series_per_batch = 3;

    static constexpr std::string_view imported_prefix = "imp";

    static std::string imported_uid(size_t batch, size_t series)
    {
        return std::string(imported_prefix) + std::to_string(batch) + "-" + std::to_string(series);
    }

    // Imports documents of weekly series with a deleted week and a moved one, and adds each preview
    // with its sources in one batch, reporting one byte per finished batch, until killed.
    [[noreturn]] void run_importer(int fd)
    {
        reopen();
        for (size_t batch = 0;; ++batch) {
            std::vector<std::string> bodies;
            for (size_t series = 0; series < series_per_batch; ++series) {
                auto const events = weekly_with_exceptions(imported_uid(batch, series));
                bodies.insert(bodies.end(), events.begin(), events.end());
            }
            auto outcome = core::engine::import_ics(*engine, document("", bodies), "file");
            if (!outcome || outcome->events.size() != series_per_batch)
                _exit(3);
            std::vector<core::engine::DraftAndSource> items;
            for (auto draft : outcome->events) {
                draft.calendar_id = "cd:0";
                items.push_back({ draft, draft.source });
            }
            if (core::engine::create_events(*engine, items).error || write(fd, "b", 1) != 1)
                _exit(3);
        }
    }

    // Each batch is in the store whole or not at all, every batch the importer reported done is there,
    // and each imported series is its source whole, exceptions included.
    void expect_whole_batches(size_t reported)
    {
        auto opened = core::store::open(folder.path() / "calendar.db", core::model::utc_zone());
        ASSERT_TRUE(opened) << opened.error().to_string();
        std::map<size_t, size_t> series_in_batch;
        auto const listed = opened.value()->objects_in_calendar("cd:0").value();
        for (auto const& object : listed) {
            size_t batch = 0;
            std::from_chars(object.uid.data() + imported_prefix.size(), object.uid.data() + object.uid.size(), batch);
            ++series_in_batch[batch];
            // The stored text adds a DTSTAMP and the zone's definition; every line of the source stays.
            auto const bodies = weekly_with_exceptions(object.uid);
            auto const stored = core::model::parse(object.ics);
            ASSERT_TRUE(stored) << object.uid;
            EXPECT_EQ(stored->events.size(), bodies.size()) << object.uid;
            for (auto const& body : bodies)
                for (size_t at = 0, end; (end = body.find("\r\n", at)) != std::string::npos; at = end + 2)
                    EXPECT_NE(object.ics.find(body.substr(at, end + 2 - at)), std::string::npos)
                        << object.uid << " lost " << body.substr(at, end - at);
        }
        for (auto const& [batch, count] : series_in_batch)
            EXPECT_EQ(count, series_per_batch) << "batch " << batch << " is stored in part";
        for (size_t batch = 0; batch < reported; ++batch)
            EXPECT_TRUE(series_in_batch.count(batch)) << "batch " << batch << " was reported done and is lost";
    }

    // Runs `work` in a child process killed at 30 random moments, each after a few of its reports,
    // and after each kill checks the store with `check` (given the number of reports) and
    // expect_whole_changes.
    void kill_at_random_moments(void (CrashTest::*work)(int), std::function<void(size_t)> const& check)
    {
        engine.reset(); // the child opens its own; a connection must not cross fork()
        std::random_device device;
        unsigned const seed = device();
        std::mt19937 moments(seed);
        std::uniform_int_distribution<size_t> wait_for(1, 6);
        std::uniform_int_distribution<int> extra_us(0, 4'000);
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (int round = 0; round < 30; ++round) {
            auto killed = kill_after_progress([&](int fd) { (this->*work)(fd); }, 1, wait_for(moments),
                std::chrono::microseconds(extra_us(moments)));
            ASSERT_TRUE(killed.by_signal) << "writer ended by itself with status " << WEXITSTATUS(killed.status);
            ASSERT_FALSE(killed.reported.empty());
            SCOPED_TRACE("round " + std::to_string(round));
            check(killed.reported.size());
            expect_whole_changes();
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
    }

    // Every change left in the store is whole: each object has its outbox row and the journal entry
    // that created it, each journal entry names an object that exists, and both halves of every split
    // are there. Then empties the tables for the next round.
    void expect_whole_changes()
    {
        auto opened = core::store::open(folder.path() / "calendar.db", core::model::utc_zone());
        ASSERT_TRUE(opened) << opened.error().to_string();
        auto& stored = *opened.value();
        std::map<std::string, std::string> objects;
        auto const listed = stored.objects_in_calendar("cd:0").value();
        for (auto const& o : listed)
            objects.emplace(o.remote_id, o.ics);
        auto pending = stored.pending_remote_ids("cd:0").value();
        std::set<std::string> const queued(pending.begin(), pending.end());
        std::set<std::string> object_ids;
        for (auto const& [id, text] : objects)
            object_ids.insert(id);
        EXPECT_EQ(object_ids, queued) << "objects and outbox rows differ";

        RawDb raw(folder.path() / "calendar.db");
        size_t const rows = size_t(raw.integer("SELECT COUNT(*) FROM journal"));
        std::multiset<std::string> created;
        size_t cut_series = 0;
        for (size_t row = 0; row < rows; ++row) {
            std::string const offset = std::to_string(row);
            auto entries = core::store::read_journal_entries(
                raw.text("SELECT entries FROM journal ORDER BY id LIMIT 1 OFFSET " + offset));
            ASSERT_TRUE(entries);
            for (auto const& entry : *entries) {
                ASSERT_TRUE(objects.count(entry.remote_id)) << "journal names a missing object " << entry.remote_id;
                if (!entry.before)
                    created.insert(entry.remote_id);
                else
                    ++cut_series;
            }
        }
        EXPECT_EQ(created, std::multiset<std::string>(object_ids.begin(), object_ids.end()));
        size_t ended = 0;
        for (auto const& [id, text] : objects)
            ended += text.find("UNTIL=") != std::string::npos;
        EXPECT_EQ(ended, cut_series) << "a series was cut without its new half, or the reverse";
        EXPECT_EQ(objects.size(), rows) << "one journal row per created series and per split";
        raw.exec("DELETE FROM objects; DELETE FROM outbox; DELETE FROM journal");
    }
};

TEST_F(CrashTest, AKilledSplitLeavesWholeChangesOnly)
{
    add_account("cd", "caldav");
    kill_at_random_moments(&CrashTest::run_splitter, [](size_t) {});
}

TEST_F(CrashTest, AKilledImportLeavesWholeBatchesOnly)
{
    add_account("cd", "caldav");
    kill_at_random_moments(&CrashTest::run_importer, [&](size_t reported) { expect_whole_batches(reported); });
}

} // namespace
} // namespace engine_test
