// How much memory and time one hostile answer costs the providers: a scripted server on 127.0.0.1
// answers a CalDAV account, an ICS feed or a Google or Graph account with an oversized, compressed,
// re-encoded or unfinished answer, and a
// fresh child process (this program again, with --child) makes the provider's own call. The child
// resets its peak resident size (/proc/self/clear_refs "5") once the provider is built, so the figure
// is the peak above the process's size just before the request; the server lives in the parent and
// is not counted. Prints one row per case: peak above the start in MiB, seconds, and the outcome.
// With --whole, each answer is instead read the way the providers used to read every answer but a
// first pull: fetched whole through send() (every content coding accepted, the client's own limit),
// its charset decoded, then an XML document and the multistatus entries built from all of it, or a
// feed parsed whole and cut by UID; the figures to compare with (CalDAV and feeds only).
//
//   answer_memory_bench [--whole] [case ...]      (every case when none is named)
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/oauth/token_source.h>
#include <zeltocal_core/oauth/tokens.h>
#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/provider/google.h>
#include <zeltocal_core/provider/graph.h>
#include <zeltocal_core/provider/ics.h>
#include <zeltocal_core/secrets/vault.h>
#include <zeltocal_testing/temp_dir.h>

#include "gzip.h"
#include "scripted_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>


namespace {

using namespace zeltocal_core;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;
using zeltocal_test::gzip;

constexpr size_t mib = size_t { 1 } << 20;

std::string const multistatus_open = R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
std::string const multistatus_close = "</d:multistatus>";

// A multistatus of `bytes` or a little more, made of `piece` repeated.
std::string multistatus_of(std::string_view piece, size_t bytes)
{
    std::string out = multistatus_open;
    out.reserve(bytes + piece.size() + 64);
    while (out.size() < bytes)
        out += piece;
    out += multistatus_close;
    return out;
}

// A member of about 340 bytes, as real servers write them (long hrefs and etags): 63 MiB of them is
// about as many as one answer may list.
std::string listing_entry(size_t i)
{
    static std::string const padding(200, 'p');
    return "<d:response><d:href>/cal/" + padding + std::to_string(i) + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + std::to_string(i)
        + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

std::string listing_of(size_t bytes)
{
    std::string out = multistatus_open;
    out.reserve(bytes + 256);
    for (size_t i = 0; out.size() < bytes; ++i)
        out += listing_entry(i);
    out += "<d:sync-token>t2</d:sync-token>" + multistatus_close;
    return out;
}

// A feed of events whose descriptions are `description` bytes long, `bytes` or a little more.
std::string feed_of(size_t bytes, size_t description)
{
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//ES\r\n";
    out.reserve(bytes + 256);
    std::string const text(description, 'd');
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:x\r\n";
        if (description > 0)
            out += "DESCRIPTION:" + text + "\r\n";
        out += "END:VEVENT\r\n";
    }
    out += "END:VCALENDAR\r\n";
    return out;
}

// A calendar-query answer of objects of about 1 KiB with their etags.
std::string objects_of(size_t bytes)
{
    std::string out = multistatus_open;
    out.reserve(bytes + 4096);
    std::string const description(900, 'd');
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += "<d:response><d:href>/cal/" + std::to_string(i) + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + std::to_string(i)
            + "\"</d:getetag><c:calendar-data>BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + std::to_string(i)
            + "\r\nDESCRIPTION:" + description + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n</c:calendar-data></d:prop></d:propstat></d:response>";
    }
    out += multistatus_close;
    return out;
}

// A feed with one event of `lines` properties whose values are `value` bytes long.
std::string wide_feed_of(size_t lines, size_t value, std::string_view name = "X-A")
{
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//ES\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTART:20240101T100000Z\r\n";
    std::string const line = std::string(name) + ":" + std::string(value, 'v') + "\r\n";
    out.reserve(lines * line.size() + 256);
    for (size_t i = 0; i < lines; ++i)
        out += line;
    out += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return out;
}

