/*
 * Stores accounts, calendars, invitations and plain key and value settings. Account config and
 * calendar sync state are JSON text that goes through compact_json both when saved and when read,
 * so callers get valid JSON whatever the row holds. Saving is an upsert by id, and looking up one
 * account or calendar searches the full ordered list. Deleting either one first clears rows that
 * refer to it only by text, then drops the document cache once the transaction is committed.
 * Parsed invitations have a cache of their own.
 */
#include <zeltocal_core/store.h>

#include "store/document.h"
#include "store/store_impl.h"

#include <zeltocal/text.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zeltocal_core::store {

using sqlite::param;
using sqlite::Row;
using zeltocal::Result;

// Rewrites JSON on one line without spaces, and turns text that is not JSON into null. For
// example, { "b": 1, "a": 2 } becomes {"a":2,"b":1}, since nlohmann::json keeps object keys
// sorted.
std::string compact_json(std::string_view text)
{
    try {
        auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded())
            return "null";
        // An indent of -1 means a single line. The replace handler writes U+FFFD for invalid
        // UTF-8, where the default one would throw.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (std::exception const&) {
        // Bad syntax is reported by is_discarded and does not throw; this catches what still can,
        // such as a failed allocation.
        return "null";
    }
}

namespace {

// Deletes the undo journal rows that name a calendar of the account. The rows are read one at a time:
// one may hold the texts of a whole imported batch. A row whose entries cannot be read is left, as
// nothing says whose it is.
Result<void> delete_account_journal(sqlite::Connection& conn, std::string_view account_id)
{
    // Entries name calendars and not accounts, so this has to run while the account's calendars
    // are still in the table.
    auto const calendars = ZC_TRY(conn.query_all(
        "SELECT id FROM calendars WHERE account_id=?", { account_id }, [](Row const& row) { return row.text(0); }));
    if (calendars.empty())
        return {};
    // Only the ids are loaded up front. That query is finished before the loop, so rows can be
    // deleted while walking the list.
    auto const ids = ZC_TRY(
        conn.query_all("SELECT id FROM journal ORDER BY id", {}, [](Row const& row) { return row.integer(0); }));
    for (int64_t const id : ids) {
        auto const text = ZC_TRY(conn.query_one(
            "SELECT entries FROM journal WHERE id=?", { id }, [](Row const& row) { return row.text(0); }));
        auto const entries = read_journal_entries(text);
        if (!entries)
            continue;
        // One matching entry is enough to delete the whole row, so a change that also touched
        // another account can no longer be undone there either.
        bool const names_account = std::any_of(entries->begin(), entries->end(), [&](JournalEntry const& entry) {
            return std::find(calendars.begin(), calendars.end(), entry.calendar_id) != calendars.end();
        });
        if (names_account)
            ZC_TRY(conn.execute("DELETE FROM journal WHERE id=?", { id }));
    }
    return {};
}

// A stored list of minutes: the whole numbers of a JSON array; anything else is left out.
std::vector<int64_t> minutes_list(std::string_view text)
{
    std::vector<int64_t> out;
    // Text that cannot be parsed gives a discarded value, which is not an array, and so an empty
    // list.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_array())
        return out;
    for (auto const& item : value) {
        // A number written with a fraction is not an integer here, even 10.0: [10, 5.5, "x", 30]
        // gives 10 and 30.
        if (item.is_number_integer())
            out.push_back(item.get<int64_t>());
    }
    return out;
}

// The positions follow the SELECT list in Store::accounts; a column added there in the middle
// shifts the ones after it.
Result<Account> read_account(Row const& row)
{
    Account a;
    a.id = ZC_TRY(row.text(0));
    a.kind = ZC_TRY(row.text(1));
    a.name = ZC_TRY(row.text(2));
    a.email = ZC_TRY(row.text(3));
    a.config = compact_json(ZC_TRY(row.text(4)));
    a.last_sync = ZC_TRY(row.optional_integer(5));
    a.last_error = ZC_TRY(row.optional_text(6));
    a.position = ZC_TRY(row.integer(7));
    return a;
}

// The positions follow the SELECT list in Store::calendars.
Result<Calendar> read_calendar(Row const& row)
{
    Calendar c;
    c.id = ZC_TRY(row.text(0));
    c.account_id = ZC_TRY(row.text(1));
    c.remote_id = ZC_TRY(row.text(2));
    c.name = ZC_TRY(row.text(3));
    c.color = ZC_TRY(row.optional_text(4));
    c.ink = ZC_TRY(row.text(5));
    c.readonly = ZC_TRY(row.flag(6));
    c.enabled = ZC_TRY(row.flag(7));
    c.is_default = ZC_TRY(row.flag(8));
    c.sync_state = compact_json(ZC_TRY(row.text(9)));
    c.position = ZC_TRY(row.integer(10));
    c.default_reminders = minutes_list(ZC_TRY(row.text(11)));
    return c;
}

// Shared by three queries, in invites, invite and invites_where, which must all select these seven
// columns in this order.
Result<Invite> read_invite(Row const& row)
{
    Invite i;
    i.id = ZC_TRY(row.text(0));
    i.uid = ZC_TRY(row.text(1));
    i.ics = ZC_TRY(row.text(2));
    i.source = ZC_TRY(row.text(3));
    i.received = ZC_TRY(row.integer(4));
    i.state = ZC_TRY(row.text(5));
    i.responded = ZC_TRY(row.optional_text(6));
    return i;
}

} // namespace

