#include "store_fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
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
    std::uniform_int_distribution<int> delay_us(2'000, 40'000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::vector<Report> reported;
    for (int round = 0; round < 30; ++round) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            run_writer(path, round, fds[1]);
        }
        close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with status " << WEXITSTATUS(status);
        // The writer is gone, so the pipe ends after its last whole report.
        Report r;
        while (read(fds[0], &r, sizeof r) == sizeof r)
            reported.push_back(r);
        close(fds[0]);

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
