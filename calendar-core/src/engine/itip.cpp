#include "engine/itip.h"

#include "engine/engine_util.h"

#include <zeltocal/text.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace zeltocal_core::engine::itip {

namespace {

// The key of the master among the keys of occurrences (instance_key never gives it: it lies before
// the year 1).
constexpr int64_t master_key = std::numeric_limits<int64_t>::min();

// Keys of the events of one document: the master's is master_key, an override's the instance it
// replaces, matched as the expander matches them.
class Keys {
public:
    Keys(model::VCalendar const& document, model::Zone const& zone)
        : m_zone(zone)
    {
        auto const at = model::master_index(document.events);
        if (at && !document.events[*at].recurrence_id)
            m_dtstart = document.events[*at].dtstart;
    }

    int64_t of(model::Event const& event) const { return event.recurrence_id ? of(*event.recurrence_id) : master_key; }
    int64_t of(model::When const& instance) const
    {
        return recur::instance_key(instance, m_dtstart ? &*m_dtstart : nullptr, m_zone);
    }

private:
    model::Zone const& m_zone;
    std::optional<model::When> m_dtstart;
};

bool same_version(model::Event const& a, model::Event const& b)
{
    return a.sequence == b.sequence && stamp_of(a) == stamp_of(b);
}

// The event's copy of the person's answer (and the RSVP that goes with it) from `from`.
void carry_answer(model::Event const& from, model::Event& to, std::span<std::string const> identities)
{
    auto const* mine = attendee_of(from, identities);
    auto* theirs = attendee_of(to, identities);
    if (mine && theirs) {
        theirs->partstat = mine->partstat;
        theirs->rsvp = mine->rsvp;
    }
}

// Everything the document holds, marked CANCELLED at the CANCEL's version.
Cancelled cancel_whole(model::VCalendar& stored, model::Event const& cancel)
{
    for (auto& e : stored.events)
        e.status = "CANCELLED";
    auto& master = stored.events[model::master_index(stored.events).value_or(0)];
    master.sequence = std::max(master.sequence, cancel.sequence);
    if (stamp_of(cancel) > stamp_of(master))
        master.dtstamp = stamp_of(cancel);
    return Cancelled::Whole;
}

// The master takes the CANCEL's version when it is later.
void take_version(model::VCalendar& stored, model::Event const& cancel)
{
    auto& master = stored.events[model::master_index(stored.events).value_or(0)];
    if (not_older(cancel, master)) {
        master.sequence = cancel.sequence;
        master.dtstamp = stamp_of(cancel);
    }
}

// Which of the named keys are instances of the master's series, read from one listing over the span
// they cover. A key past the end of a listing cut by its limit counts as an instance: it cannot be told
// apart without listing further, and an EXDATE of no instance hides nothing.
std::function<bool(int64_t)> instances_named(model::Event const& master,
    std::vector<std::pair<int64_t, model::When const*>> const& named, Keys const& keys, model::Zone const& zone)
{
    if (named.empty())
        return [](int64_t) { return true; };
    zeltocal::Instant first = named.front().second->to_utc(zone);
    zeltocal::Instant last = first;
    for (auto const& [key, value] : named) {
        auto const at = value->to_utc(zone);
        first = std::min(first, at);
        last = std::max(last, at);
    }
    // A date names a whole day, whatever instant it reads as.
    auto const listed = recur::instants(master, zeltocal::Instant::from_unix(first.seconds - 86'400),
        zeltocal::Instant::from_unix(last.seconds + 86'400), zone);
    std::unordered_set<int64_t> found;
    for (auto const& value : listed)
        found.insert(keys.of(value));
    bool const cut = listed.size() >= recur::kMaxInstances;
    int64_t const beyond = cut ? keys.of(listed.back()) : std::numeric_limits<int64_t>::max();
    return [found = std::move(found), beyond](int64_t key) { return found.count(key) || key > beyond; };
}

} // namespace

zeltocal::Instant stamp_of(model::Event const& e)
{
    return e.dtstamp.value_or(e.last_modified.value_or(e.created.value_or(zeltocal::Instant {})));
}

bool is_invitation_copy(model::Event const& event, std::span<std::string const> identities)
{
    if (!event.organizer || event.organizer->email.empty())
        return false;
    for (auto const& address : identities) {
        if (zeltocal::text::iequals_ascii(event.organizer->email, address))
            return false;
    }
    return attendee_of(event, identities) != nullptr;
}

bool is_invitation_copy(Engine& engine, model::Event const& event)
{
    // Most events name no organizer: their edits read nothing more from the store.
    if (!event.organizer || event.organizer->email.empty())
        return false;
    return is_invitation_copy(event, identities(engine));
}

bool not_older(model::Event const& incoming, model::Event const& stored)
{
    if (incoming.sequence != stored.sequence)
        return incoming.sequence > stored.sequence;
    return stamp_of(incoming) >= stamp_of(stored);
}

model::Attendee const* attendee_of(model::Event const& event, std::span<std::string const> addresses)
{
    for (auto const& a : event.attendees) {
        for (auto const& address : addresses) {
            if (zeltocal::text::iequals_ascii(a.email, address))
                return &a;
        }
    }
    return nullptr;
}

model::Attendee* attendee_of(model::Event& event, std::span<std::string const> addresses)
{
    return const_cast<model::Attendee*>(attendee_of(std::as_const(event), addresses));
}

zeltocal::Result<std::optional<store::StoredObject>> held_by_organizer(store::Store& store, std::string_view uid,
    model::Event const* invited)
{
    // An invitation without UID is held by no stored object. Anyone who knows a meeting's UID can send
    // a message with it: only an event of the same organizer is the invited one.
    if (uid.empty() || !invited)
        return std::optional<store::StoredObject> {};
    auto holders = ZC_TRY(store.objects_by_uid(uid));
    for (auto& holder : holders) {
        auto const document = store.parsed_object(holder);
        auto const* held = document ? master_of(*document) : nullptr;
        if (held && same_organizer(*held, *invited))
            return std::optional<store::StoredObject>(std::move(holder));
    }
    return std::optional<store::StoredObject> {};
}

Version compare_version(model::VCalendar const& stored, model::VCalendar const& incoming, model::Zone const& zone)
{
    Keys const keys(stored, zone);
    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < stored.events.size(); ++i)
        at.try_emplace(keys.of(stored.events[i]), i);
    auto const master = at.find(master_key);
    bool newer = false;
    bool answer_due = false;
    for (auto const& e : incoming.events) {
        auto const found = at.find(keys.of(e));
        if (found == at.end()) {
            // An occurrence not held yet: new unless the stored master is later than it.
            if (master != at.end() && !not_older(e, stored.events[master->second]))
                continue;
            newer = answer_due = true;
            continue;
        }
        model::Event const& held = stored.events[found->second];
        if (!not_older(e, held) || same_version(e, held))
            continue;
        newer = true;
        answer_due = answer_due || e.sequence > held.sequence;
    }
    if (!newer)
        return Version::Older;
    return answer_due ? Version::Changed : Version::Same;
}

std::vector<size_t> merge_version(model::VCalendar& stored, model::VCalendar const& incoming,
    std::span<std::string const> identities, model::Zone const& zone)
{
    Keys const keys(stored, zone);
    std::vector<int64_t> named;
    named.reserve(incoming.events.size());
    for (auto const& e : incoming.events)
        named.push_back(keys.of(e));
    std::unordered_set<int64_t> const names(named.begin(), named.end());

    // A later master sent without an override it once had takes that occurrence back.
    auto const sent_master = std::find_if(incoming.events.begin(), incoming.events.end(),
        [](model::Event const& e) { return !e.recurrence_id; });
    if (sent_master != incoming.events.end()) {
        std::erase_if(stored.events, [&](model::Event const& e) {
            return e.recurrence_id && e.sequence < sent_master->sequence && !names.count(keys.of(e));
        });
    }

    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < stored.events.size(); ++i)
        at.try_emplace(keys.of(stored.events[i]), i);
    std::optional<model::Event> const held_master
        = at.count(master_key) ? std::optional<model::Event>(stored.events[at[master_key]]) : std::nullopt;
    for (size_t j = 0; j < incoming.events.size(); ++j) {
        model::Event copy = incoming.events[j];
        auto const found = at.find(named[j]);
        if (found == at.end()) {
            if (held_master) {
                carry_answer(*held_master, copy, identities);
                copy.alarms = held_master->alarms;
            }
            at.emplace(named[j], stored.events.size());
            stored.events.push_back(std::move(copy));
            continue;
        }
        model::Event& held = stored.events[found->second];
        if (!not_older(copy, held))
            continue;
        carry_answer(held, copy, identities);
        // The person's reminders are the person's.
        copy.alarms = held.alarms;
        held = std::move(copy);
    }

    // The master goes first, as every writer of this program puts it.
    if (auto const m = at.find(master_key); m != at.end() && m->second != 0) {
        size_t const from = m->second;
        std::rotate(stored.events.begin(), stored.events.begin() + std::ptrdiff_t(from),
            stored.events.begin() + std::ptrdiff_t(from) + 1);
        for (auto& [key, index] : at) {
            if (index == from)
                index = 0;
            else if (index < from)
                ++index;
        }
    }
    std::vector<size_t> out;
    out.reserve(named.size());
    for (int64_t const key : named)
        out.push_back(at.at(key));
    return out;
}

Cancelled apply_cancel(model::VCalendar& stored, std::span<model::Event const> cancels, model::Zone const& zone,
    std::string_view what)
{
    if (stored.events.empty())
        return Cancelled::Nothing;
    auto older = [&](model::Event const& cancel, model::Event const& target) {
        if (cancel.sequence >= target.sequence)
            return false;
        warn_left_out("cancelación de " + std::string(what) + " omitida: es anterior a la versión guardada");
        return true;
    };
    Keys const keys(stored, zone);
    size_t const master_at = model::master_index(stored.events).value_or(0);
    bool const occurrences_only = stored.events[master_at].recurrence_id.has_value();
    bool const series = !occurrences_only
        && (stored.events[master_at].rrule || !stored.events[master_at].rdate.empty());

    // The keys of what is stored, each computed once however many occurrences the CANCEL names.
    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < stored.events.size(); ++i)
        at.try_emplace(keys.of(stored.events[i]), i);
    // The occurrences that go, in the CANCEL's order, each with the value that named it.
    std::vector<std::pair<int64_t, model::When const*>> named;
    std::unordered_set<int64_t> gone;
    std::optional<std::pair<int64_t, model::When const*>> cut;
    model::Event const* latest = nullptr;
    for (auto const& cancel : cancels) {
        model::Event const& master = stored.events[master_at];
        if (!same_organizer(cancel, master)) {
            warn_left_out("cancelación de " + std::string(what) + " omitida: no la envía su organizador");
            continue;
        }
        if (!cancel.recurrence_id) {
            if (older(cancel, master))
                continue;
            return cancel_whole(stored, cancel);
        }
        if (!series && !occurrences_only)
            continue;
        int64_t const key = keys.of(*cancel.recurrence_id);
        auto const held = at.find(key);
        if (occurrences_only && held == at.end() && !cancel.this_and_future)
            continue;
        if (older(cancel, held != at.end() ? stored.events[held->second] : master))
            continue;
        if (cancel.this_and_future) {
            if (!cut || key < cut->first)
                cut = std::pair { key, &*cancel.recurrence_id };
        } else if (gone.insert(key).second) {
            named.emplace_back(key, &*cancel.recurrence_id);
        }
        if (!latest || not_older(cancel, *latest))
            latest = &cancel;
    }
    if (!latest)
        return Cancelled::Nothing;

