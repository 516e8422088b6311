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
#include <span>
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

zeltocal::log::Logger const& logger()
{
    static zeltocal::log::Logger const instance("zeltocal_core::provider::caldav");
    return instance;
}

std::string collection_path(std::string const& calendar_url)
{
    return std::string(url::strip_trailing_slashes(url::path(calendar_url).value_or(calendar_url)));
}

bool says_status(MultistatusEntry const& entry, std::string_view code)
{
    return entry.status && entry.status->find(code) != std::string::npos;
}

// The code of an entry's own status line ("HTTP/1.1 404 Not Found"), when it has a readable one.
std::optional<int> status_code(MultistatusEntry const& entry)
{
    if (!entry.status)
        return std::nullopt;
    auto const space = entry.status->find(' ');
    if (space == std::string::npos || entry.status->size() < space + 4)
        return std::nullopt;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        char const c = (*entry.status)[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        code = code * 10 + (c - '0');
    }
    return code;
}

// Only these answers say that an object is no longer there; any other failure to bring one is no
// news about it.
bool says_gone(int status) { return status == 404 || status == 410; }

// Whether a request failed because its answer grew past a size limit: the answer's, or one response's.
bool too_large(ProviderError const& error)
{
    auto const& code = error.error.code();
    return code == http::TOO_LARGE_CODE || code == multistatus_limit_code;
}

// One synchronisation pass of one calendar: where its objects go as they arrive, how many bytes of
// answers it may still read, and which objects it left out. Every request of the pass goes through it,
// so no server can make one pass read, or hold, more than the budget; what the pass handed over is
// stored before it goes on, so a pass that ends early keeps it.
class Pass {
public:
    Pass(CalDavProvider const& provider, ChangeSink const& sink)
        : m_provider(provider)
        , m_sink(sink)
    {
    }

    CalDavProvider const& provider() const { return m_provider; }
    CalDavLimits const& limits() const { return m_provider.limits(); }

    // send_multistatus within the budget, with `kind_cap` as the answer's own limit.
    Result<MultistatusResponse, ProviderError> report(std::string_view method, std::string const& url,
        std::optional<std::string_view> depth, std::string body, size_t kind_cap,
        std::function<void(std::vector<MultistatusEntry>)> const& on_entries)
    {
        size_t const cap = ZC_TRY(cap_for(kind_cap));
        MultistatusSink sink(on_entries, cap, answer_limits(m_provider));
        auto answer = read_multistatus(m_provider, method, url, depth, std::move(body), cap, sink);
        m_unreadable = !answer && sink.unreadable();
        // What arrived whole of an answer cut short is kept.
        if (!answer)
            (void)sink.read_arrived();
        ZC_TRY(spend(sink.text_bytes() + (answer ? answer->response.body.size() : 0), answer, cap < kind_cap));
        return answer;
    }

    // A GET of one object within the budget.
    Result<DavResponse, ProviderError> get(std::string const& url)
    {
        size_t const cap = ZC_TRY(cap_for(limits().object_bytes));
        auto answer = send(m_provider, "GET", url, std::nullopt, {}, std::nullopt, cap);
        ZC_TRY(spend(answer ? answer->body.size() : 0, answer, cap < limits().object_bytes));
        return answer;
    }

    // Whether the last report's answer did not read as XML.
    bool unreadable() const { return m_unreadable; }

    // Hands objects and removed hrefs over to be stored. Called from inside a request's reading, so a
    // failure is kept for check() and nothing more is handed over.
    void take(std::vector<RemoteObject> objects, std::vector<std::string> removed = {})
    {
        if (m_failure || (objects.empty() && removed.empty()))
            return;
        RemoteChanges batch;
        batch.changed = std::move(objects);
        batch.removed = std::move(removed);
        if (auto stored = m_sink(std::move(batch)); !stored)
            m_failure = ProviderError::other(stored.release_error());
    }
    // The failure of the first hand-over that failed.
    Result<void, ProviderError> check() const
    {
        if (m_failure)
            return *m_failure;
        return {};
    }

