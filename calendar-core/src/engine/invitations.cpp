#include <zeltocal_core/engine/invitations.h>

#include <zeltocal/text.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/occurrences.h>
#include <zeltocal_core/model/calendar.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace zeltocal_core::engine {

using model::PartStat;
using zeltocal::fail;
using zeltocal::Instant;
using zeltocal::Result;

namespace {

constexpr int64_t listed_back_seconds = 43'200;     // 12 hours
constexpr int64_t listed_ahead_seconds = 31'536'000; // 365 days
constexpr int64_t pending_grace_seconds = 86'400;   // a pending imported invitation stays a day past its end

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The instant moved by the seconds, stopping at the ends of the 64-bit range: an absurd duration in an
// outside invitation must not stop the listing.
Instant shifted(Instant at, int64_t seconds)
{
    auto moved = zeltocal::checked_add(at.seconds, seconds);
    if (!moved)
        return Instant::from_unix(seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
    return Instant::from_unix(*moved);
}

std::string invitation_key(std::string_view uid, Instant start)
{
    return std::string(uid) + ":" + std::to_string(start.seconds);
}

// The recurrence id as it appears in an "obj:" invitation id: empty, "%Y%m%d" for a date, else the
// UTC instant as "%Y%m%dT%H%M%SZ".
std::string rid_text(std::optional<model::When> const& recurrence_id, model::Zone const& zone)
{
    if (!recurrence_id)
        return {};
    if (recurrence_id->is_date())
        return zeltocal::format_compact_date(recurrence_id->date);
    Instant at = recurrence_id->to_utc(zone);
    return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(at.seconds)) + "Z";
}

// The first VEVENT without a RECURRENCE-ID, else the first one. The list must not be empty.
model::Event const& master_event(std::vector<model::Event> const& events)
{
    auto master = std::find_if(events.begin(), events.end(), [](model::Event const& e) { return !e.recurrence_id; });
    return master != events.end() ? *master : events.front();
}

// A signed 64-bit decimal number with an optional sign; the error names what is wrong.
Result<int64_t> parse_i64(std::string_view text)
{
    if (text.empty())
        return fail("no se puede leer un número de un texto vacío");
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-')
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("dígito no válido en el número");
    if (text.front() == '+')
        text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return fail(text.front() == '-' ? "número demasiado pequeño para 64 bits" : "número demasiado grande para 64 bits");
    if (ec != std::errc() || end != text.data() + text.size())
        return fail("dígito no válido en el número");
    return value;
}

// Sets the answer on the first attendee whose address is one of `addresses`, clearing its RSVP.
void answer_as(model::Event& event, std::span<std::string const> addresses, PartStat answer)
{
    for (auto& attendee : event.attendees) {
        bool const mine = std::any_of(addresses.begin(), addresses.end(),
            [&](std::string const& address) { return zeltocal::text::iequals_ascii(attendee.email, address); });
        if (mine) {
            attendee.partstat = answer;
            attendee.rsvp = false;
            return;
        }
    }
}

std::string_view graph_response_value(PartStat answer)
{
    switch (answer.value) {
    case PartStat::Accepted:
        return "accepted";
    case PartStat::Declined:
        return "declined";
    case PartStat::Tentative:
        return "tentativelyAccepted";
    default:
        return "none";
    }
}

} // namespace

std::vector<ConflictingEvent> conflicts(Engine& engine, Instant start, Instant end, std::string_view uid)
{
    std::vector<ConflictingEvent> out;
    auto listed = instances(engine, start, end);
    if (!listed)
        return out;
    for (auto const& instance : *listed) {
        if (instance.all_day || instance.free || instance.uid == uid || instance.status == "CANCELLED"
            || instance.my_partstat == PartStat(PartStat::Declined))
            continue;
        out.push_back({ instance.summary, instance.start, instance.end, instance.calendar_id });
    }
    return out;
}

