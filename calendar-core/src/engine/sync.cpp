#include <zeltocal_core/engine/sync.h>

#include "engine/engine_util.h"
#include "engine/push_plan.h"

#include <zeltocal/log.h>
#include <zeltocal/random.h>
#include <zeltocal/text.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/share/lock_files.h>
#include <zeltocal_platform/memory.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <tuple>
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

// A write whose answer never came may have been applied by the server. The engine remembers it as
// the server's version of the object (store::Store::server_version), which outlives the object and
// its queued rows, so nothing is lost when the object is deleted, written again or undone:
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

// A "delete" row that withdraws a create whose answer was lost carries the text that create sent as its
// payload: the push finds with it what the create made. Rows queued before rows had a payload carried
// it in their etag, after the mark and a line feed.
constexpr char withdrawn_separator = '\n';

Unanswered read_unanswered(std::optional<std::string> const& etag)
{
    if (!etag)
        return {};
    if (!starts_with(*etag, unanswered_prefix))
        return *etag == acknowledged_etag ? read_base(*etag) : Unanswered { etag, true, {} };
    std::string_view rest = std::string_view(*etag).substr(unanswered_prefix.size());
    rest = rest.substr(0, rest.find(withdrawn_separator));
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

// The text of a withdrawn create: the "delete" row's payload, or, in a row queued before rows had
// one, the text its etag carried after a line feed.
std::optional<std::string> withdrawn_text(store::OutboxEntry const& row)
{
    if (!row.payload.empty())
        return row.payload;
    auto const& etag = row.etag;
    if (!etag || !starts_with(*etag, unanswered_prefix))
        return std::nullopt;
    auto const cut = etag->find(withdrawn_separator);
    if (cut == std::string::npos)
        return std::nullopt;
    return etag->substr(cut + 1);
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

// The events of several stored texts as one document, each time zone once: the halves of a change go
// to the trash as one item. A text that does not parse adds nothing.
std::string one_document(std::vector<std::string> const& texts)
{
    std::optional<model::VCalendar> joined;
    for (auto const& text : texts) {
        auto parsed = model::parse(text);
        if (!parsed)
            continue;
        if (!joined) {
            joined = parsed.release_value();
            continue;
        }
        for (auto& event : parsed.value().events)
            joined->events.push_back(std::move(event));
        for (auto& zone : parsed.value().timezones) {
            if (std::find(joined->timezones.begin(), joined->timezones.end(), zone) == joined->timezones.end())
                joined->timezones.push_back(std::move(zone));
        }
    }
    return joined ? model::write(*joined) : texts.front();
}

// What the server holds under a remote id, compared with the text of a write whose answer was lost.
struct ServerCopy {
    enum class Is { Absent, Ours, Other };
    Is is = Is::Absent;
    std::optional<std::string> etag;
    uint64_t hash = 0;     // written_hash of the copy, when there is one
    std::string remote_id; // the server's id of the copy, when there is one
};

// A refusal (412) after writes whose answers were lost, whose check could not read the server's copy.
// Only a pass that ends (offline, signed out) keeps the row for later; a copy that cannot be read at
// all leaves the refusal what it is, a conflict, rather than a failure to be tried five times over.
ProviderError unchecked_refusal(ProviderError read_error, ProviderError refusal)
{
    if (read_error.kind == ProviderErrorKind::Offline || read_error.kind == ProviderErrorKind::Auth)
        return read_error;
    logger().warn("comprobar un rechazo: " + shown_error(read_error.to_error()));
    return refusal;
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
        // Rows of another account stay for its own synchronisation.
        std::erase_if(rows, [&](store::OutboxEntry const& row) { return !m_calendars.contains(row.calendar_id); });
        if (m_provider.family() == provider::ProviderFamily::Google)
            rows = ZC_TRY(series_before_occurrences(std::move(rows)));
        std::vector<PlannedRow> planned;
        planned.reserve(rows.size());
        for (auto& row : rows) {
            bool const creates = ZC_TRY(creates_object(row));
            planned.push_back({ std::move(row), creates });
        }
        for (auto const& group : plan_push(std::move(planned))) {
            std::vector<store::OutboxEntry> entries;
            entries.reserve(group.size());
            for (auto const& planned_row : group)
                entries.push_back(planned_row.entry);
            ZC_TRY(push_group(entries));
        }
        return push_withdrawn();
    }

    // The first row that failed in this push (the row stays queued or went to the trash), for the
    // report: a synchronisation with a failed row did not succeed.
    std::optional<zeltocal::Error> const& row_failure() const { return m_row_failure; }
    // The first change the server refused outright in this push (withdrawn into the trash).
    std::optional<zeltocal::Error> const& refusal() const { return m_refusal; }

private:
    // Whether the row puts an object the server holds nothing of yet.
    Result<bool> creates_object(store::OutboxEntry const& row)
    {
        if (row.op != "put")
            return false;
        auto object = ZC_TRY(m_store.object_by_remote(row.calendar_id, row.remote_id));
        return object && !reached_server(object->etag);
    }

    // Before a change of several objects sends anything, each object it changes or deletes is read from
    // a CalDAV server: one that another device changed since this device last saw it would refuse the
    // change part way, after its other halves were taken. Such a change is set aside whole at once, as
    // a conflict, with nothing of it sent. True when it was.
    Result<bool> meets_another_change(std::vector<store::OutboxEntry> const& rows)
    {
        if (rows.size() < 2 || m_provider.family() != provider::ProviderFamily::Other)
            return false;
        for (auto const& row : rows) {
            auto const mark = read_unanswered(ZC_TRY(m_store.server_version(row.calendar_id, row.remote_id)));
            // Only a version the server named can be compared.
            if (!mark.base_etag || !mark.sent_hashes.empty() || *mark.base_etag == "conflict")
                continue;
            auto const& calendar = m_calendars.at(row.calendar_id);
            auto copy = m_provider.get_object(calendar.remote_id, row.remote_id);
            if (!copy) {
                if (copy.error().kind == ProviderErrorKind::Offline || copy.error().kind == ProviderErrorKind::Auth)
                    return copy.error().to_error();
                continue; // the write itself meets whatever this was
            }
            bool const changed = *copy ? valid_optional((*copy)->etag) != mark.base_etag : row.op == "put";
            if (!changed)
                continue;
            ZC_TRY(store::in_transaction(m_store, [&] { return conflict(row, calendar); }));
            return true;
        }
        return false;
    }

    // One group of the plan: one row, or the rows of one change in the order they are sent.
    Result<void> push_group(std::vector<store::OutboxEntry> const& rows)
    {
        if (ZC_TRY(meets_another_change(rows)))
            return {};
        for (auto const& row : rows) {
            // A half waits while an earlier half of its change is not taken; a withdrawn change is gone.
            if (row.change_id && m_held.contains(*row.change_id))
                continue;
            auto const& calendar = m_calendars.at(row.calendar_id);
            if (row.change_id && ZC_TRY(waits_for_its_change(row))) {
                m_held.insert(*row.change_id);
                continue;
            }
            if (row.change_id && ZC_TRY(push_move(*row.change_id, rows)))
                continue;
            if (row.op == "delete")
                ZC_TRY(push_delete(row, calendar));
            else
                ZC_TRY(push_put(row, calendar));
            if (row.change_id && ZC_TRY(still_queued(row)))
                m_held.insert(*row.change_id);
        }
        return {};
    }

    // The rows in queue order, except that an occurrence kept as an object of its own goes after the
    // row of its series' object when that row comes later: the series' write may be the one that
    // creates it, and an occurrence of a series the server does not hold yet cannot be written. (A
    // series changed again after one of its occurrences is queued anew, behind that occurrence.)
    Result<std::vector<store::OutboxEntry>> series_before_occurrences(std::vector<store::OutboxEntry> rows)
    {
        using Series = std::pair<std::string, std::string>; // calendar id, UID
        std::map<Series, size_t> series_row;
        std::vector<std::optional<Series>> occurrence_of(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            auto const& row = rows[i];
            if (row.op != "put" || !m_calendars.contains(row.calendar_id))
                continue;
            auto object = ZC_TRY(m_store.object_by_remote(row.calendar_id, row.remote_id));
            auto parsed = object ? m_store.parsed_object(*object) : nullptr;
            if (!parsed)
                continue;
            Series series { row.calendar_id, object->uid };
            if (std::any_of(parsed->events.begin(), parsed->events.end(),
                    [](model::Event const& e) { return !e.recurrence_id; }))
                series_row[series] = i;
            else
                occurrence_of[i] = std::move(series);
        }
        std::vector<std::vector<size_t>> after(rows.size());
        std::vector<bool> moved(rows.size(), false);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!occurrence_of[i])
                continue;
            auto series = series_row.find(*occurrence_of[i]);
            if (series != series_row.end() && series->second > i) {
                after[series->second].push_back(i);
                moved[i] = true;
            }
        }
        std::vector<store::OutboxEntry> ordered;
        ordered.reserve(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!moved[i])
                ordered.push_back(rows[i]);
            for (size_t j : after[i])
                ordered.push_back(rows[j]);
        }
        return ordered;
    }

    uint64_t written_hash(std::string const& text) const { return content_hash(m_provider.written_form(text)); }

    // Whether the row is a deletion whose change still has a put queued, in this account or another: a
    // move deletes its source only once the target has taken the event.
    Result<bool> waits_for_its_change(store::OutboxEntry const& row)
    {
        if (row.op != "delete")
            return false;
        auto queued = ZC_TRY(m_store.outbox());
        return std::any_of(queued.begin(), queued.end(), [&](store::OutboxEntry const& entry) {
            return entry.change_id == row.change_id && entry.op == "put";
        });
    }

    // The text the change's journal row holds for the object before the change; nothing without one.
    Result<std::optional<std::string>> text_before(int64_t change_id, store::OutboxEntry const& row)
    {
        auto journal = ZC_TRY(m_store.peek_journal(change_id));
        if (!journal)
            return std::optional<std::string>();
        for (auto& entry : journal->entries) {
            if (entry.calendar_id == row.calendar_id && entry.remote_id == row.remote_id)
                return std::move(entry.before);
        }
        return std::optional<std::string>();
    }

    // Whether the person changed nothing of the event the editor shows but its calendar: its stamps and
    // sequence aside, the two texts read as the same draft.
    bool same_draft(std::string const& before, std::string const& after) const
    {
        auto read = [&](std::string const& text) -> std::optional<EventDraft> {
            auto parsed = model::parse(text);
            if (!parsed)
                return std::nullopt;
            return draft_from_event(m_store.tz(), "", *parsed);
        };
        auto const a = read(before);
        return a && a == read(after);
    }

    // A change that moves one object between two calendars of the account, sent as the provider's own
    // move when it has one: the object keeps its id and its guests are told nothing; the person's text
    // follows as an update when it changed more than the calendar. Refused, the move is answered as
    // the target's put would be. False when the change is no such move, or the provider has no move.
    Result<bool> push_move(int64_t change_id, std::vector<store::OutboxEntry> const& rows)
    {
        std::vector<store::OutboxEntry const*> halves;
        for (auto const& row : rows) {
            if (row.change_id == change_id)
                halves.push_back(&row);
        }
        if (halves.size() != 2 || halves[0]->op != "put" || halves[1]->op != "delete"
            || halves[0]->calendar_id == halves[1]->calendar_id)
            return false;
        auto const& put_row = *halves[0];
        auto const& delete_row = *halves[1];
        auto object = ZC_TRY(m_store.object_by_remote(put_row.calendar_id, put_row.remote_id));
        if (!object || reached_server(object->etag))
            return false;
        auto const before = ZC_TRY(text_before(change_id, delete_row));
        if (!before)
            return false;
        auto const& target = m_calendars.at(put_row.calendar_id);
        auto const& source = m_calendars.at(delete_row.calendar_id);
        auto moved = m_provider.move_object(source.remote_id, delete_row.remote_id, target.remote_id);
        if (moved && !*moved)
            return false;
        if (!moved && moved.error().kind == ProviderErrorKind::Offline)
            return moved.error().to_error();
        m_held.insert(change_id);
        bool const follows = moved && !same_draft(*before, object->ics);
        ZC_TRY(store::in_transaction(
            m_store, [&] { return move_answered(put_row, delete_row, *object, moved, follows); }));
        if (!follows)
            return true;
        auto queued = ZC_TRY(m_store.outbox(target.id));
        for (auto const& entry : queued) {
            if (entry.remote_id == (*moved)->remote_id)
                ZC_TRY(push_put(entry, target));
        }
        return true;
    }

    // The answer to a move: refused, as the target's put would be; taken, the source's row is done and
    // the object is stored under the id the server gives it, with the person's text still to send when
    // it `follows`.
    Result<void> move_answered(store::OutboxEntry const& put_row, store::OutboxEntry const& delete_row,
        store::StoredObject const& object, Result<std::optional<provider::PutOutcome>, ProviderError>& moved,
        bool follows)
    {
        auto const& target = m_calendars.at(put_row.calendar_id);
        uint64_t const pushed_hash = store::text_hash(object.ics);
        if (!moved)
            return put_answered(put_row, target, object, pushed_hash, moved.error());
        ZC_TRY(m_store.delete_outbox(delete_row.id));
        make_valid(**moved);
        if (!follows)
            return put_answered(put_row, target, object, pushed_hash, **moved);
        auto const etag = accepted_etag((*moved)->etag);
        ZC_TRY(m_store.mark_pushed(target.id, object.remote_id, (*moved)->remote_id, etag, std::nullopt));
        ZC_TRY(m_store.upsert_object(target.id, (*moved)->remote_id, etag, object.ics, store::Dirty::Yes));
        return {};
    }

    Result<bool> still_queued_for(std::string const& calendar_id, std::string const& remote_id)
    {
        auto queued = ZC_TRY(m_store.outbox(calendar_id));
        return std::any_of(
            queued.begin(), queued.end(), [&](store::OutboxEntry const& entry) { return entry.remote_id == remote_id; });
    }

    // Whether the row is still queued after its push: the server did not take it this time.
    Result<bool> still_queued(store::OutboxEntry const& row)
    {
        auto queued = ZC_TRY(m_store.outbox(row.calendar_id));
        return std::any_of(
            queued.begin(), queued.end(), [&](store::OutboxEntry const& entry) { return entry.id == row.id; });
    }

    // Whether the server has (or may have) an object stored with this etag.
    static bool reached_server(std::optional<std::string> const& etag)
    {
        auto const mark = read_unanswered(etag);
        return mark.on_server || !mark.sent_hashes.empty();
    }

    // One object a change wrote: made by it, or changed or deleted by it.
    struct Half {
        std::string calendar_id;
        std::string remote_id;
        bool created = false;
        std::optional<std::string> before; // the object's text before the change, when the journal has it
    };

    // The objects of the change: from its journal row, else (undone or trimmed since) from its rows still
    // queued, where an object the server never had counts as made by the change.
    Result<std::vector<Half>> halves_of(int64_t change_id)
    {
        std::vector<Half> halves;
        if (auto journal = ZC_TRY(m_store.peek_journal(change_id))) {
            for (auto const& entry : journal->entries)
                halves.push_back({ entry.calendar_id, entry.remote_id, !entry.before, entry.before });
            return halves;
        }
        auto queued = ZC_TRY(m_store.outbox());
        for (auto const& entry : queued) {
            if (entry.change_id != change_id)
                continue;
            auto object = ZC_TRY(m_store.object_by_remote(entry.calendar_id, entry.remote_id));
            bool const created = entry.op == "put" && object && !reached_server(object->etag);
            halves.push_back({ entry.calendar_id, entry.remote_id, created, std::nullopt });
        }
        return halves;
    }

    // The row's object text, when there is one, goes to the trash under `reason`. When the row is a half
    // of a change of several series, the whole change is withdrawn with it, so the event or series ends
    // in exactly one place: the change's other rows leave the queue; objects the change made leave the
    // calendar, and the server when a half already reached it; objects it changed or deleted come back
    // from the server at the next pull. Every local text of the change goes to the trash as one item,
    // and its journal row goes too: nothing of it is left to undo.
    Result<void> set_aside(store::OutboxEntry const& row, store::Calendar const& calendar,
        std::optional<std::string> const& own_text, std::string_view reason)
    {
        if (!row.change_id) {
            if (own_text)
                ZC_TRY(m_store.add_trash(calendar.id, *own_text, reason));
            return {};
        }
        m_held.insert(*row.change_id);
        std::vector<std::string> texts;
        if (own_text)
            texts.push_back(*own_text);
        std::optional<std::string> made_in; // the calendar of the first object the change made
        for (auto const& half : ZC_TRY(halves_of(*row.change_id))) {
            if (half.calendar_id == row.calendar_id && half.remote_id == row.remote_id)
                continue;
            ZC_TRY(drop_queued(half.calendar_id, half.remote_id));
            auto object = ZC_TRY(m_store.object_by_remote(half.calendar_id, half.remote_id));
            if (!half.created && half.before && ZC_TRY(without_server(half.calendar_id))) {
                // No pull brings back what the change took from a calendar without a server (an event
                // moved out of the local calendar): it is put back as it was.
                ZC_TRY(m_store.upsert_object(
                    half.calendar_id, half.remote_id, std::nullopt, valid_text(*half.before), store::Dirty::No));
                continue;
            }
            if (!half.created) {
                if (object && object->dirty) {
                    texts.push_back(object->ics);
                    ZC_TRY(m_store.upsert_object(
                        half.calendar_id, half.remote_id, "conflict", object->ics, store::Dirty::No));
                }
                ZC_TRY(m_store.set_sync_state(half.calendar_id, "{}"));
                continue;
            }
            if (!object)
                continue;
            texts.push_back(object->ics);
            if (!made_in)
                made_in = half.calendar_id;
            ZC_TRY(m_store.delete_object(half.calendar_id, half.remote_id));
            if (reached_server(object->etag)) {
                ZC_TRY(m_store.enqueue(half.calendar_id, half.remote_id, "delete", view_of(object->etag)));
                m_withdrawn.push_back({ half.calendar_id, half.remote_id });
            }
        }
        ZC_TRY(m_store.take_journal(*row.change_id));
        if (texts.empty())
            return {};
        ZC_TRY(m_store.add_trash(made_in.value_or(calendar.id), one_document(texts), reason));
        return {};
    }

    // Whether the calendar belongs to the local account, whose objects no server holds.
    Result<bool> without_server(std::string const& calendar_id)
    {
        if (m_calendars.contains(calendar_id))
            return false;
        auto calendar = ZC_TRY(m_store.calendar(calendar_id));
        if (!calendar)
            return false;
        auto account = ZC_TRY(m_store.account(calendar->account_id));
        return account && account->kind == "local";
    }

    Result<void> drop_queued(std::string const& calendar_id, std::string const& remote_id)
    {
        auto queued = ZC_TRY(m_store.outbox(calendar_id));
        for (auto const& entry : queued) {
            if (entry.remote_id == remote_id)
                ZC_TRY(m_store.delete_outbox(entry.id));
        }
        return {};
    }

    // The deletions that take back from the server the halves of withdrawn changes it had already taken;
    // those of another account's calendars go with that account's next push.
    Result<void> push_withdrawn()
    {
        for (auto const& [calendar_id, remote_id] : m_withdrawn) {
            if (!m_calendars.contains(calendar_id))
                continue;
            auto queued = ZC_TRY(m_store.outbox(calendar_id));
            for (auto const& entry : queued) {
                if (entry.remote_id == remote_id && entry.op == "delete")
                    ZC_TRY(push_delete(entry, m_calendars.at(calendar_id)));
            }
        }
        return {};
    }

    // The server's copy as read, judged against the texts sent.
    Result<ServerCopy, ProviderError> judged_copy(Result<std::optional<provider::RemoteObject>, ProviderError> copy,
        std::vector<uint64_t> const& sent_hashes)
    {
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
        return ServerCopy { ours ? ServerCopy::Is::Ours : ServerCopy::Is::Other, valid_optional(object.etag), hash,
            valid_text(object.remote_id) };
    }

    Result<ServerCopy, ProviderError> server_copy(
        store::Calendar const& calendar, std::string const& remote_id, std::vector<uint64_t> const& sent_hashes)
    {
        return judged_copy(m_provider.get_object(calendar.remote_id, remote_id), sent_hashes);
    }

    // A create whose answer was lost, withdrawn since: remove what it made, and only that. The row
    // carries the text the object had when it was withdrawn, by which the provider finds the create;
    // that text may itself be what the server holds (found by sending the create again).
    Result<void, ProviderError> withdraw_create(
        store::OutboxEntry const& row, store::Calendar const& calendar, std::vector<uint64_t> sent_hashes)
    {
        auto const text = withdrawn_text(row);
        if (text)
            sent_hashes.push_back(written_hash(*text));
        auto copy = ZC_TRY(judged_copy(text ? m_provider.find_created(calendar.remote_id, row.remote_id, *text)
                                            : m_provider.get_object(calendar.remote_id, row.remote_id),
            sent_hashes));
        if (copy.is == ServerCopy::Is::Absent)
            return {};
        if (copy.is == ServerCopy::Is::Other)
            return ProviderError::conflict();
        return m_provider.delete_object(calendar.remote_id, copy.remote_id, copy.etag);
    }

    // What the delete is conditional on: the server's version of the object, else what the row was
    // queued with (a row that names an object the store keeps no version of).
    Result<std::optional<std::string>> delete_precondition(store::OutboxEntry const& row)
    {
        auto version = ZC_TRY(m_store.server_version(row.calendar_id, row.remote_id));
        return version ? version : row.etag;
    }

    Result<void, ProviderError> send_delete(
        store::OutboxEntry const& row, store::Calendar const& calendar, std::optional<std::string> const& version)
    {
        auto const mark = read_unanswered(version);
        if (mark.sent_hashes.empty())
            return m_provider.delete_object(calendar.remote_id, row.remote_id, mark.base_etag);
        if (!mark.on_server)
            return withdraw_create(row, calendar, mark.sent_hashes);
        auto answer = m_provider.delete_object(calendar.remote_id, row.remote_id, mark.base_etag);
        if (answer || answer.error().kind != ProviderErrorKind::Conflict)
            return answer;
        auto copy = server_copy(calendar, row.remote_id, mark.sent_hashes);
        if (!copy)
            return unchecked_refusal(copy.release_error(), answer.release_error());
        if (copy->is != ServerCopy::Is::Ours)
            return answer;
        return m_provider.delete_object(calendar.remote_id, row.remote_id, copy->etag);
    }

    // Each answer is written in one transaction, opened only once the server has answered: a failure
    // part way leaves the row queued with its object as it was, to be pushed again.
    Result<void> push_delete(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto const version = ZC_TRY(delete_precondition(row));
        auto answer = send_delete(row, calendar, version);
        return store::in_transaction(m_store, [&] { return delete_answered(row, calendar, answer); });
    }

    Result<void> delete_answered(store::OutboxEntry const& row, store::Calendar const& calendar,
        Result<void, ProviderError> const& answer)
    {
        if (answer) {
            ZC_TRY(m_store.delete_outbox(row.id));
            // The server holds nothing under the id now, unless a commit made meanwhile queued it again.
            if (!ZC_TRY(still_queued_for(row.calendar_id, row.remote_id)))
                ZC_TRY(m_store.forget_server_version(row.calendar_id, row.remote_id));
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
        auto copy = server_copy(calendar, object.remote_id, mark.sent_hashes);
        if (!copy)
            return unchecked_refusal(copy.release_error(), answer.release_error());
        if (copy->is != ServerCopy::Is::Ours)
            return answer;
        if (written_hash(object.ics) == copy->hash)
            return provider::PutOutcome { object.remote_id, copy->etag, std::nullopt, false };
        // The server's copy is confirmed: what was sent before it no longer matters.
        sent.is_new = false;
        sent.etag = copy->etag;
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
        if (!current) {
            ZC_TRY(m_store.set_server_version(calendar.id, object.remote_id, etag));
            return m_store.enqueue(calendar.id, object.remote_id, "delete", etag, sent.is_new ? object.ics : "");
        }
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
            return m_store.delete_removed_object(calendar.id, object.remote_id);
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
        ZC_TRY(set_aside(row, calendar, object ? std::optional(object->ics) : std::nullopt, "conflict"));
        if (object) {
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
        ZC_TRY(set_aside(row, calendar, object ? std::optional(object->ics) : std::nullopt, reason));
        if (object)
            ZC_TRY(m_store.delete_object(calendar.id, object->remote_id));
        return {};
    }

    Result<void> gone(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        ZC_TRY(trash_stored_object(row, calendar, "gone"));
        ZC_TRY(m_store.forget_server_version(calendar.id, row.remote_id));
        ZC_TRY(m_store.delete_outbox(row.id));
        ++m_report.conflicts;
        return {};
    }

    // A refusal no retry mends: the change is withdrawn into the trash, and the synchronisation says what
    // was refused and where it went.
    Result<void> read_only(store::OutboxEntry const& row, store::Calendar const& calendar)
    {
        auto object = ZC_TRY(stored_object(row));
        ZC_TRY(trash_stored_object(row, calendar, "readonly"));
        ZC_TRY(m_store.set_sync_state(calendar.id, "{}"));
        ZC_TRY(m_store.delete_outbox(row.id));
        ++m_report.conflicts;
        ++m_report.refused;
        if (!m_refusal) {
            std::string what = "un cambio";
            auto parsed = model::parse(object ? object->ics : std::string());
            if (parsed && !parsed->events.empty() && !parsed->events.front().summary.empty())
                what = "«" + zeltocal::text::excerpt(parsed->events.front().summary, 80) + "»";
            m_refusal = zeltocal::fail(
                "el calendario " + calendar.name + " rechazó " + what + "; el cambio está en la papelera");
        }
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
    std::optional<zeltocal::Error> m_refusal;
    std::set<int64_t> m_held; // changes with a half not taken in this push, or withdrawn
    std::vector<std::pair<std::string, std::string>> m_withdrawn; // calendar id, remote id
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

// The etag of an object whose push the server refused because its copy had changed: the local text
// stays until a pull brings the server's version over it.
constexpr std::string_view conflict_etag = "conflict";

// The writes of one calendar's pull. What the provider hands over while it reads is gathered, and
// written in chunks bounded in objects and in bytes, each in a short transaction of its own: no
// transaction, and so no lock of the store, is held while the pull waits on the network, and a reader
// or writer elsewhere waits for one chunk at most. The new sync state is written last: a pull cut
// short leaves the old state, and the next pull asks again for what was not stored.
class PullWriter {
public:
    static constexpr size_t chunk_objects = 250;
    static constexpr size_t chunk_bytes = size_t { 4 } << 20;

    PullWriter(Engine& engine, store::Calendar const& calendar, SyncReport& report)
        : m_engine(engine)
        , m_calendar(calendar)
        , m_report(report)
    {
    }

    // Takes a batch the provider handed over, writing what was gathered once it fills a chunk.
    Result<void> add(provider::RemoteChanges batch)
    {
        make_valid(batch);
        return gather(batch);
    }

    // Takes the changes of a pass's result (already made valid), and writes everything gathered.
    Result<void> add_last(provider::RemoteChanges& changes)
    {
        ZC_TRY(gather(changes));
        return flush();
    }

    // Writes everything gathered, chunk by chunk. Also what a pull that ends early keeps.
    Result<void> flush()
    {
        while (!m_changed.empty() || !m_removed.empty())
            ZC_TRY(write_chunk());
        return {};
    }

    // Deletes the objects known before the pull that the source's full listing no longer holds.
    Result<void> remove_absent(provider::KnownObjects const& known, std::vector<std::string> const& present)
    {
        std::unordered_set<std::string_view> const listed(present.begin(), present.end());
        for (auto const& [id, etag] : known) {
            if (!listed.contains(id) && !starts_with(id, "pending:"))
                m_removed.push_back(id);
        }
        return flush();
    }

    // The objects left out for their size, by names a person recognises: the stored event's title,
    // else the file name of its address. A stored copy that holds the person's refused edit (etag
    // "conflict", the edit being in the trash) is taken out, since the server's version cannot replace
    // it: it would otherwise stay as if it were the server's.
    Result<void> name_left_out(std::vector<std::string> const& left_out)
    {
        auto& store = m_engine.store();
        for (auto const& id : left_out) {
            auto object = ZC_TRY(store.object_by_remote(m_calendar.id, id));
            std::string name;
            if (object) {
                auto parsed = store.parsed_object(*object);
                if (parsed && !parsed->events.empty())
                    name = parsed->events.front().summary;
                if (object->etag == conflict_etag) {
                    auto txn = ZC_TRY(store::Transaction::begin(store));
                    auto pending = ZC_TRY(store.pending_remote_ids(m_calendar.id));
                    if (std::find(pending.begin(), pending.end(), id) == pending.end()) {
                        ZC_TRY(store.delete_object(m_calendar.id, id));
                        logger().info("objeto " + id + " en conflicto y demasiado grande en el servidor: se quita la copia local");
                    }
                    ZC_TRY(txn.commit());
                }
            }
            if (name.empty()) {
                std::string_view file = id;
                while (file.size() > 1 && file.back() == '/')
                    file.remove_suffix(1);
                name = std::string(file.substr(file.find_last_of('/') + 1));
            }
            m_report.left_out.push_back(std::move(name));
        }
        return {};
    }

    Result<void> finish(std::string_view state)
    {
        ZC_TRY(flush());
        return m_engine.store().set_sync_state(m_calendar.id, state);
    }

private:
    Result<void> gather(provider::RemoteChanges& changes)
    {
        for (auto& object : changes.changed) {
            m_bytes += object.ics.size();
            m_changed.push_back(std::move(object));
        }
        std::move(changes.removed.begin(), changes.removed.end(), std::back_inserter(m_removed));
        changes.changed.clear();
        changes.removed.clear();
        if (m_changed.size() + m_removed.size() >= chunk_objects || m_bytes >= chunk_bytes)
            return flush();
        return {};
    }

    // One chunk in one transaction: the changed objects first, then the removals, leaving alone what a
    // local change waits to send. The queue is read inside the transaction: an object changed or
    // deleted after an earlier read of the queue is never written back over that change.
    Result<void> write_chunk()
    {
        auto& store = m_engine.store();
        auto txn = ZC_TRY(store::Transaction::begin(store));
        auto pending_list = ZC_TRY(store.pending_remote_ids(m_calendar.id));
        std::unordered_set<std::string> const pending(pending_list.begin(), pending_list.end());
        size_t objects = 0;
        size_t bytes = 0;
        uint64_t pulled = 0;
        uint64_t deleted = 0;
        size_t taken = 0;
        for (; taken < m_changed.size() && objects < chunk_objects && (bytes < chunk_bytes || objects == 0); ++taken) {
            auto& object = m_changed[taken];
            ++objects;
            bytes += object.ics.size();
            if (pending.contains(object.remote_id))
                continue;
            std::string text = attach_google_override(m_engine, m_calendar.id, object.remote_id, object.ics);
            auto upserted
                = store.upsert_object(m_calendar.id, object.remote_id, view_of(object.etag), text, store::Dirty::No);
            if (upserted) {
                ++pulled;
                continue;
            }
            // An object that does not parse is left out. Any other failure is the store's (a full
            // disk): the pass ends with it, without its new sync state, so the next one asks again.
            if (upserted.error().code() != store::unreadable_object_code)
                return upserted.release_error();
            logger().warn("objeto " + object.remote_id + " ilegible: " + upserted.error().to_string());
        }
        size_t removed = 0;
        for (; removed < m_removed.size() && objects < chunk_objects; ++removed) {
            ++objects;
            auto const& id = m_removed[removed];
            if (pending.contains(id))
                continue;
            ZC_TRY(store.delete_removed_object(m_calendar.id, id));
            ++deleted;
        }
        ZC_TRY(txn.commit());
        m_changed.erase(m_changed.begin(), m_changed.begin() + std::ptrdiff_t(taken));
        m_removed.erase(m_removed.begin(), m_removed.begin() + std::ptrdiff_t(removed));
        m_bytes = m_bytes > bytes ? m_bytes - bytes : 0;
        m_report.pulled += pulled;
        m_report.deleted += deleted;
        return {};
    }

    Engine& m_engine;
    store::Calendar const& m_calendar;
    SyncReport& m_report;
    std::vector<provider::RemoteObject> m_changed;
    std::vector<std::string> m_removed;
    size_t m_bytes = 0; // of the gathered objects' texts
};

Result<void> pull_calendar(Engine& engine, store::Calendar const& calendar, provider::Provider& provider,
    SyncReport& report)
{
    auto& store = engine.store();
    auto known = ZC_TRY(store.object_etags(calendar.id));
    for (auto& [id, etag] : known) {
        if (etag == acknowledged_etag)
            etag.reset();
    }

    // The provider hands its objects over as they arrive, and they are stored a chunk at a time: a
    // large pull never holds the whole calendar, and one cut short keeps what it stored.
    PullWriter writer(engine, calendar, report);
    std::optional<zeltocal::Error> store_failure; // the account's, not the calendar's
    auto answer = provider.sync_into(calendar.remote_id, calendar.sync_state, known, [&](provider::RemoteChanges batch) {
        auto stored = writer.add(std::move(batch));
        if (!stored)
            store_failure = stored.error();
        return stored;
    });
    if (!answer) {
        if (auto kept = writer.flush(); !kept)
            logger().warn("guardar lo recibido de " + calendar.name + ": " + kept.error().to_string());
        if (store_failure)
            return *store_failure;
        // An address the account's credentials may not go to concerns this calendar alone: its error
        // keeps the rule's code.
        if (answer.error().error.code() == http::CREDENTIALS_REFUSED_CODE)
            return answer.error().error;
        return answer.error().to_error();
    }
    auto changes = answer.release_value();
    make_valid(changes);
    ZC_TRY(writer.add_last(changes));
    if (changes.present)
        ZC_TRY(writer.remove_absent(known, *changes.present));
    ZC_TRY(writer.name_left_out(changes.left_out));
    return writer.finish(changes.state);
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

bool unanswered_create(std::optional<std::string> const& server_version)
{
    auto const mark = read_unanswered(server_version);
    return !mark.on_server && !mark.sent_hashes.empty();
}

namespace {

// How one synchronisation ended. The run's error is the account's own failure (its sign-in refused,
// its server out of reach, a store error, a change that failed): the account did not sync. `calendar`
// is the first failure of a calendar while the account itself answered, named with the calendar.
struct RunOutcome {
    std::optional<zeltocal::Error> calendar;
};

// Whether the pass's time is out: a request cut at the deadline may end a moment before it by
// libcurl's own clock, and within a second of it nothing more can be done either.
bool out_of_time(std::chrono::steady_clock::time_point deadline)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(1) >= deadline;
}

// Whether a calendar's failure is the account's own rather than the calendar's: a store error (no
// answer of a server), its sign-in refused (a calendar refuses itself by other answers), the pass out
// of time, which every later request would meet as well, or the failure of a subscription, whose one
// calendar is the feed the account stands for.
bool ends_the_account(
    store::Account const& account, zeltocal::Error const& error, std::chrono::steady_clock::time_point deadline)
{
    auto const kind = provider::error_kind_of(error);
    bool const from_server = kind || error.code() == http::CREDENTIALS_REFUSED_CODE;
    return !from_server || kind == ProviderErrorKind::Auth || out_of_time(deadline) || account.kind == "ics";
}

// The run of sync_account, whose requests end at `deadline`.
Result<RunOutcome> run_account(Engine& engine, std::string_view account_id, SyncReport& report,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
{
    auto& store = engine.store();
    auto account = ZC_TRY(store.account(account_id));
    if (!account)
        return fail("cuenta " + std::string(account_id) + " no existe");
    auto provider = ZC_TRY(provider_for(engine, *account));
    if (!provider)
        return RunOutcome {};

    // Push first, before anything is read from the server, to the calendars of the account whether or
    // not they are enabled.
    std::map<std::string, store::Calendar> by_id;
    auto pushed_to = ZC_TRY(account_calendars(store, account->id));
    for (auto& calendar : pushed_to)
        by_id.emplace(calendar.id, std::move(calendar));
    Push push(store, *provider, report, std::move(by_id));
    ZC_TRY(push.run());

    ZC_TRY(refresh_calendars(engine, *account, *provider));

    // One calendar that fails (a refusal, a server error, a time-out, an address refused) stops no
    // other: each is pulled, each failure is named with its calendar, and the first is the outcome's,
    // one of an address refused only when nothing else failed.
    auto pulled_from = ZC_TRY(account_calendars(store, account->id));
    RunOutcome outcome;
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
        if (ends_the_account(*account, pulled.error(), deadline)) {
            if (out_of_time(deadline))
                return pulled.release_error().context("la sincronización de la cuenta pasó de su tiempo ("
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(engine.sync_pass_limit()).count())
                    + " s); sigue en la próxima desde lo guardado");
            return pulled.release_error();
        }
        report.failed_calendars.push_back(calendar.name);
        auto named = pulled.release_error().context("calendario " + calendar.name);
        if (named.code() != http::CREDENTIALS_REFUSED_CODE) {
            if (!outcome.calendar)
                outcome.calendar = std::move(named);
        } else if (!refused) {
            refused = std::move(named);
        }
    }
    if (!outcome.calendar)
        outcome.calendar = std::move(refused);
    // A row that failed did not stop the others or the pull, but the account did not sync.
    if (push.row_failure())
        return outcome.calendar ? *outcome.calendar : *push.row_failure();
    // A change a calendar refused was withdrawn into the trash: the account synced, and the refusal is
    // told as a calendar's failure is.
    if (!outcome.calendar && push.refusal())
        outcome.calendar = *push.refusal();
    return outcome;
}

} // namespace

Result<void> run_account_sync(Engine& engine, std::string_view account_id, SyncReport& report)
{
    auto outcome = ZC_TRY(run_account(engine, account_id, report));
    if (outcome.calendar)
        return std::move(*outcome.calendar);
    return {};
}

SyncReport sync_account(Engine& engine, std::string_view account_id, SyncLockWait const& wait)
{
    auto in_process = engine.account_sync_lock(std::string(account_id));
    std::lock_guard account_lock(*in_process);

    SyncReport report;
    report.account_id = std::string(account_id);

    if (auto locked = secrets::locked_text(engine.vault())) {
        report.error = std::move(*locked);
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

    auto ran = [&] {
        // No request of this account's pass runs past its limit, so no server holds the others back
        // for longer.
        auto const deadline = std::chrono::steady_clock::now() + engine.sync_pass_limit();
        http::DeadlineScope bounded(deadline);
        return run_account(engine, account_id, report, deadline);
    }();
    // A status that cannot be stored does not change the report: the synchronisation itself is over.
    auto warn_status = [&](Result<void> const& written) {
        if (!written)
            logger().warn("estado de " + std::string(account_id) + ": " + written.error().to_string());
    };
    if (ran && !ran->calendar) {
        warn_status(engine.store().set_account_status(account_id, engine.clock().now().seconds, std::nullopt));
        return report;
    }
    // A calendar that failed while the account itself synced leaves the account synced as of now, with
    // its failure recorded: the rest of the account is up to date, and the calendar is named.
    zeltocal::Error const& error = ran ? *ran->calendar : ran.error();
    std::optional<int64_t> synced_at;
    if (ran)
        synced_at = engine.clock().now().seconds;
    std::string kind = error_kind_text(error);
    std::string text = shown_error(error);
    warn_status(engine.store().set_account_status(account_id, synced_at, kind));
    logger().warn("sincronizar " + std::string(account_id) + ": " + text);
    report.error = std::move(text);
    report.error_kind = std::move(kind);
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
