#include <zeltocal_core/provider/caldav.h>

#include <zeltocal/log.h>
#include <zeltocal/text.h>

#include "json/json_text.h"
#include "provider/multistatus_reader.h"
#include "provider/url.h"

#include <zeltocal/time.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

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

// A calendar-query for the VEVENT objects with their data, within the window when one is given (an
// open end stays unwritten).
std::string object_query_body(std::optional<TimeWindow> const& window)
{
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT")";
    if (window) {
        auto stamp = [](int64_t seconds) {
            return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(seconds)) + "Z";
        };
        out += "><c:time-range";
        if (window->start)
            out += " start=\"" + stamp(*window->start) + "\"";
        if (window->end)
            out += " end=\"" + stamp(*window->end) + "\"";
        out += "/></c:comp-filter>";
    } else {
        out += "/>";
    }
    out += "</c:comp-filter></c:filter></c:calendar-query>";
    return out;
}

// Hands a 207 answer to a MultistatusReader as it arrives. An answer in another charset than UTF-8
// (named in its Content-Type or shown by a UTF-16 byte-order mark) is gathered and decoded whole at
// the end, as `send` would decode it. Any other status leaves the reader alone.
class MultistatusSink final : public http::BodySink {
public:
    explicit MultistatusSink(std::function<void(std::vector<MultistatusEntry>)> on_entries)
        : m_reader(std::move(on_entries))
    {
    }

    Result<void> begin(http::Response const& head) override
    {
        m_active = head.status == 207;
        m_content_type = head.header("Content-Type").value_or("");
        auto const charset = http::charset_of(m_content_type);
        m_whole = !(charset.empty() || charset == "utf-8" || charset == "utf8");
        return {};
    }

    Result<void> write(std::string_view bytes) override
    {
        if (!m_active)
            return {};
        if (m_whole || m_raw.size() + bytes.size() < 2) {
            m_raw.append(bytes);
            return {};
        }
        if (!m_raw.empty() || !m_started) {
            m_raw.append(bytes);
            m_started = true;
            if (m_raw.starts_with("\xFF\xFE") || m_raw.starts_with("\xFE\xFF")) {
                m_whole = true;
                return {};
            }
            auto fed = m_reader.feed(m_raw);
            m_raw = std::string();
            return note(std::move(fed));
        }
        return note(m_reader.feed(bytes));
    }

    // After a 207 whose transfer completed: the rest of the answer read.
    Result<void> finish()
    {
        if (!m_raw.empty()) {
            auto fed = m_reader.feed(http::decode_body(m_raw, m_content_type));
            m_raw = std::string();
            ZC_TRY(note(std::move(fed)));
        }
        return note(m_reader.finish());
    }

    // Whether the answer was found unreadable (which also ends its transfer).
    bool unreadable() const { return m_unreadable; }

private:
    Result<void> note(Result<void> result)
    {
        if (!result)
            m_unreadable = true;
        return result;
    }

    MultistatusReader m_reader;
    std::string m_content_type;
    std::string m_raw; // the first bytes, or the whole answer when it is decoded at the end
    bool m_active = false;
    bool m_whole = false;
    bool m_started = false;
    bool m_unreadable = false;
};

enum class QueryOutcome {
    Complete, // a readable 207 that the server did not cut short
    Limited,  // the server says the result is too large: 507, number-of-matches-within-limits
    Unusable, // refused otherwise, or unreadable
};

// One calendar-query with the objects' data; `on_entry` sees every response but the ones that
// report a truncation (" 507"), which make the outcome Limited.
Result<QueryOutcome, ProviderError> query_objects(CalDavProvider const& provider, std::string const& calendar_url,
    std::optional<TimeWindow> const& window, std::function<void(MultistatusEntry const&)> const& on_entry)
{
    bool truncated = false;
    MultistatusSink sink([&](std::vector<MultistatusEntry> entries) {
        for (auto const& entry : entries) {
            if (entry.status && entry.status->find(" 507") != std::string::npos)
                truncated = true;
            else
                on_entry(entry);
        }
    });
    auto response = send_streaming(provider, "REPORT", calendar_url, "1", object_query_body(window), sink);
    if (!response) {
        if (sink.unreadable())
            return QueryOutcome::Unusable;
        return response.release_error();
    }
    if (response->status == 207) {
        if (!sink.finish())
            return QueryOutcome::Unusable;
        return truncated ? QueryOutcome::Limited : QueryOutcome::Complete;
    }
    if (response->status == 507 || response->body.find("number-of-matches-within-limits") != std::string::npos)
        return QueryOutcome::Limited;
    return QueryOutcome::Unusable;
}

