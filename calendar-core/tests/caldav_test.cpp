// The CalDAV provider against a scripted server: what real servers cannot be made to show (redirect
// chains, refused reports, truncated answers, time-outs) and the request texts themselves.
#include <zeltocal/log.h>
#include <zeltocal/random.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/provider/caldav.h>

#include "provider/multistatus_reader.h"
#include "support/gzip.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <map>


namespace http = zeltocal_core::http;
namespace provider = zeltocal_core::provider;
namespace caldav = zeltocal_core::provider::caldav;
namespace xml = zeltocal_core::provider::xml;
using provider::ProviderErrorKind;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;
using zeltocal_test::gzip;

namespace {

std::unique_ptr<caldav::CalDavProvider> open_provider(
    std::string const& url, std::string password = "secreto", http::ClientOptions options = caldav::client_options())
{
    auto p = caldav::CalDavProvider::open(url, "ana", std::move(password), std::move(options));
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? p.release_value() : nullptr;
}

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

std::string response(std::string const& href, std::string const& props, std::string const& propstat_status = "HTTP/1.1 200 OK")
{
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props + "</d:prop><d:status>"
        + propstat_status + "</d:status></d:propstat></d:response>";
}

std::string object_response(std::string const& href, std::string const& etag)
{
    return response(href, "<d:getetag>" + etag + "</d:getetag><c:calendar-data>BEGIN:VCALENDAR\r\nX:" + href
            + "\r\nEND:VCALENDAR\r\n</c:calendar-data>");
}

size_t count(std::string const& text, std::string const& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(CalDavAddress, NormalisesTheAccountAddress)
{
    struct Case {
        std::string_view in, out;
    };
    static constexpr Case cases[] = {
        { "webcal://host/cal", "https://host/cal/" },
        { "caldav://host/cal", "https://host/cal/" },
        { "host/dav", "https://host/dav/" },
        { "http://host/dav", "http://host/dav/" },
        { "https://host/feed.ics", "https://host/feed.ics" },
        { "  https://host/dav/  ", "https://host/dav/" },
    };
    for (auto const& c : cases) {
        auto out = caldav::normalize_base_url(c.in);
        ASSERT_TRUE(out) << c.in;
        EXPECT_EQ(*out, c.out) << c.in;
    }
    // An upper-case scheme is not rewritten (and no client speaks it); an empty address has no host.
    EXPECT_EQ(caldav::normalize_base_url("WEBCAL://host/cal").value_or(""), "webcal://host/cal/");
    EXPECT_FALSE(caldav::normalize_base_url(""));
    EXPECT_FALSE(caldav::CalDavProvider::open("   ", "", ""));
}

TEST(CalDavAddress, NewRemoteIds)
{
    zeltocal::SeededRandom random(7);
    struct Case {
        std::string calendar, uid, out;
    };
    Case const cases[] = {
        { "https://host/dav/home/work/", "a1@host", "/dav/home/work/a1_host.ics" },
        { "https://host/cal/work/", "abc-123@example", "/cal/work/abc-123_example.ics" },
        { "/cal/work//", "x.y_z", "/cal/work/x.y_z.ics" }, // not an address: the text itself
        { "https://host/cal/", "", "/cal/.ics" },
        { "https://host/cal/", std::string(119, 'a'), "/cal/" + std::string(119, 'a') + ".ics" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(caldav::new_remote_id(c.calendar, c.uid, random), c.out) << c.uid;
    for (std::string uid : { std::string(120, 'a'), std::string("a b"), std::string("a+b"), std::string("ñu") }) {
        auto id = caldav::new_remote_id("https://host/cal/", uid, random);
        EXPECT_EQ(id.size(), std::string("/cal/").size() + 36 + 4) << uid;
        EXPECT_TRUE(id.starts_with("/cal/") && id.ends_with(".ics")) << id;
    }
}

TEST(CalDavMultistatus, ReadsResponsesAndListings)
{
    auto root = xml::parse(R"(<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
        <response><href> https://h.example/cal/work/ </href>
          <propstat><prop><resourcetype><collection/><C:calendar/></resourcetype></prop><status>HTTP/1.1 200 OK</status></propstat></response>
        <response><href>/cal/work/a.ics</href>
          <propstat><prop><getetag>"1"</getetag></prop><status>HTTP/1.1 200 OK</status></propstat>
          <propstat><prop><displayname>no</displayname></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>
        <response><href>/cal/work/b.ics</href><propstat><prop><getetag>"2"</getetag></prop></propstat></response>
        <response><href>/cal/work/sub/</href><propstat><prop><resourcetype><collection/></resourcetype></prop></propstat></response>
        <response><href>/cal/work/gone.ics</href><status>HTTP/1.1 404 Not Found</status></response>
        <response><href>/cal/work/bad.ics</href><propstat><prop><getetag>"3"</getetag></prop><status>junk</status></propstat></response>
      </multistatus>)");
    ASSERT_TRUE(root) << root.error().to_string();
    auto entries = caldav::parse_multistatus(*root);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].href, "/cal/work/");
    EXPECT_EQ(entries[1].props.children.size(), 1u); // the 404 propstat adds nothing
    EXPECT_EQ(entries[2].props.find_text("DAV:", "getetag"), "\"2\""); // no status: accepted
    EXPECT_EQ(entries[4].status, "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(entries[5].props.children.empty()); // a one-word status is refused

    auto listing = caldav::etags_of(entries, "/cal/work");
    std::vector<caldav::ListingEntry> const expected = {
        { "/cal/work/a.ics", "\"1\"" },
        { "/cal/work/b.ics", "\"2\"" },
        { "/cal/work/gone.ics", std::nullopt },
        { "/cal/work/bad.ics", std::nullopt },
    };
    EXPECT_EQ(listing, expected);

    EXPECT_EQ(caldav::href_list({ "/a&b.ics", "/c.ics" }), "<d:href>/a&amp;b.ics</d:href><d:href>/c.ics</d:href>");
}

// The reader that cuts an answer as it arrives gives what reading it whole gives, wherever the
// pieces end, with markup that holds ">" and "</d:response>" where they are no tags.
TEST(CalDavMultistatus, ReadAsItArrivesGivesTheWholeAnswersEntries)
{
    std::string const answer = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a > b <c> -->\n"
        R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" note="x > y">)"
        "<d:response><d:href>/cal/a.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
        "<c:calendar-data><![CDATA[BEGIN:VCALENDAR\r\nX:</d:response></d:multistatus>\r\n]]>&amp;&#233;\r\n"
        "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n"
        "<?pi <d:response> ?><d:response/>"
        R"(<x:response xmlns:x="DAV:"><x:href>/cal/b.ics</x:href><x:propstat><x:prop attr='>'><x:getetag>"2"</x:getetag>)"
        "<C:calendar-data xmlns:C=\"urn:ietf:params:xml:ns:caldav\">caf\xC3\xA9 \xFF</C:calendar-data></x:prop></x:propstat></x:response>"
        "<d:sync-token>t</d:sync-token></d:multistatus>\n<!-- after -->";
    auto whole = xml::parse(zeltocal_core::http::decode_body(answer, ""));
    ASSERT_TRUE(whole) << whole.error().to_string();
    auto const expected = caldav::parse_multistatus(*whole);
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_TRUE(caldav::object_of(expected[2]));
    EXPECT_EQ(caldav::object_of(expected[2])->ics, "caf\xC3\xA9 \xEF\xBF\xBD");

    for (size_t piece : { size_t(1), size_t(2), size_t(7), answer.size() }) {
        for (size_t batch : { size_t(1), size_t(1) << 20 }) {
            std::vector<caldav::MultistatusEntry> entries;
            caldav::MultistatusReader reader(
                [&](std::vector<caldav::MultistatusEntry> got) {
                    for (auto& e : got)
                        entries.push_back(std::move(e));
                },
                batch);
            for (size_t at = 0; at < answer.size(); at += piece)
                ASSERT_TRUE(reader.feed(std::string_view(answer).substr(at, piece))) << piece;
            auto finished = reader.finish();
            ASSERT_TRUE(finished) << finished.error().to_string();
            EXPECT_EQ(entries, expected) << "pieces of " << piece << ", batches of " << batch;
        }
    }

    struct Case {
        std::string body;
        std::string error;
    };
    Case const cases[] = {
        { "", "XML vacío" },
        { "<!-- nothing -->", "XML vacío" },
        { R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a</d:href></d:response>)", "XML sin cerrar" },
        { R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a</d:hrf></d:response></d:multistatus>)", "XML: " },
        { R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>&bogus</d:href></d:response></d:multistatus>)", "XML: " },
    };
    for (auto const& c : cases) {
        caldav::MultistatusReader reader([](std::vector<caldav::MultistatusEntry>) {});
        auto result = reader.feed(c.body);
        if (result)
            result = reader.finish();
        ASSERT_FALSE(result) << c.body;
        EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << c.body << ": " << result.error().to_string();
    }
}

// Valid documents whose declaration holds literals, comments and instructions with brackets, quotes,
// ">" and tag-like text in them: read as they arrive, in pieces of any size, they give what reading
// them whole gives. And calendar data written with lone CR line ends reads as a calendar.
TEST(CalDavMultistatus, DeclarationsAndLineEndsReadAsTheWholeAnswer)
{
    std::string const body = R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
                             "<d:response><d:href>/cal/a.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
                             "<c:calendar-data>BEGIN:VCALENDAR\rVERSION:2.0\rBEGIN:VEVENT\rUID:a\rDTSTART:20250601T100000Z\r"
                             "SUMMARY:Reuni\xC3\xB3n\rEND:VEVENT\rEND:VCALENDAR\r</c:calendar-data>"
                             "</d:prop></d:propstat></d:response></d:multistatus>";
    std::string const declarations[] = {
        R"(<!DOCTYPE d:multistatus [<!ENTITY open "[">]>)",
        R"(<!DOCTYPE d:multistatus [<!ENTITY tag "<d:response>]></d:multistatus>">]>)",
        R"(<!DOCTYPE d:multistatus [<!ENTITY close ']'><!ENTITY gt "]>">]>)",
        R"(<!DOCTYPE d:multistatus [<!-- it's ] and "> --><?pi "]>?><!ENTITY e "x">]>)",
        R"(<!DOCTYPE d:multistatus SYSTEM "a]>b">)",
        "",
    };
    for (auto const& declaration : declarations) {
        std::string const answer = "<?xml version=\"1.0\"?>" + declaration + body;
        auto whole = xml::parse(answer);
        ASSERT_TRUE(whole) << declaration << ": " << whole.error().to_string();
        auto const expected = caldav::parse_multistatus(*whole);
        ASSERT_EQ(expected.size(), 1u) << declaration;
        for (size_t piece : { size_t(1), size_t(3), answer.size() }) {
            std::vector<caldav::MultistatusEntry> entries;
            caldav::MultistatusReader reader([&](std::vector<caldav::MultistatusEntry> got) {
                for (auto& e : got)
                    entries.push_back(std::move(e));
            });
            zeltocal::Result<void> fed;
            for (size_t at = 0; at < answer.size() && fed; at += piece)
                fed = reader.feed(std::string_view(answer).substr(at, piece));
            if (fed)
                fed = reader.finish();
            ASSERT_TRUE(fed) << declaration << " in pieces of " << piece << ": " << fed.error().to_string();
            EXPECT_EQ(entries, expected) << declaration << " in pieces of " << piece;
        }
    }

    auto whole = xml::parse(body);
    ASSERT_TRUE(whole);
    auto const object = caldav::object_of(caldav::parse_multistatus(*whole).at(0));
    ASSERT_TRUE(object);
    auto calendar = zeltocal_core::model::parse(object->ics);
    ASSERT_TRUE(calendar) << calendar.error().to_string();
    ASSERT_EQ(calendar->events.size(), 1u);
    EXPECT_EQ(calendar->events[0].summary, "Reuni\xC3\xB3n");
}

// A construct left unfinished at the end of a piece is searched on from where that piece ended,
// never again from its "<": however small the pieces, the cutting looks at each byte a bounded
// number of times.
TEST(CalDavMultistatus, CuttingLooksAtEachByteABoundedNumberOfTimes)
{
    struct Case {
        char const* name;
        std::string start;
        char filler;
    };
    Case const cases[] = {
        { "attribute value", "<d:href a=\"", 'a' },
        { "tag", "<d:href", 'a' },
        { "comment", "<!--", '-' },
        { "CDATA section", "<![CDATA[", ']' },
        { "processing instruction", "<?pi ", '?' },
        { "declaration", "<!DOCTYPE x [", 'a' },
        { "literal in a declaration", "<!DOCTYPE x [<!ENTITY e \"", 'a' },
        { "comment in a declaration", "<!DOCTYPE x [<!--", '-' },
        { "character data", "", 'a' },
    };
    constexpr size_t piece = 16 << 10;
    constexpr size_t total = size_t { 4 } << 20;
    for (auto const& c : cases) {
        caldav::MultistatusReader reader([](std::vector<caldav::MultistatusEntry>) {});
        std::string const head = R"(<d:multistatus xmlns:d="DAV:"><d:response>)" + c.start;
        ASSERT_TRUE(reader.feed(head)) << c.name;
        std::string const filler(piece, c.filler);
        for (size_t fed = 0; fed < total; fed += piece)
            ASSERT_TRUE(reader.feed(filler)) << c.name;
        EXPECT_LE(reader.bytes_examined(), 2 * (head.size() + total)) << c.name;
    }
}

// An answer that passes one of the reader's limits is refused with their code, before the part that
// passes it is read; one within them reads as usual.
TEST(CalDavMultistatus, AnswersPastTheLimitsAreRefused)
{
    caldav::MultistatusLimits limits;
    limits.max_responses = 3;
    limits.max_child_bytes = 4096;
    limits.max_child_elements = 20;
    auto responses = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += "<d:response><d:href>/" + std::to_string(i) + "</d:href></d:response>";
        return out;
    };
    auto props = [](int n) {
        std::string out = "<d:response><d:href>/p</d:href><d:propstat><d:prop>";
        for (int i = 0; i < n; ++i)
            out += "<d:x" + std::to_string(i) + "/>";
        return out + "</d:prop></d:propstat></d:response>";
    };
    std::string deep = "<d:response>";
    for (int i = 0; i < 30; ++i)
        deep += "<d:a>";
    for (int i = 0; i < 30; ++i)
        deep += "</d:a>";
    deep += "</d:response>";