// ---- Accounts ----

Result<void> Store::upsert_account(Account const& account)
{
    std::string config = compact_json(account.config);
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    // An upsert changes the row in place. INSERT OR REPLACE would delete it first, which could set
    // off the cascade to the account's calendars and would change the rowid that breaks ties in
    // the ordering.
    ZC_TRY(impl.conn.execute(
        "INSERT INTO accounts(id,kind,name,email,config,last_sync,last_error,position) VALUES(?,?,?,?,?,?,?,?)\n"
        "  ON CONFLICT(id) DO UPDATE SET kind=excluded.kind,name=excluded.name,email=excluded.email,"
        "config=excluded.config,\n"
        "  last_sync=excluded.last_sync,last_error=excluded.last_error,position=excluded.position",
        { std::string_view(account.id), std::string_view(account.kind), std::string_view(account.name),
            std::string_view(account.email), std::string_view(config), param(account.last_sync),
            param(std::optional<std::string_view>(account.last_error)), account.position }));
    return {};
}

// Removes the account with everything tied to it in one transaction, so a failure at any step
// leaves all of it in place. The steps that find rows through the calendars table must come before
// the account row is deleted.
Result<void> Store::delete_account(std::string_view id)
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    // The outbox and the trash hold calendar ids as plain text, so the cascade does not reach them.
    ZC_TRY(impl.conn.execute(
        "DELETE FROM outbox WHERE calendar_id IN (SELECT id FROM calendars WHERE account_id=?)", { id }));
    ZC_TRY(impl.conn.execute(
        "DELETE FROM server_versions WHERE calendar_id IN (SELECT id FROM calendars WHERE account_id=?)", { id }));
    ZC_TRY(impl.conn.execute(
        "DELETE FROM trash WHERE calendar_id IN (SELECT id FROM calendars WHERE account_id=?)", { id }));
    ZC_TRY(delete_account_journal(impl.conn, id));
    // Remembers the id for removed_accounts until forget_removed_account is called. Selecting from
    // accounts means an unknown id leaves no record, and OR IGNORE accepts an id that is already
    // recorded.
    ZC_TRY(impl.conn.execute("INSERT OR IGNORE INTO removed_accounts(id) SELECT id FROM accounts WHERE id=?", { id }));
    // The cascade takes the calendars along, so after this nothing could be found by account any
    // more.
    ZC_TRY(impl.conn.execute("DELETE FROM accounts WHERE id=?", { id }));
    ZC_TRY(txn.commit());
    std::lock_guard cache_lock(impl.cache_mutex);
    // Reached only after a successful commit; a failed delete returns earlier and leaves the cache
    // as it was. The cache is emptied whole, not just for this account.
    impl.cache.clear();
    return {};
}

// Listed by rowid, the order in which they were recorded.
Result<std::vector<std::string>> Store::removed_accounts()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_all(
        "SELECT id FROM removed_accounts ORDER BY rowid", {}, [](Row const& row) { return row.text(0); });
}

Result<void> Store::forget_removed_account(std::string_view id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute("DELETE FROM removed_accounts WHERE id=?", { id }));
    return {};
}

// Accounts with the same position keep a stable order through rowid.
Result<std::vector<Account>> Store::accounts()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_all(
        "SELECT id,kind,name,email,config,last_sync,last_error,position FROM accounts ORDER BY position, rowid", {}, read_account);
}

