#include "store_fixture.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zeltocal_core::store::testing {
namespace {

using zeltocal::Result;

std::string ics_of(std::string const& uid)
{
    return event_ics(uid, "Resumen " + uid, "20240105T100000Z", "20240105T110000Z");
}

// Writes one object, its outbox entry and a journal row: the shape of a local change.
Result<void> write_change(Store& store, std::string const& id)
{
    ZC_TRY(store.upsert_object("cal", id, std::nullopt, ics_of(id), Dirty::Yes));
    ZC_TRY(store.enqueue("cal", id, "put", std::nullopt));
    ZC_TRY(store.add_journal("create", { { "cal", id, std::nullopt } }));
    return {};
}

TEST_F(StoreTest, TransactionCommitsWholeOrRollsBackWhole)
{
    RawDb raw(db_path());
    std::string empty = raw.dump();

    // Ended without commit (an error return), and by an exception: nothing stays.
    {
        auto txn = Transaction::begin(*store).value();
        ASSERT_TRUE(write_change(*store, "a"));
        // Another connection sees nothing before the commit.
        EXPECT_EQ(raw.dump(), empty);
    }
    EXPECT_EQ(raw.dump(), empty);
    try {
        auto txn = Transaction::begin(*store).value();
        ASSERT_TRUE(write_change(*store, "b"));
        throw std::runtime_error("x");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(raw.dump(), empty);

    auto txn = Transaction::begin(*store).value();
    EXPECT_FALSE(txn.joined());
    ASSERT_TRUE(write_change(*store, "c"));
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM objects"), 1);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM outbox"), 1);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM journal"), 1);
    // A second commit is refused by code; the store is usable afterwards.
    EXPECT_EQ(txn.commit().error().code(), "store/transaction-ended");
    EXPECT_TRUE(store->enqueue("cal", "d", "put", std::nullopt));
}

TEST_F(StoreTest, NestedScopesUndoOnlyTheirOwnWrites)
{
    EXPECT_EQ(Savepoint::begin(*store).error().code(), "store/no-transaction");

    auto txn = Transaction::begin(*store).value();
    ASSERT_TRUE(write_change(*store, "a"));
    {
        auto failed = Savepoint::begin(*store).value();
        ASSERT_TRUE(write_change(*store, "b"));
    }
    {
        auto kept = Savepoint::begin(*store).value();
        ASSERT_TRUE(write_change(*store, "c"));
        ASSERT_TRUE(kept.release());
    }
    {
        auto joined = Transaction::begin(*store).value();
        EXPECT_TRUE(joined.joined());
        ASSERT_TRUE(write_change(*store, "d"));
        ASSERT_TRUE(joined.commit());
    }
    {
        auto joined = Transaction::begin(*store).value();
        ASSERT_TRUE(write_change(*store, "e"));
    }
    ASSERT_TRUE(txn.commit());
    EXPECT_EQ(store->pending_remote_ids("cal").value(), (std::vector<std::string> { "a", "c", "d" }));
    EXPECT_EQ(RawDb(db_path()).integer("SELECT COUNT(*) FROM journal"), 3);

    // A joined transaction that committed is still undone when the outer one is not committed.
    {
        auto outer = Transaction::begin(*store).value();
        auto inner = Transaction::begin(*store).value();
        ASSERT_TRUE(write_change(*store, "f"));
        ASSERT_TRUE(inner.commit());
    }
    EXPECT_EQ(store->pending_remote_ids("cal").value(), (std::vector<std::string> { "a", "c", "d" }));
}