    struct Case {
        char const* name;
        std::string inner;
        bool refused;
    };
    Case const cases[] = {
        { "as many responses as allowed", responses(3), false },
        { "one response more", responses(4), true },
        { "a response of 16 elements", props(12), false },
        { "a response of more elements", props(17), true },
        { "elements nested deeper than allowed", deep, true },
        { "a response too large", "<d:response><d:href>/" + std::string(5000, 'a') + "</d:href></d:response>", true },
        { "text between responses too large", responses(1) + std::string(5000, ' ') + responses(1), true },
        { "an unfinished response too large", "<d:response><d:href>" + std::string(5000, 'a'), true },
    };
    for (auto const& c : cases) {
        std::string const answer = R"(<d:multistatus xmlns:d="DAV:">)" + c.inner + "</d:multistatus>";
        size_t read = 0;
        caldav::MultistatusReader reader([&](std::vector<caldav::MultistatusEntry> got) { read += got.size(); }, 1, limits);
        zeltocal::Result<void> result;
        for (size_t at = 0; at < answer.size() && result; at += 100)
            result = reader.feed(std::string_view(answer).substr(at, 100));
        if (result)
            result = reader.finish();
        EXPECT_LE(read, limits.max_responses) << c.name;
        if (!c.refused) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), caldav::multistatus_limit_code) << c.name << ": " << result.error().to_string();
    }
}