    // An object that alone passes what one answer may bring: named, logged, not held.
    void leave_out(std::string href, ProviderError const& why)
    {
        logger().warn("objeto " + href + " demasiado grande, se deja fuera: " + why.to_string());
        m_left_out.push_back(std::move(href));
    }
    std::vector<std::string> take_left_out() { return std::move(m_left_out); }

    // An object the server named but did not bring (an error answer, or left out of an answer that
    // should have held it). The pass goes on with the others and then fails: the next pass asks again
    // from the old state, so the object is not skipped for good.
    void miss(std::string const& href, std::string why)
    {
        if (m_missed++ == 0)
            m_first_missed = href + ": " + std::move(why);
    }
    Result<void, ProviderError> check_missed() const
    {
        if (m_missed == 0)
            return {};
        return ProviderError::other(fail(std::to_string(m_missed) + " objetos del calendario no llegaron (" + m_first_missed
            + "); se piden de nuevo en la próxima sincronización"));
    }

    Result<void, ProviderError> multiget(std::string const& collection_url, std::vector<std::string> const& hrefs);

private:
    ProviderError over_budget() const
    {
        return ProviderError::other(fail("esta sincronización del calendario ya leyó " + std::to_string(m_read)
            + " bytes, su límite: sigue en la próxima desde lo guardado")
                .set_code(std::string(pass_budget_code)));
    }

    Result<size_t, ProviderError> cap_for(size_t kind_cap) const
    {
        if (m_read >= limits().pass_bytes)
            return over_budget();
        return size_t(std::min<uint64_t>(kind_cap, limits().pass_bytes - m_read));
    }

    // Counts what a request read; an answer cut short by the budget rather than its own limit ends the pass.
    template<typename T>
    Result<void, ProviderError> spend(size_t bytes, Result<T, ProviderError> const& answer, bool capped_by_budget)
    {
        m_read += bytes;
        if (!answer && capped_by_budget && answer.error().error.code() == http::TOO_LARGE_CODE) {
            m_read = std::max(m_read, limits().pass_bytes);
            return over_budget();
        }
        return {};
    }

    CalDavProvider const& m_provider;
    ChangeSink const& m_sink;
    uint64_t m_read = 0;
    bool m_unreadable = false;
    std::optional<ProviderError> m_failure;
    std::vector<std::string> m_left_out;
    size_t m_missed = 0;
    std::string m_first_missed;
};

std::string multiget_body(std::span<std::string const> hrefs)
{
    std::string body = R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-multiget xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>)";
    body += href_list(std::vector<std::string>(hrefs.begin(), hrefs.end()));
    body += "</c:calendar-multiget>";
    return body;
}

// The hrefs one GET each; one whose object alone passes object_bytes is left out.
Result<void, ProviderError> fetch_one_by_one(Pass& pass, std::span<std::string const> hrefs)
{
    for (auto const& href : hrefs) {
        auto address = ZC_TRY(join(pass.provider(), href));
        auto response = pass.get(address);
        if (!response && too_large(response.error())) {
            pass.leave_out(href, response.error());
            continue;
        }
        if (!response)
            return response.release_error();
        if (says_gone(response->status))
            continue;
        if (response->status < 200 || response->status > 299) {
            pass.miss(href, "GET " + http::status_line(response->status));
            continue;
        }
        std::vector<RemoteObject> one;
        one.push_back(RemoteObject { href, std::move(response->body), response->etag() });
        pass.take(std::move(one));
        ZC_TRY(pass.check());
    }
    return {};
}

