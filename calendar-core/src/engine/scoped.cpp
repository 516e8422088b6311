#include <zeltocal_core/engine/scoped.h>

#include "engine/engine_util.h"
#include "engine/itip.h"

#include <zeltocal/text.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace zeltocal_core::engine {

using model::When;
using provider::ProviderFamily;
using zeltocal::fail;
using zeltocal::Instant;
using zeltocal::LocalDateTime;
using zeltocal::Result;

namespace {

constexpr int64_t kDay = 86'400;
constexpr std::string_view kGraphSeries = "X-ZELTO-GRAPH-SERIES";

bool is_blank(std::optional<std::string> const& text) { return !text || zeltocal::text::trim(*text).empty(); }

// The draft's rule when it has content; none otherwise.
std::optional<std::string> draft_rule(EventDraft const& draft)
{
    if (is_blank(draft.rrule))
        return std::nullopt;
    return draft.rrule;
}

// Whether the part's upper-cased copy begins with the name and "=".
bool part_named(std::string_view part, std::string_view name)
{
    return part.size() > name.size() && part[name.size()] == '='
        && zeltocal::text::istarts_with_ascii(part, name);
}

// The wall-clock time of the instant in the zone.
LocalDateTime local_at(Instant instant, model::Zone const& zone)
{
    return When::make_floating({}).at_instant(instant, zone).local;
}

bool repeats(model::Event const& master) { return master.rrule || !master.rdate.empty(); }

std::optional<size_t> master_index(model::VCalendar const& document) { return model::master_index(document.events); }

// The occurrence written in the kind of the master's DTSTART, naming the instance the expansion
// matches it with: the date of its local time for a date DTSTART (so an override written with a
// time on an all-day series still names its day), that day's instance for a date on a timed series.
When same_kind(When const& dtstart, When const& occurrence, model::Zone const& zone)
{
    return recur::in_series_form(occurrence, dtstart, zone);
}

// Removes the overrides whose RECURRENCE-ID names an instance that passes the test on its key.
template<typename Test>
void drop_overrides(std::vector<model::Event>& events, When const& dtstart, model::Zone const& zone, Test test)
{
    std::erase_if(events, [&](model::Event const& e) {
        return e.recurrence_id && test(recur::instance_key(*e.recurrence_id, &dtstart, zone));
    });
}

// Whether the value names an instance of the master's series.
bool names_instance(model::Event const& master, When const& value, model::Zone const& zone)
{
    int64_t const key = recur::instance_key(value, &master.dtstart, zone);
    // Instances are listed by their own instants; a date series' key is a midnight UTC, within a day
    // of the local midnights its instances begin at.
    Instant const at = Instant::from_unix(key);
    for (auto const& w : recur::instants(master, add_seconds(at, -2 * kDay), add_seconds(at, 2 * kDay), zone)) {
        if (recur::instance_key(w, &master.dtstart, zone) == key)
            return true;
    }
    return false;
}

// The positions of the overrides in `events` that name an instance of the master's series.
std::vector<size_t> placed_overrides(std::vector<model::Event> const& events, model::Event const& master,
    model::Zone const& zone)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].recurrence_id && names_instance(master, *events[i].recurrence_id, zone))
            out.push_back(i);
    }
    return out;
}

// The refusal of a change that would leave occurrences the person changed one by one without an
// occurrence of the changed series to stand for: they would vanish, or come back at the series' time.
// `standing` are the positions of the overrides that had one before the change.
Result<void> refuse_left_overrides(std::vector<model::Event> const& events, model::Event const& master,
    std::vector<size_t> const& placed, model::Zone const& zone)
{
    std::string left;
    for (size_t i : placed) {
        if (names_instance(master, *events[i].recurrence_id, zone))
            continue;
        left += (left.empty() ? "" : ", ") + events[i].recurrence_id->value_text();
    }
    if (left.empty())
        return {};
    return fail("el cambio dejaría sin sitio repeticiones cambiadas una a una (" + left
        + "): devuélvalas a la serie o cámbielas antes")
        .set_code(std::string(overrides_left_code));
}