// Searches the list from accounts(), so the config is normalised in the same way. An unknown id is
// an empty result, not an error.
Result<std::optional<Account>> Store::account(std::string_view id)
{
    auto all = ZC_TRY(accounts());
    auto it = std::find_if(all.begin(), all.end(), [&](Account const& a) { return a.id == id; });
    if (it == all.end())
        return std::optional<Account> {};
    return std::optional<Account> { std::move(*it) };
}

// Without last_sync the stored time is kept, so a failed sync can record its error and still show
// when the last good one was. last_error is written in both cases, and passing none clears the old
// message.
Result<void> Store::set_account_status(std::string_view id, std::optional<int64_t> last_sync,
    std::optional<std::string_view> last_error)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    if (last_sync) {
        ZC_TRY(impl.conn.execute(
            "UPDATE accounts SET last_sync=?, last_error=? WHERE id=?", { *last_sync, param(last_error), id }));
    } else {
        ZC_TRY(impl.conn.execute("UPDATE accounts SET last_error=? WHERE id=?", { param(last_error), id }));
    }
    return {};
}

// ---- Calendars ----

Result<void> Store::upsert_calendar(Calendar const& calendar)
{
    std::string sync_state = compact_json(calendar.sync_state);
    // Written as a JSON array, the form minutes_list reads back: 10 and 30 become [10,30].
    std::string const reminders = nlohmann::json(calendar.default_reminders).dump();
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    // The conflict clause leaves account_id alone: a calendar never changes account.
    ZC_TRY(impl.conn.execute(
        "INSERT INTO calendars(id,account_id,remote_id,name,color,ink,readonly,enabled,is_default,sync_state,position,"
        "default_reminders) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)\n"
        "  ON CONFLICT(id) DO UPDATE SET name=excluded.name,color=excluded.color,ink=excluded.ink,"
        "readonly=excluded.readonly,\n"
        "  enabled=excluded.enabled,is_default=excluded.is_default,sync_state=excluded.sync_state,"
        "position=excluded.position,remote_id=excluded.remote_id,default_reminders=excluded.default_reminders",
        { std::string_view(calendar.id), std::string_view(calendar.account_id), std::string_view(calendar.remote_id),
            std::string_view(calendar.name), param(std::optional<std::string_view>(calendar.color)),
            std::string_view(calendar.ink), param(calendar.readonly), param(calendar.enabled),
            param(calendar.is_default), std::string_view(sync_state), calendar.position,
            std::string_view(reminders) }));
    return {};
}

// Clears the outbox and the server versions along with the calendar. Unlike delete_account, it
// leaves the trash and the undo journal alone.
Result<void> Store::delete_calendar(std::string_view id)
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    ZC_TRY(impl.conn.execute("DELETE FROM outbox WHERE calendar_id=?", { id }));
    ZC_TRY(impl.conn.execute("DELETE FROM server_versions WHERE calendar_id=?", { id }));
    ZC_TRY(impl.conn.execute("DELETE FROM calendars WHERE id=?", { id }));
    ZC_TRY(txn.commit());
    // As in delete_account, the cache is cleared only once the delete is committed.
    std::lock_guard cache_lock(impl.cache_mutex);
    impl.cache.clear();
    return {};
}

// Ordered by account first, then by the calendar's own position and name. The inner join leaves
// out a calendar whose account row does not exist.
Result<std::vector<Calendar>> Store::calendars()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_all(
        "SELECT c.id,c.account_id,c.remote_id,c.name,c.color,c.ink,c.readonly,c.enabled,c.is_default,c.sync_state,"
        "c.position,c.default_reminders\n"
        "  FROM calendars c JOIN accounts a ON a.id=c.account_id ORDER BY a.position, a.rowid, c.position, c.name", {}, read_calendar);
}

// Looks through calendars(), so it finds exactly what that list shows.
Result<std::optional<Calendar>> Store::calendar(std::string_view id)
{
    auto all = ZC_TRY(calendars());
    auto it = std::find_if(all.begin(), all.end(), [&](Calendar const& c) { return c.id == id; });
    if (it == all.end())
        return std::optional<Calendar> {};
    return std::optional<Calendar> { std::move(*it) };
}