// Google events page number `page`, of `bytes` or a little more: events of about 900 bytes besides
// their `description`, then the sync token when it is the `last`, else the next page's token. As
// `occurrences` of a series the listing never holds, each waits for it until the listing ends.
std::string google_page_of(size_t bytes, std::string_view description, size_t page, bool occurrences, bool last)
{
    std::string out = R"({"kind":"calendar#events","items":[)";
    out.reserve(bytes + 1024);
    for (size_t i = 0; out.size() < bytes; ++i) {
        std::string const id = "p" + std::to_string(page) + "e" + std::to_string(i);
        if (i > 0)
            out += ',';
        out += R"({"kind":"calendar#event","etag":"\"3400000000000000\"","id":")" + id
            + R"(","status":"confirmed","htmlLink":"https://www.google.com/calendar/event?eid=)" + id
            + R"(","created":"2024-01-01T10:00:00.000Z","updated":"2024-01-01T10:00:00.000Z","summary":"Reunión de equipo",)"
            + R"("description":")" + std::string(description) + R"(",)"
            + R"("creator":{"email":"ana@example.com","self":true},"organizer":{"email":"ana@example.com","self":true},)"
            + R"("start":{"dateTime":"2024-01-20T09:30:00+01:00","timeZone":"Europe/Madrid"},)"
            + R"("end":{"dateTime":"2024-01-20T10:30:00+01:00","timeZone":"Europe/Madrid"},)";
        if (occurrences)
            out += R"("recurringEventId":"nunca","originalStartTime":{"dateTime":"2024-01-20T09:30:00+01:00"},)";
        else
            out += R"("iCalUID":")" + id + R"(@google.com",)";
        out += R"("sequence":0,"reminders":{"useDefault":true},"eventType":"default"})";
    }
    out += "]";
    out += last ? R"(,"nextSyncToken":"fin"})" : R"(,"nextPageToken":"p)" + std::to_string(page + 1) + "\"}";
    return out;
}

// A Graph delta page of `bytes` or a little more: events of about 700 bytes, ending with the delta link.
std::string graph_page_of(size_t bytes, std::string const& delta_link)
{
    std::string out = R"x({"@odata.context":"https://graph.microsoft.com/v1.0/$metadata#Collection(event)","value":[)x";
    out.reserve(bytes + 1024);
    for (size_t i = 0; out.size() < bytes; ++i) {
        std::string const id = "AAMkAGI2TG93AAA=" + std::to_string(i);
        if (i > 0)
            out += ',';
        out += R"({"@odata.type":"#microsoft.graph.event","@odata.etag":"W/\"DwAAABYAAAA\"","id":")" + id
            + R"(","type":"singleInstance","subject":"Reunión de equipo","iCalUId":"040000008200E00074C5B7101A82E008)" + std::to_string(i)
            + R"(","isAllDay":false,"isCancelled":false,"showAs":"busy","sensitivity":"normal",)"
            + R"("start":{"dateTime":"2025-06-20T08:00:00.0000000","timeZone":"UTC"},)"
            + R"("end":{"dateTime":"2025-06-20T09:00:00.0000000","timeZone":"UTC"},)"
            + R"("body":{"contentType":"text","content":"Orden del día"},"location":{"displayName":"Sala 2"},)"
            + R"("organizer":{"emailAddress":{"name":"Ana","address":"ana@example.com"}},)"
            + R"("attendees":[{"type":"required","status":{"response":"accepted","time":"0001-01-01T00:00:00Z"},)"
            + R"("emailAddress":{"name":"Eva","address":"eva@example.com"}}]})";
    }
    out += R"(],"@odata.deltaLink":")" + delta_link + "\"}";
    return out;
}

// A Graph page of `bytes` or a little more whose items are empty objects: what a JSON answer costs
// at most once read, about 35 times its size.
std::string tiny_page_of(size_t bytes)
{
    std::string out = R"({"value":[{})";
    out.reserve(bytes + 64);
    while (out.size() < bytes)
        out += ",{}";
    out += R"(],"@odata.deltaLink":"{delta}"})";
    return out;
}

