#pragma once

#include <zeltocal/clock.h>
#include <zeltocal/error.h>
#include <zeltocal/time.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/text_hash.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zeltocal_core::model {
struct VCalendar;
}

// The local store: one SQLite database (calendar.db) holding accounts, calendars, calendar objects
// with their iCalendar text, the outbox of changes waiting for a server, the trash, received
// invitations, the undo journal and a few settings rows. This is the only code that runs SQL on it.
//
// An operation that writes several statements (an upsert, an enqueue, a journal row with its
// pruning) runs them in one transaction of its own, or joins the transaction the calling thread
// holds (see store::Transaction). A caller whose change spans several operations opens a
// Transaction around them, so a failure or a crash leaves the whole change or none of it. Every
// SQLite failure is returned as an Error carrying SQLite's own message; nothing throws and nothing
// is logged.
namespace zeltocal_core::store {

// The code of the refusal of a text that does not parse as iCalendar ("objeto iCalendar ilegible").
inline constexpr std::string_view unreadable_object_code = "store/unreadable-object";

// One row of `objects` as handed out.
struct StoredObject {
    int64_t id = 0;
    std::string calendar_id {};
    std::string remote_id {};
    std::string uid {};                 // UID of the document's first event, empty when none
    // The server's last known version of the object (see Store::server_version), absent when the
    // server never had it.
    std::optional<std::string> etag {};
    std::string ics {};                 // the whole iCalendar document
    bool dirty = false;              // a local change waits to be accepted by the server

    bool operator==(StoredObject const&) const = default;
};

// Whether an upserted object carries a local change that still has to reach its server.
enum class Dirty : bool { No = false, Yes = true };

// One queued change of `outbox`; `id` is the queue order.
struct OutboxEntry {
    int64_t id = 0;
    std::string calendar_id {};
    std::string remote_id {};
    std::string op {}; // "put" or "delete", as the engine passed it
    std::optional<std::string> etag {};
    int64_t attempts = 0;
    std::optional<std::string> last_error {};
    // The journal id of the change the row belongs to when that change wrote several series (a split,
    // a move): such rows are sent as one change and withdrawn together.
    std::optional<int64_t> change_id {};
    // What the row needs beyond its object: for a deletion that takes back a create whose answer was
    // lost, the text that create sent. Empty otherwise.
    std::string payload {};

    bool operator==(OutboxEntry const&) const = default;
};

// One row of `trash` without its text.
struct TrashItem {
    int64_t id = 0;
    std::string calendar_id {};
    std::string uid {};
    std::string summary {};
    int64_t deleted_at = 0; // Unix seconds
    std::string reason {};     // "deleted", "conflict", "gone", "readonly", "failed"

    bool operator==(TrashItem const&) const = default;
};

// What store::take_trash hands back.
struct TakenTrash {
    std::string calendar_id {};
    std::string ics {};

    bool operator==(TakenTrash const&) const = default;
};

// One undo step for one object: its text before the action, absent when the action created it.
struct JournalEntry {
    std::string calendar_id {};
    std::string remote_id {};
    std::optional<std::string> before {};

    bool operator==(JournalEntry const&) const = default;
};

// What store::take_journal hands back.
struct TakenJournal {
    std::string label {};
    std::vector<JournalEntry> entries {};

    bool operator==(TakenJournal const&) const = default;
};

// JSON-valued fields (`Account::config`, `Calendar::sync_state`) hold compact JSON text. They are
// written as the value's compact text; a stored text that is not valid JSON reads as "null", and a
// field that is not valid JSON is written as "null" too, so what is read back is what was stored.
struct Account {
    std::string id {};
    std::string kind {};
    std::string name {};
    std::string email {};
    std::string config = "{}";
    std::optional<int64_t> last_sync {}; // Unix seconds of the last sync without error
    std::optional<std::string> last_error {};
    int64_t position = 0;

    bool operator==(Account const&) const = default;
};

struct Calendar {
    std::string id {};
    std::string account_id {};
    std::string remote_id {};
    std::string name {};
    std::optional<std::string> color {}; // the provider's colour, when any
    std::string ink = "azul";         // the colour name the program paints the calendar with
    bool readonly = false;
    bool enabled = true;
    bool is_default = false;
    std::string sync_state = "{}";
    int64_t position = 0;
    // The reminders, in minutes before the start, of the calendar's events that use its defaults
    // (Google's default reminders other than e-mail).
    std::vector<int64_t> default_reminders {};

