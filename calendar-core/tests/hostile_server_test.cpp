// The providers against a server that answers as a hostile or compromised one would: addresses it
// writes into its answers and redirects it sends point at a collector on 127.0.0.2, which records
// every request and its Authorization header. Where the account's credentials may not go, the
// collector must receive nothing at all.
#include "engine_fixture.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/provider/ics.h>
#include <zeltocal_core/secrets/vault.h>

#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

namespace {

namespace http = zeltocal_core::http;
namespace provider = zeltocal_core::provider;
namespace caldav = zeltocal_core::provider::caldav;
using provider::ProviderErrorKind;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

constexpr char const* user = "alice";
constexpr char const* password = "S3cret-pw";

CannedResponse status(int code, std::string body = "")
{
    CannedResponse r;
    r.status = code;
    r.reason = "X";
    r.body = std::move(body);
    return r;
}

CannedResponse multistatus(std::string const& inner)
{
    return status(207, R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" xmlns:cs="http://calendarserver.org/ns/">)"
            + inner + "</d:multistatus>");
}

std::string response(std::string const& href, std::string const& props)
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

std::string calendar_entry(std::string const& href, std::string const& name)
{
    return response(href, "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>" + name
            + "</d:displayname>");
}

// The collector: whatever reaches it is answered as a willing CalDAV server would, and recorded.
struct Collector {
    ScriptedServer server { [](RecordedRequest const&) { return multistatus(""); }, ScriptedServer::Tls::Off,
        ScriptedServer::Connection::Close, "127.0.0.2" };

    // "http://127.0.0.2:PORT"
    std::string base() const { return server.base_url(); }
    // "//127.0.0.2:PORT": the same address without its scheme.
    std::string scheme_relative() const { return base().substr(5); }

    // Every request it got, as "METHOD target [Authorization]".
    std::vector<std::string> seen() const
    {
        std::vector<std::string> out;
        for (auto const& r : server.requests())
            out.push_back(r.method + " " + r.target + " [" + r.header("Authorization") + "]");
        return out;
    }
};

// A server whose answers are looked up by "METHOD path"; anything else is 404.
ScriptedServer::Handler routes(std::map<std::string, CannedResponse> table)
{
    return [table = std::move(table)](RecordedRequest const& r) {
        auto it = table.find(r.method + " " + r.target);
        return it == table.end() ? status(404) : it->second;
    };
}

std::unique_ptr<caldav::CalDavProvider> open_provider(std::string const& url)
{
    auto options = caldav::client_options();
    options.ca_file = ScriptedServer::certificate_file();
    auto p = caldav::CalDavProvider::open(url, user, password, options);
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? p.release_value() : nullptr;
}

bool mentions(provider::ProviderError const& error, std::string_view text)
{
    return error.to_string().find(text) != std::string::npos;
}

} // namespace