Result<void, ProviderError> Pass::multiget(std::string const& collection_url, std::vector<std::string> const& hrefs)
{
    for (size_t begin = 0; begin < hrefs.size(); begin += multiget_chunk) {
        std::span<std::string const> const chunk(hrefs.data() + begin, std::min(multiget_chunk, hrefs.size() - begin));
        // Only what the chunk asked for counts, each href once: a server cannot add objects of its own.
        std::unordered_set<std::string_view> waiting(chunk.begin(), chunk.end());
        auto answer = report("REPORT", collection_url, "1", multiget_body(chunk), limits().objects_answer_bytes,
            [&](std::vector<MultistatusEntry> entries) {
                std::vector<RemoteObject> objects;
                for (auto const& entry : entries) {
                    if (!waiting.erase(entry.href))
                        continue;
                    auto const code = status_code(entry);
                    if (code && says_gone(*code))
                        continue;
                    if (code && (*code < 200 || *code > 299))
                        miss(entry.href, "calendar-multiget " + http::status_line(*code));
                    else if (auto object = object_of(entry))
                        objects.push_back(std::move(*object));
                    else if (!entry.props.find(ns_caldav, "calendar-data"))
                        miss(entry.href, "calendar-multiget sin calendar-data");
                }
                take(std::move(objects));
            });
        ZC_TRY(check());
        if (answer && answer->response.status == 207) {
            // A whole answer that leaves an href out brought nothing for it.
            for (auto const& href : chunk)
                if (waiting.erase(href))
                    miss(href, "calendar-multiget sin respuesta");
            continue;
        }
        if (!answer && !too_large(answer.error()))
            return answer.release_error();
        // Refused, or larger than one answer may be (many large objects, or one too large): what the
        // answer did not bring comes one by one.
        std::vector<std::string> rest;
        for (auto const& href : chunk)
            if (waiting.contains(href))
                rest.push_back(href);
        ZC_TRY(fetch_one_by_one(*this, rest));
    }
    return {};
}

enum class QueryOutcome {
    Complete, // a readable 207 that the server did not cut short
    Limited,  // the server says the result is too large: 507, number-of-matches-within-limits
    CutShort, // the answer began but did not end: past a size limit, a time-out, a broken link
    Unusable, // refused otherwise, or unreadable
};

// One calendar-query with the objects' data; `on_entries` sees every response but the ones that
// report a truncation (" 507"), which make the outcome Limited.
Result<QueryOutcome, ProviderError> query_objects(Pass& pass, std::string const& calendar_url,
    std::optional<TimeWindow> const& window, std::function<void(std::vector<MultistatusEntry>)> const& on_entries)
{
    bool truncated = false;
    auto answer = pass.report("REPORT", calendar_url, "1", object_query_body(window),
        pass.limits().objects_answer_bytes, [&](std::vector<MultistatusEntry> entries) {
            auto const cut = std::remove_if(
                entries.begin(), entries.end(), [](auto const& entry) { return says_status(entry, " 507"); });
            truncated = truncated || cut != entries.end();
            entries.erase(cut, entries.end());
            on_entries(std::move(entries));
        });
    ZC_TRY(pass.check());
    if (!answer) {
        if (pass.unreadable())
            return QueryOutcome::Unusable;
        auto const& error = answer.error();
        bool const broke_off
            = error.kind == ProviderErrorKind::Offline && error.delivery == http::Delivery::MaybeReceived;
        if (too_large(error) || broke_off)
            return QueryOutcome::CutShort;
        return answer.release_error();
    }
    auto const& response = answer->response;
    if (response.status == 207)
        return truncated ? QueryOutcome::Limited : QueryOutcome::Complete;
    if (response.status == 507 || response.body.find("number-of-matches-within-limits") != std::string::npos)
        return QueryOutcome::Limited;
    return QueryOutcome::Unusable;
}