    bool operator==(Calendar const&) const = default;
};

struct Invite {
    std::string id {};
    std::string uid {};
    std::string ics {};
    std::string source {};
    int64_t received = 0;          // Unix seconds of the first receipt
    std::string state = "pending"; // "pending", "dismissed", "cancelled", "responded"
    std::optional<std::string> responded {};

    bool operator==(Invite const&) const = default;
};

// What tells whether the database changed: the data version (commits of other connections) and the
// rows this connection changed.
struct ChangeStamp {
    int64_t data_version = 0;
    int64_t own_changes = 0;

    bool operator==(ChangeStamp const&) const = default;
};

// The store's hash of texts (zeltocal_core/text_hash.h).
using zeltocal_core::text_hash;

// The journal's `entries` column: a compact JSON array of {"calendarId","remoteId","before"} objects
// in that key order, an absent `before` as null. Never fails.
std::string write_journal_entries(std::vector<JournalEntry> const& entries);
// Reads that form, and beyond it white space, extra keys (ignored), a missing "before" and entries
// written as arrays of the three values. Refuses missing ids, a repeated key, a wrong type, trailing
// text and nesting deeper than 128 levels.
zeltocal::Result<std::vector<JournalEntry>> read_journal_entries(std::string_view text);

class Store;

// The bytes of parsed documents the parse cache keeps unless told otherwise: some ten thousand
// ordinary events, more than a month of a busy calendar.
inline constexpr size_t parse_cache_default_bytes = size_t(32) << 20;
// The bytes of parsed documents the invitations' parse cache keeps: every invitation an import
// accepts fits several times over.
inline constexpr size_t invite_cache_bytes = size_t(16) << 20;

// Opens or creates the database at `path` (creating its folder chain), in WAL mode with a 5-second
// busy timeout, and runs the schema batch. `tz` is the local zone used for object spans. `clock`
// gives every "now" the store writes; it must outlive the store. Errors: the file-system error of
// the folder; "abrir {path}" with SQLite's message as cause when the file cannot be opened;
// SQLite's message alone when the schema batch fails (a file that is not a database).
zeltocal::Result<std::shared_ptr<Store>> open(std::filesystem::path const& path, model::Zone tz,
    zeltocal::Clock const& clock = zeltocal::system_clock());

// The store, shared by reference counting. Every method may be called from any thread. Unless its
// comment says otherwise, a method takes the connection lock for its whole run; the methods that
// change or delete objects take the parse-cache lock inside it (lock order: connection, then cache).
// No method calls another while holding a lock.
class Store {
public:
    ~Store();
    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;

    // The local zone handed in at open.
    model::Zone const& tz() const { return m_tz; }

    // ---- Objects ----