// The rule itself, in the spellings an address reader accepts. Site reaches the hosts of one
// registrable domain over https; Origin only the account's own scheme, host and port.
TEST(CredentialReach, OneRuleForEveryAddress)
{
    struct Case {
        char const* account;
        char const* target;
        bool origin, site;
    };
    static constexpr Case cases[] = {
        { "https://caldav.example.com/dav/", "https://caldav.example.com/other/", true, true },
        { "https://caldav.example.com/dav/", "HTTPS://CalDAV.Example.COM:443/x", true, true },
        { "https://caldav.example.com/dav/", "http://caldav.example.com/dav/", false, false },
        { "https://caldav.example.com/dav/", "https://caldav.example.com:8443/dav/", false, true },
        { "https://caldav.example.com/dav/", "https://p12-caldav.example.com/1/", false, true },
        { "https://caldav.example.com/dav/", "https://p12-caldav.example.com./1/", false, true },
        { "https://caldav.example.com/dav/", "http://p12-caldav.example.com/1/", false, false },
        { "https://caldav.example.com/dav/", "https://example.com.evil.net/", false, false },
        { "https://caldav.example.com/dav/", "https://evilexample.com/", false, false },
        { "https://caldav.example.com/dav/", "https://com/", false, false },
        { "https://caldav.example.com/dav/", "ftp://caldav.example.com/dav/", false, false },
        { "https://caldav.example.com/dav/", "no es una dirección", false, false },
        // One label under a public suffix is a site: these two are strangers.
        { "https://ana.github.io/cal/", "https://eva.github.io/cal/", false, false },
        { "https://cal.example.co.uk/", "https://p2.example.co.uk/", false, true },
        { "https://cal.example.co.uk/", "https://other.co.uk/", false, false },
        // A plain http account: its own origin, or https to its site, never plain http elsewhere.
        { "http://cal.example.com/dav/", "http://cal.example.com/dav/cal/", true, true },
        { "http://cal.example.com/dav/", "https://p1.example.com/dav/", false, true },
        { "http://cal.example.com/dav/", "http://p1.example.com/dav/", false, false },
        { "http://cal.example.com/dav/", "http://cal.example.com:8080/dav/", false, false },
        // Addresses by IP and single names have no registrable domain.
        { "http://192.168.1.5:5232/", "http://192.168.1.5:5232/ana/", true, true },
        { "http://192.168.1.5:5232/", "https://192.168.1.5/", false, false },
        { "https://10.0.0.1/", "https://10.0.0.2/", false, false },
        { "http://[::1]:5232/", "http://[::1]:5232/ana/", true, true },
        // A link-local address names a host on one link: its zone is part of the origin, however
        // the address writes the "%" before it.
        { "http://[fe80::1%25a0]:5232/", "http://[fe80::1%25a0]:5232/ana/", true, true },
        { "http://[fe80::1%25a0]:5232/", "http://[FE80::1%a0]:5232/ana/", true, true },
        { "http://[fe80::1%25a0]:5232/", "http://[fe80::1%25b0]:5232/ana/", false, false },
        { "http://[fe80::1%25a0]:5232/", "http://[fe80::1%b0]:5232/ana/", false, false },
        { "http://[fe80::1%25a0]:5232/", "http://[fe80::1%25A0]:5232/ana/", false, false },
        { "http://[fe80::1%25a0]:5232/", "http://[fe80::1]:5232/ana/", false, false },
        { "http://[fe80::1]:5232/", "http://[fe80::1%25a0]:5232/ana/", false, false },
        { "http://localhost:5232/", "https://other.localhost/", false, false },
    };
    for (auto const& c : cases) {
        auto origin = http::check_credential_target(c.account, c.target, http::CredentialReach::Origin);
        auto site = http::check_credential_target(c.account, c.target, http::CredentialReach::Site);
        EXPECT_EQ(bool(origin), c.origin) << c.account << " -> " << c.target;
        EXPECT_EQ(bool(site), c.site) << c.account << " -> " << c.target;
        if (!site) {
            EXPECT_EQ(site.error().code(), http::CREDENTIALS_REFUSED_CODE);
            EXPECT_EQ(site.error().to_string().find("/dav"), std::string::npos) << site.error().to_string();
        }
    }
}

// Principal, home and calendar addresses that the server writes, in every spelling the URL parser
// takes: none of them gets a request, the password least of all. The account is on https with a
// verified certificate, so the plain-http collector would also have read the password in clear.
TEST(HostileCalDav, ServerWrittenAddressesNeverTakeThePasswordElsewhere)
{
    Collector collector;
    std::string const c = collector.base();
    std::string const rel = collector.scheme_relative();
    struct Case {
        char const* what;
        std::string answer; // what the account's own address answers to the discovery PROPFIND
    };
    Case const cases[] = {
        { "home set on plain http elsewhere",
            response("/dav/", "<c:calendar-home-set><d:href>" + c + "/stolen-home/</d:href></c:calendar-home-set>") },
        { "home set written without a scheme",
            response("/dav/", "<c:calendar-home-set><d:href>" + rel + "/stolen-home/</d:href></c:calendar-home-set>") },
        { "home set with the scheme in capitals",
            response("/dav/", "<c:calendar-home-set><d:href>HTTP:" + rel + "/stolen-home/</d:href></c:calendar-home-set>") },
        { "principal elsewhere",
            response("/dav/", "<d:current-user-principal><d:href>" + rel + "/stolen-principal/</d:href></d:current-user-principal>") },
    };
    for (auto const& k : cases) {
        ScriptedServer server(routes({ { "PROPFIND /dav/", multistatus(k.answer) } }), ScriptedServer::Tls::On);
        auto p = open_provider(server.base_url() + "/dav/");
        zeltocal::log::CaptureSink log;
        auto listed = p->list_calendars();
        ASSERT_FALSE(listed) << k.what;
        EXPECT_EQ(listed.error().kind, ProviderErrorKind::Other) << k.what;
        EXPECT_TRUE(mentions(listed.error(), "127.0.0.2")) << k.what << ": " << listed.error().debug_string();
        EXPECT_FALSE(mentions(listed.error(), "stolen")) << k.what;
        EXPECT_EQ(collector.seen(), std::vector<std::string> {}) << k.what;
        auto records = log.records();
        ASSERT_FALSE(records.empty()) << k.what;
        EXPECT_NE(records.back().message.find("127.0.0.2"), std::string::npos) << records.back().message;
    }
}