// The objects of the listed hrefs that the server limits a whole-collection query for: fetched by
// windows of time, each halved while the server still finds it too large, down to a day; whatever
// no window brought (objects outside every window, or in a window that stayed too large) is fetched
// by calendar-multiget. `found` holds what the first answer already brought.
Result<std::vector<RemoteObject>, ProviderError> fetch_by_windows(CalDavProvider const& provider,
    std::string const& calendar_url, std::vector<std::string> const& listed,
    std::unordered_map<std::string, RemoteObject> found)
{
    std::unordered_set<std::string_view> wanted(listed.begin(), listed.end());
    auto keep = [&](MultistatusEntry const& entry) {
        if (!wanted.contains(entry.href) || found.contains(entry.href))
            return;
        if (auto object = object_of(entry))
            found.emplace(entry.href, std::move(*object));
    };

    constexpr int64_t day = 86'400;
    constexpr int64_t from = 0;                // 1970-01-01
    constexpr int64_t until = 4'102'444'800;   // 2100-01-01
    std::vector<TimeWindow> windows { { std::nullopt, from }, { from, until }, { until, std::nullopt } };
    for (int queries = 0; !windows.empty() && queries < max_window_queries; ++queries) {
        TimeWindow const window = windows.back();
        windows.pop_back();
        auto outcome = ZC_TRY(query_objects(provider, calendar_url, window, keep));
        if (outcome == QueryOutcome::Unusable)
            break;
        if (outcome == QueryOutcome::Limited && window.start && window.end && *window.end - *window.start > day) {
            int64_t const middle = *window.start + (*window.end - *window.start) / 2;
            windows.push_back({ middle, window.end });
            windows.push_back({ window.start, middle });
        }
    }

    std::vector<RemoteObject> out;
    std::vector<std::string> missing;
    for (auto const& href : listed) {
        auto it = found.find(href);
        if (it != found.end()) {
            out.push_back(std::move(it->second));
            found.erase(it);
            wanted.erase(href);
        } else if (wanted.erase(href)) {
            missing.push_back(href);
        }
    }
    auto fetched = ZC_TRY(multiget(provider, calendar_url, missing));
    std::move(fetched.begin(), fetched.end(), std::back_inserter(out));
    return out;
}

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
        auto root = ZC_TRY(read_multistatus(response.body));

        bool truncated = false;
        for (auto& entry : parse_multistatus(root)) {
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
        for (auto const& child : root.children) {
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
        root = ZC_TRY(read_multistatus(response.body));
    } else {
        // A server that does not answer calendar-query still lists its members by PROPFIND.
        root = ZC_TRY(propfind(provider, calendar_url, "1", member_props)).first;
    }
    auto const collection = std::string(url::strip_trailing_slashes(url::path(calendar_url).value_or(calendar_url)));
    return etags_of(parse_multistatus(root), collection);
}

Result<std::optional<FirstPull>, ProviderError> first_pull(
    CalDavProvider const& provider, std::string const& calendar_url)
{
    auto const collection = std::string(url::strip_trailing_slashes(url::path(calendar_url).value_or(calendar_url)));
    FirstPull pull;
    std::vector<std::string> missing;
    auto take = [&](MultistatusEntry const& entry) {
        if (!is_member(entry, collection))
            return;
        pull.present.push_back(entry.href);
        if (auto object = object_of(entry))
            pull.objects.push_back(std::move(*object));
        else
            missing.push_back(entry.href);
    };
    auto outcome = ZC_TRY(query_objects(provider, calendar_url, std::nullopt, take));
    if (outcome == QueryOutcome::Unusable)
        return std::optional<FirstPull>();
    if (outcome == QueryOutcome::Complete) {
        auto fetched = ZC_TRY(multiget(provider, calendar_url, missing));
        std::move(fetched.begin(), fetched.end(), std::back_inserter(pull.objects));
        return std::optional<FirstPull>(std::move(pull));
    }

    // Too large for one answer: the listing of etags says what the calendar holds, and the objects
    // come by windows of time.
    auto listing = ZC_TRY(list_etags(provider, calendar_url));
    std::unordered_map<std::string, RemoteObject> found;
    for (auto& object : pull.objects)
        found.emplace(object.remote_id, std::move(object));
    FirstPull windowed;
    windowed.present.reserve(listing.size());
    for (auto& entry : listing)
        windowed.present.push_back(std::move(entry.href));
    windowed.objects = ZC_TRY(fetch_by_windows(provider, calendar_url, windowed.present, std::move(found)));
    return std::optional<FirstPull>(std::move(windowed));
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

    // A calendar seen for the first time has every member fetched: the listing brings the objects.
    bool const first = !stored.sync_token
        && std::none_of(known.begin(), known.end(), [](auto const& object) { return object.second.has_value(); });
    if (first) {
        auto pulled = ZC_TRY(first_pull(provider, calendar_url));
        if (pulled) {
            RemoteChanges out;
            out.changed = std::move(pulled->objects);
            out.present = std::move(pulled->present);
            out.state = write_state(current.sync_token, current.ctag);
            return out;
        }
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