    auto const goes = [&](int64_t key) { return gone.count(key) || (cut && key >= cut->first); };
    bool const nothing_left = occurrences_only
        ? std::all_of(stored.events.begin(), stored.events.end(), [&](model::Event const& e) { return goes(keys.of(e)); })
        : cut && cut->first <= keys.of(stored.events[master_at].dtstart);
    if (nothing_left)
        return cancel_whole(stored, *latest);

    model::Event& master = stored.events[master_at];
    if (series) {
        std::unordered_set<int64_t> excluded;
        for (auto const& value : master.exdate)
            excluded.insert(keys.of(value));
        auto const instance = instances_named(master, named, keys, zone);
        for (auto const& [key, value] : named) {
            if (!instance(key)) {
                warn_left_out("cancelación de " + std::string(what) + " omitida en parte: nombra una ocurrencia que la serie no tiene");
                continue;
            }
            if (excluded.insert(key).second)
                master.exdate.push_back(recur::in_series_form(*value, master.dtstart, zone));
        }
        if (cut) {
            if (master.rrule)
                master.rrule = until_before(*master.rrule, master.dtstart, cut->second->to_utc(zone), zone);
            std::erase_if(master.rdate, [&](model::When const& w) { return keys.of(w) >= cut->first; });
        }
    }
    std::erase_if(stored.events, [&](model::Event const& e) { return e.recurrence_id && goes(keys.of(e)); });
    take_version(stored, *latest);
    return Cancelled::Occurrences;
}

} // namespace zeltocal_core::engine::itip
