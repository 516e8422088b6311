#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/restore.h>

#include "engine/engine_util.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace zeltocal_core::engine {

using zeltocal::fail;
using zeltocal::Result;

namespace {

// Puts one object back as the journal entry recorded it.
Result<void> undo_entry(Engine& engine, store::JournalEntry const& entry)
{
    auto& store = engine.store();
    auto resolved = ZC_TRY(resolve_calendar(engine, entry.calendar_id));
    bool const local = resolved.account.kind == "local";
    auto current = ZC_TRY(store.object_by_remote(entry.calendar_id, entry.remote_id));

    if (!entry.before) {
        // The action created the object: take it away again.
        if (!current)
            return {};
        ZC_TRY(store.delete_object(entry.calendar_id, entry.remote_id));
        if (!current->etag || local) {
            // The server never saw it: withdraw whatever is queued for it.
            auto queued = ZC_TRY(store.outbox(entry.calendar_id));
            for (auto const& row : queued) {
                if (row.remote_id == entry.remote_id)
                    ZC_TRY(store.delete_outbox(row.id));
            }
        } else {
            // The server holds the object (or may, when its create went unanswered): it is deleted there.
            std::string_view const payload = unanswered_create(current->etag) ? std::string_view(current->ics) : "";
            ZC_TRY(store.enqueue(entry.calendar_id, entry.remote_id, "delete", current->etag, payload));
        }
        return {};
    }

    // The action changed or deleted the object: write the old text back. The store gives it the
    // server's version of its id, which survives the object's deletion and any queued row.
    auto const etag = ZC_TRY(store.server_version(entry.calendar_id, entry.remote_id));
    std::optional<std::string_view> etag_view;
    if (etag)
        etag_view = *etag;
    ZC_TRY(store.upsert_object(entry.calendar_id, entry.remote_id, std::nullopt, valid_text(*entry.before),
        local ? store::Dirty::No : store::Dirty::Yes));
    // Enqueueing replaces a queued deletion of the same object with the put.
    if (!local)
        ZC_TRY(store.enqueue(entry.calendar_id, entry.remote_id, "put", etag_view));
    return {};
}

// Puts back the texts a change of a whole Microsoft series replaced. The change's write still queued
// as made (etag "series": never sent) is withdrawn when nothing of the series was queued before it;
// otherwise the texts before go to the series' master, queued as the change was, whether or not the
// change has reached the server.
Result<void> undo_series_entry(Engine& engine, store::JournalEntry const& entry, bool nothing_queued_before)
{
    auto& store = engine.store();
    auto current = ZC_TRY(store.object_by_remote(entry.calendar_id, entry.remote_id));
    if (nothing_queued_before && current && current->etag == "series") {
        ZC_TRY(store.delete_object(entry.calendar_id, entry.remote_id));
        auto queued = ZC_TRY(store.outbox(entry.calendar_id));
        for (auto const& row : queued) {
            if (row.remote_id == entry.remote_id)
                ZC_TRY(store.delete_outbox(row.id));
        }
        return {};
    }
    if (!entry.before)
        return fail("nada que deshacer");
    ZC_TRY(store.upsert_object(entry.calendar_id, entry.remote_id, std::string_view("series"),
        valid_text(*entry.before), store::Dirty::Yes));
    return store.enqueue(entry.calendar_id, entry.remote_id, "put", std::string_view("series"));
}

// The UID of a stored text's first event; empty when it has none or does not parse.
std::string uid_of(std::string_view ics)
{
    auto parsed = model::parse(valid_text(ics));
    if (!parsed || parsed.value().events.empty())
        return {};
    return parsed.value().events.front().uid;
}

// Takes back the deletion of a whole Microsoft series while its delete is still queued: the delete
// leaves the queue, the trash gives back the occurrences' copies, and the calendar's next pull lists
// everything again, so the occurrences come back as the server holds them, with their etags. Once the
// delete has gone out, Outlook has deleted the series and told its guests: the undo is refused.
Result<void> undo_series_delete(Engine& engine, std::vector<store::JournalEntry> const& entries)
{
    auto& store = engine.store();
    if (entries.empty())
        return fail("nada que deshacer");
    auto const& series = entries.front();
    auto queued = ZC_TRY(store.outbox(series.calendar_id));
    auto row = std::find_if(queued.begin(), queued.end(), [&](store::OutboxEntry const& entry) {
        return entry.remote_id == series.remote_id && entry.op == "delete";
    });
    if (row == queued.end())
        return unsupported_change("la serie ya se borró en Outlook: no se puede deshacer");
    ZC_TRY(store.delete_outbox(row->id));
    // Each occurrence's copy is the newest row of the calendar with its UID and its very text.
    auto items = ZC_TRY(store.trash_items());
    std::sort(items.begin(), items.end(),
        [](store::TrashItem const& a, store::TrashItem const& b) { return a.id > b.id; });
    for (auto entry = entries.begin() + 1; entry != entries.end(); ++entry) {
        if (!entry->before)
            continue;
        std::string const uid = uid_of(*entry->before);
        for (auto const& item : items) {
            if (item.calendar_id != entry->calendar_id || item.uid != uid || item.reason != "deleted")
                continue;
            auto copy = ZC_TRY(store.peek_trash(item.id));
            if (copy && copy->ics == *entry->before) {
                ZC_TRY(store.take_trash(item.id));
                break;
            }
        }
    }
    return store.set_sync_state(series.calendar_id, "{}");
}

// Takes away the trash row that a deletion wrote for the object an undo has just put back: the newest
// row of the calendar with that UID whose reason is "deleted". Rows the sync set aside (conflicts,
// failed pushes) are other copies and stay. One object series is one trash row, so each UID of the
// journal row is looked up once.
Result<void> take_deleted_row(store::Store& store, store::JournalEntry const& entry, std::set<std::string>& done)
{
    std::string const uid = uid_of(*entry.before);
    if (uid.empty() || !done.insert(entry.calendar_id + "\n" + uid).second)
        return {};
    auto items = ZC_TRY(store.trash_items());
    std::optional<int64_t> newest;
    for (auto const& item : items) {
        if (item.calendar_id == entry.calendar_id && item.uid == uid && item.reason == "deleted"
            && (!newest || item.id > *newest))
            newest = item.id;
    }
    if (newest)
        ZC_TRY(store.take_trash(*newest));
    return {};
}

// Whether the calendar's objects hold exactly the events of the document, neither more nor fewer.
bool holds_same_events(store::Store& store, std::vector<store::StoredObject> const& objects,
    model::VCalendar const& document)
{
    std::vector<model::Event> stored;
    for (auto const& object : objects) {
        auto parsed = store.parsed_object(object);
        if (!parsed)
            return false;
        stored.insert(stored.end(), parsed->events.begin(), parsed->events.end());
    }
    if (stored.size() != document.events.size())
        return false;
    for (auto const& event : document.events) {
        auto found = std::find(stored.begin(), stored.end(), event);
        if (found == stored.end())
            return false;
        stored.erase(found);
    }
    return true;
}

// A change of several series (a split, a move) whose undo would take away an object that a later
// change built upon (changed again, split again, moved on) cannot be undone alone: the later change
// would stay behind on its own and show its occurrences twice. The later one is undone first.
Result<void> refuse_when_built_upon(store::Store& store, int64_t journal_id, store::TakenJournal const& row)
{
    if (row.entries.size() < 2)
        return {};
    auto const later = ZC_TRY(store.journal_entries_after(journal_id));
    for (auto const& entry : row.entries) {
        if (entry.before)
            continue;
        bool const built_upon = std::any_of(later.begin(), later.end(), [&](store::JournalEntry const& next) {
            return next.before && next.calendar_id == entry.calendar_id && next.remote_id == entry.remote_id;
        });
        if (built_upon)
            return fail("un cambio posterior parte de este: deshazlo primero").set_code(std::string(built_upon_code));
    }
    return {};
}

} // namespace