// The objects of the listed hrefs that the server limits a whole-collection query for: fetched by
// windows of time, each halved while the server still finds it too large, down to a day; whatever
// no window brought (objects outside every window, or in a window that stayed too large or was cut
// short) is fetched by calendar-multiget. `received` holds the hrefs whose objects came already. When
// the listing was cut short, every member a window brings is taken, listed or not. Whether the
// windows together brought the whole calendar (each answered in full); the hrefs they brought are
// added to `received`.
Result<bool, ProviderError> fetch_by_windows(Pass& pass, std::string const& calendar_url,
    std::vector<std::string> const& listed, bool listing_complete, std::unordered_set<std::string>& received)
{
    auto const collection = collection_path(calendar_url);
    std::unordered_set<std::string_view> wanted;
    for (auto const& href : listed)
        if (!received.contains(href))
            wanted.insert(href);
    auto keep = [&](std::vector<MultistatusEntry> entries) {
        std::vector<RemoteObject> objects;
        for (auto const& entry : entries) {
            bool const take = listing_complete ? wanted.contains(entry.href)
                                               : is_member(entry, collection) && !received.contains(entry.href);
            if (!take)
                continue;
            if (auto object = object_of(entry)) {
                wanted.erase(entry.href);
                received.insert(entry.href);
                objects.push_back(std::move(*object));
            }
        }
        pass.take(std::move(objects));
    };

    constexpr int64_t day = 86'400;
    constexpr int64_t from = 0;                // 1970-01-01
    constexpr int64_t until = 4'102'444'800;   // 2100-01-01
    std::vector<TimeWindow> windows { { std::nullopt, from }, { from, until }, { until, std::nullopt } };
    bool whole = true;
    int queries = 0;
    for (; !windows.empty() && (!wanted.empty() || !listing_complete) && queries < max_window_queries; ++queries) {
        TimeWindow const window = windows.back();
        windows.pop_back();
        auto outcome = ZC_TRY(query_objects(pass, calendar_url, window, keep));
        if (outcome == QueryOutcome::Unusable || outcome == QueryOutcome::CutShort) {
            whole = false;
            break;
        }
        if (outcome == QueryOutcome::Limited) {
            if (window.start && window.end && *window.end - *window.start > day) {
                int64_t const middle = *window.start + (*window.end - *window.start) / 2;
                windows.push_back({ middle, window.end });
                windows.push_back({ window.start, middle });
            } else {
                whole = false;
            }
        }
    }
    if (!windows.empty() && (!wanted.empty() || !listing_complete))
        whole = false;

    std::vector<std::string> missing;
    for (auto const& href : listed)
        if (wanted.erase(href))
            missing.push_back(href);
    ZC_TRY(pass.multiget(calendar_url, missing));
    return whole;
}

Result<void, ProviderError> fetch_changed(
    Pass& pass, std::string const& calendar_url, KnownObjects const& known, std::vector<ListingEntry> const& entries)
{
    std::vector<std::string> hrefs;
    for (auto const& entry : entries)
        if (changed_filter(known, entry))
            hrefs.push_back(entry.href);
    return pass.multiget(calendar_url, hrefs);
}

// The members of a calendar with their etags; not `complete` when the server cut the listing short
// (a 507 response, RFC 4791 and 6578's truncation), so that absence from it says nothing.
struct Listing {
    std::vector<ListingEntry> entries;
    bool complete = true;
};

Result<Listing, ProviderError> list_etags(Pass& pass, std::string const& calendar_url)
{
    auto const collection = collection_path(calendar_url);
    Listing out;
    auto take = [&](std::vector<MultistatusEntry> entries) {
        auto const cut = std::remove_if(
            entries.begin(), entries.end(), [](auto const& entry) { return says_status(entry, " 507"); });
        if (cut != entries.end())
            out.complete = false;
        entries.erase(cut, entries.end());
        auto listed = etags_of(entries, collection);
        std::move(listed.begin(), listed.end(), std::back_inserter(out.entries));
    };
    auto answer = ZC_TRY(pass.report(
        "REPORT", calendar_url, "1", std::string(calendar_query_body), pass.limits().listing_answer_bytes, take));
    if (answer.response.status == 207)
        return out;
    out = Listing {};
    // A server that does not answer calendar-query still lists its members by PROPFIND.
    auto listing = ZC_TRY(pass.report(
        "PROPFIND", calendar_url, "1", propfind_body(member_props), pass.limits().listing_answer_bytes, take));
    auto const& response = listing.response;
    if (response.status == 207)
        return out;
    if (response.status == 403)
        return forbidden(Forbidden::Calendar);
    return ProviderError::other(fail("PROPFIND " + http::status_line(response.status)));
}

