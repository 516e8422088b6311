// The writing side of the Graph provider: creates, updates and deletes of single events, occurrences,
// exceptions and series masters (remote ids "series:" + Graph id), and invitation answers. The body of
// a write comes from the stored text's first event; Graph's answer to a create or an update goes back
// to the engine as the server's copy.
#include <zeltocal_core/model/calendar.h>

#include "provider/graph_map.h"
#include "provider/graph_request.h"

namespace zeltocal_core::provider::graph {

using zeltocal::fail;
using zeltocal::Result;

namespace {

constexpr std::string_view pending_prefix = "pending:";

std::string event_url(GraphProvider const& provider, std::string_view id)
{
    return provider.base_url() + "/me/events/" + encode_segment(id);
}

std::optional<std::string> property_value(model::Event const& event, std::string_view name)
{
    for (auto const& property : event.properties)
        if (property.name == name)
            return property.value;
    return std::nullopt;
}

std::string body_text(nlohmann::json const& body)
{
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The server's copy of a written event, when its answer can be read as one.
std::optional<std::string> server_copy(nlohmann::json const& answer) { return event_to_ics(answer); }

Result<PutOutcome, ProviderError> put_series(
    GraphProvider const& provider, std::string const& remote_id, model::Event const& event, model::Zone const& zone)
{
    // Only the texts of a series master change here; its times and rule belong to the occurrences.
    auto body = ics_to_event(event, zone, Schedule::Omit);
    if (!body)
        return unsupported_recurrence();
    ZC_TRY(request(provider, "PATCH", event_url(provider, std::string_view(remote_id).substr(kSeriesPrefix.size())),
        {}, body_text(*body)));
    return PutOutcome { remote_id, std::nullopt, std::nullopt, true };
}

// Graph answers a create sent again with the same transactionId with the event the first one made.
// The id comes from the remote id the object keeps until its first write succeeds, so every resend
// of that write carries the same one, whatever was edited meanwhile.
std::string transaction_id(std::string_view remote_id)
{
    if (remote_id.starts_with(pending_prefix))
        remote_id.remove_prefix(pending_prefix.size());
    return std::string(remote_id);
}

// Whether a create tells the guests: a resend that only looks for what an earlier one made invites
// nobody.
enum class Guests { Invite, Leave };

Result<GraphReply, ProviderError> send_create(GraphProvider const& provider, std::string const& calendar,
    std::string const& remote_id, model::Event const& event, model::Zone const& zone, Guests guests = Guests::Invite)
{
    auto body = ics_to_event(event, zone, Schedule::Include);
    if (!body)
        return unsupported_recurrence();
    if (guests == Guests::Leave)
        body->erase("attendees");
    (*body)["transactionId"] = transaction_id(remote_id);
    return request(provider, "POST", provider.base_url() + "/me/calendars/" + encode_segment(calendar) + "/events",
        {}, body_text(*body));
}

Result<PutOutcome, ProviderError> create(GraphProvider const& provider, std::string const& calendar,
    std::string const& remote_id, model::Event const& event, model::Zone const& zone)
{
    auto reply = ZC_TRY(send_create(provider, calendar, remote_id, event, zone));
    PutOutcome out;
    out.remote_id = string_member(reply.body, "id").value_or("");
    out.etag = string_member(reply.body, "@odata.etag");
    // A new series comes back as its occurrences with the next pull.
    out.drop_local = event.rrule.has_value();
    if (!out.drop_local)
        out.ics = server_copy(reply.body);
    return out;
}

Result<PutOutcome, ProviderError> update(GraphProvider const& provider, std::string const& remote_id,
    std::optional<std::string> const& etag, model::Event const& event, model::Zone const& zone)
{
    auto const type = property_value(event, kTypeProperty);
    bool const instance = type == "occurrence" || type == "exception";
    // An occurrence still carrying its series' rule changes only its texts.
    auto const schedule = type == "occurrence" && event.rrule ? Schedule::Omit : Schedule::Include;
    auto body = ics_to_event(event, zone, schedule);
    if (!body)
        return unsupported_recurrence();
    if (instance && body->is_object())
        body->erase("recurrence");
    auto reply = ZC_TRY(request(provider, "PATCH", event_url(provider, remote_id), if_match(etag), body_text(*body)));
    PutOutcome out;
    out.remote_id = remote_id;
    out.etag = string_member(reply.body, "@odata.etag");
    out.ics = server_copy(reply.body);
    return out;
}

} // namespace

Result<PutOutcome, ProviderError> put(GraphProvider const& provider, std::string const& calendar,
    std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics, bool is_new)
{
    auto const event = ZC_TRY(event_to_put(ics));
    auto const zone = model::system_zone();

    if (remote_id.starts_with(kSeriesPrefix))
        return put_series(provider, remote_id, event, zone);
    if (is_new || remote_id.starts_with(pending_prefix))
        return create(provider, calendar, remote_id, event, zone);
    return update(provider, remote_id, etag, event, zone);
}

Result<std::optional<RemoteObject>, ProviderError> get_object(GraphProvider const& provider, std::string const& remote_id)
{
    if (remote_id.starts_with(pending_prefix))
        return std::optional<RemoteObject> {};
    bool const series = remote_id.starts_with(kSeriesPrefix);
    std::string_view const id = series ? std::string_view(remote_id).substr(kSeriesPrefix.size()) : remote_id;
    auto reply = request(provider, "GET", event_url(provider, id), {}, std::nullopt);
    if (!reply && reply.error().kind == ProviderErrorKind::NotFound)
        return std::optional<RemoteObject> {};
    if (!reply)
        return reply.release_error();
    auto text = server_copy(reply->body);
    if (!text)
        return ProviderError::other(fail("Graph devolvió un evento ilegible"));
    return std::optional<RemoteObject>(RemoteObject { remote_id, std::move(*text), string_member(reply->body, "@odata.etag") });
}

Result<std::optional<RemoteObject>, ProviderError> find_created(
    GraphProvider const& provider, std::string const& calendar, std::string const& remote_id, std::string const& ics)
{
    if (!remote_id.starts_with(pending_prefix))
        return get_object(provider, remote_id);
    // Graph knows the create by its transactionId: sent again, it is answered with the event the first
    // one made. It goes without the guests, so that, had the first made nothing, the event this one
    // makes invites nobody; an answer without the guests the text has is that event, removed here.
    auto const event = ZC_TRY(event_to_put(ics));
    auto reply = ZC_TRY(send_create(provider, calendar, remote_id, event, model::system_zone(), Guests::Leave));
    auto id = string_member(reply.body, "id");
    auto text = server_copy(reply.body);
    if (!id || !text)
        return ProviderError::other(fail("Graph devolvió un evento ilegible"));
    auto const guests = reply.body.is_object() ? reply.body.find("attendees") : reply.body.end();
    bool const invited = guests != reply.body.end() && guests->is_array() && !guests->empty();
    if (!event.attendees.empty() && !invited) {
        ZC_TRY(delete_object(provider, *id, string_member(reply.body, "@odata.etag")));
        return std::optional<RemoteObject> {};
    }
    return std::optional<RemoteObject>(
        RemoteObject { std::move(*id), std::move(*text), string_member(reply.body, "@odata.etag") });
}

Result<void, ProviderError> delete_object(
    GraphProvider const& provider, std::string const& remote_id, std::optional<std::string> const& etag)
{
    bool const series = remote_id.starts_with(kSeriesPrefix);
    std::string_view const id = series ? std::string_view(remote_id).substr(kSeriesPrefix.size()) : remote_id;
    auto reply = request(provider, "DELETE", event_url(provider, id), series ? http::Headers {} : if_match(etag),
        std::nullopt);
    // An event that is gone already is what the delete wanted.
    if (reply || reply.error().kind == ProviderErrorKind::NotFound)
        return {};
    return reply.release_error();
}

Result<RespondStatus, ProviderError> respond(
    GraphProvider const& provider, std::string const& remote_id, model::PartStat const& answer, std::string const& comment)
{
    std::string_view action;
    switch (answer.value) {
    case model::PartStat::Accepted: action = "accept"; break;
    case model::PartStat::Declined: action = "decline"; break;
    case model::PartStat::Tentative: action = "tentativelyAccept"; break;
    case model::PartStat::NeedsAction:
    case model::PartStat::Delegated: return RespondStatus::Unsupported;
    }
    nlohmann::ordered_json body;
    body["comment"] = comment;
    body["sendResponse"] = true;
    ZC_TRY(request(provider, "POST", event_url(provider, remote_id) + "/" + std::string(action), {},
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    return RespondStatus::Done;
}

} // namespace zeltocal_core::provider::graph
