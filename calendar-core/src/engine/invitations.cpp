#include <zeltocal_core/engine/invitations.h>

#include "engine/engine_util.h"
#include "engine/itip.h"
#include "occurrence_list.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>

#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>
#include <zeltocal_core/store.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <span>

namespace zeltocal_core::engine {

namespace {

using zeltocal::fail;
using zeltocal::Instant;
using zeltocal::Result;

constexpr std::string_view graph_response = "X-ZELTO-GRAPH-RESPONSE";

bool is_identity(std::string_view email, std::span<std::string const> identities)
{
    return std::any_of(identities.begin(), identities.end(),
        [&](std::string const& id) { return zeltocal::text::iequals_ascii(email, id); });
}

std::string dedup_key(std::string_view uid, Instant start)
{
    return std::string(uid) + ":" + std::to_string(start.seconds);
}

// The occurrence's part of an "obj:" id: empty without a recurrence id, the compact date of a date,
// else the UTC instant in compact form with a trailing "Z".
std::string rid_text(std::optional<model::When> const& rid, model::Zone const& zone)
{
    if (!rid)
        return {};
    if (rid->is_date())
        return zeltocal::format_compact_date(rid->date);
    Instant const at = listing::shifted(rid->to_utc(zone), 0);
    return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(at.seconds)) + "Z";
}

std::optional<model::Person> valid_person(std::optional<model::Person> const& person)
{
    if (!person)
        return std::nullopt;
    return model::Person { valid_text(person->email), valid_text(person->name) };
}

// A signed 64-bit decimal number: an optional sign, then at least one digit and nothing else. The
// error names the cause as the standard integer reader does.
Result<int64_t> parse_object_id(std::string_view text)
{
    if (text.empty())
        return fail("no se puede leer un número de un texto vacío");
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty())
            return fail("carácter no numérico en el número");
    }
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return fail("carácter no numérico en el número");
        int64_t const d = c - '0';
        auto const scaled = zeltocal::checked_mul(value, 10);
        auto const next = scaled ? (negative ? zeltocal::checked_sub(*scaled, d) : zeltocal::checked_add(*scaled, d))
                                 : std::nullopt;
        if (!next)
            return fail(negative ? "número demasiado pequeño" : "número demasiado grande");
        value = *next;
    }
    return value;
}

// The user's answer written into an attendee: PARTSTAT set, RSVP cleared.
void set_answer(model::Attendee& attendee, model::PartStat answer)
{
    attendee.partstat = answer;
    attendee.rsvp = false;
}

std::string_view graph_response_value(model::PartStat answer)
{
    switch (answer.value) {
    case model::PartStat::Accepted:
        return "accepted";
    case model::PartStat::Declined:
        return "declined";
    case model::PartStat::Tentative:
        return "tentativelyAccepted";
    default:
        return "none";
    }
}

// The instant the seconds after `start`, held within the representable years.
Instant end_after(Instant start, model::Duration length)
{
    return listing::shifted(start, length.seconds);
}

} // namespace

// ---- Listing ----

std::vector<ConflictingEvent> conflicts(Engine& engine, Instant start, Instant end, std::string_view uid)
{
    std::vector<ConflictingEvent> out;
    // The invitation's length comes from outside: one that runs to the year 9999 must not make every
    // listing expand every series that far.
    Instant const until = std::min(end, listing::shifted(start, CONFLICT_WINDOW_SECONDS));
    auto listed = instances(engine, start, until);
    if (!listed)
        return out;
    for (auto const& o : *listed) {
        // Events without UID are no occurrences of the invitation's event.
        if (o.all_day || o.free || (!uid.empty() && o.uid == uid) || (o.status && *o.status == "CANCELLED")
            || (o.my_partstat && *o.my_partstat == model::PartStat::Declined))
            continue;
        out.push_back(ConflictingEvent { valid_text(o.summary), o.start, o.end, o.calendar_id });
        if (out.size() == MAX_CONFLICTS)
            break;
    }
    return out;
}