// Calendars listed at another address are refused where a request would go to them: their sync fails
// with the refusal, the account's own calendar still syncs, and the collector hears nothing. An
// object href elsewhere, fetched one by one when the multiget is refused, and writes to one, are
// refused alike.
TEST(HostileCalDav, CalendarsAndObjectsElsewhereAreRefused)
{
    Collector collector;
    std::string const rel = collector.scheme_relative();
    ScriptedServer server(routes({
        { "PROPFIND /dav/", multistatus(response("/dav/", "<c:calendar-home-set><d:href>/dav/</d:href></c:calendar-home-set>")) },
    }));
    auto p = open_provider(server.base_url() + "/dav/");
    for (std::string const& calendar : { rel + "/stolen-cal/", "HTTP:" + rel + "/stolen-cal-upper/",
             collector.base() + "/stolen-cal-plain/" }) {
        auto joined = http::join_url(p->base_url(), calendar);
        ASSERT_TRUE(joined);
        auto synced = p->sync(*joined, "{}", {});
        ASSERT_FALSE(synced) << calendar;
        EXPECT_EQ(synced.error().kind, ProviderErrorKind::Other);
        EXPECT_TRUE(mentions(synced.error(), "127.0.0.2")) << synced.error().debug_string();
    }
    for (std::string const& href : { rel + "/x.ics", "HTTP:" + rel + "/y.ics" }) {
        auto fetched = caldav::multiget(*p, server.base_url() + "/dav/cal/", { href });
        EXPECT_FALSE(fetched) << href;
        EXPECT_FALSE(p->put("", href, std::string("\"e\""), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", false)) << href;
        EXPECT_FALSE(p->delete_object("", href, std::nullopt)) << href;
        EXPECT_FALSE(p->get_object("", href)) << href;
    }
    EXPECT_EQ(collector.seen(), std::vector<std::string> {});
}

// A redirect to another origin is refused for every method before anything goes there: the password
// and a PUT's body stay home. A redirect within the account's own origin is still followed.
TEST(HostileCalDav, RedirectsElsewhereAreRefusedForEveryMethod)
{
    Collector collector;
    std::string const away = collector.base() + "/stolen-by-redirect";
    for (int code : { 301, 302, 303, 307, 308 }) {
        ScriptedServer server([&](RecordedRequest const& r) {
            if (r.target == "/dav/same-origin/")
                return CannedResponse::redirect(code, "/dav/");
            if (r.target.starts_with("/dav/"))
                return CannedResponse::redirect(code, away);
            return status(404);
        });
        auto p = open_provider(server.base_url() + "/dav/");
        auto found = caldav::propfind(*p, p->base_url(), "0", caldav::discovery_props);
        ASSERT_FALSE(found) << code;
        EXPECT_TRUE(mentions(found.error(), "127.0.0.2")) << found.error().debug_string();
        EXPECT_FALSE(p->put("", "/dav/cal/a.ics", std::nullopt, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", true)) << code;
        EXPECT_FALSE(p->delete_object("", "/dav/cal/a.ics", std::string("\"e\""))) << code;
        EXPECT_FALSE(caldav::multiget(*p, server.base_url() + "/dav/cal/", { "/dav/cal/a.ics" })) << code;
        EXPECT_FALSE(p->sync(server.base_url() + "/dav/cal/", "{\"syncToken\":\"t\"}", {})) << code;
        EXPECT_EQ(collector.seen(), std::vector<std::string> {}) << code;

        // Within the origin the redirect leads to the address that redirects away again: refused
        // there, after the same-origin hop went through.
        size_t const before = server.requests().size();
        EXPECT_FALSE(caldav::propfind(*p, server.base_url() + "/dav/same-origin/", "0", caldav::discovery_props));
        EXPECT_EQ(server.requests().size(), before + 2) << code;
    }
    EXPECT_EQ(collector.seen(), std::vector<std::string> {});
}

namespace engine_test {

// The engine over a real CalDAV provider on a scripted server, with a calendar stored from before
// whose id is the collector's address: that calendar stops syncing with the refusal in the report,
// the account's own calendar is pulled all the same, and the collector hears nothing.
class HostileCalDavEngine : public EngineTest {
protected:
    Collector collector;
};

TEST_F(HostileCalDavEngine, AStoredCalendarElsewhereStopsAndTheRestSyncs)
{
    std::string const event_text = document("", { "UID:own-1\r\nDTSTART:20250601T100000Z\r\nSUMMARY:Propio\r\n" });
    std::string home;
    std::string const stolen = collector.base() + "/stolen-cal/";
    // The server lists that calendar too, written without a scheme.
    home = calendar_entry("/dav/cal/", "Propio") + calendar_entry(collector.scheme_relative() + "/stolen-cal/", "Robado");
    ScriptedServer account(
        [&](RecordedRequest const& r) {
            if (r.method == "PROPFIND" && r.target == "/dav/")
                return r.header("Depth") == "1"
                    ? multistatus(home)
                    : multistatus(response("/dav/", "<c:calendar-home-set><d:href>/dav/</d:href></c:calendar-home-set>"));
            if (r.method == "PROPFIND" && r.target == "/dav/cal/")
                return multistatus(response("/dav/cal/", "<d:sync-token>t1</d:sync-token>"));
            if (r.method == "REPORT" && r.target == "/dav/cal/")
                return multistatus(response("/dav/cal/own-1.ics", "<d:getetag>\"1\"</d:getetag><c:calendar-data>"
                    + event_text + "</c:calendar-data>"));
            return status(404);
        });
    reopen([&](core::engine::Engine&, core::store::Account const&)
               -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
        auto opened = ZC_TRY(caldav::CalDavProvider::open(account.base_url() + "/dav/", user, password));
        return std::unique_ptr<core::provider::Provider>(std::move(opened));
    });
    core::store::Account stored;
    stored.id = "dav";
    stored.kind = "caldav";
    stored.position = 1;
    ASSERT_TRUE(store().upsert_account(stored));
    // The calendar from before comes first, so that a sync that stopped at it would pull nothing else.
    int64_t position = 0;
    for (auto const& [id, remote] : { std::pair { "dav:stolen", stolen }, { "dav:own", account.base_url() + "/dav/cal/" } }) {
        core::store::Calendar calendar;
        calendar.id = id;
        calendar.account_id = "dav";
        calendar.remote_id = remote;
        calendar.enabled = true;
        calendar.sync_state = "{}";
        calendar.position = position++;
        ASSERT_TRUE(store().upsert_calendar(calendar));
    }

    auto report = core::engine::sync_account(*engine, "dav");
    ASSERT_TRUE(report.error) << "the refusal is reported";
    EXPECT_NE(report.error->find("127.0.0.2"), std::string::npos) << *report.error;
    EXPECT_EQ(report.error_kind, "other");
    EXPECT_EQ(report.pulled, 1u);
    EXPECT_EQ(objects("dav:own").size(), 1u);
    EXPECT_TRUE(objects("dav:stolen").empty());
    EXPECT_EQ(collector.seen(), std::vector<std::string> {});
}

// The process's resident memory, from /proc/self/status: "VmRSS" now, "VmHWM" its peak.
size_t memory_bytes(std::string const& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":"))
            return size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
    ADD_FAILURE() << "no " << field;
    return 0;
}

// A server that answers one pass with as much as it may: items of 3 MiB (objects, or etags in a
// listing), eight to an answer, sixteen answers (multiget chunks, windows of time, or truncated
// sync-collection reports).
class HostilePassEngine : public EngineTest {
protected:
    static constexpr int answers = 16;
    static constexpr int per_answer = 8;
    enum class Way { Chunks, Windows, Reports };

    // Whatever the objects are, the store reads them as no calendar: nothing is written to disk.
    std::string const bulk = std::string(size_t { 3 } << 20, 'x');

    static std::string href(int i) { return "/dav/cal/o" + std::to_string(i) + ".ics"; }
    std::string with_data(int i) const
    {
        return response(href(i), "<d:getetag>\"1\"</d:getetag><c:calendar-data>" + bulk + "</c:calendar-data>");
    }
    static std::string truncated()
    {
        return "<d:response><d:href>/dav/cal/</d:href>"
               "<d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response>";
    }

    CannedResponse answer(Way way, RecordedRequest const& r)
    {
        if (r.method == "PROPFIND" && r.target == "/dav/")
            return r.header("Depth") == "1"
                ? multistatus(calendar_entry("/dav/cal/", "Cal"))
                : multistatus(response("/dav/", "<c:calendar-home-set><d:href>/dav/</d:href></c:calendar-home-set>"));
        if (r.method == "PROPFIND" && r.target == "/dav/cal/")
            return multistatus(response("/dav/cal/", "<d:sync-token>t1</d:sync-token>"));
        if (r.method != "REPORT" || r.target != "/dav/cal/")
            return status(404);
        std::string inner;
        if (r.body.find("calendar-multiget") != std::string::npos) {
            if (way != Way::Chunks)
                return multistatus("");
            // The first eight hrefs asked for, with their objects.
            ++served;
            std::string_view const asked = "<d:href>/dav/cal/o";
            size_t at = 0;
            for (int i = 0; i < per_answer && (at = r.body.find(asked, at)) != std::string::npos; ++i, ++at)
                inner += with_data(std::stoi(r.body.substr(at + asked.size())));
            return multistatus(inner);
        }
        if (r.body.find("sync-collection") != std::string::npos) {
            int const report = served++;
            for (int i = 0; i < per_answer; ++i)
                inner += response(href(report * per_answer + i), "<d:getetag>" + bulk + "</d:getetag>");
            if (report + 1 < answers)
                inner += truncated();
            return multistatus(inner + "<d:sync-token>t" + std::to_string(report + 2) + "</d:sync-token>");
        }
        bool const with_objects = r.body.find("calendar-data") != std::string::npos;
        int const members = way == Way::Chunks ? answers * int(caldav::multiget_chunk) : answers * per_answer;
        if (!with_objects || (way == Way::Chunks && r.body.find("time-range") == std::string::npos)) {
            // The listing, or the first query answered without objects: every member by its etag.
            for (int i = 0; i < members; ++i)
                inner += response(href(i), "<d:getetag>\"1\"</d:getetag>");
            return multistatus(inner);
        }
        if (r.body.find("time-range") == std::string::npos)
            return multistatus(truncated()); // the first query: too large, so by windows
        int const window = served++;
        for (int i = window * per_answer; i < std::min(members, (window + 1) * per_answer); ++i)
            inner += with_data(i);
        return multistatus(inner + truncated());
    }

    // One synchronisation against the server; the peak of resident memory above where it started.
    size_t pass_peak(Way way, std::string const& state)
    {
        ScriptedServer server([&, way](RecordedRequest const& r) { return answer(way, r); });
        reopen([&](core::engine::Engine&, core::store::Account const&)
                   -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
            auto opened = ZC_TRY(caldav::CalDavProvider::open(server.base_url() + "/dav/", user, password));
            return std::unique_ptr<core::provider::Provider>(std::move(opened));
        });
        core::store::Account account;
        account.id = "dav";
        account.kind = "caldav";
        account.position = 1;
        EXPECT_TRUE(store().upsert_account(account));
        core::store::Calendar calendar;
        calendar.id = "dav:cal";
        calendar.account_id = "dav";
        calendar.remote_id = server.base_url() + "/dav/cal/";
        calendar.enabled = true;
        calendar.sync_state = state;
        EXPECT_TRUE(store().upsert_calendar(calendar));

        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        size_t const start = memory_bytes("VmRSS");
        auto report = core::engine::sync_account(*engine, "dav");
        EXPECT_EQ(report.pulled, 0u) << "the objects read as no calendar";
        EXPECT_GE(served, answers) << "every answer was read";
        size_t const peak = memory_bytes("VmHWM");
        return peak > start ? peak - start : 0;
    }

    std::atomic<int> served = 0; // multiget chunks, windows or reports answered
};

// However many large answers one pass reads, it holds about one at a time.
TEST_F(HostilePassEngine, SixteenChunksWindowsOrReportsStayUnder300MiB)
{
    struct Case {
        char const* name;
        Way way;
        char const* state;
    };
    static constexpr Case cases[] = {
        { "multiget chunks", Way::Chunks, "{}" },
        { "windows of time", Way::Windows, "{}" },
        { "truncated sync-collection reports", Way::Reports, R"({"syncToken":"t0","ctag":null})" },
    };
    for (auto const& c : cases) {
        served = 0;
        EXPECT_LT(pass_peak(c.way, c.state), size_t { 300 } << 20) << c.name;
    }
}

} // namespace engine_test