// N of the first COUNT part, as a signed 64-bit decimal with an optional sign; nothing otherwise.
std::optional<int64_t> rule_count(std::string_view rrule)
{
    for (auto const& part : rule_parts(rrule)) {
        if (!part_named(part, "COUNT"))
            continue;
        std::string_view value = std::string_view(part).substr(6);
        if (!value.empty() && value.front() == '+')
            value.remove_prefix(1);
        int64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return std::nullopt;
        return n;
    }
    return std::nullopt;
}

// The COUNT that the part of a series from the cut on still has: COUNT minus the rule's own
// instances before the cut, at least 1. The rule's own instances are what COUNT counts, so EXDATEs
// do not lower the number and RDATEs do not raise it.
std::optional<int64_t> remaining_count(model::Event const& master, Instant cut, model::Zone const& zone)
{
    if (!master.rrule)
        return std::nullopt;
    auto count = rule_count(*master.rrule);
    if (!count)
        return std::nullopt;
    model::Event rule_only = master;
    rule_only.rdate.clear();
    rule_only.exdate.clear();
    // A date series lists its instances at midnight UTC; the cut is a local midnight. Listing a little
    // past the cut and comparing each instance's own instant counts the same days in every zone.
    Instant const from = add_seconds(master.dtstart.to_utc(zone), -kDay - 1);
    Instant const to = add_seconds(cut, 2 * kDay);
    int64_t before = 0;
    for (auto const& w : recur::instants(rule_only, from, to, zone)) {
        if (w.to_utc(zone) < cut)
            ++before;
    }
    auto remaining = zeltocal::checked_sub(*count, before);
    if (!remaining || *remaining < 2)
        return 1;
    return *remaining;
}

// The rule with its COUNT set to the remaining count, when the rule has a COUNT at all.
std::string replace_count(std::string const& rrule, std::optional<int64_t> remaining)
{
    if (!remaining || zeltocal::text::to_ascii_upper(rrule).find("COUNT=") == std::string::npos)
        return rrule;
    auto parts = rule_parts(rrule);
    std::erase_if(parts, [](std::string const& p) { return part_named(p, "COUNT"); });
    parts.push_back("COUNT=" + std::to_string(*remaining));
    return join_parts(parts);
}

void stamp(Engine& engine, model::Event& event)
{
    // The person's copy of someone else's meeting keeps the organizer's version (as apply_draft does).
    if (itip::is_invitation_copy(engine, event))
        return;
    event.sequence += 1;
    event.dtstamp = engine.clock().now();
}

// What every scoped operation starts from.
struct Loaded {
    store::StoredObject object;
    ResolvedCalendar resolved;
    std::vector<store::StoredObject> series;
    model::VCalendar document;
    ProviderFamily family = ProviderFamily::Other;
};

Result<Loaded> load(Engine& engine, int64_t object_id)
{
    auto row = ZC_TRY(engine.store().object(object_id));
    if (!row)
        return fail("evento no encontrado");
    Loaded out;
    out.object = std::move(*row);
    out.resolved = ZC_TRY(resolve_calendar(engine, out.object.calendar_id));
    if (out.resolved.calendar.readonly)
        return readonly_refusal();
    out.series = ZC_TRY(series_objects(engine, out.object, out.resolved.account));
    out.document = ZC_TRY(load_event(engine, out.object));
    out.family = family_of_kind(out.resolved.account.kind);
    return out;
}

Result<int64_t> commit_loaded(Engine& engine, Loaded& loaded, std::string_view label)
{
    return commit(engine, loaded.resolved.calendar, loaded.resolved.account, loaded.series,
        std::move(loaded.document), label);
}