CannedResponse answer(int status, std::string body, std::string content_type, bool gzipped = false)
{
    CannedResponse r;
    r.status = status;
    r.reason = status == 207 ? "Multi-Status" : "OK";
    r.headers.emplace_back("Content-Type", std::move(content_type));
    if (gzipped)
        r.headers.emplace_back("Content-Encoding", "gzip");
    r.body = std::move(body);
    return r;
}

// The answer without Content-Length, read until the server closes (as Google and Graph send theirs,
// in chunks): a limit is met while the body arrives, not by its announced length.
CannedResponse streamed(CannedResponse r)
{
    r.stream_bytes = r.body.size();
    return r;
}

// One case: what the server answers, and which call the child makes.
struct Case {
    std::string name;
    std::string what;
    ScriptedServer::Handler (*server)();
    enum class Call { ListCalendars, SyncIncremental, FirstPull, Feed, Google, Graph } call;
};

// A Graph server whose every delta request gets `body`, with the delta link on the server's origin
// put in where the body says "{delta}".
ScriptedServer::Handler graph_answering(std::shared_ptr<std::string const> body)
{
    return [body](RecordedRequest const& request) {
        std::string const host = request.header("Host");
        std::string text = *body;
        auto const at = text.find("{delta}");
        if (at != std::string::npos)
            text.replace(at, 7, "http://" + host + "/me/calendars/cal-1/calendarView/delta?$deltatoken=1");
        return streamed(answer(200, std::move(text), "application/json; charset=utf-8"));
    };
}

CannedResponse small_state()
{
    return answer(207,
        multistatus_open + "<d:response><d:href>/cal/</d:href><d:propstat><d:prop><d:sync-token>t1</d:sync-token></d:prop></d:propstat></d:response>"
            + multistatus_close,
        "application/xml; charset=utf-8");
}

// The sync-collection report gets the case's answer; what the pass asks afterwards (the objects of
// the listed members) gets an empty multistatus.
CannedResponse sync_report_only(RecordedRequest const& request, std::string const& body, std::string content_type)
{
    if (request.body.find("sync-collection") != std::string::npos)
        return answer(207, body, std::move(content_type));
    return answer(207, multistatus_open + multistatus_close, "application/xml; charset=utf-8");
}

