#include <zeltocal_core/provider/caldav.h>

#include <zeltocal/log.h>
#include <zeltocal/text.h>

#include "json/json_text.h"
#include "provider/url.h"

#include <nlohmann/json.hpp>

namespace zeltocal_core::provider::caldav {

using zeltocal::fail;
using zeltocal::Result;

namespace {

struct StoredState {
    std::optional<std::string> sync_token;
    std::optional<std::string> ctag;
};

StoredState read_state(std::string const& state)
{
    return { json_string_member(state, "syncToken"), json_string_member(state, "ctag") };
}

std::string write_state(std::optional<std::string> const& sync_token, std::optional<std::string> const& ctag)
{
    nlohmann::ordered_json out;
    out["syncToken"] = sync_token ? nlohmann::ordered_json(*sync_token) : nlohmann::ordered_json(nullptr);
    out["ctag"] = ctag ? nlohmann::ordered_json(*ctag) : nlohmann::ordered_json(nullptr);
    return out.dump();
}

std::string sync_collection_body(std::string const& token)
{
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><d:sync-collection xmlns:d="DAV:"><d:sync-token>)";
    out += xml::escape(token);
    out += "</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>";
    return out;
}

constexpr std::string_view calendar_query_body
    = R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>)";

Result<std::vector<RemoteObject>, ProviderError> fetch_changed(CalDavProvider const& provider,
    std::string const& calendar_url, KnownObjects const& known, std::vector<ListingEntry> const& entries)
{
    std::vector<std::string> hrefs;
    for (auto const& entry : entries)
        if (changed_filter(known, entry))
            hrefs.push_back(entry.href);
    return multiget(provider, calendar_url, hrefs);
}

} // namespace

bool changed_filter(KnownObjects const& known, ListingEntry const& entry)
{
    if (!entry.etag)
        return true;
    auto it = known.find(entry.href);
    if (it == known.end() || !it->second)
        return true;
    return *it->second != *entry.etag;
}

Result<SyncCollection, ProviderError> sync_collection(
    CalDavProvider const& provider, std::string const& calendar_url, std::string const& token)
{
    SyncCollection out;
    out.token = token;
    auto const collection = std::string(url::strip_trailing_slashes(url::path(calendar_url).value_or(calendar_url)));
    auto is_collection = [&](std::string_view href) { return url::strip_trailing_slashes(href) == collection; };

    for (int reports = 0; reports < max_sync_reports; ++reports) {
        auto response = ZC_TRY(send(provider, "REPORT", calendar_url, "0", {}, sync_collection_body(out.token)));
        if (response.status == 403 || response.status == 409)
            return ProviderError::state_expired();
        if (response.status >= 400 && response.status <= 499 && response.body.find("valid-sync-token") != std::string::npos)
            return ProviderError::state_expired();
        if (response.status != 207)
            return ProviderError::other(fail("sync-collection " + http::status_line(response.status)));
        auto root = xml::parse(response.body);
        if (!root)
            return ProviderError::other(root.release_error());

        bool truncated = false;
        for (auto& entry : parse_multistatus(*root)) {
            if (entry.status && entry.status->find(" 404") != std::string::npos) {
                if (!is_collection(entry.href))
                    out.removed.push_back(std::move(entry.href));
            } else if (entry.status && entry.status->find(" 507") != std::string::npos) {
                truncated = true;
            } else if (!is_collection(entry.href)) {
                out.changed.push_back(ListingEntry { std::move(entry.href), entry.props.find_text(ns_dav, "getetag") });
            }
        }

        std::optional<std::string> next;
        for (auto const& child : root->children) {
            if (child.is(ns_dav, "sync-token")) {
                auto text = zeltocal::text::trim(child.text);
                if (!text.empty())
                    next = std::string(text);
                break;
            }
        }
        if (!next)
            return ProviderError::other(fail("sync-collection sin sync-token"));
        out.token = std::move(*next);
        if (!truncated)
            break;
    }
    return out;
}

Result<CollectionState, ProviderError> collection_state(CalDavProvider const& provider, std::string const& calendar_url)
{
    auto [root, final_url] = ZC_TRY(propfind(provider, calendar_url, "0", state_props));
    (void)final_url;
    CollectionState out;
    auto entries = parse_multistatus(root);
    if (!entries.empty()) {
        out.sync_token = entries.front().props.find_text(ns_dav, "sync-token");
        out.ctag = entries.front().props.find_text(ns_calendarserver, "getctag");
    }
    return out;
}

Result<std::vector<ListingEntry>, ProviderError> list_etags(CalDavProvider const& provider, std::string const& calendar_url)
{
    auto response = ZC_TRY(send(provider, "REPORT", calendar_url, "1", {}, std::string(calendar_query_body)));
    xml::Element root;
    if (response.status == 207) {
        auto parsed = xml::parse(response.body);
        if (!parsed)
            return ProviderError::other(parsed.release_error());
        root = parsed.release_value();
    } else {
        // A server that does not answer calendar-query still lists its members by PROPFIND.
        root = ZC_TRY(propfind(provider, calendar_url, "1", member_props)).first;
    }
    auto const collection = std::string(url::strip_trailing_slashes(url::path(calendar_url).value_or(calendar_url)));
    return etags_of(parse_multistatus(root), collection);
}

Result<RemoteChanges, ProviderError> sync(CalDavProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known)
{
    auto parsed = url::parse(calendar);
    if (!parsed)
        return ProviderError::other(parsed.release_error());
    std::string const calendar_url = parsed.release_value();
    auto stored = read_state(state);

    if (stored.sync_token) {
        auto incremental = sync_collection(provider, calendar_url, *stored.sync_token);
        if (incremental) {
            RemoteChanges out;
            out.changed = ZC_TRY(fetch_changed(provider, calendar_url, known, incremental->changed));
            out.removed = std::move(incremental->removed);
            out.state = write_state(incremental->token, stored.ctag);
            return out;
        }
        if (incremental.error().kind != ProviderErrorKind::StateExpired)
            return incremental.release_error();
        zeltocal::log::Logger("zeltocal_core::provider::caldav")
            .info("sync-token caducado en " + http::redact_url(calendar) + ": sincronización completa");
    }

    auto current = ZC_TRY(collection_state(provider, calendar_url));
    if (!stored.sync_token && !current.sync_token && current.ctag && current.ctag == stored.ctag) {
        RemoteChanges unchanged;
        unchanged.state = state;
        return unchanged;
    }

    auto listing = ZC_TRY(list_etags(provider, calendar_url));
    RemoteChanges out;
    out.changed = ZC_TRY(fetch_changed(provider, calendar_url, known, listing));
    std::vector<std::string> present;
    present.reserve(listing.size());
    for (auto& entry : listing)
        present.push_back(std::move(entry.href));
    out.present = std::move(present);
    out.state = write_state(current.sync_token, current.ctag);
    return out;
}

} // namespace zeltocal_core::provider::caldav