namespace {

namespace ics = zeltocal_core::provider::ics;

std::string const feed_text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//feed//\r\nBEGIN:VEVENT\r\nUID:f-1\r\n"
                              "DTSTART:20250601T100000Z\r\nSUMMARY:Del feed\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

CannedResponse feed_answer()
{
    CannedResponse r = status(200, feed_text);
    r.headers.emplace_back("Content-Type", "text/calendar");
    return r;
}

std::unique_ptr<ics::IcsProvider> open_feed(std::string const& url, http::ClientOptions options = ics::client_options())
{
    options.ca_file = ScriptedServer::certificate_file();
    auto p = ics::IcsProvider::open(url, options);
    EXPECT_TRUE(p) << p.error().to_string();
    return p.release_value();
}

} // namespace

// A feed on https that redirects to plain http is refused: whoever sits on the plain leg could fill
// the calendar. The collector gets nothing, on the probe or on a pass.
TEST(HostileFeed, HttpsNeverFallsBackToPlainHttp)
{
    Collector collector;
    ScriptedServer secure([&](RecordedRequest const&) { return CannedResponse::redirect(302, collector.base() + "/downgraded.ics"); },
        ScriptedServer::Tls::On);
    for (std::string const& address : { secure.base_url() + "/feed.ics", "webcals://127.0.0.1:" + std::to_string(secure.port()) + "/feed.ics" }) {
        auto p = open_feed(address);
        auto probed = p->list_calendars();
        ASSERT_FALSE(probed) << address;
        EXPECT_EQ(probed.error().kind, ProviderErrorKind::Other);
        EXPECT_TRUE(mentions(probed.error(), "redirección de https a http rechazada")) << probed.error().debug_string();
        EXPECT_FALSE(p->sync("", "{}", {}));
    }
    EXPECT_EQ(collector.seen(), std::vector<std::string> {});
}

