#include <zeltocal_core/engine/sync.h>

#include "engine/engine_util.h"

#include <zeltocal/log.h>
#include <zeltocal/random.h>
#include <zeltocal/text.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/share/lock_files.h>
#include <zeltocal_platform/memory.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <iterator>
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

// An error as the log, an outbox row and the sync report keep it: whatever a server put into it, one
// short line.
std::string shown_error(zeltocal::Error const& error) { return zeltocal::text::excerpt(error.to_string(), 1000); }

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
    for (auto& id : changes.left_out)
        id = valid_text(id);
    changes.state = valid_text(changes.state);
}

void make_valid(provider::PutOutcome& outcome)
{
    outcome.remote_id = valid_text(outcome.remote_id);
    outcome.etag = valid_optional(outcome.etag);
    outcome.ics = valid_optional(outcome.ics);
}

// An object the server acknowledged without naming its etag (a PUT answered without ETag, which a
// server that changes what it stores may send) is on the server all the same: its next write is an
// update and its delete is sent, both without a precondition. Its etag is stored as this marker,
// which never reaches a provider.
constexpr std::string_view acknowledged_etag = "acknowledged:";

// A write whose answer never came may have been applied by the server. The engine remembers it in
// the etag of the object, which every later commit hands on to the object's next row (a "put" keeps
// the etag, a "delete" carries it, an undo restores it), so no schema changes and nothing is lost
// when the row is queued again:
//     "unanswered:" + the content hashes of the texts sent since the last etag the server confirmed,
//     oldest first, each as 16 hex digits, joined by "," + ":" + the etag those writes were
//     conditional on (empty for a create, `acknowledged_etag` for an object without a known etag).
// Any of those writes may be the one the server holds, so the next refusal (412) of a write of that
// object is first checked against the server's copy: when it is one of the texts sent, the refusal
// was caused by our own write, and the engine goes on from the server's etag instead of taking the
// refusal for a conflict. Texts are compared in the form the provider says a write leaves at the
// source (Provider::written_form): a server may keep only some fields of what it was sent.
constexpr std::string_view unanswered_prefix = "unanswered:";
constexpr size_t max_unanswered = 8; // the oldest is forgotten beyond this

struct Unanswered {
    std::optional<std::string> base_etag; // the etag to send: the stored one, or the remembered base
    bool on_server = false;               // the server has (had) the object, with or without a known etag
    std::vector<uint64_t> sent_hashes;    // the writes since base_etag whose answers were lost
};

Unanswered read_base(std::string_view base)
{
    if (base.empty())
        return {};
    if (base == acknowledged_etag)
        return { std::nullopt, true, {} };
    return { std::string(base), true, {} };
}

Unanswered read_unanswered(std::optional<std::string> const& etag)
{
    if (!etag)
        return {};
    if (!starts_with(*etag, unanswered_prefix))
        return *etag == acknowledged_etag ? read_base(*etag) : Unanswered { etag, true, {} };
    std::string_view rest = std::string_view(*etag).substr(unanswered_prefix.size());
    std::vector<uint64_t> hashes;
    for (;;) {
        uint64_t hash = 0;
        if (rest.size() < 17)
            return { etag, true, {} };
        auto const [end, error] = std::from_chars(rest.data(), rest.data() + 16, hash, 16);
        if (error != std::errc() || end != rest.data() + 16 || (rest[16] != ',' && rest[16] != ':'))
            return { etag, true, {} };
        hashes.push_back(hash);
        char const separator = rest[16];
        rest.remove_prefix(17);
        if (separator == ':')
            break;
    }
    Unanswered out = read_base(rest);
    out.sent_hashes = std::move(hashes);
    return out;
}