// Writes this one column, so a sync saving its progress does not overwrite a name or color changed
// in the meantime, as upserting an older Calendar would. An unknown id changes nothing and is not
// an error.
Result<void> Store::set_sync_state(std::string_view id, std::string_view sync_state_json)
{
    std::string sync_state = compact_json(sync_state_json);
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute("UPDATE calendars SET sync_state=? WHERE id=?", { std::string_view(sync_state), id }));
    return {};
}

// ---- Invitations ----

Result<void> Store::upsert_invite(Invite const& invite)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    // uid and received stay those of the first receipt.
    ZC_TRY(impl.conn.execute("INSERT INTO invites(id,uid,ics,source,received,state,responded) VALUES(?,?,?,?,?,?,?)\n"
                             "  ON CONFLICT(id) DO UPDATE SET ics=excluded.ics,source=excluded.source,"
                             "state=excluded.state,responded=excluded.responded",
        { std::string_view(invite.id), std::string_view(invite.uid), std::string_view(invite.ics),
            std::string_view(invite.source), invite.received, std::string_view(invite.state),
            param(std::optional<std::string_view>(invite.responded)) }));
    return {};
}

// Latest received first.
Result<std::vector<Invite>> Store::invites()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_all(
        "SELECT id,uid,ics,source,received,state,responded FROM invites ORDER BY received DESC", {}, read_invite);
}

Result<std::optional<Invite>> Store::invite(std::string_view id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_optional(
        "SELECT id,uid,ics,source,received,state,responded FROM invites WHERE id=?", { id }, read_invite);
}

Result<std::vector<Invite>> Store::invites_of_uid(std::string_view uid) { return invites_where("uid", uid); }

Result<std::vector<Invite>> Store::invites_in_state(std::string_view state) { return invites_where("state", state); }

// The column name is joined into the SQL because a bound parameter can stand only for a value. It
// must therefore be a fixed name from the code, as in the two callers above, and never outside
// text; the value itself is bound.
Result<std::vector<Invite>> Store::invites_where(std::string_view column, std::string_view value)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_all("SELECT id,uid,ics,source,received,state,responded FROM invites WHERE "
            + std::string(column) + "=? ORDER BY received DESC",
        { value }, read_invite);
}

// Returns the parsed form of an invitation, or null if its text cannot be parsed. Text that is not
// valid UTF-8 is decoded lossily first, so a stray byte alone does not lose the invitation. The
// result is shared and const, so a caller may keep it after the cache has dropped its own
// reference.
std::shared_ptr<model::VCalendar const> Store::parsed_invite(Invite const& invite)
{
    auto& impl = *m_impl;
    // The id picks the cache slot and the hash of the text tells whether it is current: when an
    // upsert changes the ics, the old document no longer matches, and the new one is put under the
    // same key.
    int64_t const key = int64_t(text_hash(invite.id));
    uint64_t const hash = text_hash(invite.ics);
    {
        std::lock_guard lock(impl.cache_mutex);
        if (auto document = impl.invite_cache.find(key, hash))
            return document;
    }
    // Parsed without any lock: two threads may parse the same row at once; the later insert wins.
    auto parsed = zeltocal::text::is_valid_utf8(invite.ics) ? parse_document(invite.ics)
                                                            : parse_document(zeltocal::text::decode_utf8_lossy(invite.ics));
    // Failures are not cached, so the next call parses the text again.
    if (parsed.is_error())
        return nullptr;
    auto document = parsed.release_value();
    // Measured before the lock is taken, to keep the time under cache_mutex short.
    size_t const bytes = document_bytes(*document);
    std::lock_guard lock(impl.cache_mutex);
    impl.invite_cache.put(key, hash, document, bytes);
    return document;
}

// Unlike last_sync in set_account_status, responded is written even when absent, which clears an
// earlier answer.
Result<void> Store::set_invite_state(std::string_view id, std::string_view state,
    std::optional<std::string_view> responded)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute("UPDATE invites SET state=?, responded=? WHERE id=?", { state, param(responded), id }));
    return {};
}

// ---- Settings ----

Result<std::optional<std::string>> Store::setting(std::string_view key)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_optional(
        "SELECT value FROM settings WHERE key=?", { key }, [](Row const& row) { return row.text(0); });
}

// The same table holds journal.last_id, the counter of next_change_id, so other settings must not
// use that key.
Result<void> Store::set_setting(std::string_view key, std::string_view value)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    ZC_TRY(impl.conn.execute(
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", { key, value }));
    return {};
}

} // namespace zeltocal_core::store
