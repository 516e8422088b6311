#include <zeltocal_core/engine/engine.h>

#include "engine/engine_util.h"

#include <zeltocal/random.h>

#include <algorithm>
#include <span>

namespace zeltocal_core::engine {

using provider::ProviderFamily;
using zeltocal::Result;

namespace {

// One object the commit writes.
struct ObjectChange {
    std::string remote_id;
    model::VCalendar document;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string local_remote_id(Engine& engine) { return "local:" + zeltocal::uuid_v4_simple(engine.random()); }

// The objects stored for the series before the commit, with their parsed documents (nothing for a
// text that does not parse).
struct OldObjects {
    std::span<store::StoredObject const> rows;
    std::span<std::optional<model::VCalendar> const> parsed;
};

// The objects one series is written as. Google keeps every changed occurrence as an object of its
// own: an override goes under the id of the old object that held the same instance, else under the
// provider's occurrence id, else under the series id and its RECURRENCE-ID. Every other account keeps
// the whole series in one object.
void add_changes(std::vector<ObjectChange>& changes, ProviderFamily family, provider::Provider* provider,
    std::string const& series_id, model::VCalendar document, OldObjects old, model::Zone const& zone)
{
    if (family != ProviderFamily::Google) {
        if (!document.events.empty())
            changes.push_back({ series_id, std::move(document) });
        return;
    }
    for (auto& event : document.events) {
        std::string remote_id;
        if (!event.recurrence_id) {
            remote_id = series_id;
        } else {
            int64_t const instant = event.recurrence_id->timestamp(zone);
            for (size_t i = 0; i < old.rows.size() && remote_id.empty(); ++i) {
                if (!old.parsed[i])
                    continue;
                for (auto const& old_event : old.parsed[i]->events) {
                    if (old_event.recurrence_id && old_event.recurrence_id->timestamp(zone) == instant) {
                        remote_id = old.rows[i].remote_id;
                        break;
                    }
                }
            }
            if (remote_id.empty() && provider)
                remote_id = provider->instance_remote_id(series_id, *event.recurrence_id);
            if (remote_id.empty())
                remote_id = series_id + "_" + event.recurrence_id->value_text();
        }
        model::VCalendar one;
        one.properties = document.properties;
        one.components = document.components;
        one.method = document.method;
        one.events.push_back(std::move(event));
        changes.push_back({ std::move(remote_id), std::move(one) });
    }
}

// The document as one document per series, never none. An event without UID becomes an event of its
// own under a new UID; the document's other properties and components go with every part.
std::vector<model::VCalendar> series_of(Engine& engine, model::VCalendar document)
{
    model::give_missing_uids(document, engine.random());
    bool const one_uid = std::all_of(document.events.begin(), document.events.end(),
        [&](model::Event const& e) { return e.uid == document.events.front().uid; });
    std::vector<model::VCalendar> parts;
    if (one_uid) {
        parts.push_back(std::move(document));
        return parts;
    }
    auto const properties = document.properties;
    auto const components = document.components;
    parts = model::split_by_uid(std::move(document));
    for (auto& part : parts) {
        part.properties = properties;
        part.components = components;
    }
    return parts;
}

// What the commits of one change wrote: the journal entries, and the objects queued for the server.
struct ChangeWrites {
    std::vector<store::JournalEntry> entries;
    std::vector<std::pair<std::string, std::string>> queued; // calendar id, remote id
};

// One series in one calendar, ready to be written: the objects it becomes, each with its text.
struct PreparedSeries {
    store::Calendar const* calendar = nullptr;
    store::Account const* account = nullptr;
    std::vector<store::StoredObject> const* old_objects = nullptr;
    std::vector<std::pair<std::string, std::string>> changes; // remote id, text
};

// Everything one series' commit needs that is not a write: the provider (which may wait for the
// vault), the old objects parsed, the new ones built and written out. Nothing of the store is held.
Result<PreparedSeries> prepare_series(Engine& engine, CommitPart part)
{
    store::Calendar const& calendar = part.calendar;
    store::Account const& account = part.account;
    std::vector<store::StoredObject> const& old_objects = part.old_objects;
    model::VCalendar document = std::move(part.document);
    auto& store = engine.store();
    auto const& zone = store.tz();
    ProviderFamily const family = family_of_kind(account.kind);
    // A provider that cannot be built ends the commit before anything is written.
    std::unique_ptr<provider::Provider> built;
    auto held = CommitProviders::held(account.id);
    if (!held)
        built = ZC_TRY(provider_for(engine, account));
    provider::Provider* const provider = held ? *held : built.get();

    // Old objects that do not parse take part in deletions but never give ids.
    std::vector<std::optional<model::VCalendar>> parsed;
    parsed.reserve(old_objects.size());
    for (auto const& old : old_objects) {
        auto document_of_old = model::parse(old.ics);
        parsed.push_back(document_of_old ? std::optional(document_of_old.release_value()) : std::nullopt);
    }

    // The series remote id: the object holding the master, else the first object, else a new id.
    std::optional<std::string> series_id;
    for (size_t i = 0; i < old_objects.size() && !series_id; ++i) {
        if (!parsed[i])
            continue;
        for (auto const& event : parsed[i]->events) {
            if (!event.recurrence_id) {
                series_id = old_objects[i].remote_id;
                break;
            }
        }
    }
    if (!series_id && !old_objects.empty())
        series_id = old_objects.front().remote_id;
    auto new_series_id = [&](std::string const& uid) {
        if (provider) {
            auto offered = provider->new_remote_id(calendar.remote_id, uid);
            if (!offered.empty())
                return offered;
        }
        return local_remote_id(engine);
    };

    auto parts = series_of(engine, std::move(document));
    if (!series_id)
        series_id = new_series_id(parts.front().events.empty() ? std::string() : parts.front().events.front().uid);

    // The first series replaces the old objects; any further one (events of other UIDs, or without
    // one) is new to the calendar.
    std::vector<ObjectChange> changes;
    for (size_t i = 0; i < parts.size(); ++i) {
        bool const first = i == 0;
        // The id is read from the part before the part is moved away: the order in which a call's
        // arguments are evaluated is unspecified.
        std::string const part_id = first ? *series_id : new_series_id(parts[i].events.front().uid);
        add_changes(changes, family, provider, part_id, std::move(parts[i]),
            first ? OldObjects { old_objects, parsed } : OldObjects {}, zone);
    }

    PreparedSeries prepared { &calendar, &account, &old_objects, {} };
    for (auto const& change : changes) {
        // The writer's output is valid UTF-8 whenever its inputs are; this guards the store against an
        // event built from unchecked text, since one invalid object would break every range query.
        prepared.changes.emplace_back(change.remote_id, valid_text(model::write(change.document)));
    }
    return prepared;
}

// The object and outbox rows of one prepared series, inside the commit's transaction; its journal
// entries and queued objects are added to `writes`.
Result<void> write_series(Engine& engine, PreparedSeries const& prepared, ChangeWrites& writes)
{
    store::Calendar const& calendar = *prepared.calendar;
    std::vector<store::StoredObject> const& old_objects = *prepared.old_objects;
    auto const& changes = prepared.changes;
    auto& store = engine.store();
    bool const local = prepared.account->kind == "local";

    auto& entries = writes.entries;
    for (auto const& old : old_objects)
        entries.push_back({ old.calendar_id, old.remote_id, old.ics });

    auto is_changed = [&](std::string const& remote_id) {
        return std::any_of(changes.begin(), changes.end(), [&](auto const& c) { return c.first == remote_id; });
    };
    auto old_with = [&](std::string const& remote_id) -> store::StoredObject const* {
        for (auto const& old : old_objects) {
            if (old.remote_id == remote_id)
                return &old;
        }
        return nullptr;
    };

    for (auto const& old : old_objects) {
        if (is_changed(old.remote_id))
            continue;
        ZC_TRY(store.delete_object(calendar.id, old.remote_id));
        if (!local && unanswered_create(old.etag)) {
            // Its create went out unanswered and may have made the event: that event is removed.
            ZC_TRY(store.enqueue(calendar.id, old.remote_id, "delete", old.etag, old.ics));
        } else if (!local && !starts_with(old.remote_id, "pending:") && old.etag) {
            ZC_TRY(store.enqueue(calendar.id, old.remote_id, "delete", *old.etag));
            writes.queued.push_back({ calendar.id, old.remote_id });
        } else {
            // The server never saw the object: withdraw its queued creation so nothing is sent.
            auto queued = ZC_TRY(store.outbox(calendar.id));
            for (auto const& entry : queued) {
                if (entry.remote_id == old.remote_id)
                    ZC_TRY(store.delete_outbox(entry.id));
            }
        }
    }

    for (auto const& [remote_id, text] : changes) {
        std::optional<std::string> etag;
        if (auto const* old = old_with(remote_id)) {
            if (old->ics == text)
                continue;
            etag = old->etag;
        } else {
            entries.push_back({ calendar.id, remote_id, std::nullopt });
        }
        std::optional<std::string_view> etag_view;
        if (etag)
            etag_view = *etag;
        ZC_TRY(store.upsert_object(calendar.id, remote_id, etag_view, text,
            local ? store::Dirty::No : store::Dirty::Yes));
        if (!local) {
            ZC_TRY(store.enqueue(calendar.id, remote_id, "put", etag_view));
            writes.queued.push_back({ calendar.id, remote_id });
        }
    }
    return {};
}

} // namespace

Result<int64_t> commit(Engine& engine, store::Calendar const& calendar, store::Account const& account,
    std::vector<store::StoredObject> const& old_objects, model::VCalendar document, std::string_view label)
{
    std::vector<CommitPart> parts;
    parts.push_back({ calendar, account, old_objects, std::move(document) });
    return commit_change(engine, std::move(parts), label);
}

Result<int64_t> commit_change(Engine& engine, std::vector<CommitPart> parts, std::string_view label)
{
    auto& store = engine.store();
    bool const several = parts.size() > 1;
    // Everything is prepared before the transaction begins: building a provider may wait for the
    // vault, and parsing and writing out a large series takes its time; neither holds the store. From
    // the transaction on, the objects, their outbox rows and the journal row are written together or
    // not at all.
    std::vector<PreparedSeries> prepared;
    prepared.reserve(parts.size());
    for (auto& part : parts)
        prepared.push_back(ZC_TRY(prepare_series(engine, std::move(part))));
    auto txn = ZC_TRY(store::Transaction::begin(store));
    ChangeWrites writes;
    for (auto const& series : prepared)
        ZC_TRY(write_series(engine, series, writes));
    int64_t journal_id = ZC_TRY(store.add_journal(label, writes.entries));
    // The halves of a change stand or fall together at the server: their rows carry the journal id.
    if (several) {
        for (auto const& [calendar_id, remote_id] : writes.queued)
            ZC_TRY(store.set_outbox_change(calendar_id, remote_id, journal_id));
    }
    ZC_TRY(txn.commit());
    return journal_id;
}

} // namespace zeltocal_core::engine