    // Parses the text (before locking), derives uid, summary, span and the recurring flag, and
    // inserts or replaces the row of (calendar, remote id), keeping the id of an existing row; the
    // parsed document goes into the parse cache. An unparsable text gives "objeto iCalendar ilegible"
    // (code unreadable_object_code) with the parse error as cause and writes nothing. A given etag
    // becomes the server's version of (calendar, remote id); without one the object takes the version
    // already known for it, if any.
    zeltocal::Result<int64_t> upsert_object(std::string_view calendar_id, std::string_view remote_id,
        std::optional<std::string_view> etag, std::string_view ics, Dirty dirty);
    // After the server accepted a push: gives the row the new remote id and etag; `dirty` stays set
    // only when `pushed_hash` is given and the row's text no longer has that hash. Re-keys the
    // calendar's outbox rows when the remote id changed. No row: nothing happens.
    zeltocal::Result<void> mark_pushed(std::string_view calendar_id, std::string_view old_remote_id,
        std::string_view new_remote_id, std::optional<std::string_view> etag, std::optional<uint64_t> pushed_hash);
    // Deletes the row (a missing row is not an error) and its parse-cache entry. The server's version
    // of the id stays: the server holds the object until a deletion reaches it.
    zeltocal::Result<void> delete_object(std::string_view calendar_id, std::string_view remote_id);
    // The server's last known version of what it holds under (calendar, remote id): its etag, or a mark
    // the engine keeps for a write whose answer was lost; absent when the server holds nothing there as
    // far as this device knows. It lives apart from objects and queued rows, so replacing, withdrawing
    // or undoing a local change never loses it.
    zeltocal::Result<std::optional<std::string>> server_version(std::string_view calendar_id, std::string_view remote_id);
    // Notes the server's version of (calendar, remote id), also on a local object of that id.
    zeltocal::Result<void> set_server_version(std::string_view calendar_id, std::string_view remote_id,
        std::string_view etag);
    // The server holds nothing under (calendar, remote id) any more: its version is forgotten, also by
    // a local object of that id (whose next write is then a create).
    zeltocal::Result<void> forget_server_version(std::string_view calendar_id, std::string_view remote_id);
    // The server removed the object: the local row and the server's version both go.
    zeltocal::Result<void> delete_removed_object(std::string_view calendar_id, std::string_view remote_id);
    zeltocal::Result<std::optional<StoredObject>> object(int64_t id);
    zeltocal::Result<std::optional<StoredObject>> object_by_remote(std::string_view calendar_id,
        std::string_view remote_id);
    zeltocal::Result<std::vector<StoredObject>> objects_by_uid(std::string_view uid);
    // The id of the calendar's first object of the UID in the order objects_by_uid gives (the lowest
    // row id), without reading the objects; 0 when the calendar has none.
    zeltocal::Result<int64_t> first_object_of_uid(std::string_view calendar_id, std::string_view uid);
    zeltocal::Result<std::vector<StoredObject>> objects_in_calendar(std::string_view calendar_id);
    // Objects of the calendars that start before `to` plus one day and end at or after `from` minus
    // one day (or never end); "series:" masters are left out. The caller filters occurrences exactly.
    // An empty calendar list returns at once without locking.
    zeltocal::Result<std::vector<StoredObject>> objects_in_range(std::vector<std::string> const& calendar_ids,
        zeltocal::Instant from, zeltocal::Instant to);
    // Remote id to etag of every object of the calendar.
    zeltocal::Result<std::map<std::string, std::optional<std::string>>> object_etags(std::string_view calendar_id);
    // The parsed document of the object, shared read-only: from the parse cache when its entry was
    // parsed from the same text, else parsed now and cached. Null when the text does not parse.
    // Takes only the cache lock, never while parsing.
    std::shared_ptr<model::VCalendar const> parsed_object(StoredObject const& object);
    // Bounds the parse cache to about `bytes` of parsed documents, by an estimate of what each holds;
    // the least recently used leave first, at once if need be. Takes only the cache lock.
    void set_parse_cache_limit(size_t bytes);
    // The estimated bytes of the documents the parse cache holds now. Takes only the cache lock.
    size_t parse_cache_bytes();
    // Empties the parse cache (documents shared elsewhere live on), for after work that filled it
    // with documents no reader asked for, such as a large pull. Takes only the cache lock.
    void drop_parsed();
    // Objects whose summary or text holds `text` (ASCII case-insensitive; "%" and "_" are matched
    // literally), newest first start first, at most `limit`.
    zeltocal::Result<std::vector<StoredObject>> search(std::string_view text, int64_t limit);
    // Changes between two calls exactly when another connection committed in between.
    zeltocal::Result<int64_t> data_version();
    // Changes between two calls whenever any connection, this one included, changed a row in between.
    zeltocal::Result<ChangeStamp> change_stamp();

    // ---- Outbox ----

    // Replaces any queued entry of (calendar, remote id) with a new one at the end of the queue; the new
    // entry stays in the change of the one it replaces. The etag is kept in the row as given, for the
    // record: what the push sends is the server's version (server_version).
    zeltocal::Result<void> enqueue(std::string_view calendar_id, std::string_view remote_id, std::string_view op,
        std::optional<std::string_view> etag, std::string_view payload = {});
    // Every entry, or the calendar's entries, oldest first.
    zeltocal::Result<std::vector<OutboxEntry>> outbox(std::optional<std::string_view> calendar_id = std::nullopt);
    zeltocal::Result<void> delete_outbox(int64_t id);
    // Puts the queued entry of (calendar, remote id), if any, into the change `change_id`, or into none.
    zeltocal::Result<void> set_outbox_change(std::string_view calendar_id, std::string_view remote_id,
        std::optional<int64_t> change_id);
    zeltocal::Result<void> mark_outbox_failed(int64_t id, std::string_view error);
    // The remote ids of the calendar's queued entries, oldest first.
    zeltocal::Result<std::vector<std::string>> pending_remote_ids(std::string_view calendar_id);
    zeltocal::Result<int64_t> outbox_count();

    // ---- Trash ----

    // Parses the text (before locking; a parse error is returned unchanged), inserts the item and
    // then purges items deleted more than 30 days ago. Returns the new id.
    zeltocal::Result<int64_t> add_trash(std::string_view calendar_id, std::string_view ics, std::string_view reason);
    // Newest first.
    zeltocal::Result<std::vector<TrashItem>> trash_items();
    // Reads and deletes the item; absent when there is none.
    zeltocal::Result<std::optional<TakenTrash>> take_trash(int64_t id);
    // Reads the item without deleting it; absent when there is none.
    zeltocal::Result<std::optional<TakenTrash>> peek_trash(int64_t id);