TEST(CalDavSend, FollowsRedirectChainsUpToSixSends)
{
    for (int redirects : { 5, 6 }) {
        ScriptedServer server([&](RecordedRequest const& r) {
            int step = r.target == "/dav/" ? 0 : std::stoi(r.target.substr(3));
            if (step < redirects)
                return CannedResponse::redirect(302, "/r/" + std::to_string(step + 1) + "/");
            return multistatus("");
        });
        auto p = open_provider(server.base_url() + "/dav/", "");
        auto answer = caldav::propfind(*p, p->base_url(), "0", caldav::discovery_props);
        auto seen = server.requests();
        if (redirects == 5) {
            ASSERT_TRUE(answer) << answer.error().debug_string();
            EXPECT_EQ(answer->second, server.base_url() + "/r/5/");
            ASSERT_EQ(seen.size(), 6u);
            // Every send repeats method, Depth, body and credentials ("ana:" with an empty password).
            for (auto const& r : seen) {
                EXPECT_EQ(r.method, "PROPFIND");
                EXPECT_EQ(r.header("Depth"), "0");
                EXPECT_EQ(r.body, caldav::propfind_body(caldav::discovery_props));
                EXPECT_EQ(r.header("Authorization"), "Basic YW5hOg==");
                EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
            }
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().debug_string(), "Other(\"demasiadas redirecciones\")");
            EXPECT_EQ(seen.size(), 6u);
        }
    }
}

TEST(CalDavSend, StatusesAndTransportFailures)
{
    struct Case {
        CannedResponse answer;
        std::string expected;
    };
    CannedResponse moved = status(301);
    CannedResponse slow = multistatus("");
    slow.delay = std::chrono::seconds(5);
    Case const cases[] = {
        { status(401), "Auth(\"401 Unauthorized\")" },
        { status(403), "Auth(\"403\")" },
        { status(412), "Conflict" },
        // "Not now" answers are tried again later, like a time-out.
        { status(429), "Offline(\"429 Too Many Requests\")" },
        { status(503), "Offline(\"503 Service Unavailable\")" },
        { status(404), "Other(\"PROPFIND 404 Not Found\")" },
        { moved, "Other(\"PROPFIND 301 Moved Permanently\")" }, // no Location: not followed
        { status(207, "<d:multistatus xmlns:d=\"DAV:\">"), "Other(\"XML sin cerrar\")" },
        { CannedResponse::redirect(302, "ftp://elsewhere/"), "Other(\"redirección a un esquema no admitido: ftp\")" },
    };
    for (auto const& c : cases) {
        ScriptedServer server([&](RecordedRequest const&) { return c.answer; });
        auto p = open_provider(server.base_url() + "/dav/");
        auto answer = caldav::propfind(*p, p->base_url(), "0", caldav::state_props);
        ASSERT_FALSE(answer) << c.expected;
        EXPECT_EQ(answer.error().debug_string(), c.expected);
    }

    ScriptedServer sleepy([&](RecordedRequest const&) { return slow; });
    auto options = caldav::client_options();
    options.timeout = std::chrono::milliseconds(200);
    auto p = open_provider(sleepy.base_url() + "/dav/", "secreto", options);
    auto timed_out = caldav::propfind(*p, p->base_url(), "0", caldav::state_props);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ProviderErrorKind::Offline);

    auto nobody = open_provider("http://127.0.0.1:" + std::to_string(zeltocal_test::closed_port()) + "/dav/");
    auto refused = nobody->list_calendars();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::Offline);
}

// A server that keeps connections open gets every request of a provider on one connection: a pass
// pays for connecting once, not once per request.
TEST(CalDavSend, RequestsOfOneProviderShareOneConnection)
{
    ScriptedServer server([](RecordedRequest const&) { return multistatus(""); }, ScriptedServer::Tls::Off,
        ScriptedServer::Connection::KeepAlive);
    auto p = open_provider(server.base_url() + "/dav/");
    std::string const calendar = server.base_url() + "/dav/cal/";
    ASSERT_TRUE(caldav::collection_state(*p, calendar));
    std::vector<std::string> hrefs;
    for (int i = 0; i < 120; ++i)
        hrefs.push_back("/dav/cal/" + std::to_string(i) + ".ics");
    // The answers bring none of the objects asked for: the fetch fails, once every chunk was asked.
    EXPECT_FALSE(caldav::multiget(*p, calendar, hrefs));
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST(CalDavSend, RefusesToCarryThePasswordFromHttpsToHttp)
{
    ScriptedServer plain([](RecordedRequest const&) { return multistatus(""); });
    ScriptedServer secure([&](RecordedRequest const&) { return CannedResponse::redirect(301, plain.base_url() + "/dav/"); },
        ScriptedServer::Tls::On);
    auto options = caldav::client_options();
    options.ca_file = ScriptedServer::certificate_file();
    auto p = open_provider(secure.base_url() + "/dav/", "secreto", options);
    auto answer = caldav::propfind(*p, p->base_url(), "0", caldav::state_props);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ProviderErrorKind::Other);
    EXPECT_NE(answer.error().to_string().find("redirección de https a http rechazada"), std::string::npos);
    EXPECT_TRUE(plain.requests().empty());

    // Another origin on https is not the account's either: an address given by its IP is a site of
    // its own, and the redirect is refused before the other server hears of it.
    ScriptedServer other([](RecordedRequest const&) { return multistatus(""); }, ScriptedServer::Tls::On);
    ScriptedServer first([&](RecordedRequest const&) { return CannedResponse::redirect(301, other.base_url() + "/x/"); },
        ScriptedServer::Tls::On);
    auto q = open_provider(first.base_url() + "/dav/", "secreto", options);
    auto elsewhere = caldav::propfind(*q, q->base_url(), "0", caldav::state_props);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().error.code(), http::CREDENTIALS_REFUSED_CODE);
    EXPECT_TRUE(other.requests().empty());
}

TEST(CalDavSend, CertificateFailureIsOffline)
{
    ScriptedServer secure([](RecordedRequest const&) { return status(201); }, ScriptedServer::Tls::On);
    auto p = open_provider(secure.base_url() + "/dav/"); // the test certificate is not trusted
    auto written = p->put("", "/dav/a.ics", std::nullopt, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ProviderErrorKind::Offline) << written.error().debug_string();
}

TEST(CalDavSend, ServerTextWithLineBreaksNeverReachesAHeader)
{
    ScriptedServer server([](RecordedRequest const&) { return status(204); });
    auto p = open_provider(server.base_url() + "/dav/");
    auto put = p->put("", "/dav/a.ics", std::string("\"1\"\r\nX-Injected: yes"), "x", false);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, ProviderErrorKind::Other);
    auto del = p->delete_object("", "/dav/a.ics", std::string("\"1\"\nX-Injected: yes"));
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind, ProviderErrorKind::Other);
    auto href = p->delete_object("", "/dav/a.ics\r\nX-Injected: yes", std::nullopt);
    ASSERT_FALSE(href);
    EXPECT_EQ(href.error().kind, ProviderErrorKind::Other);
    EXPECT_TRUE(server.requests().empty());
}