Result<std::vector<Invitation>> invitations(Engine& engine, IncludeAnswered include_answered)
{
    auto& store = engine.store();
    auto const& zone = store.tz();
    Instant const now = engine.clock().now();
    bool const answered_too = include_answered == IncludeAnswered::Yes;

    std::vector<Invitation> out;
    std::set<std::string> keys;

    auto listed = ZC_TRY(instances(engine, shifted(now, -listed_back_seconds), shifted(now, listed_ahead_seconds)));
    for (auto const& instance : listed) {
        if (!instance.my_partstat || instance.organizer_is_me)
            continue;
        bool const pending = *instance.my_partstat == PartStat(PartStat::NeedsAction);
        if (!pending && (!answered_too || instance.readonly))
            continue;
        if (!keys.insert(invitation_key(instance.uid, instance.start)).second)
            continue;

        std::optional<model::Person> organizer;
        auto object = ZC_TRY(store.object(instance.object_id));
        if (object) {
            auto parsed = store.parsed_object(*object);
            if (parsed && !parsed->events.empty())
                organizer = parsed->events.front().organizer;
        }
        auto calendar = ZC_TRY(store.calendar(instance.calendar_id));

        Invitation invitation;
        invitation.id = "obj:" + std::to_string(instance.object_id) + ":" + rid_text(instance.recurrence_id, zone);
        invitation.summary = instance.summary;
        invitation.start = instance.start;
        invitation.end = instance.end;
        invitation.all_day = instance.all_day;
        invitation.location = instance.location;
        invitation.organizer = std::move(organizer);
        invitation.attendees = instance.attendees;
        invitation.source = calendar ? calendar->account_id : std::string();
        invitation.calendar_id = instance.calendar_id;
        invitation.state = pending ? "pending" : "responded";
        invitation.my_partstat = *instance.my_partstat;
        if (!instance.all_day)
            invitation.conflicts = conflicts(engine, instance.start, instance.end, instance.uid);
        invitation.cancelled = instance.status == "CANCELLED";
        out.push_back(std::move(invitation));
    }

    auto const ids = identities(engine);
    auto rows = ZC_TRY(store.invites());
    for (auto const& row : rows) {
        if (!answered_too && row.state != "pending")
            continue;
        auto parsed = model::parse(row.ics);
        if (!parsed || parsed->events.empty())
            continue;
        model::Event const& master = master_event(parsed->events);
        Instant const start = master.dtstart.to_utc(zone);
        Instant const end = shifted(start, master.length(zone).seconds);
        if (row.state == "pending" && end < shifted(now, -pending_grace_seconds))
            continue;
        // Listed from a calendar already. The key is not added: two rows of one event are both listed.
        if (keys.contains(invitation_key(master.uid, start)))
            continue;

        Invitation invitation;
        invitation.id = "inv:" + row.id;
        invitation.summary = master.summary;
        invitation.start = start;
        invitation.end = end;
        invitation.all_day = master.dtstart.is_date();
        invitation.location = master.location;
        invitation.organizer = master.organizer;
        invitation.attendees = uint32_t(master.attendees.size());
        invitation.source = row.source;
        invitation.state = row.state;
        if (row.responded) {
            invitation.my_partstat = PartStat::parse(*row.responded);
        } else if (auto mine = master.attendee_for(ids)) {
            invitation.my_partstat = mine->partstat;
        }
        if (!invitation.all_day)
            invitation.conflicts = conflicts(engine, start, end, master.uid);
        invitation.cancelled = row.state == "cancelled" || master.status == "CANCELLED";
        out.push_back(std::move(invitation));
    }

    std::stable_sort(out.begin(), out.end(), [](Invitation const& a, Invitation const& b) {
        bool const a_pending = a.state == "pending";
        bool const b_pending = b.state == "pending";
        if (a_pending != b_pending)
            return a_pending;
        return a.start < b.start;
    });
    return out;
}

Result<void> dismiss_invite(Engine& engine, std::string_view id)
{
    if (starts_with(id, "inv:"))
        id.remove_prefix(4);
    return engine.store().set_invite_state(id, "dismissed", std::nullopt);
}

void strip_graph_response(std::vector<ical::Property>& properties)
{
    std::erase_if(properties, [](ical::Property const& p) { return p.name == "X-ZELTO-GRAPH-RESPONSE"; });
}

std::string build_itip_reply(Engine& engine, model::Event const& event, std::string_view email,
    std::string_view name, PartStat answer, std::string_view comment)
{
    model::Event reply;
    reply.uid = event.uid;
    reply.dtstamp = engine.clock().now();
    reply.recurrence_id = event.recurrence_id;
    reply.dtstart = event.dtstart;
    reply.dtend = event.dtend;
    if (!event.dtend)
        reply.duration = event.duration;
    reply.summary = event.summary;
    reply.organizer = event.organizer;
    reply.sequence = event.sequence;

    auto own = std::find_if(event.attendees.begin(), event.attendees.end(),
        [&](model::Attendee const& a) { return zeltocal::text::iequals_ascii(a.email, email); });
    model::Attendee me;
    if (own != event.attendees.end()) {
        me = *own;
    } else {
        me.email = std::string(email);
        me.name = std::string(name);
    }
    me.rsvp = false;
    me.partstat = answer;
    reply.attendees.push_back(std::move(me));

    auto const trimmed = zeltocal::text::trim(comment);
    if (!trimmed.empty())
        reply.properties.emplace_back("COMMENT", ical::escape_text(trimmed));

    auto document = model::VCalendar::from_event(std::move(reply));
    document.method = "REPLY";
    return model::write(document);
}