    // ---- Undo journal ----

    // A new change id, higher than every id given before (journal ids included): never given twice,
    // whatever was taken or deleted since.
    zeltocal::Result<int64_t> next_change_id();
    // Inserts one action under a new change id (next_change_id) and keeps only the 200 most recent
    // ids. Returns the new id.
    zeltocal::Result<int64_t> add_journal(std::string_view label, std::vector<JournalEntry> const& entries);
    // Reads and deletes the action; absent when there is none. Unreadable entries are an error (the
    // row is gone by then).
    zeltocal::Result<std::optional<TakenJournal>> take_journal(int64_t id);
    // Reads the action without deleting it; absent when there is none. Unreadable entries are an error.
    zeltocal::Result<std::optional<TakenJournal>> peek_journal(int64_t id);
    // The entries of every action newer than `id`, oldest first; rows whose entries cannot be read are
    // left out.
    zeltocal::Result<std::vector<JournalEntry>> journal_entries_after(int64_t id);

    // ---- Accounts, calendars, invitations, settings ----

    zeltocal::Result<void> upsert_account(Account const& account);
    // Deletes, in one transaction, the account's outbox entries, the trash rows of its calendars, the
    // undo journal rows that name one of its calendars (they hold its events' texts; a row whose
    // entries cannot be read stays) and the account (its calendars and objects by cascade), and notes
    // an existing account among the removed_accounts; then empties the parse cache. Invitations stay.
    zeltocal::Result<void> delete_account(std::string_view id);
    // The accounts deleted whose vault entries may still be there, in the order they were deleted.
    zeltocal::Result<std::vector<std::string>> removed_accounts();
    // Forgets a deleted account once its vault entries are gone.
    zeltocal::Result<void> forget_removed_account(std::string_view id);
    // In position order, ties in insertion order.
    zeltocal::Result<std::vector<Account>> accounts();
    // Looks the id up in store::accounts (holding the lock only while the list is read).
    zeltocal::Result<std::optional<Account>> account(std::string_view id);
    // With a last sync time sets both columns; without it only last_error.
    zeltocal::Result<void> set_account_status(std::string_view id, std::optional<int64_t> last_sync,
        std::optional<std::string_view> last_error);
    // Inserts or updates by id; an existing calendar keeps its account.
    zeltocal::Result<void> upsert_calendar(Calendar const& calendar);
    // Deletes the calendar's outbox entries and the calendar (its objects by cascade), then empties
    // the parse cache.
    zeltocal::Result<void> delete_calendar(std::string_view id);
    // In account order (position, insertion), then calendar position, then name.
    zeltocal::Result<std::vector<Calendar>> calendars();
    zeltocal::Result<std::optional<Calendar>> calendar(std::string_view id);
    zeltocal::Result<void> set_sync_state(std::string_view id, std::string_view sync_state_json);
    // Inserts or updates by id; an existing invitation keeps its uid and first `received`.
    zeltocal::Result<void> upsert_invite(Invite const& invite);
    // Newest received first.
    zeltocal::Result<std::vector<Invite>> invites();
    // The row of the id, or nothing.
    zeltocal::Result<std::optional<Invite>> invite(std::string_view id);
    // The rows of the UID, newest received first.
    zeltocal::Result<std::vector<Invite>> invites_of_uid(std::string_view uid);
    // The rows in the state, newest received first.
    zeltocal::Result<std::vector<Invite>> invites_in_state(std::string_view state);
    // The parsed document of the invitation's text (invalid UTF-8 read as U+FFFD), shared read-only:
    // from the invitations' parse cache when it holds this row parsed from the same text, else parsed
    // now and cached, the least recently used leaving first past invite_cache_bytes. Null when the
    // text does not parse. Takes only the cache lock, never while parsing.
    std::shared_ptr<model::VCalendar const> parsed_invite(Invite const& invite);
    zeltocal::Result<void> set_invite_state(std::string_view id, std::string_view state,
        std::optional<std::string_view> responded);
    zeltocal::Result<std::optional<std::string>> setting(std::string_view key);
    zeltocal::Result<void> set_setting(std::string_view key, std::string_view value);

    // ---- Test seam ----