TEST(CalDavMultiget, ChunksOfFiftyAndOneByOneWhenRefused)
{
    ScriptedServer server([](RecordedRequest const& r) {
        if (r.method == "GET") {
            if (r.target.ends_with("/h3.ics"))
                return status(404);
            CannedResponse ok = status(200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
            ok.headers.emplace_back("ETag", "\"g\"");
            return ok;
        }
        if (r.target == "/refusing/")
            return status(400);
        std::string inner;
        for (size_t at = r.body.find("<d:href>"); at != std::string::npos; at = r.body.find("<d:href>", at + 1)) {
            auto end = r.body.find("</d:href>", at);
            auto href = r.body.substr(at + 8, end - at - 8);
            if (href.ends_with("/h7.ics"))
                inner += response(href, "<d:getetag>\"e\"</d:getetag><c:calendar-data>  </c:calendar-data>");
            else
                inner += object_response(href, "\"e\"");
            // Objects nobody asked for, and one asked for twice, count for nothing.
            inner += object_response("/cal/stranger.ics", "\"s\"") + object_response(href, "\"again\"");
        }
        return multistatus(inner);
    });
    auto p = open_provider(server.base_url() + "/cal/");
    std::vector<std::string> hrefs;
    for (int i = 0; i < 120; ++i)
        hrefs.push_back("/cal/h" + std::to_string(i) + ".ics");
    auto objects = caldav::multiget(*p, server.base_url() + "/cal/", hrefs);
    ASSERT_TRUE(objects) << objects.error().debug_string();
    EXPECT_EQ(objects->size(), 119u); // h7's calendar-data is blank
    EXPECT_EQ(objects->front().etag, "\"e\"");
    for (auto const& object : *objects)
        EXPECT_EQ(object.etag, "\"e\"") << object.remote_id;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(count(seen[0].body, "<d:href>"), 50u);
    EXPECT_EQ(count(seen[1].body, "<d:href>"), 50u);
    EXPECT_EQ(count(seen[2].body, "<d:href>"), 20u);
    EXPECT_EQ(seen[0].header("Depth"), "1");

    auto nothing = caldav::multiget(*p, server.base_url() + "/cal/", {});
    ASSERT_TRUE(nothing);
    EXPECT_EQ(server.requests().size(), 3u);

    auto fallback = caldav::multiget(*p, server.base_url() + "/refusing/", { "/cal/h1.ics", "/cal/h3.ics" });
    ASSERT_TRUE(fallback) << fallback.error().debug_string();
    std::vector<provider::RemoteObject> const expected = {
        { "/cal/h1.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "\"g\"" },
    };
    EXPECT_EQ(*fallback, expected);
}

namespace {

// A collection at /cal/ with a scripted answer per kind of request.
struct DavScript {
    std::function<CannedResponse(RecordedRequest const&)> sync_collection = [](RecordedRequest const&) {
        return status(500);
    };
    CannedResponse state = multistatus(response("/cal/", "<d:sync-token>t1</d:sync-token><cs:getctag>c1</cs:getctag>"));
    CannedResponse query = multistatus(response("/cal/", "<d:resourcetype><d:collection/></d:resourcetype>")
        + response("/cal/a.ics", "<d:getetag>\"a\"</d:getetag>") + response("/cal/b.ics", "<d:getetag>\"b\"</d:getetag>"));
    CannedResponse members = multistatus("");

    CannedResponse answer(RecordedRequest const& r)
    {
        if (r.method == "PROPFIND")
            return r.header("Depth") == "0" ? state : members;
        if (r.body.find("sync-collection") != std::string::npos)
            return sync_collection(r);
        if (r.body.find("calendar-query") != std::string::npos)
            return query;
        std::string inner;
        for (auto href : { "/cal/a.ics", "/cal/b.ics", "/cal/c.ics" })
            if (r.body.find(href) != std::string::npos)
                inner += object_response(href, href == std::string("/cal/a.ics") ? "\"a\"" : "\"b\"");
        return multistatus(inner);
    }
};

std::vector<std::string> kinds_of(std::vector<RecordedRequest> const& requests)
{
    std::vector<std::string> out;
    for (auto const& r : requests) {
        std::string what = r.method;
        for (auto report : { "sync-collection", "calendar-query", "calendar-multiget" })
            if (r.body.find(report) != std::string::npos)
                what = report;
        if (what == "calendar-query" && r.body.find("calendar-data") != std::string::npos)
            what += " (data)";
        if (r.method == "PROPFIND")
            what += " " + r.header("Depth");
        out.push_back(what);
    }
    return out;
}

} // namespace

TEST(CalDavSync, FullPassCtagShortcutAndFallbackListing)
{
    DavScript script;
    ScriptedServer server([&](RecordedRequest const& r) { return script.answer(r); });
    auto p = open_provider(server.base_url() + "/");
    std::string const calendar = server.base_url() + "/cal/";

    // First pass: even with a matching stored ctag, a server with sync tokens is listed in full; the
    // member whose etag is already known is not fetched.
    auto full = p->sync(calendar, R"({"syncToken":7,"ctag":"c1"})", { { "/cal/a.ics", "\"a\"" } });
    ASSERT_TRUE(full) << full.error().debug_string();
    EXPECT_EQ(full->present, (std::vector<std::string> { "/cal/a.ics", "/cal/b.ics" }));
    ASSERT_EQ(full->changed.size(), 1u);
    EXPECT_EQ(full->changed[0].remote_id, "/cal/b.ics");
    EXPECT_EQ(full->state, R"({"syncToken":"t1","ctag":"c1"})");
    EXPECT_EQ(kinds_of(server.requests()), (std::vector<std::string> { "PROPFIND 0", "calendar-query", "calendar-multiget" }));

    // A server without sync tokens whose ctag did not move: one PROPFIND, the state as it came.
    script.state = multistatus(response("/cal/", "<cs:getctag>c1</cs:getctag>"));
    std::string const state = R"({"ctag":"c1","syncToken":null})";
    auto shortcut = p->sync(calendar, state, {});
    ASSERT_TRUE(shortcut) << shortcut.error().debug_string();
    EXPECT_EQ(*shortcut, (provider::RemoteChanges { {}, {}, std::nullopt, state }));
    EXPECT_EQ(server.requests().size(), 4u);

    // calendar-query refused: the Depth 1 PROPFIND lists the members, sub-collections left out. Nothing
    // is stored yet, so the query that asks for the objects comes first and is refused as well.
    script.state = multistatus(response("/cal/", "<cs:getctag>c2</cs:getctag>"));
    script.query = status(501);
    script.members = multistatus(response("/cal", "<d:resourcetype><d:collection/></d:resourcetype>")
        + response("/cal/sub/", "<d:resourcetype><d:collection/></d:resourcetype>")
        + response("/cal/c.ics", "<d:getetag>\"b\"</d:getetag>"));
    auto listed = p->sync(calendar, state, {});
    ASSERT_TRUE(listed) << listed.error().debug_string();
    EXPECT_EQ(listed->present, std::vector<std::string> { "/cal/c.ics" });
    EXPECT_EQ(listed->state, R"({"syncToken":null,"ctag":"c2"})");
    auto kinds = kinds_of(server.requests());
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 4, kinds.end()),
        (std::vector<std::string> { "PROPFIND 0", "calendar-query (data)", "calendar-query", "PROPFIND 1", "calendar-multiget" }));

    // Refused twice: the PROPFIND's 403 ends the pass as the calendar's refusal, no sign-in's.
    script.members = status(403);
    auto refused = p->sync(calendar, state, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug_string(), "Other(\"acceso denegado: 403 Forbidden\")");
}