std::vector<Case> const& cases()
{
    static std::vector<Case> const all = {
        { "gzip-propfind", "PROPFIND: 200 MiB of empty responses, gzip",
            [] {
                auto body = std::make_shared<std::string>(gzip(multistatus_of("<d:response/>", 200 * mib)));
                return ScriptedServer::Handler([body](RecordedRequest const&) {
                    return answer(207, *body, "application/xml; charset=utf-8", true);
                });
            },
            Case::Call::ListCalendars },
        { "plain-propfind", "PROPFIND: 64 MiB listing",
            [] {
                auto body = std::make_shared<std::string>(listing_of(64 * mib));
                return ScriptedServer::Handler([body](RecordedRequest const&) {
                    return answer(207, *body, "application/xml; charset=utf-8");
                });
            },
            Case::Call::ListCalendars },
        { "plain-sync-report", "sync-collection: 63 MiB listing",
            [] {
                auto body = std::make_shared<std::string>(listing_of(63 * mib));
                return ScriptedServer::Handler([body](RecordedRequest const& request) {
                    return sync_report_only(request, *body, "application/xml; charset=utf-8");
                });
            },
            Case::Call::SyncIncremental },
        { "latin1-sync-report", "sync-collection: 21 MiB windows-1252, 63 MiB text",
            [] {
                std::string piece = "<d:response><d:href>/cal/" + std::string(200, '\x80') + "</d:href></d:response>";
                auto body = std::make_shared<std::string>(multistatus_of(piece, 21 * mib));
                return ScriptedServer::Handler([body](RecordedRequest const& request) {
                    return sync_report_only(request, *body, "application/xml; charset=windows-1252");
                });
            },
            Case::Call::SyncIncremental },
        { "objects-first-pull", "first pull: 120 MiB of 1 KiB objects",
            [] {
                auto body = std::make_shared<std::string>(objects_of(120 * mib));
                return ScriptedServer::Handler([body](RecordedRequest const& request) {
                    if (request.method == "PROPFIND")
                        return small_state();
                    return answer(207, *body, "application/xml; charset=utf-8");
                });
            },
            Case::Call::FirstPull },
        { "unclosed-quote", "first pull: 16 MiB inside an unclosed attribute",
            [] {
                auto body = std::make_shared<std::string>(
                    multistatus_open + "<d:response><d:href a=\"" + std::string(16 * mib, 'a'));
                return ScriptedServer::Handler([body](RecordedRequest const& request) {
                    if (request.method == "PROPFIND")
                        return small_state();
                    return answer(207, *body, "application/xml; charset=utf-8");
                });
            },
            Case::Call::FirstPull },
        { "feed", "ICS feed: 16 MiB of small events",
            [] {
                auto body = std::make_shared<std::string>(feed_of(16 * mib, 0));
                return ScriptedServer::Handler(
                    [body](RecordedRequest const&) { return answer(200, *body, "text/calendar; charset=utf-8"); });
            },
            Case::Call::Feed },
        { "feed-75k", "ICS feed: 75,000 events in 31 MiB",
            [] {
                auto body = std::make_shared<std::string>(feed_of(31 * mib, 360));
                return ScriptedServer::Handler(
                    [body](RecordedRequest const&) { return answer(200, *body, "text/calendar; charset=utf-8"); });
            },
            Case::Call::Feed },
        { "feed-gzip", "ICS feed: 48 MiB of small events, gzip",
            [] {
                auto body = std::make_shared<std::string>(gzip(feed_of(48 * mib, 0)));
                return ScriptedServer::Handler([body](RecordedRequest const&) {
                    return answer(200, *body, "text/calendar; charset=utf-8", true);
                });
            },
            Case::Call::Feed },
        { "feed-wide", "ICS feed: 31 MiB, 4.6 million short lines",
            [] {
                auto body = std::make_shared<std::string>(wide_feed_of(4'600'000, 1));
                return ScriptedServer::Handler(
                    [body](RecordedRequest const&) { return answer(200, *body, "text/calendar; charset=utf-8"); });
            },
            Case::Call::Feed },
        { "feed-params", "ICS feed: 31 MiB, 740,000 lines of 8 parameters",
            [] {
                auto body = std::make_shared<std::string>(wide_feed_of(740'000, 1, "X;A=1;B=1;C=1;D=1;E=1;F=1;G=1;H=1"));
                return ScriptedServer::Handler(
                    [body](RecordedRequest const&) { return answer(200, *body, "text/calendar; charset=utf-8"); });
            },
            Case::Call::Feed },
        { "feed-lines", "ICS feed: 31 MiB, 740,000 lines of 40 bytes",
            [] {
                auto body = std::make_shared<std::string>(wide_feed_of(740'000, 36));
                return ScriptedServer::Handler(
                    [body](RecordedRequest const&) { return answer(200, *body, "text/calendar; charset=utf-8"); });
            },
            Case::Call::Feed },
        { "graph-page-15", "Graph: one delta page of 15 MiB",
            [] { return graph_answering(std::make_shared<std::string const>(graph_page_of(15 * mib, "{delta}"))); },
            Case::Call::Graph },
        { "graph-page-32", "Graph: one delta page of 32 MiB",
            [] { return graph_answering(std::make_shared<std::string const>(graph_page_of(32 * mib, "{delta}"))); },
            Case::Call::Graph },
        { "graph-tiny-15", "Graph: 15 MiB page of empty objects",
            [] { return graph_answering(std::make_shared<std::string const>(tiny_page_of(15 * mib))); },
            Case::Call::Graph },
        { "graph-tiny-64", "Graph: 64 MiB page of empty objects",
            [] { return graph_answering(std::make_shared<std::string const>(tiny_page_of(64 * mib))); },
            Case::Call::Graph },
        { "google-page-15", "Google: one events page of 15 MiB",
            [] {
                auto body = std::make_shared<std::string>(google_page_of(15 * mib, "", 0, false, true));
                return ScriptedServer::Handler(
                    [body](RecordedRequest const&) { return streamed(answer(200, *body, "application/json; charset=UTF-8")); });
            },
            Case::Call::Google },
        { "google-latin1", "Google: 96 MiB page as windows-1252, 288 MiB text",
            [] {
                auto body = std::make_shared<std::string>(
                    google_page_of(96 * mib, std::string(size_t { 96 } * mib, '\x80'), 0, false, true));
                return ScriptedServer::Handler([body](RecordedRequest const&) {
                    return streamed(answer(200, *body, "application/json; charset=windows-1252"));
                });
            },
            Case::Call::Google },
        { "google-held-back", "Google: 12 pages of 8 MiB of held-back occurrences",
            [] {
                auto pages = std::make_shared<std::vector<std::string>>();
                for (size_t page = 0; page < 12; ++page)
                    pages->push_back(google_page_of(8 * mib, "", page, true, page == 11));
                return ScriptedServer::Handler([pages](RecordedRequest const& request) {
                    size_t page = 0;
                    auto const at = request.target.find("pageToken=p");
                    if (at != std::string::npos)
                        page = std::min<size_t>(std::strtoul(request.target.c_str() + at + 11, nullptr, 10), 11);
                    return streamed(answer(200, (*pages)[page], "application/json; charset=UTF-8"));
                });
            },
            Case::Call::Google },
    };
    return all;
}

// A field of /proc/self/status in KiB.
long status_kib(std::string_view field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

template<typename T, typename E> std::string outcome_of(zeltocal::Result<T, E> const& result)
{
    if (result)
        return "ok";
    if constexpr (std::is_same_v<E, provider::ProviderError>)
        return "error: " + result.error().error.to_string();
    else
        return "error: " + result.error().to_string();
}

// The answer read whole, as described at the top: the number of entries or objects it gave.
zeltocal::Result<size_t> read_whole(Case const& c, http::Client const& client, std::string const& base_url)
{
    http::Request request;
    request.auth = http::Authorization::basic("ana", "secreto");
    request.url = base_url + "/cal/";
    switch (c.call) {
    case Case::Call::ListCalendars:
        request.method = "PROPFIND";
        request.headers.emplace_back("Depth", "0");
        request.body = provider::caldav::propfind_body(provider::caldav::discovery_props);
        break;
    case Case::Call::SyncIncremental:
        request.method = "REPORT";
        request.body = "<d:sync-collection xmlns:d=\"DAV:\"/>";
        break;
    case Case::Call::FirstPull:
        request.method = "REPORT";
        request.body = "<c:calendar-query xmlns:c=\"urn:ietf:params:xml:ns:caldav\"/>";
        break;
    case Case::Call::Feed:
        request.url = base_url + "/feed.ics";
        request.auth = {};
        break;
    case Case::Call::Google:
    case Case::Call::Graph:
        return zeltocal::fail("sin lectura entera para este caso");
    }
    auto answer = client.send(request);
    if (!answer)
        return zeltocal::fail(answer.error().to_string());
    if (c.call == Case::Call::Feed) {
        auto calendar = model::parse(answer->body);
        if (!calendar)
            return zeltocal::fail("no es un calendario");
        std::vector<std::string> texts;
        for (auto& part : model::split_by_uid(calendar.release_value()))
            texts.push_back(model::write(part));
        return texts.size();
    }
    auto root = provider::xml::parse(answer->body);
    if (!root)
        return root.release_error();
    return provider::caldav::parse_multistatus(*root).size();
}

// A Google or Graph provider on the server, with valid tokens in a vault of its own (no keyring) that
// lives in `folder`.
std::unique_ptr<provider::Provider> cloud_provider(Case const& c, std::string const& base_url, std::filesystem::path const& folder)
{
    auto vault = secrets::open_vault(folder, nullptr).release_value();
    std::string const key = "acc/a1/oauth";
    (void)oauth::stored_tokens_json(*vault, key, { "token", "refresco", 4'000'000'000 });
    oauth::OAuthClient client;
    client.client_id = "bench";
    client.token_url = base_url + "/token";
    auto tokens = oauth::TokenSource::make(client, vault, key);
    if (c.call == Case::Call::Google)
        return provider::google::GoogleProvider::open(base_url, tokens, "ana@example.com").release_value();
    return provider::graph::GraphProvider::open(base_url, tokens, "ana@example.com").release_value();
}

int run_child(Case const& c, std::string const& base_url, bool whole)
{
    http::ClientOptions options = c.call == Case::Call::Feed ? provider::ics::client_options() : provider::caldav::client_options();
    std::unique_ptr<provider::Provider> provider;
    zeltocal_testing::TempDir folder { "zc-answer-bench-" };
    if (c.call == Case::Call::Feed) {
        provider = provider::ics::IcsProvider::open(base_url + "/feed.ics", options).release_value();
    } else if (c.call == Case::Call::Google || c.call == Case::Call::Graph) {
        provider = cloud_provider(c, base_url, folder.path());
        whole = false;
    } else {
        provider = provider::caldav::CalDavProvider::open(base_url + "/cal/", "ana", "secreto", options).release_value();
    }

    auto client = http::Client::open(options).release_value();
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    long const start_kib = status_kib("VmRSS");
    auto const started = std::chrono::steady_clock::now();
    std::string outcome;
    if (whole) {
        outcome = outcome_of(read_whole(c, client, base_url));
    } else if (c.call == Case::Call::ListCalendars) {
        outcome = outcome_of(provider->list_calendars());
    } else if (c.call == Case::Call::SyncIncremental) {
        outcome = outcome_of(provider->sync(base_url + "/cal/", R"({"syncToken":"t1","ctag":null})", {}));
    } else if (c.call == Case::Call::Google) {
        outcome = outcome_of(provider->sync("ana@example.com", "{}", {}));
    } else if (c.call == Case::Call::Graph) {
        outcome = outcome_of(provider->sync("cal-1", "{}", {}));
    } else {
        outcome = outcome_of(provider->sync(base_url + "/cal/", "{}", {}));
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    long const peak_kib = status_kib("VmHWM");
    if (outcome.size() > 90)
        outcome = outcome.substr(0, 90) + "...";
    std::printf("%.1f\t%.2f\t%s\n", double(peak_kib - start_kib) / 1024.0, seconds, outcome.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
        bool const whole = argc == 5 && std::strcmp(argv[4], "--whole") == 0;
        for (auto const& c : cases())
            if (c.name == argv[2])
                return run_child(c, argv[3], whole);
        return 2;
    }

    bool const whole = argc > 1 && std::strcmp(argv[1], "--whole") == 0;
    std::vector<std::string> wanted(argv + 1 + (whole ? 1 : 0), argv + argc);
    std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf("%-20s %-48s %12s %8s  %s\n", "case", "answer", "peak (MiB)", "s", "outcome");
    for (auto const& c : cases()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end())
            continue;
        ScriptedServer server(c.server());
        std::string const command
            = "'" + self + "' --child " + c.name + " " + server.base_url() + (whole ? " --whole" : "");
        FILE* child = popen(command.c_str(), "r");
        char line[512] = {};
        bool const read = child && std::fgets(line, sizeof line, child);
        int const status = child ? pclose(child) : -1;
        if (!read || status != 0) {
            std::printf("%-20s %-48s %12s %8s  %s\n", c.name.c_str(), c.what.c_str(), "-", "-", "the child failed");
            continue;
        }
        double peak = 0;
        double seconds = 0;
        char outcome[512] = {};
        std::sscanf(line, "%lf\t%lf\t%511[^\n]", &peak, &seconds, outcome);
        std::printf("%-20s %-48s %12.1f %8.2f  %s\n", c.name.c_str(), c.what.c_str(), peak, seconds, outcome);
        std::fflush(stdout);
    }
    return 0;
}
