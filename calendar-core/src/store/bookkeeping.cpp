/*
 * Keeps the outbox of changes waiting to be sent, the trash and the undo journal, all on the
 * store's one SQLite connection. Methods built on a single statement, and the two that take a row
 * out, hold conn_mutex; writes that must stand or fall together run in a Transaction. The outbox
 * and the journal share one series of change ids, which next_change_id gives out, so queued
 * entries can be tied to the journal row of the same change.
 */
#include <zeltocal_core/store.h>

#include "store/document.h"
#include "store/store_impl.h"

namespace zeltocal_core::store {

using sqlite::param;
using sqlite::Row;
using zeltocal::Result;

namespace {

constexpr int64_t trash_keep_seconds = 2'592'000; // 30 days
constexpr int64_t journal_keep = 200;
// The settings key of the highest journal id ever given.
constexpr std::string_view last_change_key = "journal.last_id";

// Columns are read by position, so the order here has to match both SELECT lists in Store::outbox.
Result<OutboxEntry> read_outbox_entry(Row const& row)
{
    OutboxEntry e;
    e.id = ZC_TRY(row.integer(0));
    e.calendar_id = ZC_TRY(row.text(1));
    e.remote_id = ZC_TRY(row.text(2));
    e.op = ZC_TRY(row.text(3));
    e.etag = ZC_TRY(row.optional_text(4));
    e.attempts = ZC_TRY(row.integer(5));
    e.last_error = ZC_TRY(row.optional_text(6));
    e.change_id = ZC_TRY(row.optional_integer(7));
    e.payload = ZC_TRY(row.text(8));
    return e;
}

// Leaves out the stored calendar text, which the listing does not select; take_trash is what hands
// it over.
Result<TrashItem> read_trash_item(Row const& row)
{
    TrashItem t;
    t.id = ZC_TRY(row.integer(0));
    t.calendar_id = ZC_TRY(row.text(1));
    t.uid = ZC_TRY(row.text(2));
    t.summary = ZC_TRY(row.text(3));
    t.deleted_at = ZC_TRY(row.integer(4));
    t.reason = ZC_TRY(row.text(5));
    return t;
}

Result<TakenTrash> read_taken_trash(Row const& row)
{
    auto calendar_id = ZC_TRY(row.text(0));
    return TakenTrash { std::move(calendar_id), ZC_TRY(row.text(1)) };
}

// A journal row as stored, with the entries still as JSON text, so take_journal can delete the row
// before parsing it.
struct RawJournal {
    std::string label;
    std::string entries;
};

Result<RawJournal> read_raw_journal(Row const& row)
{
    auto label = ZC_TRY(row.text(0));
    return RawJournal { std::move(label), ZC_TRY(row.text(1)) };
}

} // namespace

// ---- Outbox ----

Result<void> Store::enqueue(std::string_view calendar_id, std::string_view remote_id, std::string_view op,
    std::optional<std::string_view> etag, std::string_view payload)
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    // One entry per object: a change queued again replaces the old entry and moves to the end, still in
    // the change the old entry belonged to (a half of a split edited again before it was sent).
    ZC_TRY(impl.conn.execute("INSERT INTO outbox(calendar_id,remote_id,op,etag,payload,created,change_id) "
                             "VALUES(?,?,?,?,?,?,(SELECT change_id FROM outbox WHERE calendar_id=? AND remote_id=?))",
        { calendar_id, remote_id, op, param(etag), payload.empty() ? std::string_view("") : payload, impl.now(),
            calendar_id, remote_id }));
    // Runs after the insert, whose subquery still needs the old row's change_id. The condition on
    // last_insert_rowid() spares the new row: an entry 7 of change 3 is replaced by, say, entry 12
    // of change 3. Attempts and last_error are not carried over.
    ZC_TRY(impl.conn.execute("DELETE FROM outbox WHERE calendar_id=? AND remote_id=? AND id<>last_insert_rowid()",
        { calendar_id, remote_id }));
    return txn.commit();
}

// Ascending id is the order of queueing, oldest first.
Result<std::vector<OutboxEntry>> Store::outbox(std::optional<std::string_view> calendar_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    if (calendar_id) {
        return impl.conn.query_all("SELECT id,calendar_id,remote_id,op,etag,attempts,last_error,change_id,payload FROM outbox"
                                   " WHERE calendar_id=? ORDER BY id",
            { *calendar_id }, read_outbox_entry);
    }
    return impl.conn.query_all(
        "SELECT id,calendar_id,remote_id,op,etag,attempts,last_error,change_id,payload FROM outbox ORDER BY id", {}, read_outbox_entry);
}

Result<void> Store::delete_outbox(int64_t id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute("DELETE FROM outbox WHERE id=?", { id }));
    return {};
}

// Passing no change_id detaches the entry from its change. If the object has no queued entry,
// nothing is updated and the call still succeeds.
Result<void> Store::set_outbox_change(std::string_view calendar_id, std::string_view remote_id,
    std::optional<int64_t> change_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute("UPDATE outbox SET change_id=? WHERE calendar_id=? AND remote_id=?",
        { param(change_id), calendar_id, remote_id }));
    return {};
}

// The entry stays queued with its payload. Counting inside the UPDATE saves reading the old number
// first.
Result<void> Store::mark_outbox_failed(int64_t id, std::string_view error)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute("UPDATE outbox SET attempts=attempts+1, last_error=? WHERE id=?", { error, id }));
    return {};
}

// Comes in queue order and names an object once, as enqueue keeps one entry per object.
Result<std::vector<std::string>> Store::pending_remote_ids(std::string_view calendar_id)
{
    auto entries = ZC_TRY(outbox(calendar_id));
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (auto& e : entries)
        out.push_back(std::move(e.remote_id));
    return out;
}