Result<RespondOutcome> respond_event(Engine& engine, int64_t object_id, std::optional<model::When> const& recurrence_id,
    PartStat answer, std::string_view comment)
{
    auto& store = engine.store();
    auto const& zone = store.tz();
    auto const ids = identities(engine);
    auto object = ZC_TRY(store.object(object_id));
    if (!object)
        return fail("evento no encontrado");
    auto resolved = ZC_TRY(resolve_calendar(engine, object->calendar_id));
    auto document = ZC_TRY(load_event(engine, *object));

    RespondOutcome outcome;
    outcome.via_provider = true;
    if (!document.events.empty())
        outcome.summary = document.events.front().summary;

    if (resolved.account.kind == "microsoft") {
        auto provider = ZC_TRY(provider_for(engine, resolved.account));
        if (provider) {
            auto answered = provider->respond(resolved.calendar.remote_id, object->remote_id, answer, std::string(comment));
            if (!answered)
                return answered.error().to_error();
            if (*answered == provider::RespondStatus::Done) {
                // The server has the answer already: it is only recorded in the stored text, with no
                // outbox row and no journal entry.
                if (!document.events.empty()) {
                    auto& properties = document.events.front().properties;
                    strip_graph_response(properties);
                    properties.emplace_back("X-ZELTO-GRAPH-RESPONSE", std::string(graph_response_value(answer)));
                }
                std::optional<std::string_view> etag;
                if (object->etag)
                    etag = *object->etag;
                ZC_TRY(store.upsert_object(object->calendar_id, object->remote_id, etag, model::write(document),
                    store::Dirty::No));
                return outcome;
            }
        }
    }

    auto series = ZC_TRY(series_objects(engine, *object, resolved.account));
    std::vector<model::Event*> chosen;
    if (recurrence_id) {
        int64_t const key = recurrence_id->timestamp(zone);
        for (auto& event : document.events) {
            if (event.recurrence_id && event.recurrence_id->timestamp(zone) == key) {
                chosen.push_back(&event);
                break;
            }
        }
    }
    if (chosen.empty()) {
        for (auto& event : document.events)
            chosen.push_back(&event);
    }
    Instant const now = engine.clock().now();
    for (auto* event : chosen) {
        answer_as(*event, ids, answer);
        event->dtstamp = now;
    }
    ZC_TRY(commit(engine, resolved.calendar, resolved.account, series, std::move(document), "respond"));
    return outcome;
}

Result<RespondOutcome> respond(Engine& engine, std::string_view id, PartStat answer, std::string_view comment,
    std::optional<std::string> const& add_to)
{
    auto& store = engine.store();
    auto const ids = identities(engine);

    if (starts_with(id, "obj:")) {
        std::string_view rest = id.substr(4);
        std::string_view rid;
        size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            rid = rest.substr(colon + 1);
            rest = rest.substr(0, colon);
        }
        int64_t const object_id = ZC_TRY(parse_i64(rest));
        std::optional<model::When> recurrence_id;
        if (!rid.empty())
            recurrence_id = model::When::parse(rid, std::nullopt, std::nullopt);
        return respond_event(engine, object_id, recurrence_id, answer, comment);
    }

    std::string_view row_id = id;
    if (starts_with(row_id, "inv:"))
        row_id.remove_prefix(4);
    auto rows = ZC_TRY(store.invites());
    auto row = std::find_if(rows.begin(), rows.end(), [&](store::Invite const& r) { return r.id == row_id; });
    if (row == rows.end())
        return fail("invitación no encontrada");
    auto parsed = model::parse(row->ics);
    if (!parsed)
        return fail(parsed.error().to_string());
    auto document = parsed.release_value();
    model::Event const* first = document.events.empty() ? nullptr : &document.events.front();

    std::string address;
    if (auto mine = first ? first->attendee_for(ids) : std::nullopt)
        address = mine->email;
    else if (!ids.empty())
        address = ids.front();

    RespondOutcome outcome;
    outcome.via_provider = false;
    if (first) {
        outcome.summary = first->summary;
        if (first->organizer)
            outcome.organizer = first->organizer->email;
    }

    // Already in a calendar (synchronised, or accepted before): answer the stored event instead.
    auto stored = ZC_TRY(store.objects_by_uid(row->uid));
    if (!stored.empty()) {
        auto answered = ZC_TRY(respond_event(engine, stored.front().id, std::nullopt, answer, comment));
        ZC_TRY(store.set_invite_state(row_id, "responded", answer.text()));
        return answered;
    }

    if (first)
        outcome.reply_ics = build_itip_reply(engine, *first, address, "", answer, comment);

    if (answer == PartStat(PartStat::Declined)) {
        ZC_TRY(store.set_invite_state(row_id, "responded", answer.text()));
        return outcome;
    }

    std::string const addresses[] = { address };
    for (auto& event : document.events)
        answer_as(event, addresses, answer);
    document.method.reset();
    auto default_id = ZC_TRY(default_calendar(engine));
    auto target = ZC_TRY(resolve_calendar(engine, add_to ? *add_to : default_id));
    ZC_TRY(commit(engine, target.calendar, target.account, {}, std::move(document), "respond"));
    ZC_TRY(store.set_invite_state(row_id, "responded", answer.text()));
    return outcome;
}

} // namespace zeltocal_core::engine