    // The `nth` SQL statement the store starts from now on (1 = the next; BEGIN, COMMIT, SAVEPOINT
    // and RELEASE count, rolling back does not) fails with "fallo inyectado" instead of running; 0
    // disarms. It fires once. For tests of what a failure part way through a change leaves behind.
    void fail_statement_for_testing(int64_t nth);
    // While `full` holds, the database cannot grow beyond the pages it has now (PRAGMA
    // max_page_count): a write that needs another page fails as it would on a full disk. False lifts
    // the cap again.
    void limit_size_for_testing(bool full);

    struct Impl;

private:
    friend class Transaction;
    friend class Savepoint;
    friend zeltocal::Result<std::shared_ptr<Store>> open(std::filesystem::path const&, model::Zone,
        zeltocal::Clock const&);
    Store(std::unique_ptr<Impl> impl, model::Zone tz);
    // The invitations whose column (a fixed name, never outside text) equals the value.
    zeltocal::Result<std::vector<Invite>> invites_where(std::string_view column, std::string_view value);

    std::unique_ptr<Impl> m_impl;
    model::Zone m_tz;
};

// How many writes a transaction is for.
enum class TransactionSize { Small, Large };

// A write transaction on the store (BEGIN IMMEDIATE), committed by commit() and rolled back when it
// ends otherwise: on an error return, an exception or a crash, none of its writes remain. It holds
// the store's connection lock from begin to end, so no other thread's statement runs in between;
// the store's methods called on the same thread run inside it. Never hold one across a network
// call. It must end on the thread that began it; scopes end in the reverse order of their begin.
//
// A statement that fails in a way that ends the transaction, or may have (a full disk, whose error
// reads "disco lleno" with code "store/full"; an I/O error; a lack of memory), fails the whole
// transaction: SQLite may already have undone it, so every later statement of it, savepoints and
// commit included, is refused with code "store/transaction-failed" until it ends, and none of its
// writes stay.
//
// Nesting: a Transaction begun while the same thread already holds one joins it as a savepoint. Its
// commit() keeps its writes for the outer transaction to commit; ending it uncommitted undoes only
// its own writes, and the outer one decides whether to go on. The parse cache drops every entry
// written inside a scope that rolls back.
class Transaction {
public:
    // Errors: SQLite's message when the transaction cannot begin (another process held the write
    // lock past the busy timeout). Nothing is held then. A Large transaction (thousands of objects
    // written at once) lets SQLite keep up to 64 MiB of changed pages in memory until it ends, so
    // each is written to the database once; joined to an outer transaction, the outer one decides.
    static zeltocal::Result<Transaction> begin(Store& store, TransactionSize size = TransactionSize::Small);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(Transaction const&) = delete;
    ~Transaction();

    // Commits (or, when joined, keeps the writes for the outer transaction). On failure the
    // transaction is rolled back and the error returned. Either way the scope has ended.
    zeltocal::Result<void> commit();
    // True when this transaction joined an outer one of the same thread.
    bool joined() const { return m_level > 0; }

private:
    Transaction(Store::Impl& impl, size_t level, size_t cache_mark);

    Store::Impl* m_impl = nullptr; // null once ended or moved from
    size_t m_level = 0;
    size_t m_cache_mark = 0;
};

// A savepoint within the transaction the calling thread holds: release() keeps its writes for the
// transaction, ending it otherwise rolls back to where it began and the transaction goes on. Same
// thread and ordering rules as Transaction.
class Savepoint {
public:
    // Errors: "no hay ninguna transacción abierta" (code "store/no-transaction") when the calling
    // thread holds no transaction on this store; SQLite's message when the savepoint cannot be set.
    static zeltocal::Result<Savepoint> begin(Store& store);

    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(Savepoint const&) = delete;
    ~Savepoint();

    // Releases the savepoint into the transaction; on failure rolls back to it and returns the error.
    zeltocal::Result<void> release();

private:
    explicit Savepoint(Transaction inner);

    Transaction m_inner;
};

// Runs `write` (a callable returning a Result) inside a Transaction on `store` and commits when it
// succeeds. Returns its result, or the error of beginning, of `write` or of the commit; on an error
// nothing `write` did stays.
template<typename F>
auto in_transaction(Store& store, F&& write) -> std::invoke_result_t<F&>
{
    auto txn = Transaction::begin(store);
    if (txn.is_error())
        return txn.release_error();
    auto result = write();
    if (result.is_error())
        return result;
    if (auto committed = txn->commit(); committed.is_error())
        return committed.release_error();
    return result;
}

} // namespace zeltocal_core::store