Result<void> undo(Engine& engine, int64_t journal_id)
{
    std::lock_guard lock(engine.undo_mutex());
    auto& store = engine.store();
    // The row is taken out in the same transaction that writes every entry back, so a failed undo
    // keeps the texts it was about to restore and can be tried again.
    auto txn = ZC_TRY(store::Transaction::begin(store));
    auto row = ZC_TRY(store.peek_journal(journal_id));
    if (!row)
        return fail("nada que deshacer");
    ZC_TRY(refuse_when_built_upon(store, journal_id, *row));
    if (row->label == series_delete_label) {
        ZC_TRY(undo_series_delete(engine, row->entries));
        ZC_TRY(store.take_journal(journal_id));
        return txn.commit();
    }
    // The series each object belongs to (calendar id, UID), read before the undo deletes any.
    std::vector<std::pair<std::string, std::string>> series_of;
    for (auto const& entry : row->entries) {
        auto current = ZC_TRY(store.object_by_remote(entry.calendar_id, entry.remote_id));
        series_of.emplace_back(entry.calendar_id, current ? current->uid : uid_of(entry.before.value_or("")));
    }
    std::set<std::string> trash_done;
    for (auto const& entry : row->entries) {
        if (entry.remote_id.starts_with("series:"))
            ZC_TRY(undo_series_entry(engine, entry, row->label == series_update_label));
        else
            ZC_TRY(undo_entry(engine, entry));
        // Whether or not a synchronisation has stored a copy of the object meanwhile, the series is back
        // and the copy its deletion set aside is stale.
        if (entry.before && row->label == "delete")
            ZC_TRY(take_deleted_row(store, entry, trash_done));
    }
    // The rows the undo queued are a change of their own, no longer the one undone. When they write
    // several objects (the undo of a split or a move) they stand or fall together at the server, as the
    // change did: an undo that meets another device's change to one of them is withdrawn whole.
    std::set<std::pair<std::string, std::string>> series; // those with a row queued
    for (size_t i = 0; i < row->entries.size(); ++i) {
        auto const& entry = row->entries[i];
        auto rows = ZC_TRY(store.outbox(entry.calendar_id));
        if (std::any_of(rows.begin(), rows.end(), [&](store::OutboxEntry const& r) { return r.remote_id == entry.remote_id; }))
            series.insert(series_of[i]);
    }
    std::optional<int64_t> change;
    if (series.size() > 1)
        change = ZC_TRY(store.next_change_id());
    for (auto const& entry : row->entries)
        ZC_TRY(store.set_outbox_change(entry.calendar_id, entry.remote_id, change));
    ZC_TRY(store.take_journal(journal_id));
    return txn.commit();
}