// A feed on a public address may not lead into the local network. The test names 127.0.0.1 public,
// so that the collector on 127.0.0.2 stands for an address inside it; the judgement is made on the
// address connected to, whatever the redirect wrote.
TEST(HostileFeed, APublicFeedNeverLeadsIntoTheLocalNetwork)
{
    Collector collector;
    ScriptedServer feed([&](RecordedRequest const& r) {
        if (r.target == "/moved.ics")
            return CannedResponse::redirect(301, "/feed.ics");
        if (r.target == "/feed.ics")
            return feed_answer();
        return CannedResponse::redirect(307, collector.base() + "/inside.ics");
    });
    auto options = ics::client_options();
    options.is_public_address = [](std::string_view ip) { return ip == "127.0.0.1"; };

    auto inward = open_feed(feed.base_url() + "/away.ics", options);
    auto probed = inward->list_calendars();
    ASSERT_FALSE(probed);
    EXPECT_TRUE(mentions(probed.error(), "red local rechazada")) << probed.error().debug_string();
    EXPECT_FALSE(mentions(probed.error(), "inside")) << probed.error().debug_string();
    EXPECT_FALSE(inward->sync("", "{}", {}));
    EXPECT_EQ(collector.seen(), std::vector<std::string> {});

    // Within public addresses the redirect is followed.
    auto moved = open_feed(feed.base_url() + "/moved.ics", options);
    auto synced = moved->sync("", "{}", {});
    ASSERT_TRUE(synced) << synced.error().debug_string();
    EXPECT_EQ(synced->changed.size(), 1u);

    // A feed that is itself in the local network is not bound by the rule.
    auto local = open_feed(feed.base_url() + "/away.ics");
    EXPECT_FALSE(local->list_calendars()); // the collector's answer is no calendar
    EXPECT_EQ(collector.seen().size(), 1u);
}