// A 207 whose body is XML but no multistatus lists nothing: taken for an empty listing, it would let
// the full pass delete every object the calendar holds.
TEST(CalDavSync, AnAnswerThatIsNoMultistatusFailsThePass)
{
    ScriptedServer server([](RecordedRequest const&) {
        return status(207, R"(<html xmlns="http://www.w3.org/1999/xhtml"><body>Mantenimiento</body></html>)");
    });
    auto p = open_provider(server.base_url() + "/");
    auto pass = p->sync(server.base_url() + "/cal/", R"({"syncToken":null,"ctag":"c0"})", { { "/cal/a.ics", "\"a\"" } });
    ASSERT_FALSE(pass) << "listed as " << pass->present.value_or(std::vector<std::string> {}).size() << " objects";
    EXPECT_EQ(pass.error().kind, provider::ProviderErrorKind::Other);
    auto incremental = p->sync(server.base_url() + "/cal/", R"({"syncToken":"t1","ctag":"c0"})", {});
    ASSERT_FALSE(incremental);
    EXPECT_EQ(incremental.error().kind, provider::ProviderErrorKind::Other);
}

TEST(CalDavSync, FirstPullTakesTheObjectsWithTheListing)
{
    DavScript script;
    std::vector<std::string> multiget_bodies;
    ScriptedServer server([&](RecordedRequest const& r) {
        if (r.body.find("calendar-multiget") != std::string::npos)
            multiget_bodies.push_back(r.body);
        if (r.body.find("calendar-data") != std::string::npos && r.body.find("calendar-query") != std::string::npos)
            return multistatus(response("/cal/", "<d:resourcetype><d:collection/></d:resourcetype>")
                + object_response("/cal/a.ics", "\"a\"")
                // The server leaves out the data of b and gives c's blank: both come by multiget.
                + "<d:response><d:href>/cal/b.ics</d:href><d:propstat><d:prop><d:getetag>\"b\"</d:getetag></d:prop>"
                  "<d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop><c:calendar-data/></d:prop>"
                  "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>"
                + response("/cal/c.ics", "<d:getetag>\"c\"</d:getetag><c:calendar-data> </c:calendar-data>"));
        return script.answer(r);
    });
    auto p = open_provider(server.base_url() + "/");
    std::string const calendar = server.base_url() + "/cal/";

    auto first = p->sync(calendar, "{}", { { "pending:x", std::nullopt } });
    ASSERT_TRUE(first) << first.error().debug_string();
    EXPECT_EQ(kinds_of(server.requests()),
        (std::vector<std::string> { "PROPFIND 0", "calendar-query (data)", "calendar-multiget" }));
    ASSERT_EQ(multiget_bodies.size(), 1u);
    EXPECT_EQ(count(multiget_bodies[0], "<d:href>"), 2u);
    EXPECT_NE(multiget_bodies[0].find("<d:href>/cal/b.ics</d:href><d:href>/cal/c.ics</d:href>"), std::string::npos);
    EXPECT_EQ(first->present, (std::vector<std::string> { "/cal/a.ics", "/cal/b.ics", "/cal/c.ics" }));
    std::vector<provider::RemoteObject> const expected = {
        { "/cal/a.ics", "BEGIN:VCALENDAR\r\nX:/cal/a.ics\r\nEND:VCALENDAR\r\n", "\"a\"" },
        { "/cal/b.ics", "BEGIN:VCALENDAR\r\nX:/cal/b.ics\r\nEND:VCALENDAR\r\n", "\"b\"" },
        { "/cal/c.ics", "BEGIN:VCALENDAR\r\nX:/cal/c.ics\r\nEND:VCALENDAR\r\n", "\"b\"" },
    };
    EXPECT_EQ(first->changed, expected);
    EXPECT_EQ(first->state, R"({"syncToken":"t1","ctag":"c1"})");
}

// A server that refuses the query with the objects, or gives an answer that does not read, is listed
// and fetched the ordinary way in the same pass; one that refuses the login ends it.
TEST(CalDavSync, FirstPullFallsBackWhenTheQueryWithObjectsFails)
{
    struct Case {
        char const* what;
        CannedResponse answer;
        std::string error; // empty: the ordinary listing follows
    };
    Case const cases[] = {
        { "not implemented", status(501), "" },
        { "forbidden", status(403), "" },
        { "bad request", status(400, "<error xmlns=\"DAV:\"><supported-filter/></error>"), "" },
        { "no multistatus", status(200, "<html>hola</html>"), "" },
        { "unreadable", multistatus("<d:response><d:href>/cal/a.ics</d:href><d:propstat>"), "" },
        { "not closed", status(207, "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/cal/a.ics</d:href></d:response>"), "" },
        { "login refused", status(401), "Auth(\"401 Unauthorized\")" },
    };
    for (auto const& c : cases) {
        DavScript script;
        ScriptedServer server([&](RecordedRequest const& r) {
            if (r.body.find("calendar-data") != std::string::npos && r.body.find("calendar-query") != std::string::npos)
                return c.answer;
            return script.answer(r);
        });
        auto p = open_provider(server.base_url() + "/");
        auto pass = p->sync(server.base_url() + "/cal/", "{}", {});
        if (!c.error.empty()) {
            ASSERT_FALSE(pass) << c.what;
            EXPECT_EQ(pass.error().debug_string(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(pass) << c.what << ": " << pass.error().debug_string();
        EXPECT_EQ(kinds_of(server.requests()),
            (std::vector<std::string> { "PROPFIND 0", "calendar-query (data)", "calendar-query", "calendar-multiget" }))
            << c.what;
        EXPECT_EQ(pass->present, (std::vector<std::string> { "/cal/a.ics", "/cal/b.ics" })) << c.what;
        EXPECT_EQ(pass->changed.size(), 2u) << c.what;
    }
}

// A server that finds a whole-calendar answer too large is listed by etags and asked again by
// windows of time, halved while still too large; what no window brings comes by multiget.
TEST(CalDavSync, FirstPullByWindowsWhenTheServerLimitsTheAnswer)
{
    // Each object with the start that a time-range filter compares; "" for one no window finds.
    std::map<std::string, std::string> const starts = {
        { "/cal/a.ics", "20240301T090000Z" },
        { "/cal/b.ics", "20310701T000000Z" },
        { "/cal/old.ics", "19600101T000000Z" },
        { "/cal/late.ics", "22000101T000000Z" },
        { "/cal/none.ics", "" },
    };
    auto attribute = [](std::string const& body, std::string const& name) -> std::string {
        auto at = body.find(name + "=\"");
        return at == std::string::npos ? "" : body.substr(at + name.size() + 2, 16);
    };
    int windows = 0;
    std::vector<std::string> multiget_bodies;
    ScriptedServer server([&](RecordedRequest const& r) {
        std::string listing;
        for (auto const& [href, start] : starts)
            listing += response(href, "<d:getetag>\"" + href.substr(5, 1) + "\"</d:getetag>");
        if (r.method == "PROPFIND")
            return multistatus(response("/cal/", "<d:sync-token>t1</d:sync-token>"));
        if (r.body.find("calendar-multiget") != std::string::npos) {
            multiget_bodies.push_back(r.body);
            return multistatus(object_response("/cal/none.ics", "\"n\""));
        }
        if (r.body.find("calendar-data") == std::string::npos)
            return multistatus(listing);
        if (r.body.find("time-range") == std::string::npos)
            return status(403, R"(<d:error xmlns:d="DAV:"><d:number-of-matches-within-limits/></d:error>)");
        ++windows;
        std::string const from = attribute(r.body, "start"), to = attribute(r.body, "end");
        std::string inner;
        for (auto const& [href, start] : starts)
            if (!start.empty() && (from.empty() || start >= from) && (to.empty() || start < to))
                inner += object_response(href, "\"" + href.substr(5, 1) + "\"");
        // More than eight years is too much for this server: it answers part and says it cut the rest.
        if (!from.empty() && !to.empty() && std::stoi(to.substr(0, 4)) - std::stoi(from.substr(0, 4)) > 8)
            return multistatus(inner.substr(0, inner.find("</d:response>") + 13)
                + "<d:response><d:href>/cal/</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response>");
        return multistatus(inner);
    });
    auto p = open_provider(server.base_url() + "/");
    auto pass = p->sync(server.base_url() + "/cal/", "{}", {});
    ASSERT_TRUE(pass) << pass.error().debug_string();

    EXPECT_EQ(pass->present,
        (std::vector<std::string> { "/cal/a.ics", "/cal/b.ics", "/cal/late.ics", "/cal/none.ics", "/cal/old.ics" }));
    std::vector<std::string> ids;
    for (auto const& o : pass->changed) {
        ids.push_back(o.remote_id);
        EXPECT_EQ(o.ics, "BEGIN:VCALENDAR\r\nX:" + o.remote_id + "\r\nEND:VCALENDAR\r\n");
    }
    // In the order they arrive, each stored as it comes: the latest window first, multiget last.
    EXPECT_EQ(ids, (std::vector<std::string> { "/cal/late.ics", "/cal/a.ics", "/cal/b.ics", "/cal/old.ics", "/cal/none.ics" }));
    ASSERT_EQ(multiget_bodies.size(), 1u);
    EXPECT_EQ(count(multiget_bodies[0], "<d:href>"), 1u);
    EXPECT_GT(windows, 3);
    EXPECT_LT(windows, caldav::max_window_queries);
    EXPECT_EQ(pass->state, R"({"syncToken":"t1","ctag":null})");
}

TEST(CalDavSync, IncrementalPassFollowsTruncationAndRefusals)
{
    DavScript script;
    int reports = 0;
    script.sync_collection = [&](RecordedRequest const& r) {
        ++reports;
        if (r.body.find("<d:sync-token>s0</d:sync-token>") != std::string::npos)
            return multistatus(response("/cal/", "") + "<d:response><d:href>/cal/</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>"
                + response("/cal/a.ics", "<d:getetag>\"a\"</d:getetag>") + response("/cal/b.ics", "<d:getetag>\"new\"</d:getetag>")
                + "<d:response><d:href>/cal/more</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response>"
                + "<d:sync-token>s1</d:sync-token>");
        return multistatus("<d:response><d:href>" + r.target + "gone.ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>"
            + "<d:sync-token> s2 </d:sync-token>");
    };
    ScriptedServer server([&](RecordedRequest const& r) { return script.answer(r); });
    auto p = open_provider(server.base_url() + "/");
    std::string const calendar = server.base_url() + "/cal/";

    auto pass = p->sync(calendar, R"({"syncToken":"s0","ctag":"old"})", { { "/cal/a.ics", "\"a\"" } });
    ASSERT_TRUE(pass) << pass.error().debug_string();
    EXPECT_EQ(reports, 2);
    ASSERT_EQ(pass->changed.size(), 1u); // a.ics is known with the same etag
    EXPECT_EQ(pass->changed[0].remote_id, "/cal/b.ics");
    EXPECT_EQ(pass->removed, std::vector<std::string> { "/cal/gone.ics" });
    EXPECT_FALSE(pass->present);
    EXPECT_EQ(pass->state, R"({"syncToken":"s2","ctag":"old"})");

    // Truncated without end: fifty reports, then the pass ends with what it has.
    reports = 0;
    script.sync_collection = [&](RecordedRequest const&) {
        ++reports;
        return multistatus("<d:response><d:href>/cal/</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response>"
                           "<d:sync-token>s"
            + std::to_string(reports) + "</d:sync-token>");
    };
    auto endless = p->sync(calendar, R"({"syncToken":"s0"})", {});
    ASSERT_TRUE(endless) << endless.error().debug_string();
    EXPECT_EQ(reports, 50);
    EXPECT_EQ(endless->state, R"({"syncToken":"s50","ctag":null})");

    struct Case {
        CannedResponse answer;
        std::string expected; // empty: the full pass follows
    };
    Case const cases[] = {
        { status(403), "" },
        { status(409), "" },
        { status(400, "<error xmlns=\"DAV:\"><valid-sync-token/></error>"), "" },
        { status(400), "Other(\"sync-collection 400 Bad Request\")" },
        { status(500), "Other(\"sync-collection 500 Internal Server Error\")" },
        { multistatus("<d:response><d:href>/cal/a.ics</d:href><d:sync-token>deep</d:sync-token></d:response>"),
            "Other(\"sync-collection sin sync-token\")" },
        { multistatus("<d:sync-token>  </d:sync-token>"), "Other(\"sync-collection sin sync-token\")" },
    };
    for (auto const& c : cases) {
        script.sync_collection = [&](RecordedRequest const&) { return c.answer; };
        zeltocal::log::CaptureSink sink;
        auto r = p->sync(calendar, R"({"syncToken":"s0"})", {});
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().debug_string();
            EXPECT_TRUE(r->present);
            EXPECT_EQ(r->state, R"({"syncToken":"t1","ctag":"c1"})");
            EXPECT_TRUE(sink.contains(zeltocal::log::Level::Info, "zeltocal_core::provider::caldav",
                "sync-token caducado en " + calendar + ": sincronización completa"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().debug_string(), c.expected);
        }
    }
}

// A server that keeps saying its answer was truncated while sending a full listing each time: the
// pass stops once it holds as many entries as one answer may, as at the report limit, and the next
// pass goes on from the token it reached.
TEST(CalDavSync, IncrementalPassGathersNoMoreThanOneAnswerMayHold)
{
    size_t const per_report = caldav::MultistatusLimits {}.max_responses / 2 + 1;
    std::string page;
    for (size_t i = 0; i < per_report; ++i)
        page += "<d:response><d:href>/cal/" + std::to_string(i) + ".ics</d:href></d:response>";
    page += "<d:response><d:href>/cal/</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response>";
    int reports = 0;
    ScriptedServer server([&](RecordedRequest const&) {
        ++reports;
        return multistatus(page + "<d:sync-token>s" + std::to_string(reports) + "</d:sync-token>");
    });
    auto p = open_provider(server.base_url() + "/");
    auto pass = caldav::sync_collection(*p, server.base_url() + "/cal/", "s0");
    ASSERT_TRUE(pass) << pass.error().debug_string();
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(pass->changed.size(), 2 * per_report);
    EXPECT_EQ(pass->token, "s2");
}

TEST(CalDavSync, LoggedAddressCarriesNoCredentials)
{
    DavScript script;
    script.sync_collection = [](RecordedRequest const&) { return status(403); };
    ScriptedServer server([&](RecordedRequest const& r) { return script.answer(r); });
    auto p = open_provider(server.base_url() + "/");
    std::string const port = std::to_string(server.port());
    zeltocal::log::CaptureSink sink;
    auto r = p->sync("http://ana:secreto@127.0.0.1:" + port + "/cal/", R"({"syncToken":"s0"})", {});
    ASSERT_TRUE(r) << r.error().debug_string();
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "sync-token caducado en http://127.0.0.1:" + port + "/cal/: sincronización completa");

    auto bad = p->sync("not an address", "{}", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ProviderErrorKind::Other);
}

TEST(CalDavWrite, PreconditionsAndAnswers)
{
    CannedResponse next;
    ScriptedServer server([&](RecordedRequest const&) { return next; });
    auto p = open_provider(server.base_url() + "/dav/");

    next = status(201);
    next.headers.emplace_back("ETag", "\"v1\"");
    auto created = p->put("cal", "/dav/a.ics", std::string("\"ignored\""), "BEGIN:VCALENDAR", true);
    ASSERT_TRUE(created) << created.error().debug_string();
    EXPECT_EQ(*created, (provider::PutOutcome { "/dav/a.ics", "\"v1\"", std::nullopt, false }));
    auto seen = server.requests();
    EXPECT_EQ(seen.back().header("If-None-Match"), "*");
    EXPECT_FALSE(seen.back().has_header("If-Match"));
    EXPECT_EQ(seen.back().header("Content-Type"), "text/calendar; charset=utf-8");
    EXPECT_EQ(seen.back().body, "BEGIN:VCALENDAR");

    next = status(204);
    auto updated = p->put("cal", "/dav/a.ics", std::string("W/\"v1\""), "x", false);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->etag, std::nullopt);
    EXPECT_EQ(server.requests().back().header("If-Match"), "W/\"v1\"");
    ASSERT_TRUE(p->put("cal", "/dav/a.ics", std::nullopt, "x", false));
    EXPECT_FALSE(server.requests().back().has_header("If-Match"));
    EXPECT_FALSE(server.requests().back().has_header("If-None-Match"));

    struct Case {
        CannedResponse answer;
        std::string put, del;
    };
    std::string const long_body = "<html>" + std::string(300, 'x') + "</html>";
    Case const cases[] = {
        { status(403), "ReadOnly", "ReadOnly" },
        { status(412), "Conflict", "Conflict" },
        { status(401), "Auth(\"401 Unauthorized\")", "Auth(\"401 Unauthorized\")" },
        { status(404), "Other(\"PUT 404 Not Found: \")", "" },
        { status(410), "Other(\"PUT 410 Gone: \")", "" },
        { status(409, long_body), "Other(\"PUT 409 Conflict: " + long_body.substr(0, 200) + "…\")",
            "Other(\"DELETE 409 Conflict\")" },
        // A server that fails on its side refuses nothing: the change is tried again later.
        { status(500, long_body), "Offline(\"PUT 500 Internal Server Error\")", "Offline(\"DELETE 500 Internal Server Error\")" },
        { status(502), "Offline(\"PUT 502 Bad Gateway\")", "Offline(\"DELETE 502 Bad Gateway\")" },
        { status(504), "Offline(\"PUT 504 Gateway Timeout\")", "Offline(\"DELETE 504 Gateway Timeout\")" },
        { status(507), "Offline(\"PUT 507 Insufficient Storage\")", "Offline(\"DELETE 507 Insufficient Storage\")" },
        // A multistatus may report that nothing was stored.
        { multistatus("<d:response><d:href>/dav/a.ics</d:href><d:status>HTTP/1.1 412 Precondition Failed</d:status></d:response>"),
            "Other", "" },
    };
    for (auto const& c : cases) {
        next = c.answer;
        auto put = p->put("cal", "/dav/a.ics", std::nullopt, "x", true);
        ASSERT_FALSE(put) << c.put;
        if (c.put == "Other")
            EXPECT_TRUE(put.error().debug_string().starts_with("Other(\"PUT 207 Multi-Status: ")) << put.error().debug_string();
        else
            EXPECT_EQ(put.error().debug_string(), c.put);
        auto del = p->delete_object("cal", "/dav/a.ics", std::string("\"v\""));
        if (c.del.empty())
            EXPECT_TRUE(del) << del.error().debug_string();
        else
            EXPECT_EQ(del ? "success" : del.error().debug_string(), c.del);
    }
}

TEST(CalDavWrite, RedirectedPutKeepsItsRemoteIdAndPreconditions)
{
    ScriptedServer server([](RecordedRequest const& r) {
        if (r.target == "/dav/a.ics")
            return CannedResponse::redirect(307, "/moved/a.ics");
        CannedResponse ok = status(201);
        ok.headers.emplace_back("ETag", "\"m\"");
        return ok;
    });
    auto p = open_provider(server.base_url() + "/dav/");
    auto put = p->put("cal", "/dav/a.ics", std::string("\"e\""), "BODY", false);
    ASSERT_TRUE(put) << put.error().debug_string();
    EXPECT_EQ(put->remote_id, "/dav/a.ics");
    EXPECT_EQ(put->etag, "\"m\"");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, "/moved/a.ics");
    EXPECT_EQ(seen[1].header("If-Match"), "\"e\"");
    EXPECT_EQ(seen[1].body, "BODY");
}

namespace {

// A server whose answers are looked up by "METHOD path"; anything else is 404.
ScriptedServer::Handler routes(std::map<std::string, CannedResponse> table)
{
    return [table = std::move(table)](RecordedRequest const& r) {
        auto it = table.find(r.method + " " + r.target);
        return it == table.end() ? status(404) : it->second;
    };
}

std::string const home_listing = multistatus(
    response("/home/", "<d:resourcetype><d:collection/></d:resourcetype>")
    + response("/home/work/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Trabajo</d:displayname>"
                              "<ic:calendar-color xmlns:ic=\"http://apple.com/ns/ical/\">#FF8800FF</ic:calendar-color>"
                              "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege><d:privilege><d:all/></d:privilege></d:current-user-privilege-set>")
    + response("/home/Work%20Items/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>  </d:displayname>"
                                      "<ic:calendar-color xmlns:ic=\"http://apple.com/ns/ical/\">#abc</ic:calendar-color>"
                                      "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege></d:current-user-privilege-set>")
    + response("/home/feed/", "<d:resourcetype><d:collection/><c:calendar/><cs:subscribed/></d:resourcetype>")
    + response("/home/tasks/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Tareas</d:displayname>"))
    .body;

} // namespace

TEST(CalDavDiscovery, FindsTheHomeAndListsItsCalendars)
{
    CannedResponse listing = status(207, home_listing);
    CannedResponse principal = multistatus(response("/p/ana/", "<c:calendar-home-set><d:href>/home/</d:href></c:calendar-home-set>"));
    // The base answers 404; the well-known address redirects to the principal, which names its home.
    ScriptedServer direct(routes({
        { "PROPFIND /.well-known/caldav", CannedResponse::redirect(301, "/p/ana/") },
        { "PROPFIND /p/ana/", principal },
        { "PROPFIND /home/", listing },
    }));
    auto p = open_provider(direct.base_url() + "/dav/");
    auto listed = p->list_calendars();
    ASSERT_TRUE(listed) << listed.error().debug_string();
    std::string const base = direct.base_url();
    std::vector<provider::RemoteCalendar> const expected = {
        { base + "/home/work/", "Trabajo", "#FF8800", false, true },
        { base + "/home/Work%20Items/", "Work%20Items", "#abc", true, false },
        { base + "/home/tasks/", "Tareas", std::nullopt, false, false },
    };
    EXPECT_EQ(*listed, expected);
    auto kinds = kinds_of(direct.requests());
    EXPECT_EQ(kinds, (std::vector<std::string> { "PROPFIND 0", "PROPFIND 0", "PROPFIND 0", "PROPFIND 1" }));
    EXPECT_EQ(direct.requests()[3].body, caldav::propfind_body(caldav::listing_props));

    // A principal that names only itself has no home: that candidate gives nothing, the root is
    // tried next and answers 404, which is the last error.
    ScriptedServer server(routes({
        { "PROPFIND /.well-known/caldav", CannedResponse::redirect(301, "/p/ana/") },
        { "PROPFIND /p/ana/", multistatus(response("/p/ana/", "<d:current-user-principal><d:href>/p/ana/</d:href></d:current-user-principal>")) },
    }));
    auto q = open_provider(server.base_url() + "/dav/");
    auto nothing = q->list_calendars();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().debug_string(), "Other(\"PROPFIND 404 Not Found\")");
}