namespace {

// An entry of the list with the UID its conflicts leave out.
struct Entry {
    Invitation invitation;
    std::string uid;
};

// The entry a calendar occurrence belongs to: its object's, and the override's own when an override
// gives it. Answering the object's entry answers the object; an override's, that occurrence.
std::string entry_id(Instance const& o, model::Zone const& zone)
{
    return "obj:" + std::to_string(o.object_id) + ":" + (o.from_override ? rid_text(o.recurrence_id, zone) : "");
}

// The calendar entries of the invitation list: one per series (or override) waiting or, with
// `answered_too`, answered, with its first listed occurrence and the starts of its next ones. Occurrences
// of read-only calendars are left out: no answer can be written there. The keys of every listed
// occurrence go into `keys`.
Result<std::vector<Entry>> calendar_entries(Engine& engine, bool answered_too, std::set<std::string>& keys)
{
    auto& store = engine.store();
    model::Zone const& zone = store.tz();
    Instant const now = engine.clock().now();
    // An entry shows its first occurrence and the starts of the next ones: no more of a series are read.
    auto const listed = ZC_TRY(listing::invitation_instances(engine, listing::shifted(now, -43'200),
        listing::shifted(now, 31'536'000), answered_too ? listing::Answered::Keep : listing::Answered::Skip,
        MAX_SERIES_OCCURRENCES + 1));

    std::vector<Entry> out;
    std::unordered_map<std::string, size_t> entry_at;
    for (auto const& o : listed) {
        if (!o.my_partstat || o.organizer_is_me || o.readonly)
            continue;
        bool const waiting = *o.my_partstat == model::PartStat::NeedsAction;
        if (!waiting && !answered_too)
            continue;
        // Events without UID are never the same event as another.
        if (!o.uid.empty() && !keys.insert(dedup_key(o.uid, o.start)).second)
            continue;
        std::string id = entry_id(o, zone);
        if (auto const at = entry_at.find(id); at != entry_at.end()) {
            auto& next = out[at->second].invitation.occurrences;
            if (next.size() < MAX_SERIES_OCCURRENCES)
                next.push_back(o.start);
            continue;
        }

        std::optional<model::Person> organizer;
        auto const object = ZC_TRY(store.object(o.object_id));
        if (object) {
            auto const parsed = store.parsed_object(*object);
            if (parsed && !parsed->events.empty())
                organizer = parsed->events.front().organizer;
        }
        auto const calendar = ZC_TRY(store.calendar(o.calendar_id));

        Invitation inv;
        inv.id = id;
        inv.summary = valid_text(o.summary);
        inv.start = o.start;
        inv.end = o.end;
        inv.all_day = o.all_day;
        inv.location = valid_text(o.location);
        inv.organizer = valid_person(organizer);
        inv.attendees = o.attendees;
        inv.source = calendar ? calendar->account_id : std::string();
        inv.calendar_id = o.calendar_id;
        inv.state = waiting ? "pending" : "responded";
        inv.my_partstat = *o.my_partstat;
        inv.cancelled = o.status && *o.status == "CANCELLED";
        if (o.recurring)
            inv.occurrences.push_back(o.start);
        entry_at.emplace(std::move(id), out.size());
        out.push_back({ std::move(inv), o.uid });
    }
    return out;
}

// What a pending version changes in the calendar's copy of its event (the same UID and organizer):
// "start", "end", "summary" and "location", in that order, over every occurrence the version's events
// name (an organizer may send the whole meeting with one occurrence moved); empty when no calendar
// holds the event or the copy cannot be read.
std::vector<std::string> changes_to_held(store::Store& store, model::VCalendar const& version, model::Zone const& zone)
{
    model::Event const* version_master = master_of(version);
    auto const held = itip::held_by_organizer(store, version_master ? version_master->uid : std::string(), version_master);
    auto const document = held && *held ? store.parsed_object(**held) : nullptr;
    model::Event const* master = document ? master_of(*document) : nullptr;
    if (!master)
        return {};
    bool start = false, end = false, summary = false, location = false;
    for (auto const& event : version.events) {
        model::Event const* old = master;
        Instant old_start = master->dtstart.to_utc(zone);
        if (event.recurrence_id) {
            auto const at = recur::override_for(document->events, *event.recurrence_id, zone);
            old = at ? &document->events[*at] : master;
            old_start = at ? old->dtstart.to_utc(zone) : event.recurrence_id->to_utc(zone);
        }
        start = start || event.dtstart.to_utc(zone) != old_start;
        end = end || event.length(zone) != old->length(zone);
        summary = summary || event.summary != old->summary;
        location = location || event.location != old->location;
    }
    std::vector<std::string> out;
    for (auto const& [changed, name] : { std::pair { start, "start" }, std::pair { end, "end" },
             std::pair { summary, "summary" }, std::pair { location, "location" } }) {
        if (changed)
            out.emplace_back(name);
    }
    return out;
}

// The imported rows of the invitation list: the pending ones, or with `answered_too` every row, those
// not already listed from a calendar. A row the person organizes is no invitation to the person.
Result<std::vector<Entry>> imported_entries(Engine& engine, bool answered_too, std::set<std::string> const& keys)
{
    auto& store = engine.store();
    model::Zone const& zone = store.tz();
    Instant const now = engine.clock().now();
    auto const identities = engine::identities(engine);
    auto const rows = answered_too ? ZC_TRY(store.invites()) : ZC_TRY(store.invites_in_state("pending"));
    std::vector<Entry> out;
    for (auto const& row : rows) {
        // Parsed once per text, not once per listing.
        auto const parsed = store.parsed_invite(row);
        if (!parsed || parsed->events.empty())
            continue;
        model::Event const& master = *master_of(*parsed);
        if (master.organizer && is_identity(master.organizer->email, identities))
            continue;
        Instant const start = master.dtstart.to_utc(zone);
        Instant const end = end_after(start, master.length(zone));
        if (row.state == "pending" && end.seconds < now.seconds - 86'400)
            continue;
        if (!master.uid.empty() && keys.count(dedup_key(master.uid, start)))
            continue;

        Invitation inv;
        inv.id = "inv:" + row.id;
        inv.summary = master.summary;
        inv.start = start;
        inv.end = end;
        inv.all_day = master.dtstart.is_date();
        inv.location = master.location;
        inv.organizer = master.organizer;
        inv.attendees = uint32_t(master.attendees.size());
        inv.source = valid_text(row.source);
        inv.state = row.state;
        if (row.responded) {
            inv.my_partstat = model::PartStat::parse(*row.responded);
        } else if (auto me = master.attendee_for(identities)) {
            inv.my_partstat = me->partstat;
        }
        inv.cancelled = row.state == "cancelled" || master.is_cancelled();
        if (row.state == "pending")
            inv.changes = changes_to_held(store, *parsed, zone);
        out.push_back({ std::move(inv), master.uid });
    }
    return out;
}

// Every entry of the list, without conflicts, pending ones first, then by start.
Result<std::vector<Entry>> every_entry(Engine& engine, IncludeAnswered include)
{
    bool const answered_too = include == IncludeAnswered::Yes;
    std::set<std::string> keys;
    auto out = ZC_TRY(calendar_entries(engine, answered_too, keys));
    auto imported = ZC_TRY(imported_entries(engine, answered_too, keys));
    out.insert(out.end(), std::make_move_iterator(imported.begin()), std::make_move_iterator(imported.end()));
    std::stable_sort(out.begin(), out.end(), [](Entry const& x, Entry const& y) {
        Invitation const& a = x.invitation;
        Invitation const& b = y.invitation;
        bool const a_pending = a.state == "pending";
        bool const b_pending = b.state == "pending";
        if (a_pending != b_pending)
            return a_pending;
        return a.start < b.start;
    });
    return out;
}

} // namespace

Result<std::vector<Invitation>> invitations(Engine& engine, IncludeAnswered include)
{
    auto entries = ZC_TRY(every_entry(engine, include));
    if (entries.size() > MAX_INVITATIONS)
        entries.resize(MAX_INVITATIONS);
    std::vector<Invitation> out;
    out.reserve(entries.size());
    for (auto& entry : entries) {
        Invitation& inv = entry.invitation;
        if (!inv.all_day)
            inv.conflicts = conflicts(engine, inv.start, inv.end, entry.uid);
        out.push_back(std::move(inv));
    }
    return out;
}

Result<uint64_t> pending_invitations(Engine& engine)
{
    auto const all = ZC_TRY(every_entry(engine, IncludeAnswered::No));
    return uint64_t(
        std::count_if(all.begin(), all.end(), [](Entry const& e) { return e.invitation.state == "pending"; }));
}

Result<void> dismiss_invite(Engine& engine, std::string_view id)
{
    if (id.starts_with("inv:"))
        id.remove_prefix(4);
    return engine.store().set_invite_state(id, "dismissed", std::nullopt);
}

// ---- Answers ----

std::string build_itip_reply(model::Event const& event, std::string_view email, std::string_view name,
    model::PartStat answer, std::string_view comment, Instant now)
{
    model::Event reply;
    reply.uid = event.uid;
    reply.dtstamp = now;
    reply.recurrence_id = event.recurrence_id;
    reply.this_and_future = event.this_and_future;
    reply.dtstart = event.dtstart;
    reply.dtend = event.dtend;
    if (!event.dtend)
        reply.duration = event.duration;
    reply.summary = event.summary;
    reply.organizer = event.organizer;
    reply.sequence = event.sequence;

    model::Attendee me;
    bool found = false;
    for (auto const& a : event.attendees) {
        if (zeltocal::text::iequals_ascii(a.email, email)) {
            me = a;
            found = true;
            break;
        }
    }
    if (!found) {
        me.email = std::string(email);
        me.name = std::string(name);
    }
    set_answer(me, answer);
    reply.attendees.push_back(std::move(me));

    std::string_view const trimmed = zeltocal::text::trim(comment);
    if (!trimmed.empty())
        reply.properties.emplace_back("COMMENT", ical::escape_text(trimmed));

    model::VCalendar document = model::VCalendar::from_event(std::move(reply));
    document.method = "REPLY";
    return model::write(document);
}

void strip_graph_response(std::vector<ical::Property>& properties)
{
    std::erase_if(properties, [](ical::Property const& p) { return p.name == graph_response; });
}

namespace {

// A write that belongs to the answer and must land in the same transaction (an invitation's state).
using AlsoWrite = std::function<Result<void>()>;

Result<void> nothing_else() { return {}; }

// Whether no server of the account passes an answer on to the organizer: a local calendar has none,
// and nothing tells this program whether a plain CalDAV server schedules (iCloud's and Fastmail's
// do, as Google's and Microsoft's do). A REPLY sent as well as a server's is harmless; none is not.
bool answer_goes_by_mail(store::Account const& account)
{
    return account.kind == "local" || account.kind == "caldav";
}

// Answers the stored object: the override named by `recurrence_id`, else, with the organizer's
// `version` of some of its events, those events written in with the answer (itip::merge_version), else
// every event. A read-only calendar is refused: its server would put the event back as it was.
Result<RespondOutcome> answer_event(Engine& engine, int64_t object_id, std::optional<model::When> const& recurrence_id,
    model::VCalendar const* version, model::PartStat answer, std::string_view given_comment, AlsoWrite const& also)
{
    auto& store = engine.store();
    std::string const comment = valid_text(given_comment);
    auto const identities = engine::identities(engine);
    auto const found = ZC_TRY(store.object(object_id));
    if (!found)
        return fail("evento no encontrado");
    store::StoredObject const& object = *found;
    auto const resolved = ZC_TRY(resolve_calendar(engine, object.calendar_id));
    if (resolved.calendar.readonly)
        return readonly_refusal();
    auto document = ZC_TRY(load_event(engine, object));

    RespondOutcome outcome;
    outcome.via_provider = true;
    outcome.summary = document.events.empty() ? std::string() : valid_text(document.events.front().summary);

    if (resolved.account.kind == "microsoft") {
        auto provider = ZC_TRY(provider_for(engine, resolved.account));
        if (provider) {
            auto status = provider->respond(resolved.calendar.remote_id, object.remote_id, answer, comment);
            if (!status)
                return status.error().to_error();
            if (*status == provider::RespondStatus::Done) {
                if (!document.events.empty()) {
                    auto& properties = document.events.front().properties;
                    strip_graph_response(properties);
                    properties.emplace_back(graph_response, std::string(graph_response_value(answer)));
                }
                // The server already has the answer: only the stored text is marked, with no outbox row
                // and no journal row. A change still waiting to be pushed keeps its dirty flag.
                auto mark = [&]() -> Result<void> {
                    ZC_TRY(store.upsert_object(object.calendar_id, object.remote_id, object.etag,
                        model::write(document), object.dirty ? store::Dirty::Yes : store::Dirty::No));
                    return also();
                };
                ZC_TRY(store::in_transaction(store, mark));
                return outcome;
            }
        }
    }

    auto const series = ZC_TRY(series_objects(engine, object, resolved.account));
    std::vector<size_t> chosen;
    if (version) {
        chosen = itip::merge_version(document, *version, identities, store.tz());
    } else if (recurrence_id) {
        if (auto const at = recur::override_for(document.events, *recurrence_id, store.tz()))
            chosen.push_back(*at);
    }
    if (chosen.empty() && !version) {
        for (size_t i = 0; i < document.events.size(); ++i)
            chosen.push_back(i);
    }
    Instant const now { engine.clock().now().seconds, 0 };
    for (size_t const at : chosen) {
        model::Event& e = document.events[at];
        // In the person's copy of someone else's meeting the stamp is the organizer's: the person's
        // clock never competes with it, so a correction the organizer stamped before the answer still
        // reads as later than the copy.
        bool const copy = itip::is_invitation_copy(e, identities);
        if (auto* me = itip::attendee_of(e, identities))
            set_answer(*me, answer);
        e.dtstamp = copy ? itip::stamp_of(e) : std::max(now, itip::stamp_of(e));
    }
    // Where no server carries the answer to the organizer, the outcome holds the REPLY for mail.
    if (!chosen.empty() && answer_goes_by_mail(resolved.account)) {
        model::Event const& answered = document.events[chosen.front()];
        auto const* me = itip::attendee_of(answered, identities);
        if (me && itip::is_invitation_copy(answered, identities)) {
            outcome.via_provider = false;
            outcome.organizer = answered.organizer->email;
            outcome.reply_ics = build_itip_reply(answered, me->email, "", answer, comment, engine.clock().now());
        }
    }
    auto write = [&]() -> Result<void> {
        ZC_TRY(commit(engine, resolved.calendar, resolved.account, series, std::move(document), "respond"));
        return also();
    };
    ZC_TRY(store::in_transaction(store, write));
    return outcome;
}

} // namespace

Result<RespondOutcome> respond_event(Engine& engine, int64_t object_id,
    std::optional<model::When> const& recurrence_id, model::PartStat answer, std::string_view given_comment)
{
    return answer_event(engine, object_id, recurrence_id, nullptr, answer, given_comment, nothing_else);
}

Result<RespondOutcome> respond(Engine& engine, std::string_view id, model::PartStat answer,
    std::string_view given_comment, std::optional<std::string> const& add_to)
{
    auto& store = engine.store();
    std::string const comment = valid_text(given_comment);
    auto const identities = engine::identities(engine);

    if (id.starts_with("obj:")) {
        std::string_view rest = id.substr(4);
        std::string_view rid;
        if (auto colon = rest.find(':'); colon != std::string_view::npos) {
            rid = rest.substr(colon + 1);
            rest = rest.substr(0, colon);
        }
        int64_t const object_id = ZC_TRY(parse_object_id(rest));
        std::optional<model::When> recurrence_id;
        if (!rid.empty())
            recurrence_id = model::When::parse(rid, std::nullopt, std::nullopt);
        return respond_event(engine, object_id, recurrence_id, answer, comment);
    }

    if (id.starts_with("inv:"))
        id.remove_prefix(4);
    auto const row = ZC_TRY(store.invite(id));
    if (!row)
        return fail("invitación no encontrada");
    auto parsed = model::parse(valid_text(row->ics));
    if (!parsed)
        return fail(parsed.error().to_string());
    model::VCalendar document = parsed.release_value();
    // An invitation concerns its own UID's events; a row stored with more answers for those alone.
    if (size_t const others = keep_only_uid(document, row->uid))
        warn_left_out("invitación " + row->id + ": se omiten " + std::to_string(others) + " eventos de otros UID");

    model::Event const* first = document.events.empty() ? nullptr : &document.events.front();
    std::string address;
    if (first) {
        if (auto me = first->attendee_for(identities))
            address = me->email;
    }
    if (address.empty() && !identities.empty())
        address = identities.front();
    std::string const answer_text(answer.text());
    model::Event const* master = master_of(document);
    if (master && master->organizer && is_identity(master->organizer->email, identities))
        return fail("esta invitación la organizas tú: no hay nada que responder").set_code(std::string(own_event_code));

    auto const held = ZC_TRY(itip::held_by_organizer(store, row->uid, master));
    bool mail_only = false;
    if (held) {
        mail_only = ZC_TRY(resolve_calendar(engine, held->calendar_id)).calendar.readonly;
        // The organizer's version goes into the stored event with the answer, and the invitation's new
        // state is stored with them.
        if (!mail_only) {
            return answer_event(engine, held->id, std::nullopt, &document, answer, comment,
                [&] { return store.set_invite_state(row->id, "responded", answer_text); });
        }
    }

    RespondOutcome outcome;
    outcome.via_provider = false;
    outcome.summary = first ? first->summary : std::string();
    if (first && first->organizer)
        outcome.organizer = first->organizer->email;
    if (first)
        outcome.reply_ics = build_itip_reply(*first, address, "", answer, comment, engine.clock().now());

    // Declined, or held by a read-only calendar that shows it already: the answer goes by mail alone.
    if (answer == model::PartStat::Declined || mail_only) {
        ZC_TRY(store.set_invite_state(row->id, "responded", answer_text));
        return outcome;
    }

    // Adding it would store a second event under the UID of another organizer's.
    if (!row->uid.empty() && !ZC_TRY(store.objects_by_uid(row->uid)).empty())
        return fail("un evento de otro organizador ya tiene en tus calendarios el identificador de esta invitación: "
                    "solo puede rechazarse")
            .set_code(std::string(uid_taken_code));

    std::string const own[] = { address };
    for (auto& e : document.events) {
        if (auto* me = itip::attendee_of(e, own))
            set_answer(*me, answer);
    }
    document.method.reset();
    std::string const fallback = ZC_TRY(default_calendar(engine));
    auto const target = ZC_TRY(resolve_calendar(engine, add_to ? valid_text(*add_to) : fallback));
    auto write = [&]() -> Result<void> {
        ZC_TRY(commit(engine, target.calendar, target.account, {}, std::move(document), "respond"));
        return store.set_invite_state(row->id, "responded", answer_text);
    };
    ZC_TRY(store::in_transaction(store, write));
    return outcome;
}

} // namespace zeltocal_core::engine
