// The writing side of the Google provider: inserts of new events, PATCH writes of existing ones and of
// single occurrences, and deletes. The body of a write comes from the stored text's first event; the
// server's answer, completed where it leaves out what names the series, goes back to the engine as the
// server's copy. Two fallbacks find the series' own event by its iCalendar UID: an insert that Google
// refuses as a duplicate (the UID is there already, perhaps deleted) and the first write of an
// occurrence whose series id is not the one Google knows.
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>

#include "provider/google_map.h"
#include "provider/google_request.h"

#include <zeltocal/text.h>

namespace zeltocal_core::provider::google {

using zeltocal::fail;
using zeltocal::Result;

namespace {

std::string events_url(GoogleProvider const& provider, std::string const& calendar)
{
    return provider.base_url() + "/calendars/" + encode_segment(calendar) + "/events";
}

std::string event_url(GoogleProvider const& provider, std::string const& calendar, std::string_view id)
{
    return events_url(provider, calendar) + "/" + encode_segment(id);
}

Result<GoogleReply, ProviderError> patch(GoogleProvider const& provider, std::string const& calendar,
    std::string_view id, std::string_view updates, http::Headers const& headers, nlohmann::json const& body)
{
    return request(provider, "PATCH", event_url(provider, calendar, id) + "?sendUpdates=" + std::string(updates),
        headers, body);
}

// What one put writes, and to whom it tells.
struct Write {
    GoogleProvider const& provider;
    std::string const& calendar;
    model::Event const& event;
    model::Zone const& zone;
    nlohmann::json body;
    std::string_view updates;
    std::string series_id; // the remote id up to its first "_"
};

// An insert refused as a duplicate: Google holds the UID already (perhaps as a deleted event), so
// that event is written instead.
Result<GoogleReply, ProviderError> write_over_duplicate(Write& write)
{
    auto found = ZC_TRY(find_series_master(write.provider, write.calendar, write.event.uid, true));
    if (!found)
        return ProviderError::duplicate();
    auto status = write.body.find("status");
    if (status == write.body.end() || status->is_null())
        write.body["status"] = "confirmed";
    write.body.erase("iCalUID");
    return patch(write.provider, write.calendar, *found, write.updates, {}, write.body);
}

Result<GoogleReply, ProviderError> insert(Write& write)
{
    auto inserted = request(write.provider, "POST",
        events_url(write.provider, write.calendar) + "?sendUpdates=" + std::string(write.updates)
            + "&conferenceDataVersion=1",
        {}, write.body);
    if (inserted || inserted.error().kind != ProviderErrorKind::Duplicate)
        return inserted;
    return write_over_duplicate(write);
}

// A new occurrence PATCHed under a provisional series id that Google does not know: its series is
// found by UID and the occurrence written under the id made from the series' real id.
Result<GoogleReply, ProviderError> write_occurrence_of_found_series(Write& write)
{
    auto found = ZC_TRY(find_series_master(write.provider, write.calendar, write.event.uid, false));
    if (!found)
        return ProviderError::not_found();
    auto reply = ZC_TRY(patch(write.provider, write.calendar, instance_id(*found, *write.event.recurrence_id),
        write.updates, {}, write.body));
    write.series_id = *found;
    return reply;
}

Result<GoogleReply, ProviderError> write_existing(
    Write& write, std::string const& remote_id, std::optional<std::string> const& etag, bool is_new)
{
    bool const occurrence = write.event.recurrence_id.has_value();
    if (occurrence)
        write.body.erase("iCalUID");
    http::Headers headers;
    if (etag && !is_new)
        headers.emplace_back("If-Match", *etag);
    auto written = patch(write.provider, write.calendar, remote_id, write.updates, headers, write.body);
    if (!written && written.error().kind == ProviderErrorKind::NotFound && occurrence && is_new)
        return write_occurrence_of_found_series(write);
    return written;
}

// The outcome from the server's answer, completed so that its copy names its series and UID.
PutOutcome outcome(Write const& write, std::string const& remote_id, GoogleReply reply)
{
    nlohmann::json answer = reply.body.is_object() ? std::move(reply.body) : nlohmann::json::object();
    if (!write.event.recurrence_id) {
        if (!string_member(answer, "iCalUID"))
            answer["iCalUID"] = write.event.uid;
    } else if (!string_member(answer, "recurringEventId")) {
        answer["recurringEventId"] = write.series_id;
        answer["originalStartTime"] = write_start_end(*write.event.recurrence_id, write.zone);
        answer["iCalUID"] = write.event.uid;
    }
    PutOutcome out;
    out.remote_id = string_member(answer, "id").value_or(remote_id);
    out.etag = string_member(answer, "etag");
    if (!out.etag)
        out.etag = std::move(reply.etag);
    out.ics = event_to_ics(answer);
    return out;
}

} // namespace

std::string_view send_updates(model::Event const& event, std::string_view account_email)
{
    if (event.organizer && !zeltocal::text::iequals_ascii(event.organizer->email, account_email))
        return "none";
    return event.attendees.empty() ? "none" : "all";
}

Result<PutOutcome, ProviderError> put(GoogleProvider const& provider, std::string const& calendar,
    std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new)
{
    auto const event = ZC_TRY(event_to_put(ics));
    auto const zone = model::system_zone();

    Write write { provider, calendar, event, zone, ics_to_event(event, zone), send_updates(event, provider.email()),
        remote_id.substr(0, remote_id.find('_')) };
    bool const inserting = is_new && remote_id.find('_') == std::string::npos;
    auto reply = ZC_TRY(inserting ? insert(write) : write_existing(write, remote_id, etag, is_new));
    return outcome(write, remote_id, std::move(reply));
}

Result<std::optional<PutOutcome>, ProviderError> move_object(GoogleProvider const& provider,
    std::string const& calendar, std::string const& remote_id, std::string const& target)
{
    // The guests keep the event as it was: only the calendar that holds it changes.
    auto sent = request(provider, "POST",
        event_url(provider, calendar, remote_id) + "/move?destination=" + encode_segment(target) + "&sendUpdates=none",
        {}, std::nullopt);
    if (!sent && sent.error().kind == ProviderErrorKind::NotFound) {
        // The event has left its source. When the target holds it, a move sent before (whose answer
        // was lost) took it there: the move is made, and the target's copy is its answer.
        auto there = ZC_TRY(get_object(provider, target, remote_id));
        if (!there)
            return sent.release_error();
        return std::optional(
            PutOutcome { std::move(there->remote_id), std::move(there->etag), std::move(there->ics), false });
    }
    auto reply = ZC_TRY(std::move(sent));
    nlohmann::json answer = reply.body.is_object() ? std::move(reply.body) : nlohmann::json::object();
    PutOutcome out;
    out.remote_id = string_member(answer, "id").value_or(remote_id);
    out.etag = string_member(answer, "etag");
    if (!out.etag)
        out.etag = std::move(reply.etag);
    if (answer.contains("start"))
        out.ics = event_to_ics(answer);
    return std::optional(std::move(out));
}

Result<std::optional<RemoteObject>, ProviderError> get_object(
    GoogleProvider const& provider, std::string const& calendar, std::string const& remote_id)
{
    auto reply = request(provider, "GET", event_url(provider, calendar, remote_id), {}, std::nullopt);
    if (!reply && reply.error().kind == ProviderErrorKind::NotFound)
        return std::optional<RemoteObject> {};
    if (!reply)
        return reply.release_error();
    auto const& body = reply->body;
    // Google keeps a deleted event, cancelled; a cancelled occurrence is an override of its series.
    if (string_member(body, "status") == "cancelled" && !string_member(body, "recurringEventId"))
        return std::optional<RemoteObject> {};
    auto text = event_to_ics(body);
    if (!text)
        return ProviderError::other(fail("Google devolvió un evento ilegible"));
    auto etag = string_member(body, "etag");
    return std::optional<RemoteObject>(
        RemoteObject { remote_id, std::move(*text), etag ? std::move(etag) : std::move(reply->etag) });
}

Result<std::optional<RemoteObject>, ProviderError> find_created(GoogleProvider const& provider,
    std::string const& calendar, std::string const& remote_id, std::string const& ics)
{
    auto const event = ZC_TRY(event_to_put(ics));
    // An occurrence is written under its own id, never inserted.
    if (event.recurrence_id)
        return get_object(provider, calendar, remote_id);
    auto found = ZC_TRY(find_series_master(provider, calendar, event.uid, false));
    if (!found)
        return std::optional<RemoteObject> {};
    return get_object(provider, calendar, *found);
}

Result<void, ProviderError> delete_object(GoogleProvider const& provider, std::string const& calendar,
    std::string const& remote_id, std::optional<std::string> const& etag)
{
    http::Headers headers;
    if (etag)
        headers.emplace_back("If-Match", *etag);
    auto reply = request(provider, "DELETE", event_url(provider, calendar, remote_id) + "?sendUpdates=all", headers,
        std::nullopt);
    // An event that is gone already (404, or 410 for one deleted before) is what the delete wanted.
    if (reply || reply.error().kind == ProviderErrorKind::NotFound)
        return {};
    return reply.release_error();
}

} // namespace zeltocal_core::provider::google
