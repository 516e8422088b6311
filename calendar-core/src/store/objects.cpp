/*
 * Reads and writes calendar objects in SQLite and keeps their parsed documents in a cache. A write
 * parses the text first, derives the search columns from it, stores both in a transaction and then
 * caches the document under the row id and a hash of the text. Readers get stored text back and
 * ask parsed_object for the document, which parses again only when the cache has no entry with
 * that hash. Server etags live both in server_versions and on the object row, and the methods that
 * change them update the two together. Where both locks are held, conn_mutex is taken before
 * cache_mutex.
 */
#include <zeltocal_core/store.h>

#include "store/document.h"
#include "store/store_impl.h"

namespace zeltocal_core::store {

using sqlite::param;
using sqlite::Row;
using zeltocal::fail;
using zeltocal::Result;

namespace {

// The order of these columns is the order read_object expects; the statements written out in full
// below repeat it.
constexpr std::string_view object_columns = "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects";

// Reads by position, 0 to 6, so a changed column list must change here too. Only the etag may be
// NULL.
Result<StoredObject> read_object(Row const& row)
{
    StoredObject o;
    o.id = ZC_TRY(row.integer(0));
    o.calendar_id = ZC_TRY(row.text(1));
    o.remote_id = ZC_TRY(row.text(2));
    o.uid = ZC_TRY(row.text(3));
    o.etag = ZC_TRY(row.optional_text(4));
    o.ics = ZC_TRY(row.text(5));
    o.dirty = ZC_TRY(row.flag(6));
    return o;
}

Result<int64_t> read_id(Row const& row) { return row.integer(0); }

Result<std::vector<StoredObject>> read_objects(sqlite::Connection& conn, std::string_view sql,
    std::initializer_list<sqlite::Param> params)
{
    return conn.query_all(sql, params, read_object);
}

struct IdAndText {
    int64_t id;
    std::string ics;
};

Result<IdAndText> read_id_and_text(Row const& row)
{
    auto id = ZC_TRY(row.integer(0));
    return IdAndText { id, ZC_TRY(row.text(1)) };
}

struct EtagPair {
    std::string remote_id;
    std::optional<std::string> etag;
};

Result<EtagPair> read_etag_pair(Row const& row)
{
    auto remote_id = ZC_TRY(row.text(0));
    return EtagPair { std::move(remote_id), ZC_TRY(row.optional_text(1)) };
}

// LIKE pattern matching `text` anywhere, with the wildcards and the escape character itself taken
// literally (the statement names '\' as its escape character).
std::string contains_pattern(std::string_view text)
{
    // For example, 50%_a becomes %50\%\_a%, while an empty text gives %%, which matches every
    // text. Going byte by byte cannot split a UTF-8 character, since the escaped ones are ASCII.
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

} // namespace

// Inserts the object or replaces the one with the same calendar and remote id, and returns its row
// id. Text that does not parse is never stored. Without an etag, the last one known for that
// remote id is kept.
Result<int64_t> Store::upsert_object(std::string_view calendar_id, std::string_view remote_id,
    std::optional<std::string_view> etag, std::string_view ics, Dirty dirty)
{
    // Parsing and deriving happen before the lock is taken.
    auto parsed = parse_document(ics);
    if (parsed.is_error()) {
        auto error = parsed.release_error();
        error.context("objeto iCalendar ilegible");
        // The code lets a caller tell unreadable text from a database failure.
        error.set_code(std::string(unreadable_object_code));
        return error;
    }
    auto document = parsed.release_value();
    // parsed_object computes the same hash from the stored text, so the document cached below is
    // found again.
    uint64_t hash = text_hash(ics);
    size_t const bytes = document_bytes(*document);
    auto& impl = *m_impl;
    DerivedColumns columns = derive_columns(*document, m_tz, *impl.clock);

    std::lock_guard conn_lock(impl.conn_mutex);
    int64_t now = impl.now();

    auto txn = ZC_TRY(Transaction::begin(*this));
    // Has to precede the insert below, whose subquery takes the object's etag from this table; the
    // subquery gives NULL when no version is known.
    if (etag) {
        ZC_TRY(impl.conn.execute("INSERT OR REPLACE INTO server_versions(calendar_id,remote_id,etag) VALUES(?,?,?)",
            { calendar_id, remote_id, *etag }));
    }
    // The conflict clause updates the existing row in place, so its id survives; a replacing
    // insert would give it a new one and orphan whatever refers to the old.
    ZC_TRY(impl.conn.execute(
        "INSERT INTO objects(calendar_id,remote_id,uid,etag,ics,summary,first_start,last_end,recurring,dirty,updated) "
        "VALUES(?,?,?,(SELECT etag FROM server_versions WHERE calendar_id=? AND remote_id=?),?,?,?,?,?,?,?)\n"
        "  ON CONFLICT(calendar_id,remote_id) DO UPDATE SET uid=excluded.uid,etag=excluded.etag,ics=excluded.ics,"
        "summary=excluded.summary,\n"
        "  first_start=excluded.first_start,last_end=excluded.last_end,recurring=excluded.recurring,"
        "dirty=excluded.dirty,updated=excluded.updated",
        { calendar_id, remote_id, std::string_view(columns.identity.uid), calendar_id, remote_id, ics,
            std::string_view(columns.identity.summary), columns.first_start, param(columns.last_end),
            param(columns.recurring), param(dirty == Dirty::Yes), now }));
    // Queried rather than taken from the last insert, because SQLite does not set that rowid when
    // the conflict clause turns the insert into an update.
    int64_t id = ZC_TRY(impl.conn.query_one("SELECT id FROM objects WHERE calendar_id=? AND remote_id=?",
        { calendar_id, remote_id }, read_id));
    ZC_TRY(txn.commit());

    // Reached only after a successful commit, so a failed write leaves no document of unsaved text
    // in the cache.
    impl.note_cached(id);
    std::lock_guard cache_lock(impl.cache_mutex);
    impl.cache.put(id, hash, std::move(document), bytes);
    return id;
}

// Records the outcome of a push: the object takes the remote id and etag given and loses its dirty
// mark, unless its text no longer hashes to pushed_hash. Without that hash the mark is cleared
// regardless. The row id and text stay as they are, so a cached document remains valid.
Result<void> Store::mark_pushed(std::string_view calendar_id, std::string_view old_remote_id,
    std::string_view new_remote_id, std::optional<std::string_view> etag, std::optional<uint64_t> pushed_hash)
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    auto current = ZC_TRY(impl.conn.query_optional("SELECT id, ics FROM objects WHERE calendar_id=? AND remote_id=?",
        { calendar_id, old_remote_id }, read_id_and_text));
    // An object that is no longer there counts as success, and nothing has been written yet.
    if (!current)
        return {};
    // Still dirty only when the text changed locally while the push was under way.
    bool dirty = pushed_hash && text_hash(current->ics) != *pushed_hash;
    ZC_TRY(impl.conn.execute("UPDATE objects SET remote_id=?, etag=?, dirty=? WHERE id=?",
        { new_remote_id, param(etag), param(dirty), current->id }));
    // After a rename no object uses the old id, so its version goes too.
    if (new_remote_id != old_remote_id)
        ZC_TRY(impl.conn.execute("DELETE FROM server_versions WHERE calendar_id=? AND remote_id=?",
            { calendar_id, old_remote_id }));
    // Unlike upsert_object, a missing etag here means that the version is unknown: the row is
    // deleted to agree with the NULL just written to the object.
    if (etag) {
        ZC_TRY(impl.conn.execute("INSERT OR REPLACE INTO server_versions(calendar_id,remote_id,etag) VALUES(?,?,?)",
            { calendar_id, new_remote_id, *etag }));
    } else {
        ZC_TRY(impl.conn.execute("DELETE FROM server_versions WHERE calendar_id=? AND remote_id=?",
            { calendar_id, new_remote_id }));
    }
    // Queued operations follow the rename; otherwise they would still name the old id.
    if (new_remote_id != old_remote_id) {
        ZC_TRY(impl.conn.execute("UPDATE outbox SET remote_id=? WHERE calendar_id=? AND remote_id=?",
            { new_remote_id, calendar_id, old_remote_id }));
    }
    return txn.commit();
}

// Removes the object and its cached document but leaves the server_versions row, so a later upsert
// of the same remote id without an etag picks up the old one. Deleting an object that does not
// exist succeeds.
Result<void> Store::delete_object(std::string_view calendar_id, std::string_view remote_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    auto id = ZC_TRY(impl.conn.query_optional("SELECT id FROM objects WHERE calendar_id=? AND remote_id=?",
        { calendar_id, remote_id }, read_id));
    // Dropping the document before the row is harmless if the delete fails: the next use parses
    // the text again.
    if (id) {
        std::lock_guard cache_lock(impl.cache_mutex);
        impl.cache.erase(*id);
    }
    ZC_TRY(impl.conn.execute("DELETE FROM objects WHERE calendar_id=? AND remote_id=?", { calendar_id, remote_id }));
    return {};
}

// Answers from server_versions, so a version can be found even when no object with that remote id
// is stored.
Result<std::optional<std::string>> Store::server_version(std::string_view calendar_id, std::string_view remote_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_optional("SELECT etag FROM server_versions WHERE calendar_id=? AND remote_id=?",
        { calendar_id, remote_id }, [](Row const& row) { return row.text(0); });
}

// Writes the version to both tables in one transaction. If no such object exists, the update
// touches no row and the version is still recorded.
Result<void> Store::set_server_version(std::string_view calendar_id, std::string_view remote_id, std::string_view etag)
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    ZC_TRY(impl.conn.execute("INSERT OR REPLACE INTO server_versions(calendar_id,remote_id,etag) VALUES(?,?,?)",
        { calendar_id, remote_id, etag }));
    ZC_TRY(impl.conn.execute(
        "UPDATE objects SET etag=? WHERE calendar_id=? AND remote_id=?", { etag, calendar_id, remote_id }));
    return txn.commit();
}