TEST(CalDavDiscovery, FailuresAndShortcuts)
{
    std::string const calendar_itself
        = multistatus(response("/home/work/", "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>")).body;
    struct Case {
        char const* what;
        std::map<std::string, CannedResponse> table;
        std::string expected; // the error's debug form, or "ok:<first calendar path>"
        size_t requests;
    };
    Case const cases[] = {
        { "the base is a calendar: its parent is the home",
            { { "PROPFIND /home/work/", status(207, calendar_itself) }, { "PROPFIND /home/", status(207, home_listing) } },
            "ok:/home/work/", 2 },
        { "wrong credentials stop at the first candidate", { { "PROPFIND /home/work/", status(401) } },
            "Auth(\"401 Unauthorized\")", 1 },
        { "a 403 is Auth too", { { "PROPFIND /home/work/", status(403) } }, "Auth(\"403\")", 1 },
        { "a principal that answers 404 ends the listing",
            { { "PROPFIND /home/work/",
                multistatus(response("/home/work/", "<d:current-user-principal><d:href>/p/</d:href></d:current-user-principal>")) } },
            "Other(\"PROPFIND 404 Not Found\")", 2 },
        { "nothing useful anywhere",
            { { "PROPFIND /home/work/", multistatus("") }, { "PROPFIND /.well-known/caldav", multistatus("") },
                { "PROPFIND /", multistatus("") } },
            "Other(\"no se encontró el servidor CalDAV\")", 3 },
        { "an empty home",
            { { "PROPFIND /home/work/", status(207, calendar_itself) }, { "PROPFIND /home/", multistatus("") } }, "ok:", 2 },
    };
    for (auto const& c : cases) {
        ScriptedServer server(routes(c.table));
        auto p = open_provider(server.base_url() + "/home/work");
        auto listed = p->list_calendars();
        if (c.expected.starts_with("ok:")) {
            ASSERT_TRUE(listed) << c.what << ": " << listed.error().debug_string();
            std::string first = listed->empty() ? "" : listed->front().remote_id.substr(server.base_url().size());
            EXPECT_EQ("ok:" + first, c.expected) << c.what;
        } else {
            ASSERT_FALSE(listed) << c.what;
            EXPECT_EQ(listed.error().debug_string(), c.expected) << c.what;
        }
        EXPECT_EQ(server.requests().size(), c.requests) << c.what;
    }
}

