#include <zeltocal_core/engine/sync.h>

#include <zeltocal/log.h>
#include <zeltocal/random.h>
#include <zeltocal/text.h>
#include <zeltocal_core/share/lock_files.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <unordered_set>

namespace zeltocal_core::engine {

using provider::ProviderError;
using provider::ProviderErrorKind;
using zeltocal::fail;
using zeltocal::Result;

namespace {

zeltocal::log::Logger const& logger()
{
    static zeltocal::log::Logger const instance("zeltocal_core::engine");
    return instance;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::optional<std::string_view> view_of(std::optional<std::string> const& text)
{
    if (text)
        return std::string_view(*text);
    return std::nullopt;
}

// Every text a provider hands over is made valid UTF-8 before it reaches the store: one invalid
// object would otherwise break every later query that reads it. Ids are changed the same way
// wherever they occur (changed, removed, present), so they still match each other.
std::optional<std::string> valid_optional(std::optional<std::string> const& text)
{
    if (text)
        return valid_text(*text);
    return std::nullopt;
}

void make_valid(provider::RemoteCalendar& calendar)
{
    calendar.remote_id = valid_text(calendar.remote_id);
    calendar.name = valid_text(calendar.name);
    calendar.color = valid_optional(calendar.color);
}

void make_valid(provider::RemoteChanges& changes)
{
    for (auto& object : changes.changed) {
        object.remote_id = valid_text(object.remote_id);
        object.ics = valid_text(object.ics);
        object.etag = valid_optional(object.etag);
    }
    for (auto& id : changes.removed)
        id = valid_text(id);
    if (changes.present) {
        for (auto& id : *changes.present)
            id = valid_text(id);
    }
    changes.state = valid_text(changes.state);
}

void make_valid(provider::PutOutcome& outcome)
{
    outcome.remote_id = valid_text(outcome.remote_id);
    outcome.etag = valid_optional(outcome.etag);
    outcome.ics = valid_optional(outcome.ics);
}

// The push of one account's outbox rows, with the answer table applied to each.
class Push {
public:
    Push(store::Store& store, provider::Provider& provider, SyncReport& report,
        std::map<std::string, store::Calendar> calendars)
        : m_store(store)
        , m_provider(provider)
        , m_report(report)
        , m_calendars(std::move(calendars))
    {
    }

    Result<void> run()
    {
        auto rows = ZC_TRY(m_store.outbox());
        for (auto const& row : rows) {
            auto calendar = m_calendars.find(row.calendar_id);
            if (calendar == m_calendars.end())
                continue; // a row of another account
            if (row.op == "delete")
                ZC_TRY(push_delete(row, calendar->second));
            else
                ZC_TRY(push_put(row, calendar->second));
        }
        return {};
    }

private:
    // Each answer is written in one transaction, opened only once the server has answered: a failure
    // part way leaves the row queued with its object as it was, to be pushed again.
    Result<void> push_delete(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto answer = m_provider.delete_object(calendar.remote_id, row.remote_id, row.etag);
        return store::in_transaction(m_store, [&] { return delete_answered(row, calendar, answer); });
    }

    Result<void> delete_answered(store::OutboxEntry const& row, store::Calendar const& calendar,
        Result<void, ProviderError> const& answer)
    {
        if (answer) {
            ZC_TRY(m_store.delete_outbox(row.id));
            ++m_report.pushed;
            return {};
        }
        ProviderError const& error = answer.error();
        switch (error.kind) {
        case ProviderErrorKind::Conflict:
            ZC_TRY(conflict(row, calendar));
            return {};
        case ProviderErrorKind::ReadOnly:
            ZC_TRY(read_only(row, calendar));
            return {};
        case ProviderErrorKind::Auth:
        case ProviderErrorKind::Offline:
            return error.to_error();
        default:
            // NotFound on a delete is an ordinary failure of the row, like Other.
            return failed(row, calendar, error);
        }
    }

    Result<void> push_put(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto object = ZC_TRY(m_store.object_by_remote(calendar.id, row.remote_id));
        if (!object) {
            // Deleted locally since it was queued: nothing to send.
            ZC_TRY(m_store.delete_outbox(row.id));
            return {};
        }
        uint64_t const pushed_hash = store::text_hash(object->ics);
        bool const is_new = !object->etag || starts_with(object->remote_id, "pending:");
        auto answer = m_provider.put(calendar.remote_id, object->remote_id, object->etag, object->ics, is_new);
        return store::in_transaction(
            m_store, [&] { return put_answered(row, calendar, *object, pushed_hash, std::move(answer)); });
    }

    Result<void> put_answered(store::OutboxEntry const& row, store::Calendar const& calendar,
        store::StoredObject const& object, uint64_t pushed_hash, Result<provider::PutOutcome, ProviderError> answer)
    {
        if (answer) {
            auto outcome = answer.release_value();
            make_valid(outcome);
            // A commit made while the push was under way changed or deleted the object and queued a
            // new row for it, which may carry the pushed row's id again (SQLite reuses the highest row
            // id): that row belongs to the edit and must stay.
            auto current = ZC_TRY(m_store.object_by_remote(calendar.id, object.remote_id));
            bool const edited = current && store::text_hash(current->ics) != pushed_hash;
            ZC_TRY(put_accepted(calendar, object, outcome, pushed_hash, edited));
            if (current && !edited)
                ZC_TRY(m_store.delete_outbox(row.id));
            ++m_report.pushed;
            return {};
        }
        ProviderError const& error = answer.error();
        switch (error.kind) {
        case ProviderErrorKind::Conflict:
            return conflict(row, calendar);
        case ProviderErrorKind::NotFound:
            return gone(row, calendar);
        case ProviderErrorKind::ReadOnly:
            return read_only(row, calendar);
        case ProviderErrorKind::Auth:
        case ProviderErrorKind::Offline:
            return error.to_error();
        default:
            return failed(row, calendar, error);
        }
    }

    Result<void> put_accepted(store::Calendar const& calendar, store::StoredObject const& object,
        provider::PutOutcome const& outcome, uint64_t pushed_hash, bool edited)
    {
        auto etag = view_of(outcome.etag);
        if (outcome.drop_local)
            return m_store.delete_object(calendar.id, object.remote_id);
        if (!outcome.ics)
            return m_store.mark_pushed(calendar.id, object.remote_id, outcome.remote_id, etag, pushed_hash);

        // The server returned its own copy. An edit committed while the push was under way must win
        // over it, under whichever id the server now uses: mark_pushed keeps the newer text dirty and
        // moves its queued row to the new id, so the edit is pushed next time. An object deleted
        // meanwhile is not an edit: the server's copy is stored.
        if (edited)
            return m_store.mark_pushed(calendar.id, object.remote_id, outcome.remote_id, etag, pushed_hash);
        if (outcome.remote_id != object.remote_id)
            ZC_TRY(m_store.delete_object(calendar.id, object.remote_id));
        ZC_TRY(m_store.upsert_object(calendar.id, outcome.remote_id, etag, *outcome.ics, store::Dirty::No));
        return {};
    }

    Result<std::optional<store::StoredObject>> stored_object(store::OutboxEntry const& row)
    {
        return m_store.object_by_remote(row.calendar_id, row.remote_id);
    }

    Result<void> conflict(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto object = ZC_TRY(stored_object(row));
        if (object) {
            ZC_TRY(m_store.add_trash(calendar.id, object->ics, "conflict"));
            // The local text stays visible until a pull brings the server's version over it.
            ZC_TRY(m_store.upsert_object(calendar.id, object->remote_id, "conflict", object->ics, store::Dirty::No));
        }
        ZC_TRY(m_store.set_sync_state(calendar.id, "{}"));
        ZC_TRY(m_store.delete_outbox(row.id));
        ++m_report.conflicts;
        return {};
    }

    // The row's stored object, if there still is one, goes to the trash under `reason` and leaves the calendar.
    Result<void> trash_stored_object(store::OutboxEntry const& row, store::Calendar const& calendar, char const* reason)
    {
        auto object = ZC_TRY(stored_object(row));
        if (object) {
            ZC_TRY(m_store.add_trash(calendar.id, object->ics, reason));
            ZC_TRY(m_store.delete_object(calendar.id, object->remote_id));
        }
        return {};
    }

    Result<void> gone(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        ZC_TRY(trash_stored_object(row, calendar, "gone"));
        ZC_TRY(m_store.delete_outbox(row.id));
        ++m_report.conflicts;
        return {};
    }

    Result<void> read_only(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        ZC_TRY(trash_stored_object(row, calendar, "readonly"));
        ZC_TRY(m_store.set_sync_state(calendar.id, "{}"));
        ZC_TRY(m_store.delete_outbox(row.id));
        return {};
    }

    // A failure that may pass: the row is tried again by later synchronisations, up to five times.
    Result<void> failed(store::OutboxEntry const& row, store::Calendar const& calendar, ProviderError const& error)
    {
        std::string const text = error.to_string();
        ZC_TRY(m_store.mark_outbox_failed(row.id, text));
        if (row.attempts >= 4) {
            auto object = ZC_TRY(stored_object(row));
            if (object)
                ZC_TRY(m_store.add_trash(calendar.id, object->ics, "failed"));
            ZC_TRY(m_store.delete_outbox(row.id));
        }
        logger().warn("subir " + row.remote_id + ": " + text);
        return {};
    }

    store::Store& m_store;
    provider::Provider& m_provider;
    SyncReport& m_report;
    std::map<std::string, store::Calendar> m_calendars;
};

Result<std::vector<store::Calendar>> account_calendars(store::Store& store, std::string_view account_id)
{
    auto all = ZC_TRY(store.calendars());
    std::erase_if(all, [&](store::Calendar const& c) { return c.account_id != account_id; });
    return all;
}

Result<void> refresh_calendars(Engine& engine, store::Account const& account, provider::Provider& provider)
{
    auto& store = engine.store();
    auto listed = provider.list_calendars();
    if (!listed)
        return listed.error().to_error();
    auto remote = listed.release_value();
    for (auto& calendar : remote)
        make_valid(calendar);

    auto const known = ZC_TRY(account_calendars(store, account.id));
    for (size_t i = 0; i < remote.size(); ++i) {
        auto const& server = remote[i];
        auto match = std::find_if(known.begin(), known.end(),
            [&](store::Calendar const& c) { return c.remote_id == server.remote_id; });
        if (match != known.end()) {
            store::Calendar calendar = *match;
            calendar.readonly = server.readonly;
            calendar.color = server.color;
            calendar.is_default = server.is_default;
            // A subscription keeps the name the user gave it.
            if (account.kind != "ics")
                calendar.name = server.name;
            ZC_TRY(store.upsert_calendar(calendar));
            continue;
        }
        store::Calendar calendar;
        calendar.id = account.id + ":" + zeltocal::uuid_v4_simple(engine.random()).substr(0, 8);
        calendar.account_id = account.id;
        calendar.remote_id = server.remote_id;
        calendar.name = server.name;
        calendar.color = server.color;
        calendar.readonly = server.readonly;
        calendar.is_default = server.is_default;
        calendar.ink = next_free_ink(engine);
        calendar.enabled = true;
        calendar.sync_state = "{}";
        calendar.position = int64_t(known.size() + i);
        ZC_TRY(store.upsert_calendar(calendar));
    }

    // A calendar gone from the server stays while changes to it are queued: they are still pushed (and
    // answered) by later synchronisations, after which it goes.
    for (auto const& calendar : known) {
        bool listed_now = std::any_of(remote.begin(), remote.end(),
            [&](provider::RemoteCalendar const& r) { return r.remote_id == calendar.remote_id; });
        if (listed_now)
            continue;
        auto rows = ZC_TRY(store.outbox(calendar.id));
        if (rows.empty())
            ZC_TRY(store.delete_calendar(calendar.id));
    }
    return {};
}

// The writes of one calendar's pull, committed in transactions of `pull_batch_size` objects so that a
// long pull never keeps other writers waiting for long. The new sync state goes into the last one: a
// pull cut short leaves the old state, and the next pull asks again for what was not stored.
class PullBatches {
public:
    static constexpr size_t pull_batch_size = 250;

    PullBatches(store::Store& store, std::string calendar_id)
        : m_store(store)
        , m_calendar_id(std::move(calendar_id))
    {
    }

    // Runs one object's write inside the open batch, committing the batch once it is full.
    template<typename F>
    auto write(F&& one) -> std::invoke_result_t<F&>
    {
        if (!m_txn)
            m_txn.emplace(ZC_TRY(store::Transaction::begin(m_store)));
        auto result = one();
        if (++m_written == pull_batch_size)
            ZC_TRY(commit());
        return result;
    }

    Result<void> finish(std::string_view state)
    {
        if (!m_txn)
            m_txn.emplace(ZC_TRY(store::Transaction::begin(m_store)));
        ZC_TRY(m_store.set_sync_state(m_calendar_id, state));
        return commit();
    }

private:
    Result<void> commit()
    {
        m_written = 0;
        auto txn = std::move(*m_txn);
        m_txn.reset();
        return txn.commit();
    }

    store::Store& m_store;
    std::string m_calendar_id;
    std::optional<store::Transaction> m_txn;
    size_t m_written = 0;
};

Result<void> pull_calendar(Engine& engine, store::Calendar const& calendar, provider::Provider& provider,
    SyncReport& report)
{
    auto& store = engine.store();
    auto known = ZC_TRY(store.object_etags(calendar.id));
    auto answer = provider.sync(calendar.remote_id, calendar.sync_state, known);
    if (!answer)
        return answer.error().to_error();
    auto changes = answer.release_value();
    make_valid(changes);

    auto pending_list = ZC_TRY(store.pending_remote_ids(calendar.id));
    std::unordered_set<std::string> const pending(pending_list.begin(), pending_list.end());

    PullBatches batches(store, calendar.id);
    for (auto const& object : changes.changed) {
        if (pending.contains(object.remote_id))
            continue;
        bool stored = ZC_TRY(batches.write([&]() -> Result<bool> {
            std::string text = attach_google_override(engine, calendar.id, object.remote_id, object.ics);
            auto upserted
                = store.upsert_object(calendar.id, object.remote_id, view_of(object.etag), text, store::Dirty::No);
            if (!upserted)
                logger().warn("objeto " + object.remote_id + " ilegible: " + upserted.error().to_string());
            return upserted.has_value();
        }));
        if (stored)
            ++report.pulled;
    }
    for (auto const& id : changes.removed) {
        if (pending.contains(id))
            continue;
        ZC_TRY(batches.write([&] { return store.delete_object(calendar.id, id); }));
        ++report.deleted;
    }
    if (changes.present) {
        std::unordered_set<std::string> const present(changes.present->begin(), changes.present->end());
        for (auto const& [id, etag] : known) {
            if (present.contains(id) || pending.contains(id) || starts_with(id, "pending:"))
                continue;
            ZC_TRY(batches.write([&] { return store.delete_object(calendar.id, id); }));
            ++report.deleted;
        }
    }
    return batches.finish(changes.state);
}

// "offline", "auth" or "other": the stored and reported kind of a failed synchronisation.
std::string error_kind_text(zeltocal::Error const& error)
{
    auto kind = provider::error_kind_of(error);
    if (kind == ProviderErrorKind::Offline)
        return "offline";
    if (kind == ProviderErrorKind::Auth)
        return "auth";
    return "other";
}

} // namespace

Result<void> run_account_sync(Engine& engine, std::string_view account_id, SyncReport& report)
{
    auto& store = engine.store();
    auto account = ZC_TRY(store.account(account_id));
    if (!account)
        return fail("cuenta " + std::string(account_id) + " no existe");
    auto provider = ZC_TRY(provider_for(engine, *account));
    if (!provider)
        return {};

    // Push first, before anything is read from the server, to the calendars of the account whether or
    // not they are enabled.
    std::map<std::string, store::Calendar> by_id;
    auto pushed_to = ZC_TRY(account_calendars(store, account->id));
    for (auto& calendar : pushed_to)
        by_id.emplace(calendar.id, std::move(calendar));
    ZC_TRY(Push(store, *provider, report, std::move(by_id)).run());

    ZC_TRY(refresh_calendars(engine, *account, *provider));

    auto pulled_from = ZC_TRY(account_calendars(store, account->id));
    for (auto const& calendar : pulled_from) {
        if (calendar.enabled)
            ZC_TRY(pull_calendar(engine, calendar, *provider, report));
    }
    return {};
}

SyncReport sync_account(Engine& engine, std::string_view account_id, SyncLockWait const& wait)
{
    auto in_process = engine.account_sync_lock(std::string(account_id));
    std::lock_guard account_lock(*in_process);

    SyncReport report;
    report.account_id = std::string(account_id);

    if (secrets::is_locked(engine.vault())) {
        report.error = secrets::VaultLocked::text;
        report.error_kind = "vault-locked";
        return report;
    }

    // sync.lock keeps synchronisations apart across processes, and, being per handle, between two
    // accounts of this process as well. A steady clock measures the wait: the engine's clock may
    // stand still (tests) or jump.
    std::optional<share::HeldLock> held;
    auto const first_attempt = std::chrono::steady_clock::now();
    for (;;) {
        auto attempt = share::try_sync_lock(engine.data_folder());
        if (attempt.kind == share::SyncLockAttempt::Kind::Held) {
            held = std::move(attempt.held);
            break;
        }
        if (attempt.kind == share::SyncLockAttempt::Kind::Error) {
            logger().warn("sync.lock: " + attempt.error.to_string() + "; se sincroniza sin candado");
            break;
        }
        if (std::chrono::steady_clock::now() - first_attempt >= wait.limit) {
            report.error = "otra sincronización sigue en marcha";
            report.error_kind = "busy";
            return report;
        }
        std::this_thread::sleep_for(wait.poll_interval);
    }

    auto ran = run_account_sync(engine, account_id, report);
    // A status that cannot be stored does not change the report: the synchronisation itself is over.
    auto warn_status = [&](Result<void> const& written) {
        if (!written)
            logger().warn("estado de " + std::string(account_id) + ": " + written.error().to_string());
    };
    if (ran) {
        warn_status(engine.store().set_account_status(account_id, engine.clock().now().seconds, std::nullopt));
    } else {
        std::string kind = error_kind_text(ran.error());
        std::string text = ran.error().to_string();
        warn_status(engine.store().set_account_status(account_id, std::nullopt, kind));
        logger().warn("sincronizar " + std::string(account_id) + ": " + text);
        report.error = std::move(text);
        report.error_kind = std::move(kind);
    }
    return report;
}

std::vector<SyncReport> sync_all(Engine& engine, SyncLockWait const& wait)
{
    std::vector<SyncReport> reports;
    auto accounts = engine.store().accounts();
    if (!accounts) {
        logger().warn("sincronizar: " + accounts.error().to_string());
        return reports;
    }
    for (auto const& account : *accounts) {
        if (account.kind == "local")
            continue;
        reports.push_back(sync_account(engine, account.id, wait));
    }
    return reports;
}

std::string attach_google_override(Engine& engine, std::string_view calendar_id, std::string_view remote_id,
    std::string const& text)
{
    static constexpr std::string_view marker = "X-ZELTO-GOOGLE-SERIES:";
    size_t at = text.find(marker);
    if (at == std::string::npos)
        return text;
    size_t begin = at + marker.size();
    size_t end = text.find('\n', begin);
    std::string_view line = std::string_view(text).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string const series_id(zeltocal::text::trim(line));

    auto parsed = model::parse(text);
    if (!parsed || parsed->events.empty() || parsed->events.front().uid != remote_id)
        return text;
    auto series = engine.store().object_by_remote(calendar_id, series_id);
    if (!series)
        logger().warn("serie " + series_id + ": " + series.error().to_string());
    if (!series || !*series)
        return text;
    auto document = parsed.release_value();
    for (auto& event : document.events)
        event.uid = (*series)->uid;
    return model::write(document);
}

} // namespace zeltocal_core::engine