// The counterpart of set_server_version: the version row goes and the object, if there is one,
// keeps its text with a NULL etag.
Result<void> Store::forget_server_version(std::string_view calendar_id, std::string_view remote_id)
{
    auto& impl = *m_impl;
    auto txn = ZC_TRY(Transaction::begin(*this));
    ZC_TRY(impl.conn.execute(
        "DELETE FROM server_versions WHERE calendar_id=? AND remote_id=?", { calendar_id, remote_id }));
    ZC_TRY(impl.conn.execute(
        "UPDATE objects SET etag=NULL WHERE calendar_id=? AND remote_id=?", { calendar_id, remote_id }));
    return txn.commit();
}

// Removes the object together with its version. forget_server_version begins its own transaction
// inside this one, so this relies on transactions being able to nest.
Result<void> Store::delete_removed_object(std::string_view calendar_id, std::string_view remote_id)
{
    auto txn = ZC_TRY(Transaction::begin(*this));
    ZC_TRY(delete_object(calendar_id, remote_id));
    ZC_TRY(forget_server_version(calendar_id, remote_id));
    return txn.commit();
}

Result<std::optional<StoredObject>> Store::object(int64_t id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_optional(
        "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE id=?", { id }, read_object);
}

Result<std::optional<StoredObject>> Store::object_by_remote(std::string_view calendar_id, std::string_view remote_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_optional(
        "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE calendar_id=? AND remote_id=?",
        { calendar_id, remote_id }, read_object);
}