// An answer served as XML without a charset, whose declaration names its encoding: its texts and hrefs
// read in that encoding, through the calendar list (read whole) and the first pull (read as it
// arrives) alike.
TEST(CalDavCharset, TheXmlDeclarationNamesTheEncodingWhenTheMediaTypeDoesNot)
{
    struct Case {
        char const* encoding;
        std::string word; // as sent
        std::string text; // as read
    };
    Case const cases[] = {
        { "ISO-8859-1", "Reuni\xF3n en M\xE1laga", "Reuni\xC3\xB3n en M\xC3\xA1laga" },
        { "windows-1252", "Cena \x80 20 \x93s\xED\x94", "Cena \xE2\x82\xAC 20 \xE2\x80\x9Cs\xC3\xAD\xE2\x80\x9D" },
    };
    for (auto const& c : cases) {
        std::string const open = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding
            + "\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">";
        ScriptedServer server([&](RecordedRequest const& r) {
            std::string inner;
            if (r.method == "PROPFIND")
                inner = response(r.target, "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>" + c.word
                        + "</d:displayname><c:calendar-home-set><d:href>/dav/</d:href></c:calendar-home-set>"
                          "<d:sync-token>t1</d:sync-token>");
            else
                inner = response("/dav/cal/" + c.word + ".ics", "<d:getetag>\"1\"</d:getetag><c:calendar-data>BEGIN:VCALENDAR\r\n"
                        "BEGIN:VEVENT\r\nUID:1\r\nDTSTART:20250601T100000Z\r\nSUMMARY:" + c.word
                        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n</c:calendar-data>");
            CannedResponse out = status(207, open + inner + "</d:multistatus>");
            out.headers.emplace_back("Content-Type", "application/xml");
            return out;
        });
        auto p = open_provider(server.base_url() + "/dav/");
        auto calendars = p->list_calendars();
        ASSERT_TRUE(calendars) << c.encoding << ": " << calendars.error().debug_string();
        ASSERT_EQ(calendars->size(), 1u) << c.encoding;
        EXPECT_EQ(calendars->front().name, c.text) << c.encoding;

        auto pass = p->sync(server.base_url() + "/dav/cal/", "{}", {});
        ASSERT_TRUE(pass) << c.encoding << ": " << pass.error().debug_string();
        ASSERT_EQ(pass->changed.size(), 1u) << c.encoding;
        EXPECT_EQ(pass->changed[0].remote_id, "/dav/cal/" + c.text + ".ics") << c.encoding;
        EXPECT_NE(pass->changed[0].ics.find("SUMMARY:" + c.text + "\r\n"), std::string::npos) << pass->changed[0].ics;
    }
}

// Answers that a hostile server sends to make the program take its memory, through the provider's
// own calls: each is refused with an error that says why (its code), and a real answer of the same
// kind, in another charset, still reads.
TEST(CalDavLimits, HostileAnswersAreRefusedWithAClearError)
{
    std::string const open = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
    std::string empty_responses = open;
    for (int i = 0; i < 300'000; ++i)
        empty_responses += "<d:response/>";
    empty_responses += "</d:multistatus>";
    CannedResponse bomb = status(207, gzip(empty_responses)); // about 4 MB unpacked, a few KB packed
    bomb.headers.emplace_back("Content-Encoding", "gzip");

    std::string listing = open;
    for (int i = 0; listing.size() <= caldav::max_small_answer_bytes; ++i)
        listing += response("/cal/" + std::to_string(i) + ".ics", "<d:getetag>\"" + std::to_string(i) + "\"</d:getetag>");
    listing += "</d:multistatus>";

    // Every byte becomes three in UTF-8: a third of the limit on the wire, the whole of it as text.
    std::string widened = open + "<d:response><d:href>/"
        + std::string(caldav::max_small_answer_bytes / 3 + 1, '\x80') + "</d:href></d:response></d:multistatus>";
    CannedResponse tripled = status(207, widened);
    tripled.headers.emplace_back("Content-Type", "application/xml; charset=windows-1252");

    std::string wide_response = open + "<d:response><d:href>/a</d:href><d:propstat><d:prop>";
    for (int i = 0; i < 5000; ++i)
        wide_response += "<d:p/>";
    wide_response += "</d:prop></d:propstat></d:response></d:multistatus>";

    struct Case {
        char const* name;
        CannedResponse answer;
        std::string code;
    };
    Case const cases[] = {
        { "compressed empty responses", bomb, std::string(caldav::multistatus_limit_code) },
        { "a listing past its size", status(207, listing), http::TOO_LARGE_CODE },
        { "a charset that triples the text", tripled, http::TOO_LARGE_CODE },
        { "a response of too many properties", status(207, wide_response), std::string(caldav::multistatus_limit_code) },
    };
    for (auto const& c : cases) {
        ScriptedServer server([&](RecordedRequest const&) { return c.answer; });
        auto p = open_provider(server.base_url() + "/dav/");
        auto listed = p->list_calendars();
        ASSERT_FALSE(listed) << c.name;
        EXPECT_EQ(listed.error().kind, ProviderErrorKind::Other) << c.name;
        EXPECT_EQ(listed.error().error.code(), c.code) << c.name << ": " << listed.error().error.to_string();
    }

    // One object by GET past what one object may hold.
    ScriptedServer large([&](RecordedRequest const&) {
        return status(200, "BEGIN:VCALENDAR\r\nX:" + std::string(caldav::max_object_bytes, 'x') + "\r\nEND:VCALENDAR\r\n");
    });
    auto p = open_provider(large.base_url() + "/dav/");
    auto fetched = p->get_object("", "/dav/a.ics");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().error.code(), http::TOO_LARGE_CODE) << fetched.error().error.to_string();

    // A calendar list in windows-1252, read as it arrives.
    ScriptedServer western([&](RecordedRequest const& r) {
        CannedResponse out = status(207,
            open + response(r.target, "<d:resourcetype><d:collection/><c:calendar xmlns:c=\"urn:ietf:params:xml:ns:caldav\"/></d:resourcetype>"
                "<d:displayname>Calendario de Mar\xED" "a</d:displayname><c:calendar-home-set xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:href>/dav/</d:href></c:calendar-home-set>")
                + "</d:multistatus>");
        out.headers.emplace_back("Content-Type", "application/xml; charset=iso-8859-1");
        return out;
    });
    auto q = open_provider(western.base_url() + "/dav/");
    auto calendars = q->list_calendars();
    ASSERT_TRUE(calendars) << calendars.error().debug_string();
    ASSERT_EQ(calendars->size(), 1u);
    EXPECT_EQ(calendars->front().name, "Calendario de Mar\xC3\xAD" "a");
}
