#pragma once

#include "state/app_state.h"
#include "loops/change_notifier.h"
#include "loops/sleeper.h"

#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_testing/temp_dir.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace loops_test {

namespace core = zeltocal_core;
namespace lib = zeltocal_desktop_lib::lib;
using namespace std::chrono_literals;

// A clock of its own for the loops' waits: time moves only when the test advances it, and every wait
// a loop starts is recorded, so a test can step a loop from one wait to the next.
class FakeSleeper final : public lib::Sleeper {
public:
    enum class Kind { Sleep, Wait };
    struct Request {
        Kind kind;
        std::chrono::milliseconds duration;
        bool operator==(Request const&) const = default;
    };

    bool sleep(std::chrono::milliseconds duration, std::stop_token const& stop) override
    {
        std::unique_lock lock(m_mutex);
        auto const deadline = record(Kind::Sleep, duration);
        return m_cv.wait(lock, stop, [&] { return m_now >= deadline; });
    }

    lib::Woken wait(lib::ChangeNotifier& notifier, std::chrono::milliseconds timeout,
        std::stop_token const& stop) override
    {
        std::unique_lock lock(m_mutex);
        auto const deadline = record(Kind::Wait, timeout);
        for (;;) {
            // The notifier has no hook for a fake clock: look at it every millisecond.
            if (notifier.try_take())
                return lib::Woken::Signal;
            if (m_now >= deadline)
                return lib::Woken::Timeout;
            if (stop.stop_requested())
                return lib::Woken::Stop;
            m_cv.wait_for(lock, stop, 1ms, [] { return false; });
        }
    }

    void advance(std::chrono::milliseconds by)
    {
        {
            std::lock_guard lock(m_mutex);
            m_now += by;
        }
        m_cv.notify_all();
    }

    // The loop's `n`-th wait (counting from 1), once it has started; fails the test after 10 s.
    Request await_request(size_t n)
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, 10s, [&] { return m_requests.size() >= n; })) {
            ADD_FAILURE() << "the loop never started wait " << n << " (" << m_requests.size() << " so far)";
            return { Kind::Sleep, 0ms };
        }
        return m_requests[n - 1];
    }

    size_t request_count()
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

private:
    std::chrono::milliseconds record(Kind kind, std::chrono::milliseconds duration)
    {
        m_requests.push_back({ kind, duration });
        m_cv.notify_all();
        return m_now + duration;
    }

    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    std::chrono::milliseconds m_now { 0 };
    std::vector<Request> m_requests;
};

inline FakeSleeper::Request sleep_of(std::chrono::milliseconds d) { return { FakeSleeper::Kind::Sleep, d }; }
inline FakeSleeper::Request wait_of(std::chrono::milliseconds d) { return { FakeSleeper::Kind::Wait, d }; }

inline std::ostream& operator<<(std::ostream& out, FakeSleeper::Request const& r)
{
    return out << (r.kind == FakeSleeper::Kind::Sleep ? "sleep " : "wait ") << r.duration.count() << "ms";
}

// A real engine on a temporary data folder: an in-memory credential store, a fixed clock, the zone
// Europe/Madrid, and accounts other than local whose provider cannot be built ("sin servidor"), so a
// sync of them fails quickly with a report, unless the test sets `provider`.
class LoopsTest : public ::testing::Test {
protected:
    static constexpr int64_t now = 1'750'000'000; // 2025-06-15T15:06:40Z

    LoopsTest()
    {
        core::engine::EngineOptions options;
        options.clock = &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        options.keyring = setup;
        options.provider_factory = [this](core::engine::Engine& built, core::store::Account const& account)
            -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
            if (provider)
                return provider(built, account);
            return zeltocal::fail("sin servidor");
        };
        auto opened = core::engine::open(folder.path(), std::nullopt, std::nullopt, std::move(options));
        if (!opened) {
            ADD_FAILURE() << opened.error().to_string();
            return;
        }
        engine = opened.release_value();
        app->data_folder = folder.path();
        app->engine = engine;
    }

    core::store::Store& store() { return engine->store(); }

    // Stores an account of the kind "caldav" with one writable calendar "{id}:0".
    void add_account(std::string const& id, std::optional<int64_t> last_sync = std::nullopt)
    {
        core::store::Account account;
        account.id = id;
        account.kind = "caldav";
        account.position = 1;
        account.last_sync = last_sync;
        ASSERT_TRUE(store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = id + ":0";
        calendar.account_id = id;
        calendar.remote_id = "/cal/" + id + "/";
        ASSERT_TRUE(store().upsert_calendar(calendar));
    }

    void set_ui(std::string const& json) { ASSERT_TRUE(store().set_setting("ui", json)); }

    // From now on every write of a setting fails with "congelada", as a full or broken disk would make
    // it: a trigger put in through a connection of its own.
    void refuse_setting_writes()
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((folder.path() / "calendar.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        char const* sql = "CREATE TRIGGER frozen_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'congelada'); END;"
                          "CREATE TRIGGER frozen_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'congelada'); END;";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    core::engine::ProviderFactory provider;
    zeltocal_testing::TempDir folder;
    zeltocal::FixedClock clock { now };
    zeltocal::SeededRandom random { 7 };
    std::shared_ptr<core::engine::Engine> engine;
    std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
};

} // namespace loops_test