// Searches all calendars, so one UID can give several objects, in no set order.
Result<std::vector<StoredObject>> Store::objects_by_uid(std::string_view uid)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return read_objects(impl.conn, "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE uid=?", { uid });
}

// The lowest row id wins when several objects share the UID; 0 means there is none.
Result<int64_t> Store::first_object_of_uid(std::string_view calendar_id, std::string_view uid)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    auto id = ZC_TRY(impl.conn.query_optional(
        "SELECT id FROM objects WHERE uid=? AND calendar_id=? ORDER BY id LIMIT 1", { uid, calendar_id }, read_id));
    return id.value_or(0);
}

Result<std::vector<StoredObject>> Store::objects_in_calendar(std::string_view calendar_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return read_objects(
        impl.conn, "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE calendar_id=?", { calendar_id });
}

// Returns candidates, not exact matches: the window is widened by a day on both sides, so callers
// must still check the occurrences themselves. From 1,000,000 to 1,086,400 selects first_start <
// 1,172,800 and last_end >= 913,600.
Result<std::vector<StoredObject>> Store::objects_in_range(std::vector<std::string> const& calendar_ids,
    zeltocal::Instant from, zeltocal::Instant to)
{
    if (calendar_ids.empty())
        return std::vector<StoredObject> {};
    // Only the number of marks depends on the input; every id is bound. Each distinct count is its
    // own cached statement.
    std::string sql(object_columns);
    sql += " WHERE calendar_id IN (";
    for (size_t i = 0; i < calendar_ids.size(); ++i)
        sql += i ? ",?" : "?";
    // A NULL last_end has no upper bound and matches every later window. Remote ids beginning with
    // series: are left out.
    sql += ") AND remote_id NOT LIKE 'series:%' AND first_start < ? AND (last_end IS NULL OR last_end >= ?)";

    std::vector<sqlite::Param> params(calendar_ids.begin(), calendar_ids.end());
    // Bound in the order of the marks: the ids, then the upper limit, then the lower. Saturating
    // keeps extreme instants from overflowing.
    params.emplace_back(saturating_add(to.seconds, 86'400));
    params.emplace_back(saturating_add(from.seconds, -86'400));

    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    auto lease = ZC_TRY(impl.conn.prepare(sql));
    ZC_TRY(lease.bind(params));
    std::vector<StoredObject> out;
    while (ZC_TRY(lease.step()))
        out.push_back(ZC_TRY(read_object(Row(lease.get()))));
    return out;
}

Result<std::map<std::string, std::optional<std::string>>> Store::object_etags(std::string_view calendar_id)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    auto pairs = ZC_TRY(impl.conn.query_all("SELECT remote_id,etag FROM objects WHERE calendar_id=?", { calendar_id },
        read_etag_pair));
    // Remote ids are unique within a calendar, so no pair is lost.
    std::map<std::string, std::optional<std::string>> out;
    for (auto& p : pairs)
        out.emplace(std::move(p.remote_id), std::move(p.etag));
    return out;
}

// Returns null when the text does not parse; that outcome is not cached, so asking again parses
// again. Changed text has another hash, which makes an outdated entry a miss.
std::shared_ptr<model::VCalendar const> Store::parsed_object(StoredObject const& object)
{
    auto& impl = *m_impl;
    uint64_t hash = text_hash(object.ics);
    {
        std::lock_guard lock(impl.cache_mutex);
        if (auto document = impl.cache.find(object.id, hash))
            return document;
    }
    // Parsed without any lock: two threads may parse the same object at once; the later insert wins.
    auto parsed = parse_document(object.ics);
    if (parsed.is_error())
        return nullptr;
    auto document = parsed.release_value();
    size_t const bytes = document_bytes(*document);
    std::lock_guard lock(impl.cache_mutex);
    // The pointer is copied, not moved, because the caller gets the same document.
    impl.cache.put(object.id, hash, document, bytes);
    return document;
}

// With a limit of 0 no document is kept, and each parsed_object call parses.
void Store::set_parse_cache_limit(size_t bytes)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.cache_mutex);
    impl.cache.set_limit(bytes);
}

void Store::drop_parsed()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.cache_mutex);
    impl.cache.clear();
}