Result<void> restore_from_trash(Engine& engine, int64_t trash_id)
{
    std::lock_guard lock(engine.undo_mutex());
    auto& store = engine.store();
    // As with undo: the trash row stays until the restored text is stored.
    auto item = ZC_TRY(store.peek_trash(trash_id));
    if (!item)
        return fail("no está en la papelera");

    std::string target_id = item->calendar_id;
    auto calendar = ZC_TRY(store.calendar(item->calendar_id));
    if (!calendar || calendar->readonly)
        target_id = local_calendar_id;
    auto target = ZC_TRY(resolve_calendar(engine, target_id));

    auto parsed = model::parse(valid_text(item->ics));
    if (!parsed)
        return fail(parsed.error().to_string());
    auto document = parsed.release_value();

    // Objects of the same UID in the target are replaced rather than doubled. A text without UID has no
    // series to match: objects of other events must never be handed over for deletion.
    std::vector<store::StoredObject> current;
    std::string uid = document.events.empty() ? std::string() : document.events.front().uid;
    if (!uid.empty()) {
        auto rows = ZC_TRY(store.objects_by_uid(uid));
        for (auto& row : rows) {
            if (row.calendar_id == target.calendar.id)
                current.push_back(std::move(row));
        }
    }

    // The restored object and the trash row's removal commit together; the commit joins this
    // transaction, with its provider built before it began. A row whose event is stored as it stands
    // restores nothing: writing it again would only queue a put and a journal row, so just the stale
    // row goes.
    CommitProviders providers;
    providers.add(engine, target.account);
    auto txn = ZC_TRY(store::Transaction::begin(store));
    bool const already = !current.empty() && holds_same_events(store, current, document);
    if (!already)
        ZC_TRY(commit(engine, target.calendar, target.account, current, std::move(document), "restore"));
    ZC_TRY(store.take_trash(trash_id));
    ZC_TRY(txn.commit());
    if (already)
        return fail("el evento ya está en el calendario").set_code(std::string(already_there_code));
    return {};
}

} // namespace zeltocal_core::engine