Result<int64_t> Store::outbox_count()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_one("SELECT COUNT(*) FROM outbox", {}, [](Row const& row) { return row.integer(0); });
}

// ---- Trash ----

Result<int64_t> Store::add_trash(std::string_view calendar_id, std::string_view ics, std::string_view reason)
{
    // Parsed before the transaction begins, so text that cannot be parsed is refused with nothing
    // written. The uid and summary found here get their own columns, which lets trash_items list
    // without parsing.
    auto document = ZC_TRY(parse_document(ics));
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    Identity identity = identity_of(*document);
    ZC_TRY(impl.conn.execute(
        "INSERT INTO trash(calendar_id,uid,summary,ics,deleted_at,reason) VALUES(?,?,?,?,?,?)",
        { calendar_id, std::string_view(identity.uid), std::string_view(identity.summary), ics, impl.now(), reason }));
    // Read right after the insert, before another insert on this connection can replace the value.
    int64_t id = impl.conn.last_insert_rowid();
    // Purging happens only here; the clock is read again for it.
    ZC_TRY(impl.conn.execute("DELETE FROM trash WHERE deleted_at < ?", { saturating_add(impl.now(), -trash_keep_seconds) }));
    // With the clock at 10,000,000 the limit is 7,408,000; an item deleted at exactly that second
    // is still kept.
    ZC_TRY(txn.commit());
    return id;
}

Result<std::vector<TrashItem>> Store::trash_items()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_all(
        "SELECT id,calendar_id,uid,summary,deleted_at,reason FROM trash ORDER BY deleted_at DESC", {}, read_trash_item);
}

Result<std::optional<TakenTrash>> Store::take_trash(int64_t id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    // Reading and deleting under one hold of the mutex means two threads cannot both get the same
    // item. An unknown id gives an empty result, and the delete then matches nothing.
    auto item = ZC_TRY(impl.conn.query_optional("SELECT calendar_id, ics FROM trash WHERE id=?", { id }, read_taken_trash));
    ZC_TRY(impl.conn.execute("DELETE FROM trash WHERE id=?", { id }));
    return item;
}

// ---- Undo journal ----

Result<int64_t> Store::next_change_id()
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    // An id names a change for as long as anything refers to it (the page's undo, the queued rows of a
    // change of several series), so no id is ever given twice, also after its journal row was taken or
    // deleted: the highest id given is kept among the settings.
    int64_t const last = ZC_TRY(impl.conn.query_one(
        "SELECT MAX(COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key=?),0),"
        "COALESCE((SELECT MAX(id) FROM journal),0),COALESCE((SELECT MAX(change_id) FROM outbox),0))",
        { last_change_key }, [](Row const& row) { return row.integer(0); }));
    // COALESCE is needed for each source, as SQLite's MAX over several arguments is NULL once one
    // of them is NULL. With 41 in the settings, 40 in the journal and 43 in the outbox, the new id
    // is 44; a new store starts at 1.
    int64_t const id = last + 1;
    ZC_TRY(impl.conn.execute("INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)",
        { last_change_key, std::string_view(std::to_string(id)) }));
    ZC_TRY(txn.commit());
    return id;
}

Result<int64_t> Store::add_journal(std::string_view label, std::vector<JournalEntry> const& entries)
{
    auto& impl = *m_impl;
    std::string json = write_journal_entries(entries);
    auto txn = ZC_TRY(Transaction::begin(*this));
    // next_change_id opens its own Transaction inside this one, so Transaction has to allow
    // nesting.
    int64_t const id = ZC_TRY(next_change_id());
    ZC_TRY(impl.conn.execute("INSERT INTO journal(id,ts,label,entries) VALUES(?,?,?,?)",
        { id, impl.now(), label, std::string_view(json) }));
    // Counts ids, not rows: after id 500, rows up to 300 go and 301 to 500 stay. Ids drawn without
    // a journal row use up the window too, so fewer than 200 rows may remain.
    ZC_TRY(impl.conn.execute("DELETE FROM journal WHERE id <= ?", { id - journal_keep }));
    ZC_TRY(txn.commit());
    return id;
}

// Gathers the entries of changes later than id, oldest change first; the change with that id is
// not included.
Result<std::vector<JournalEntry>> Store::journal_entries_after(int64_t id)
{
    auto& impl = *m_impl;
    std::vector<std::string> texts;
    {
        std::lock_guard lock(impl.conn_mutex);
        texts = ZC_TRY(impl.conn.query_all("SELECT entries FROM journal WHERE id>? ORDER BY id", { id },
            [](Row const& row) { return row.text(0); }));
    }
    // The texts are parsed after the mutex is released, so long entries do not hold up other users
    // of the connection.
    std::vector<JournalEntry> out;
    for (auto const& text : texts) {
        auto entries = read_journal_entries(text);
        // A row that cannot be read is passed over, and the rest are still returned.
        if (entries)
            out.insert(out.end(), entries->begin(), entries->end());
    }
    return out;
}

Result<std::optional<TakenJournal>> Store::take_journal(int64_t id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    auto raw = ZC_TRY(impl.conn.query_optional("SELECT label, entries FROM journal WHERE id=?", { id }, read_raw_journal));
    // Deleted before the entries are parsed, so the row is gone even when the parse below returns
    // an error.
    ZC_TRY(impl.conn.execute("DELETE FROM journal WHERE id=?", { id }));
    if (!raw)
        return std::optional<TakenJournal> {};
    auto entries = ZC_TRY(read_journal_entries(raw->entries));
    return std::optional<TakenJournal> { TakenJournal { std::move(raw->label), std::move(entries) } };
}

} // namespace zeltocal_core::store