std::string unanswered_etag(std::vector<uint64_t> const& sent_hashes, Unanswered const& base)
{
    std::string out(unanswered_prefix);
    for (size_t i = 0; i < sent_hashes.size(); ++i) {
        std::array<uint8_t, 8> bytes {};
        for (size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = uint8_t(sent_hashes[i] >> (56 - 8 * b));
        if (i > 0)
            out += ',';
        out += zeltocal::hex_lower(bytes);
    }
    out += ':';
    if (base.base_etag)
        out += *base.base_etag;
    else if (base.on_server)
        out += acknowledged_etag;
    return out;
}

// The etag stored for an object the server accepted: the one it named, else the marker that says it
// is there.
std::string_view accepted_etag(std::optional<std::string> const& etag)
{
    return etag ? std::string_view(*etag) : acknowledged_etag;
}

// What one put was sent as: its precondition, and the earlier writes whose answers were lost since the
// etag it was conditional on.
struct SentPut {
    std::optional<std::string> etag;
    bool is_new = false;
    std::vector<uint64_t> earlier;
};

// The hash of what a text says rather than how it is spelled: servers store a PUT's events but may
// write them back reordered, refolded and with their time zones rewritten. Compared are the events and
// calendar properties as this program writes them, with the zones it generates itself.
uint64_t content_hash(std::string const& text)
{
    auto parsed = model::parse(text);
    if (!parsed)
        return store::text_hash(text);
    auto document = parsed.release_value();
    document.timezones.clear();
    return store::text_hash(model::write(document));
}

// What the server holds under a remote id, compared with the text of a write whose answer was lost.
struct ServerCopy {
    enum class Is { Absent, Ours, Other };
    Is is = Is::Absent;
    std::optional<std::string> etag;
    uint64_t hash = 0; // written_hash of the copy, when there is one
};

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

    // The first row that failed in this push (the row stays queued or went to the trash), for the
    // report: a synchronisation with a failed row did not succeed.
    std::optional<zeltocal::Error> const& row_failure() const { return m_row_failure; }

private:
    uint64_t written_hash(std::string const& text) const { return content_hash(m_provider.written_form(text)); }

    Result<ServerCopy, ProviderError> server_copy(
        store::Calendar const& calendar, std::string const& remote_id, std::vector<uint64_t> const& sent_hashes)
    {
        auto copy = m_provider.get_object(calendar.remote_id, remote_id);
        if (!copy) {
            // A read whose answer was lost changed nothing: the write before it stays the one remembered.
            ProviderError error = copy.error();
            error.delivery = http::Delivery::NotSent;
            return error;
        }
        if (!*copy)
            return ServerCopy {};
        auto& object = **copy;
        uint64_t const hash = written_hash(valid_text(object.ics));
        bool const ours = std::find(sent_hashes.begin(), sent_hashes.end(), hash) != sent_hashes.end();
        return ServerCopy { ours ? ServerCopy::Is::Ours : ServerCopy::Is::Other, valid_optional(object.etag), hash };
    }

    Result<void, ProviderError> send_delete(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto const mark = read_unanswered(row.etag);
        if (mark.sent_hashes.empty())
            return m_provider.delete_object(calendar.remote_id, row.remote_id, mark.base_etag);
        if (!mark.on_server) {
            // A create whose answer was lost, withdrawn since: remove what it may have made, and only that.
            auto copy = ZC_TRY(server_copy(calendar, row.remote_id, mark.sent_hashes));
            if (copy.is == ServerCopy::Is::Absent)
                return {};
            if (copy.is == ServerCopy::Is::Other)
                return ProviderError::conflict();
            return m_provider.delete_object(calendar.remote_id, row.remote_id, copy.etag);
        }
        auto answer = m_provider.delete_object(calendar.remote_id, row.remote_id, mark.base_etag);
        if (answer || answer.error().kind != ProviderErrorKind::Conflict)
            return answer;
        auto copy = ZC_TRY(server_copy(calendar, row.remote_id, mark.sent_hashes));
        if (copy.is != ServerCopy::Is::Ours)
            return answer;
        return m_provider.delete_object(calendar.remote_id, row.remote_id, copy.etag);
    }

    // Each answer is written in one transaction, opened only once the server has answered: a failure
    // part way leaves the row queued with its object as it was, to be pushed again.
    Result<void> push_delete(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto answer = send_delete(row, calendar);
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

    // The put of the object's text. A refusal after writes whose answers were lost is checked first: when
    // the server holds what one of them sent, it was applied, and the text goes on from there.
    Result<provider::PutOutcome, ProviderError> send_put(
        store::Calendar const& calendar, store::StoredObject const& object, SentPut& sent)
    {
        auto const mark = read_unanswered(object.etag);
        sent.is_new = !mark.on_server || starts_with(object.remote_id, "pending:");
        sent.etag = mark.base_etag;
        sent.earlier = mark.sent_hashes;
        auto answer = m_provider.put(calendar.remote_id, object.remote_id, sent.etag, object.ics, sent.is_new);
        if (answer && !mark.sent_hashes.empty() && sent.is_new)
            return after_resent_create(calendar, object, answer.release_value());
        if (answer || answer.error().kind != ProviderErrorKind::Conflict || mark.sent_hashes.empty())
            return answer;
        auto copy = ZC_TRY(server_copy(calendar, object.remote_id, mark.sent_hashes));
        if (copy.is != ServerCopy::Is::Ours)
            return answer;
        if (written_hash(object.ics) == copy.hash)
            return provider::PutOutcome { object.remote_id, copy.etag, std::nullopt, false };
        // The server's copy is confirmed: what was sent before it no longer matters.
        sent.is_new = false;
        sent.etag = copy.etag;
        sent.earlier.clear();
        return m_provider.put(calendar.remote_id, object.remote_id, sent.etag, object.ics, sent.is_new);
    }

    // A create sent again after its answer was lost may be answered with the object the first one made
    // (Graph knows the resend by its transactionId). When that copy is not what the text says now, the
    // text changed meanwhile and goes to that object as an update.
    Result<provider::PutOutcome, ProviderError> after_resent_create(
        store::Calendar const& calendar, store::StoredObject const& object, provider::PutOutcome outcome)
    {
        if (!outcome.ics || outcome.drop_local || outcome.remote_id == object.remote_id
            || written_hash(valid_text(*outcome.ics)) == written_hash(object.ics))
            return outcome;
        return m_provider.put(calendar.remote_id, outcome.remote_id, outcome.etag, object.ics, false);
    }

    // A put whose answer was lost: the object's etag remembers what was sent, after the writes before it
    // whose answers were lost too (see unanswered_etag). An object deleted meanwhile leaves a delete of
    // whatever the writes may have made.
    Result<void> remember_unanswered(store::Calendar const& calendar, store::StoredObject const& object, SentPut const& sent)
    {
        std::vector<uint64_t> hashes = sent.earlier;
        uint64_t const hash = written_hash(object.ics);
        std::erase(hashes, hash);
        hashes.push_back(hash);
        if (hashes.size() > max_unanswered)
            hashes.erase(hashes.begin(), hashes.end() - max_unanswered);
        Unanswered base;
        if (!sent.is_new)
            base = { sent.etag, true, {} };
        std::string const etag = unanswered_etag(hashes, base);
        auto current = ZC_TRY(m_store.object_by_remote(calendar.id, object.remote_id));
        if (!current)
            return m_store.enqueue(calendar.id, object.remote_id, "delete", etag);
        ZC_TRY(m_store.upsert_object(calendar.id, current->remote_id, etag, current->ics, store::Dirty::Yes));
        return {};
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
        SentPut sent;
        auto answer = send_put(calendar, *object, sent);
        ProviderError const* offline = answer ? nullptr : &answer.error();
        if (offline && offline->kind == ProviderErrorKind::Offline) {
            // The sync ends here, but what is remembered of a write whose answer was lost must stay.
            if (offline->delivery == http::Delivery::MaybeReceived) {
                auto remember = [&] { return remember_unanswered(calendar, *object, sent); };
                ZC_TRY(store::in_transaction(m_store, remember));
            }
            return offline->to_error();
        }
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
        case ProviderErrorKind::Offline: // handled by push_put before the transaction
            return error.to_error();
        default:
            return failed(row, calendar, error);
        }
    }

    Result<void> put_accepted(store::Calendar const& calendar, store::StoredObject const& object,
        provider::PutOutcome const& outcome, uint64_t pushed_hash, bool edited)
    {
        std::optional<std::string_view> const etag = accepted_etag(outcome.etag);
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
    // After the fifth failure the local change is given up: its text goes to the trash and the object
    // leaves the calendar, whose next pull (from a full listing) brings the server's version back, so
    // no object stays changed with nothing queued to send it.
    Result<void> failed(store::OutboxEntry const& row, store::Calendar const& calendar, ProviderError const& error)
    {
        std::string const text = shown_error(error.to_error());
        ZC_TRY(m_store.mark_outbox_failed(row.id, text));
        if (row.attempts >= 4) {
            ZC_TRY(trash_stored_object(row, calendar, "failed"));
            ZC_TRY(m_store.set_sync_state(calendar.id, "{}"));
            ZC_TRY(m_store.delete_outbox(row.id));
        }
        logger().warn("subir " + row.remote_id + ": " + text);
        if (!m_row_failure)
            m_row_failure = error.to_error().context("subir " + row.remote_id);
        return {};
    }

    store::Store& m_store;
    provider::Provider& m_provider;
    SyncReport& m_report;
    std::map<std::string, store::Calendar> m_calendars;
    std::optional<zeltocal::Error> m_row_failure;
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
            calendar.default_reminders = server.default_reminders;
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
        calendar.default_reminders = server.default_reminders;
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

// From how many objects written a pull counts as large, and its freed memory is handed back.
constexpr uint64_t large_pull_objects = 1'000;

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

    // A pull that ends early keeps what it wrote, without the new state.
    Result<void> keep()
    {
        if (!m_txn)
            return {};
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

// Stores the changed objects and removals of one pulled batch, leaving alone what a local change waits
// to send.
Result<void> store_pulled(Engine& engine, store::Calendar const& calendar, provider::RemoteChanges& changes,
    std::unordered_set<std::string> const& pending, PullBatches& batches, SyncReport& report)
{
    auto& store = engine.store();
    make_valid(changes);
    for (auto& object : changes.changed) {
        if (pending.contains(object.remote_id))
            continue;
        bool stored = ZC_TRY(batches.write([&]() -> Result<bool> {
            std::string text = attach_google_override(engine, calendar.id, object.remote_id, object.ics);
            auto upserted
                = store.upsert_object(calendar.id, object.remote_id, view_of(object.etag), text, store::Dirty::No);
            if (upserted)
                return true;
            // An object that does not parse is left out. Any other failure is the store's (a full
            // disk): the pass ends with it, without its new sync state, so the next one asks again.
            if (upserted.error().code() != store::unreadable_object_code)
                return upserted.release_error();
            logger().warn("objeto " + object.remote_id + " ilegible: " + upserted.error().to_string());
            return false;
        }));
        // Stored or refused, the text is not needed again: a large pull holds one copy less as it goes.
        object.ics = std::string();
        if (stored)
            ++report.pulled;
    }
    for (auto const& id : changes.removed) {
        if (pending.contains(id))
            continue;
        ZC_TRY(batches.write([&] { return store.delete_object(calendar.id, id); }));
        ++report.deleted;
    }
    return {};
}

Result<void> pull_calendar(Engine& engine, store::Calendar const& calendar, provider::Provider& provider,
    SyncReport& report)
{
    auto& store = engine.store();
    auto known = ZC_TRY(store.object_etags(calendar.id));
    for (auto& [id, etag] : known) {
        if (etag == acknowledged_etag)
            etag.reset();
    }
    auto pending_list = ZC_TRY(store.pending_remote_ids(calendar.id));
    std::unordered_set<std::string> const pending(pending_list.begin(), pending_list.end());

    // The provider hands its objects over as they arrive, and they are stored as they come: a large
    // pull never holds the whole calendar, and one cut short keeps what it stored.
    PullBatches batches(store, calendar.id);
    auto answer = provider.sync_into(calendar.remote_id, calendar.sync_state, known,
        [&](provider::RemoteChanges batch) { return store_pulled(engine, calendar, batch, pending, batches, report); });
    if (!answer) {
        if (auto kept = batches.keep(); !kept)
            logger().warn("guardar lo recibido de " + calendar.name + ": " + kept.error().to_string());
        // An address the account's credentials may not go to concerns this calendar alone: its error
        // keeps the rule's code.
        if (answer.error().error.code() == http::CREDENTIALS_REFUSED_CODE)
            return answer.error().error;
        return answer.error().to_error();
    }
    auto changes = answer.release_value();
    ZC_TRY(store_pulled(engine, calendar, changes, pending, batches, report));
    if (changes.present) {
        std::unordered_set<std::string> const present(changes.present->begin(), changes.present->end());
        for (auto const& [id, etag] : known) {
            if (present.contains(id) || pending.contains(id) || starts_with(id, "pending:"))
                continue;
            // Named again for the lambda: clang before 16 cannot capture a structured binding.
            ZC_TRY(batches.write([&, &gone = id] { return store.delete_object(calendar.id, gone); }));
            ++report.deleted;
        }
    }
    std::move(changes.left_out.begin(), changes.left_out.end(), std::back_inserter(report.left_out));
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
    Push push(store, *provider, report, std::move(by_id));
    ZC_TRY(push.run());

    ZC_TRY(refresh_calendars(engine, *account, *provider));

    // One calendar that fails (a server error, a time-out, an address refused) stops no other: each is
    // pulled, and the first failure is the run's, one of an address refused only when nothing else
    // failed (named with its calendar, since its text names only the address).
    auto pulled_from = ZC_TRY(account_calendars(store, account->id));
    std::optional<zeltocal::Error> failed;
    std::optional<zeltocal::Error> refused;
    for (auto const& calendar : pulled_from) {
        if (!calendar.enabled)
            continue;
        uint64_t const written_before = report.pulled + report.deleted;
        auto pulled = pull_calendar(engine, calendar, *provider, report);
        // A large pull leaves the parse cache full of documents no view asked for, and the memory
        // of its answer with the allocator: give both back.
        if (report.pulled + report.deleted - written_before >= large_pull_objects) {
            store.drop_parsed();
            zeltocal_platform::release_free_memory();
        }
        if (pulled)
            continue;
        logger().warn("calendario " + calendar.name + ": " + shown_error(pulled.error()));
        if (pulled.error().code() != http::CREDENTIALS_REFUSED_CODE) {
            if (!failed)
                failed = pulled.release_error();
        } else if (!refused) {
            refused = pulled.release_error().context("calendario " + calendar.name);
        }
    }
    if (failed)
        return *failed;
    // A row that failed did not stop the others or the pull, but the synchronisation did not succeed.
    if (push.row_failure())
        return *push.row_failure();
    if (refused)
        return *refused;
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
        std::string text = shown_error(ran.error());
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
    static constexpr std::string_view marker = "X-ZELTO-GOOGLE-SERIES";
    // A cheap look first: most pulled objects are no overrides. The series id itself is read from the
    // parsed property, since folding may split a long id across lines of the text.
    if (text.find(marker) == std::string::npos)
        return text;
    auto parsed = model::parse(text);
    if (!parsed || parsed->events.empty() || parsed->events.front().uid != remote_id)
        return text;
    std::optional<std::string> series_id;
    for (auto const& event : parsed->events) {
        series_id = property_value(event, marker);
        if (series_id)
            break;
    }
    if (!series_id)
        return text;
    auto series = engine.store().object_by_remote(calendar_id, zeltocal::text::trim(*series_id));
    if (!series)
        logger().warn("serie " + *series_id + ": " + series.error().to_string());
    if (!series || !*series)
        return text;
    auto document = parsed.release_value();
    for (auto& event : document.events)
        event.uid = (*series)->uid;
    return model::write(document);
}

} // namespace zeltocal_core::engine