size_t Store::parse_cache_bytes()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.cache_mutex);
    return impl.cache.bytes();
}

// Matches the summary or the raw iCalendar text, so property names match as well as values. Latest
// first start comes first, and a negative limit means no limit in SQLite. LIKE ignores case for
// ASCII letters by default.
Result<std::vector<StoredObject>> Store::search(std::string_view text, int64_t limit)
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    std::string pattern = contains_pattern(text);
    return read_objects(impl.conn,
        "SELECT id,calendar_id,remote_id,uid,etag,ics,dirty FROM objects WHERE summary LIKE ?1 ESCAPE '\\' "
        "OR ics LIKE ?1 ESCAPE '\\' ORDER BY first_start DESC LIMIT ?2",
        { std::string_view(pattern), limit });
}

// This number changes when another connection commits, not when this one does; change_stamp covers
// both.
Result<int64_t> Store::data_version()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    return impl.conn.query_one("PRAGMA data_version", {}, read_id);
}

Result<ChangeStamp> Store::change_stamp()
{
    auto& impl = *m_impl;
    std::lock_guard lock(impl.conn_mutex);
    auto const version = ZC_TRY(impl.conn.query_one("PRAGMA data_version", {}, read_id));
    // SQLite's running count of rows changed through this connection supplies the half that
    // data_version does not see.
    return ChangeStamp { version, int64_t(sqlite3_total_changes64(impl.conn.db())) };
}

} // namespace zeltocal_core::store