// The change of a whole series: the draft's texts on the master, its times as a shift from the
// anchor (the chosen occurrence, else DTSTART) so that the earlier occurrences stay, the values that
// name occurrences moved along (EXDATE, RDATE, UNTIL, the overrides' RECURRENCE-ID), and the draft's
// rule. The overrides stay with their occurrences; a change that leaves one of them without an
// occurrence is refused before anything is written.
Result<void> apply_to_whole_series(Engine& engine, model::VCalendar& document, size_t master_at,
    std::optional<When> const& occurrence, EventDraft const& draft)
{
    auto const& zone = engine.store().tz();
    model::Event& m = document.events[master_at];
    When const anchor = occurrence ? *occurrence : m.dtstart;
    // The series moves in its own zone, by local days and clock time.
    model::Zone const series_zone = m.dtstart.zone(zone);
    std::optional<std::string> const old_rule = m.rrule;
    std::vector<size_t> const standing = placed_overrides(document.events, m, zone);

    apply_draft(engine, m, draft, WithTimes::No);

    LocalDateTime const& end_local = draft.start < draft.end ? draft.end : draft.start;
    if (draft.all_day == m.dtstart.is_date()) {
        When const draft_start = draft_times(engine, draft, draft.start, false);
        Instant const start_at = draft_start.to_utc(zone);
        int64_t shift = local_difference(anchor, draft_start, series_zone, zone);
        if (m.dtstart.is_date()) {
            // Whole days between the anchor's date and the draft's start date.
            auto anchor_date = occurrence ? same_kind(m.dtstart, *occurrence, zone).date : m.dtstart.date;
            shift = (zeltocal::days_from_date(draft.start.date) - zeltocal::days_from_date(anchor_date)) * kDay;
            m.dtstart = shifted(m.dtstart, shift, series_zone, zone);
            int64_t days = zeltocal::days_from_date(end_local.date) - zeltocal::days_from_date(draft.start.date) + 1;
            auto end = zeltocal::add_days(m.dtstart.date, std::max<int64_t>(days, 1));
            m.dtend = When::make_date(end ? *end : m.dtstart.date);
        } else {
            m.dtstart = shifted(m.dtstart, shift, series_zone, zone);
            if (draft.tzid && m.dtstart.kind == When::Kind::Zoned) {
                if (auto moved_to = model::resolve_tzid(*draft.tzid)) {
                    m.dtstart = When::make_zoned(local_at(m.dtstart.to_utc(zone), *moved_to), moved_to->name());
                }
            }
            Instant const end_at = draft_times(engine, draft, end_local, true).to_utc(zone);
            int64_t const length = end_at.seconds - start_at.seconds;
            m.dtend = m.dtstart.at_instant(add_seconds(m.dtstart.to_utc(zone), length), zone);
        }
        shift_series(document.events, m, shift, series_zone, zone);
    } else {
        // All-day to timed or back: the series keeps its first day and takes the draft's time of day.
        zeltocal::Date const first_day
            = m.dtstart.is_date() ? m.dtstart.date : local_at(m.dtstart.to_utc(zone), zone).date;
        EventDraft placed = draft;
        placed.start = LocalDateTime { first_day, draft.start.seconds_of_day };
        if (draft.all_day) {
            m.dtstart = draft_times(engine, placed, placed.start, false);
            m.dtend = draft_times(engine, placed, placed.start, true);
        } else {
            int64_t const length = draft_times(engine, draft, end_local, true).to_utc(zone).seconds
                - draft_times(engine, draft, draft.start, false).to_utc(zone).seconds;
            auto end_seconds = zeltocal::checked_add(placed.start.as_utc_seconds(), std::max<int64_t>(length, 0));
            placed.end = end_seconds ? LocalDateTime::from_utc_seconds(*end_seconds) : placed.start;
            m.dtstart = draft_times(engine, placed, placed.start, false);
            m.dtend = draft_times(engine, placed, placed.end, true);
        }
        // An excluded day stays excluded: its EXDATE is rewritten in the new kind, at the series'
        // new time of day, so it still names an occurrence. An override names its day in either kind.
        for (auto& ex : m.exdate) {
            zeltocal::Date const day = ex.is_date() ? ex.date : local_at(ex.to_utc(zone), zone).date;
            if (m.dtstart.is_date()) {
                ex = When::make_date(day);
            } else {
                LocalDateTime const at { day, m.dtstart.naive_local(zone).seconds_of_day };
                ex = m.dtstart;
                ex.local = at;
            }
        }
    }
    m.duration.reset();

    // The rule as the draft gives it; the same rule keeps the UNTIL moved along with the series.
    std::optional<std::string> const new_rule = draft_rule(draft);
    if (new_rule != old_rule)
        m.rrule = new_rule;
    return refuse_left_overrides(document.events, document.events[master_at], standing, zone);
}

} // namespace