std::vector<std::string> hrefs_of(std::vector<ListingEntry> listing)
{
    std::vector<std::string> out;
    out.reserve(listing.size());
    for (auto& entry : listing)
        out.push_back(std::move(entry.href));
    return out;
}

// What a full listing found: the members, and whether that is all of them (a listing the server cut
// short is not).
struct Members {
    std::vector<std::string> hrefs;
    bool complete = true;
};

// first_pull, handing the objects over as they come; the members present.
Result<std::optional<Members>, ProviderError> first_pull(Pass& pass, std::string const& calendar_url)
{
    auto const collection = collection_path(calendar_url);
    std::vector<std::string> present;
    std::unordered_set<std::string> received;
    std::vector<std::string> missing;
    auto take = [&](std::vector<MultistatusEntry> entries) {
        std::vector<RemoteObject> objects;
        for (auto const& entry : entries) {
            if (!is_member(entry, collection))
                continue;
            present.push_back(entry.href);
            if (auto object = object_of(entry)) {
                received.insert(entry.href);
                objects.push_back(std::move(*object));
            } else {
                missing.push_back(entry.href);
            }
        }
        pass.take(std::move(objects));
    };
    auto outcome = ZC_TRY(query_objects(pass, calendar_url, std::nullopt, take));
    if (outcome == QueryOutcome::Unusable)
        return std::optional<Members>();
    if (outcome == QueryOutcome::Complete) {
        ZC_TRY(pass.multiget(calendar_url, missing));
        return std::optional(Members { std::move(present), true });
    }

    // Too large for one answer, or cut short: the listing of etags says what the calendar holds, and
    // what did not come yet comes by windows of time where the server limits the answer, else by
    // multiget. A listing cut short says what the calendar holds only together with windows that
    // brought it whole; what they brought is kept either way.
    auto listing = ZC_TRY(list_etags(pass, calendar_url));
    bool const listing_complete = listing.complete;
    auto listed = hrefs_of(std::move(listing.entries));
    bool complete = listing_complete;
    if (outcome == QueryOutcome::Limited) {
        bool const whole = ZC_TRY(fetch_by_windows(pass, calendar_url, listed, listing_complete, received));
        if (!listing_complete) {
            complete = whole;
            std::unordered_set<std::string> const in_listing(listed.begin(), listed.end());
            for (auto const& href : received)
                if (!in_listing.contains(href))
                    listed.push_back(href);
        }
    } else {
        std::vector<std::string> rest;
        for (auto const& href : listed)
            if (!received.contains(href))
                rest.push_back(href);
        ZC_TRY(pass.multiget(calendar_url, rest));
    }
    return std::optional(Members { std::move(listed), complete });
}