TEST_F(StoreTest, OtherThreadsWaitForTheTransaction)
{
    auto txn = Transaction::begin(*store).value();
    ASSERT_TRUE(store->enqueue("cal", "first", "put", std::nullopt));
    std::thread other([&] { ASSERT_TRUE(store->enqueue("cal", "other", "put", std::nullopt)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(store->enqueue("cal", "last", "put", std::nullopt));
    ASSERT_TRUE(txn.commit());
    other.join();
    // However the threads were scheduled, the other thread's write lands after the whole transaction.
    EXPECT_EQ(store->pending_remote_ids("cal").value(), (std::vector<std::string> { "first", "last", "other" }));
}

TEST_F(StoreTest, RolledBackWriteLeavesNoParsedDocument)
{
    std::shared_ptr<model::VCalendar const> cached;
    int64_t id = 0;
    {
        auto txn = Transaction::begin(*store).value();
        id = store->upsert_object("cal", "a", std::nullopt, ics_of("a"), Dirty::No).value();
        cached = store->parsed_object(store->object(id).value().value());
        ASSERT_TRUE(cached);
    }
    // Another process stores the same text under the same id: it must be parsed afresh.
    RawDb(db_path()).exec("INSERT INTO objects(id,calendar_id,remote_id,uid,ics,first_start) VALUES("
        + std::to_string(id) + ",'cal','a','a','" + ics_of("a") + "',0)");
    auto fresh = store->parsed_object(store->object(id).value().value());
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.get(), cached.get());
}

// The code of a failed result; empty when it succeeded.
template<typename T>
std::string code_of(Result<T> const& result)
{
    return result ? std::string() : result.error().code();
}

// A write that fails on a full disk may have ended the whole transaction (SQLite rolls it back by
// itself): nothing later of that transaction may run, since it would commit alone, and nothing of it
// stays. The same holds when the write ran inside a savepoint.
TEST_F(StoreTest, AFullDiskFailsTheWholeTransaction)
{
    RawDb raw(db_path());
    std::string const large = event_ics("big", "Grande", "20240105T100000Z", "20240105T110000Z",
        "DESCRIPTION:" + std::string(30000, 'x') + "\r\n");
    for (bool const in_savepoint : { false, true }) {
        std::string const before = raw.dump();
        std::string const id = in_savepoint ? "s" : "t";
        {
            auto txn = Transaction::begin(*store).value();
            ASSERT_TRUE(write_change(*store, id + "1"));
            std::optional<Savepoint> savepoint;
            if (in_savepoint)
                savepoint.emplace(Savepoint::begin(*store).value());
            store->limit_size_for_testing(true);
            auto full = store->upsert_object("cal", id + "big", std::nullopt, large, Dirty::No);
            store->limit_size_for_testing(false);
            ASSERT_FALSE(full) << in_savepoint;
            EXPECT_EQ(full.error().code(), "store/full");
            EXPECT_EQ(full.error().message(), "disco lleno");
            savepoint.reset();

            auto later = store->enqueue("cal", id + "2", "put", std::nullopt);
            EXPECT_EQ(code_of(later), "store/transaction-failed") << in_savepoint;
            EXPECT_EQ(code_of(store->outbox()), "store/transaction-failed") << "reads too";
            EXPECT_EQ(code_of(Savepoint::begin(*store)), "store/transaction-failed");
            EXPECT_EQ(code_of(Transaction::begin(*store)), "store/transaction-failed");
            EXPECT_EQ(code_of(txn.commit()), "store/transaction-failed");
        }
        EXPECT_EQ(raw.dump(), before) << in_savepoint;
        // The failure ended with its transaction.
        ASSERT_TRUE(in_transaction(*store, [&] { return write_change(*store, id + "3"); })) << in_savepoint;
        EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM outbox WHERE remote_id='" + id + "3'"), 1);
    }
}

// Each multi-statement store method, failing at each of its statements, leaves the store as it was.
TEST_F(StoreTest, MethodFailingAtAnyStatementChangesNothing)
{
    ASSERT_TRUE(write_change(*store, "pending:1"));
    ASSERT_TRUE(store->add_trash("cal", ics_of("t"), "deleted"));
    struct Case {
        char const* name;
        std::function<Result<void>()> run;
    };
    Case const cases[] = {
        { "mark_pushed", [&] { return store->mark_pushed("cal", "pending:1", "srv-1", "e", std::nullopt); } },
        { "enqueue", [&] { return store->enqueue("cal", "pending:1", "delete", std::nullopt); } },
        { "add_trash", [&]() -> Result<void> { ZC_TRY(store->add_trash("cal", ics_of("x"), "deleted")); return {}; } },
        { "add_journal", [&]() -> Result<void> { ZC_TRY(store->add_journal("l", {})); return {}; } },
        { "delete_calendar", [&] { return store->delete_calendar("cal"); } },
        { "delete_account", [&] { return store->delete_account("acc"); } },
    };
    RawDb raw(db_path());
    for (auto const& c : cases) {
        std::string before = raw.dump();
        for (int nth = 1;; ++nth) {
            store->fail_statement_for_testing(nth);
            auto result = c.run();
            store->fail_statement_for_testing(0);
            if (result) {
                // Ran to the end; the next case starts from what this one left.
                EXPECT_GT(nth, 2) << c.name << " ran fewer statements than expected";
                EXPECT_NE(raw.dump(), before) << c.name;
                break;
            }
            EXPECT_EQ(result.error().to_string(), "fallo inyectado") << c.name << " statement " << nth;
            ASSERT_EQ(raw.dump(), before) << c.name << " failing at statement " << nth;
        }
    }
}

} // namespace
} // namespace zeltocal_core::store::testing