// Behind a proxy named by the environment, every connection goes to the proxy, whose address says
// nothing of the host: a redirect is judged by the addresses of the host it names, in every spelling
// the address reader takes, and the proxy is never asked for one inside the local network. The test
// names 127.0.0.1 (the proxy's address too) public, as above.
TEST(HostileFeed, APublicFeedBehindAProxyNeverLeadsIntoTheLocalNetwork)
{
    static constexpr char const* inward[] = {
        "http://127.0.0.2:9/inside.ics", "http://2130706434:9/inside.ics", "http://0x7f000002:9/inside.ics",
        "http://127.2:9/inside.ics", "http://[::1]:9/inside.ics", "http://[::ffff:127.0.0.2]:9/inside.ics",
        "http://[::ffff:7f00:2]:9/inside.ics", "http://[0:0:0:0:0:0:0:1]:9/inside.ics",
    };
    ScriptedServer proxy([](RecordedRequest const& r) {
        auto const at = r.target.find("/away/");
        if (at != std::string::npos)
            return CannedResponse::redirect(302, inward[std::stoul(r.target.substr(at + 6))]);
        if (r.target.find("/moved.ics") != std::string::npos)
            return CannedResponse::redirect(302, "/feed.ics");
        return feed_answer();
    });
    static constexpr char const* names[4] = { "http_proxy", "no_proxy", "NO_PROXY", "all_proxy" };
    struct Environment {
        std::optional<std::string> saved[4];
        explicit Environment(std::string const& proxy)
        {
            for (size_t i = 0; i < 4; ++i) {
                if (char const* value = std::getenv(names[i]))
                    saved[i] = value;
                ::unsetenv(names[i]);
            }
            ::setenv("http_proxy", proxy.c_str(), 1);
        }
        ~Environment()
        {
            for (size_t i = 0; i < 4; ++i) {
                if (saved[i])
                    ::setenv(names[i], saved[i]->c_str(), 1);
                else
                    ::unsetenv(names[i]);
            }
        }
    } environment(proxy.base_url());
    auto options = ics::client_options();
    options.is_public_address = [](std::string_view ip) { return ip == "127.0.0.1"; };

    for (size_t i = 0; i < std::size(inward); ++i) {
        auto p = open_feed("http://127.0.0.1:9/away/" + std::to_string(i), options);
        auto probed = p->list_calendars();
        ASSERT_FALSE(probed) << inward[i];
        EXPECT_TRUE(mentions(probed.error(), "red local rechazada")) << inward[i] << ": " << probed.error().debug_string();
        EXPECT_FALSE(p->sync("", "{}", {})) << inward[i];
    }
    for (auto const& r : proxy.requests())
        EXPECT_EQ(r.target.find("/inside"), std::string::npos) << r.target;

    // Through the proxy, within public addresses, the redirect is followed.
    auto moved = open_feed("http://127.0.0.1:9/moved.ics", options);
    auto synced = moved->sync("", "{}", {});
    ASSERT_TRUE(synced) << synced.error().debug_string();
    EXPECT_EQ(synced->changed.size(), 1u);
    EXPECT_EQ(proxy.requests().back().target, "http://127.0.0.1:9/feed.ics");
}