// sync-collection reports from `token` while the answers say they were truncated, at most
// max_sync_reports: each answer's entries go to `on_report` (with the token it brought) once it is
// read, which says whether to go on. The token reached.
Result<std::string, ProviderError> sync_collection(Pass& pass, std::string const& calendar_url, std::string token,
    std::function<Result<bool, ProviderError>(SyncCollection)> const& on_report)
{
    auto const collection = collection_path(calendar_url);
    auto is_collection = [&](std::string_view href) { return url::strip_trailing_slashes(href) == collection; };

    for (int reports = 0; reports < max_sync_reports; ++reports) {
        bool truncated = false;
        SyncCollection part;
        auto answer = ZC_TRY(pass.report("REPORT", calendar_url, "0", sync_collection_body(token),
            pass.limits().listing_answer_bytes, [&](std::vector<MultistatusEntry> entries) {
                for (auto& entry : entries) {
                    if (says_status(entry, " 404")) {
                        if (!is_collection(entry.href))
                            part.removed.push_back(std::move(entry.href));
                    } else if (says_status(entry, " 507")) {
                        truncated = true;
                    } else if (!is_collection(entry.href)) {
                        part.changed.push_back(
                            ListingEntry { std::move(entry.href), entry.props.find_text(ns_dav, "getetag") });
                    }
                }
            }));
        auto const& response = answer.response;
        if (response.status == 403 || response.status == 409)
            return ProviderError::state_expired();
        if (response.status >= 400 && response.status <= 499 && response.body.find("valid-sync-token") != std::string::npos)
            return ProviderError::state_expired();
        if (response.status != 207)
            return ProviderError::other(fail("sync-collection " + http::status_line(response.status)));

        if (!answer.sync_token || answer.sync_token->empty())
            return ProviderError::other(fail("sync-collection sin sync-token"));
        token = std::move(*answer.sync_token);
        part.token = token;
        bool const go_on = ZC_TRY(on_report(std::move(part)));
        if (!truncated || !go_on)
            break;
    }
    return token;
}

// A sink that keeps everything handed over, for the calls that give their result whole.
struct Gathered {
    RemoteChanges changes;
    ChangeSink sink = [this](RemoteChanges batch) -> Result<void> {
        std::move(batch.changed.begin(), batch.changed.end(), std::back_inserter(changes.changed));
        std::move(batch.removed.begin(), batch.removed.end(), std::back_inserter(changes.removed));
        return {};
    };

    Gathered() = default;
    Gathered(Gathered const&) = delete;
    Gathered& operator=(Gathered const&) = delete;
};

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

Result<std::vector<RemoteObject>, ProviderError> multiget(
    CalDavProvider const& provider, std::string const& collection_url, std::vector<std::string> const& hrefs)
{
    Gathered gathered;
    Pass pass(provider, gathered.sink);
    ZC_TRY(pass.multiget(collection_url, hrefs));
    ZC_TRY(pass.check_missed());
    return std::move(gathered.changes.changed);
}

Result<SyncCollection, ProviderError> sync_collection(
    CalDavProvider const& provider, std::string const& calendar_url, std::string const& token)
{
    Gathered gathered;
    Pass pass(provider, gathered.sink);
    SyncCollection out;
    auto gather = [&](SyncCollection part) -> Result<bool, ProviderError> {
        std::move(part.changed.begin(), part.changed.end(), std::back_inserter(out.changed));
        std::move(part.removed.begin(), part.removed.end(), std::back_inserter(out.removed));
        // However often the server says its answer was cut short, the pass holds no more entries
        // than one answer may: like the report limit, this ends the pass, and the next one goes on
        // from the token reached.
        return out.changed.size() + out.removed.size() < MultistatusLimits {}.max_responses;
    };
    out.token = ZC_TRY(sync_collection(pass, calendar_url, token, gather));
    return out;
}

Result<CollectionState, ProviderError> collection_state(CalDavProvider const& provider, std::string const& calendar_url)
{
    auto [entries, final_url] = ZC_TRY(propfind(provider, calendar_url, "0", state_props, Forbidden::Calendar));
    (void)final_url;
    CollectionState out;
    if (!entries.empty()) {
        out.sync_token = entries.front().props.find_text(ns_dav, "sync-token");
        out.ctag = entries.front().props.find_text(ns_calendarserver, "getctag");
    }
    return out;
}

Result<std::vector<ListingEntry>, ProviderError> list_etags(CalDavProvider const& provider, std::string const& calendar_url)
{
    Gathered gathered;
    Pass pass(provider, gathered.sink);
    auto listing = ZC_TRY(list_etags(pass, calendar_url));
    return std::move(listing.entries);
}