std::optional<EditScope> parse_edit_scope(std::string_view text)
{
    if (text == "this")
        return EditScope::This;
    if (text == "following")
        return EditScope::Following;
    if (text == "all")
        return EditScope::All;
    return std::nullopt;
}

std::string series_remote_id(std::string_view series_id) { return "series:" + std::string(series_id); }

std::string until_before(std::string_view rrule, When const& dtstart, Instant cut, model::Zone const& zone)
{
    std::string until;
    if (dtstart.is_date()) {
        auto day = local_at(cut, zone).date;
        auto before = zeltocal::add_days(day, -1);
        until = zeltocal::format_compact_date(before ? *before : day);
    } else {
        until = zeltocal::format_compact_datetime(LocalDateTime::from_utc_seconds(add_seconds(cut, -1).seconds)) + "Z";
    }
    std::vector<std::string> parts;
    for (auto& part : rule_parts(rrule)) {
        if (!part_named(part, "COUNT") && !part_named(part, "UNTIL"))
            parts.push_back(std::move(part));
    }
    parts.push_back("UNTIL=" + until);
    return join_parts(parts);
}


namespace {

// Whether the draft gives the event other times: another start or end instant, or all day instead
// of timed or back. The same instant written in another zone is no change.
bool changes_time(Engine& engine, model::Event const& event, EventDraft const& draft)
{
    auto const& zone = engine.store().tz();
    model::Event moved = event;
    apply_draft(engine, moved, draft, WithTimes::Yes);
    auto end_of = [&](model::Event const& e) { return add_seconds(e.dtstart.to_utc(zone), e.length(zone).seconds); };
    return moved.dtstart.is_date() != event.dtstart.is_date()
        || moved.dtstart.to_utc(zone) != event.dtstart.to_utc(zone) || end_of(moved) != end_of(event);
}

// Whether the draft gives the event other guests (addresses compared without case, in any order) or
// another free/busy state.
bool changes_guests_or_free(Engine& engine, model::Event const& event, EventDraft const& draft)
{
    model::Event changed = event;
    apply_draft(engine, changed, draft, WithTimes::No);
    auto addresses = [](model::Event const& e) {
        std::vector<std::string> out;
        for (auto const& a : e.attendees)
            out.push_back(zeltocal::text::to_ascii_lower(a.email));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto free = [](model::Event const& e) { return e.transp == "TRANSPARENT"; };
    return addresses(changed) != addresses(event) || free(changed) != free(event);
}

// A Microsoft account: the series as the provider keeps it, one object per occurrence linked by the
// series id, with changes to the whole series written to the "series:" object.
Result<int64_t> update_graph(Engine& engine, Loaded& loaded, EditScope scope, EventDraft const& draft)
{
    auto& store = engine.store();
    if (loaded.document.events.empty())
        return empty_refusal();
    model::Event& first = loaded.document.events.front();
    auto series_id = property_value(first, kGraphSeries);
    if (draft.calendar_id != loaded.object.calendar_id) {
        // A single event moves as on every other account, made in the other calendar and removed from
        // this one; an occurrence of a series cannot leave its series on Outlook.
        if (series_id)
            return unsupported_change("Outlook no admite mover una repetición de una serie a otro calendario");
        return move_event(engine, loaded.object, loaded.series, draft);
    }
    // The change from an occurrence on would rewrite the earlier occurrences with the series' texts.
    if (scope == EditScope::Following && series_id)
        return unsupported_change(
            "Outlook no admite cambiar una repetición y las siguientes: cambie solo esta o toda la serie");
    if (scope == EditScope::This || !series_id) {
        apply_draft(engine, first, draft, WithTimes::Yes);
        return commit_loaded(engine, loaded, "update");
    }
    // The series' texts are written to its master; its times live in the master's start and pattern,
    // which are not written from here, and the master's write leaves out its guests and free/busy
    // state: a change of those is refused rather than dropped.
    if (changes_time(engine, first, draft))
        return unsupported_change("Outlook no admite cambiar la hora de toda la serie: cambie solo esta repetición");
    if (changes_guests_or_free(engine, first, draft))
        return unsupported_change(
            "Outlook no admite cambiar los invitados o la disponibilidad de toda la serie: cambie solo esta repetición");
    std::string const remote_id = series_remote_id(*series_id);
    auto const& calendar_id = loaded.resolved.calendar.id;
    // What an undo writes back: the series' text still queued from an earlier change, else the texts
    // the occurrence shows, which are the series' own.
    auto const queued = ZC_TRY(store.object_by_remote(calendar_id, remote_id));
    std::string const before = queued ? queued->ics : model::write(loaded.document);
    apply_draft(engine, first, draft, WithTimes::No);
    std::string const text = model::write(loaded.document);
    // The etag "series" makes the push an update of the series the server already holds.
    ZC_TRY(store.upsert_object(calendar_id, remote_id, std::string_view("series"), text, store::Dirty::Yes));
    ZC_TRY(store.enqueue(calendar_id, remote_id, "put", std::string_view("series")));
    return store.add_journal(
        queued ? "update" : series_update_label, { store::JournalEntry { calendar_id, remote_id, before } });
}

// The split of a series at an occurrence that is not its first: the old series ends just before it,
// a new series with a new UID starts at it with the draft applied. The new series moves from the
// occurrence to the draft's start as a whole series does, with the values that name its occurrences
// and the overrides from the cut on, which go with it.
Result<int64_t> update_following(Engine& engine, Loaded& loaded, size_t master_at, When const& occurrence,
    EventDraft const& draft)
{
    auto const& zone = engine.store().tz();
    Instant const cut = occurrence.to_utc(zone);
    int64_t const cut_key = recur::instance_key(occurrence, &loaded.document.events[master_at].dtstart, zone);
    model::Event fresh = loaded.document.events[master_at];
    std::optional<int64_t> const remaining = remaining_count(fresh, cut, zone);
    model::Zone const series_zone = fresh.dtstart.zone(zone);

    // The new series' events: its master first, then the overrides from the cut on.
    std::vector<model::Event> later { fresh };
    for (auto& e : loaded.document.events) {
        if (e.recurrence_id && recur::instance_key(*e.recurrence_id, &fresh.dtstart, zone) >= cut_key)
            later.push_back(e);
    }
    std::erase_if(later.front().rdate, [&](When const& w) { return w.to_utc(zone) < cut; });
    std::erase_if(later.front().exdate, [&](When const& w) { return w.to_utc(zone) < cut; });
    std::vector<size_t> const standing = placed_overrides(later, later.front(), zone);

    model::Event& old = loaded.document.events[master_at];
    if (old.rrule)
        old.rrule = until_before(*old.rrule, old.dtstart, cut, zone);
    // Extra dates from the cut on belong to the new series alone.
    std::erase_if(old.rdate, [&](When const& w) { return w.to_utc(zone) >= cut; });
    stamp(engine, old);
    drop_overrides(loaded.document.events, fresh.dtstart, zone, [&](int64_t key) { return key >= cut_key; });

    model::Event& master = later.front();
    std::string const uid = model::new_uid();
    master.uid = uid;
    master.recurrence_id.reset();
    master.this_and_future = false;
    apply_draft(engine, master, draft, WithTimes::Yes);
    master.sequence = 0;
    if (master.dtstart.is_date() == fresh.dtstart.is_date())
        shift_series(later, master, local_difference(occurrence, master.dtstart, series_zone, zone), series_zone, zone);
    // The same rule keeps its UNTIL moved along; either way the COUNT is what remains of it.
    auto rule = draft_rule(draft);
    if (rule && rule == fresh.rrule)
        rule = master.rrule;
    master.rrule = rule ? std::optional(replace_count(*rule, remaining)) : std::nullopt;
    for (auto& e : later)
        e.uid = uid;
    ZC_TRY(refuse_left_overrides(later, master, standing, zone));

    model::VCalendar fresh_document;
    fresh_document.events = std::move(later);

    // Both halves are one change: one undo puts the series back whole, and the server takes both or neither.
    std::vector<store::StoredObject> const none;
    std::vector<CommitPart> parts;
    parts.push_back({ loaded.resolved.calendar, loaded.resolved.account, loaded.series, std::move(loaded.document) });
    parts.push_back({ loaded.resolved.calendar, loaded.resolved.account, none, std::move(fresh_document) });
    return commit_change(engine, std::move(parts), "update");
}

} // namespace

namespace {

Result<int64_t> update_loaded(Engine& engine, Loaded& loaded, std::optional<When> const& occurrence, EditScope scope,
    EventDraft const& draft)
{
    if (loaded.family == ProviderFamily::Microsoft)
        return update_graph(engine, loaded, scope, draft);

    auto const& zone = engine.store().tz();
    auto& events = loaded.document.events;
    auto master_at = master_index(loaded.document);
    bool const repeating = master_at && repeats(events[*master_at]);

    if (draft.calendar_id != loaded.object.calendar_id && (scope == EditScope::All || !repeating)) {
        if (!repeating)
            return move_event(engine, loaded.object, loaded.series, draft);
        // The whole series moves: its times follow the same shift from the chosen occurrence as an
        // edit in place, so a move made from a later occurrence keeps the earlier ones.
        auto target = ZC_TRY(resolve_calendar(engine, draft.calendar_id));
        if (target.calendar.readonly)
            return readonly_refusal();
        ZC_TRY(apply_to_whole_series(engine, loaded.document, *master_at, occurrence, draft));
        return commit_move(engine, target, loaded.resolved, loaded.series, std::move(loaded.document));
    }

    if (!repeating) {
        if (!master_at)
            return empty_refusal();
        model::Event& event = events[*master_at];
        apply_draft(engine, event, draft, WithTimes::Yes);
        event.rrule = draft_rule(draft);
        return commit_loaded(engine, loaded, "update");
    }

    model::Event const& master = events[*master_at];
    // The occurrence as the series names it: an override written in another kind than DTSTART
    // (a time on an all-day series) is the same instance as the master's.
    std::optional<When> const chosen = occurrence ? std::optional(same_kind(master.dtstart, *occurrence, zone))
                                                  : std::nullopt;
    bool const at_first = chosen && chosen->to_utc(zone) == master.dtstart.to_utc(zone);

    if (chosen && scope == EditScope::This) {
        if (auto const at = recur::override_for(events, *chosen, zone)) {
            apply_draft(engine, events[*at], draft, WithTimes::Yes);
            return commit_loaded(engine, loaded, "update");
        }
        model::Event made = master;
        made.recurrence_id = *chosen;
        made.rrule.reset();
        made.rdate.clear();
        made.rdate_periods.clear();
        made.exdate.clear();
        apply_draft(engine, made, draft, WithTimes::Yes);
        events.push_back(std::move(made));
        return commit_loaded(engine, loaded, "update");
    }

    if (chosen && scope == EditScope::Following && !at_first)
        return update_following(engine, loaded, *master_at, *chosen, draft);

    ZC_TRY(apply_to_whole_series(engine, loaded.document, *master_at, chosen, draft));
    return commit_loaded(engine, loaded, "update");
}

Result<int64_t> delete_loaded(Engine& engine, Loaded& loaded, std::optional<When> const& occurrence, EditScope scope)
{
    auto& store = engine.store();
    auto const& zone = store.tz();
    auto const& calendar_id = loaded.resolved.calendar.id;
    auto& events = loaded.document.events;

    if (loaded.family == ProviderFamily::Microsoft) {
        auto series_id = events.empty() ? std::nullopt : property_value(events.front(), kGraphSeries);
        if (scope == EditScope::All && series_id) {
            // The series line is compared as a parsed value: stored texts fold long lines, so the raw
            // text never holds the id in one piece. The journal row names the series' delete and keeps
            // each occurrence's text, for an undo while the delete has not gone out.
            std::vector<store::JournalEntry> entries { { calendar_id, series_remote_id(*series_id), std::nullopt } };
            auto in_calendar = ZC_TRY(store.objects_in_calendar(calendar_id));
            for (auto const& object : in_calendar) {
                auto parsed = store.parsed_object(object);
                if (!parsed)
                    continue;
                bool linked = std::any_of(parsed->events.begin(), parsed->events.end(),
                    [&](model::Event const& e) { return property_value(e, kGraphSeries) == series_id; });
                if (!linked)
                    continue;
                ZC_TRY(store.add_trash(calendar_id, object.ics, "deleted"));
                ZC_TRY(store.delete_object(calendar_id, object.remote_id));
                entries.push_back({ calendar_id, object.remote_id, object.ics });
            }
            ZC_TRY(store.enqueue(calendar_id, series_remote_id(*series_id), "delete", std::nullopt));
            return store.add_journal(series_delete_label, entries);
        }
        ZC_TRY(store.add_trash(calendar_id, loaded.object.ics, "deleted"));
        events.clear();
        return commit_loaded(engine, loaded, "delete");
    }

    auto master_at = master_index(loaded.document);
    bool const repeating = master_at && repeats(events[*master_at]);
    if (!repeating || !occurrence)
        scope = EditScope::All;
    // The occurrence as the series names it, as for an update.
    std::optional<When> chosen;
    if (scope != EditScope::All) {
        chosen = same_kind(events[*master_at].dtstart, *occurrence, zone);
        if (scope == EditScope::Following && chosen->to_utc(zone) == events[*master_at].dtstart.to_utc(zone))
            scope = EditScope::All;
    }

    switch (scope) {
    case EditScope::All:
        ZC_TRY(store.add_trash(calendar_id, model::write(loaded.document), "deleted"));
        events.clear();
        return commit_loaded(engine, loaded, "delete");
    case EditScope::This: {
        When const dtstart = events[*master_at].dtstart;
        int64_t const key = recur::instance_key(*chosen, &dtstart, zone);
        drop_overrides(events, dtstart, zone, [&](int64_t k) { return k == key; });
        if (auto m = master_index(loaded.document)) {
            model::Event& master = events[*m];
            master.exdate.push_back(*chosen);
            stamp(engine, master);
        }
        return commit_loaded(engine, loaded, "delete");
    }
    case EditScope::Following: {
        Instant const cut = chosen->to_utc(zone);
        When const dtstart = events[*master_at].dtstart;
        int64_t const cut_key = recur::instance_key(*chosen, &dtstart, zone);
        drop_overrides(events, dtstart, zone, [&](int64_t k) { return k >= cut_key; });
        if (auto m = master_index(loaded.document)) {
            model::Event& master = events[*m];
            if (master.rrule)
                master.rrule = until_before(*master.rrule, master.dtstart, cut, zone);
            std::erase_if(master.rdate, [&](When const& w) { return w.to_utc(zone) >= cut; });
            stamp(engine, master);
        }
        return commit_loaded(engine, loaded, "delete");
    }
    }
    return empty_refusal();
}

} // namespace

// A change may write more than one object row, one series after another (a split, a move of the
// whole series) or trash copies beside the commit: one transaction holds all of it.

Result<int64_t> update_event(Engine& engine, int64_t object_id, std::optional<When> const& occurrence,
    EditScope scope, EventDraft const& given)
{
    EventDraft const draft = valid_draft(given);
    auto loaded = ZC_TRY(load(engine, object_id));
    return store::in_transaction(engine.store(),
        [&] { return update_loaded(engine, loaded, occurrence, scope, draft); });
}

Result<int64_t> delete_event(Engine& engine, int64_t object_id, std::optional<When> const& occurrence, EditScope scope)
{
    auto loaded = ZC_TRY(load(engine, object_id));
    return store::in_transaction(engine.store(), [&] { return delete_loaded(engine, loaded, occurrence, scope); });
}

} // namespace zeltocal_core::engine