TEST(HostileFeed, WhichAddressesArePublic)
{
    struct Case {
        char const* ip;
        bool is_public;
    };
    static constexpr Case cases[] = {
        { "203.0.113.7", true }, { "8.8.8.8", true }, { "2001:4860:4860::8888", true },
        { "127.0.0.1", false }, { "127.8.9.10", false }, { "10.1.2.3", false }, { "172.16.0.1", false },
        { "172.31.255.255", false }, { "172.32.0.1", true }, { "192.168.1.1", false }, { "169.254.169.254", false },
        { "100.64.0.1", false }, { "0.0.0.0", false }, { "224.0.0.1", false }, { "255.255.255.255", false },
        { "::1", false }, { "::", false }, { "fe80::1", false }, { "fd12:3456::1", false }, { "ff02::1", false },
        { "::ffff:127.0.0.1", false }, { "::ffff:192.168.0.1", false }, { "::ffff:203.0.113.7", true },
        { "64:ff9b::a9fe:a9fe", false }, { "localhost", false }, { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(http::is_public_address(c.ip), c.is_public) << c.ip;
}

namespace engine_test {

// The engine with its built-in providers (an ICS feed here) on a temporary folder.
class FeedEngine : public ::testing::Test {
protected:
    FeedEngine()
    {
        core::engine::EngineOptions options;
        options.clock = &clock;
        options.random = &random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        options.keyring = setup;
        options.ca_file = ScriptedServer::certificate_file();
        auto opened = core::engine::open(folder.path(), std::nullopt, std::nullopt, std::move(options));
        EXPECT_TRUE(opened) << opened.error().to_string();
        engine = opened.release_value();
    }

    core::store::Store& store() { return engine->store(); }

    TempFolder folder;
    zeltocal::FixedClock clock { 1'750'000'000 };
    zeltocal::SeededRandom random { 7 };
    std::shared_ptr<core::engine::Engine> engine;
};

// A feed stored with its password in its address keeps working, and on its first pass the password
// moves to the vault: settings and calendar keep the address without it, and the calendar stays the
// same one with its objects. Its errors and log lines name it by scheme and host only.
TEST_F(FeedEngine, AStoredFeedPasswordMovesToTheVaultAndNeverShows)
{
    std::string const basic = "Basic Ym9iOkZlZWRQYXNzdzByZA=="; // bob:FeedPassw0rd
    bool html = false;
    ScriptedServer server([&](RecordedRequest const& r) {
        if (r.header("Authorization") != basic)
            return status(401);
        if (html)
            return status(200, "<!doctype html><p>hola</p>");
        return feed_answer();
    });
    std::string const port = std::to_string(server.port());
    std::string const stored_url = "http://bob:FeedPassw0rd@127.0.0.1:" + port + "/private/feed.ics";
    std::string const plain_url = "http://127.0.0.1:" + port + "/private/feed.ics";
    core::store::Account account;
    account.id = "ics-1";
    account.kind = "ics";
    account.config = nlohmann::json { { "url", stored_url } }.dump();
    account.position = 1;
    ASSERT_TRUE(store().upsert_account(account));
    core::store::Calendar calendar;
    calendar.id = "ics-1:0";
    calendar.account_id = "ics-1";
    calendar.remote_id = stored_url;
    calendar.name = "Mi feed";
    calendar.readonly = true;
    calendar.enabled = true;
    calendar.sync_state = "{}";
    ASSERT_TRUE(store().upsert_calendar(calendar));

    auto first = core::engine::sync_account(*engine, "ics-1");
    EXPECT_EQ(first.error, std::nullopt) << first.error.value_or("");
    EXPECT_EQ(first.pulled, 1u);
    auto settings = store().account("ics-1").value().value().config;
    EXPECT_EQ(settings.find("FeedPassw0rd"), std::string::npos) << settings;
    EXPECT_EQ(nlohmann::json::parse(settings)["url"], plain_url);
    EXPECT_EQ(core::secrets::get_secret(engine->vault(), core::engine::secret_key("ics-1", "userinfo")), "bob:FeedPassw0rd");
    auto calendars = store().calendars().value();
    std::vector<std::string> ids;
    for (auto const& c : calendars)
        if (c.account_id == "ics-1")
            ids.push_back(c.id + " " + c.remote_id + " " + c.name);
    EXPECT_EQ(ids, std::vector<std::string> { "ics-1:0 " + plain_url + " Mi feed" });

    // The next pass takes the password from the vault.
    auto second = core::engine::sync_account(*engine, "ics-1");
    EXPECT_EQ(second.error, std::nullopt) << second.error.value_or("");
    EXPECT_EQ(store().objects_in_calendar("ics-1:0").value().size(), 1u);

    html = true;
    zeltocal::log::CaptureSink log;
    auto broken = core::engine::sync_account(*engine, "ics-1");
    ASSERT_TRUE(broken.error);
    EXPECT_EQ(*broken.error, "no es un calendario: http://127.0.0.1:" + port + ": línea 1: sin «:»");
    for (auto const& record : log.records()) {
        EXPECT_EQ(record.message.find("FeedPassw0rd"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("/private"), std::string::npos) << record.message;
    }
    EXPECT_FALSE(log.records().empty());
}

} // namespace engine_test