Result<std::optional<FirstPull>, ProviderError> first_pull(
    CalDavProvider const& provider, std::string const& calendar_url)
{
    Gathered gathered;
    Pass pass(provider, gathered.sink);
    auto present = ZC_TRY(first_pull(pass, calendar_url));
    ZC_TRY(pass.check_missed());
    if (!present)
        return std::optional<FirstPull>();
    return std::optional(FirstPull { std::move(present->hrefs), std::move(gathered.changes.changed) });
}

Result<RemoteChanges, ProviderError> sync_into(CalDavProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known, ChangeSink const& sink)
{
    auto parsed = url::parse(calendar);
    if (!parsed)
        return ProviderError::other(parsed.release_error());
    std::string const calendar_url = parsed.release_value();
    auto stored = read_state(state);
    Pass pass(provider, sink);

    // The end of a pass that went through: one that missed objects fails, keeping what it handed over
    // but not its state. A state goes only as far as the pass saw: after a listing cut short, or with
    // objects left out for their size, it holds no token, so that the next pass lists the calendar
    // again and asks once more for what this one could not take; a listing cut short also says
    // nothing of what is gone.
    auto finish = [&](RemoteChanges out, bool complete) -> Result<RemoteChanges, ProviderError> {
        ZC_TRY(pass.check_missed());
        out.left_out = pass.take_left_out();
        if (!complete) {
            out.present.reset();
            logger().warn("el servidor acortó el listado de " + http::redact_url(calendar)
                + ": no se borra nada por ausencia");
        }
        if (!complete || !out.left_out.empty())
            out.state = write_state(std::nullopt, std::nullopt);
        return out;
    };

    if (stored.sync_token) {
        // Each answer's changes are fetched and stored before the next report is asked for.
        auto incremental = sync_collection(pass, calendar_url, *stored.sync_token,
            [&](SyncCollection part) -> Result<bool, ProviderError> {
                ZC_TRY(fetch_changed(pass, calendar_url, known, part.changed));
                pass.take({}, std::move(part.removed));
                ZC_TRY(pass.check());
                return true;
            });
        if (incremental) {
            RemoteChanges out;
            out.state = write_state(*incremental, stored.ctag);
            return finish(std::move(out), true);
        }
        if (incremental.error().kind != ProviderErrorKind::StateExpired)
            return incremental.release_error();
        logger().info("sync-token caducado en " + http::redact_url(calendar) + ": sincronización completa");
    }

    auto current = ZC_TRY(collection_state(provider, calendar_url));
    if (!stored.sync_token && !current.sync_token && current.ctag && current.ctag == stored.ctag) {
        RemoteChanges unchanged;
        unchanged.state = state;
        return unchanged;
    }

    RemoteChanges out;
    out.state = write_state(current.sync_token, current.ctag);
    // A calendar seen for the first time has every member fetched: the listing brings the objects.
    bool const first = !stored.sync_token
        && std::none_of(known.begin(), known.end(), [](auto const& object) { return object.second.has_value(); });
    if (first) {
        auto present = ZC_TRY(first_pull(pass, calendar_url));
        if (present) {
            bool const complete = present->complete;
            out.present = std::move(present->hrefs);
            return finish(std::move(out), complete);
        }
    }

    auto listing = ZC_TRY(list_etags(pass, calendar_url));
    ZC_TRY(fetch_changed(pass, calendar_url, known, listing.entries));
    out.present = hrefs_of(std::move(listing.entries));
    return finish(std::move(out), listing.complete);
}

Result<RemoteChanges, ProviderError> sync(CalDavProvider const& provider, std::string const& calendar,
    std::string const& state, KnownObjects const& known)
{
    Gathered gathered;
    auto out = ZC_TRY(sync_into(provider, calendar, state, known, gathered.sink));
    out.changed = std::move(gathered.changes.changed);
    out.removed = std::move(gathered.changes.removed);
    return out;
}

} // namespace zeltocal_core::provider::caldav
