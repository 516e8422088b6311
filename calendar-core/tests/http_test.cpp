#include <zeltocal_core/http.h>
#include <zeltocal_core/http_form.h>
#include <zeltocal_core/provider/provider.h>

#include "support/gzip.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>


#include <atomic>
#include <condition_variable>
#include <mutex>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace http = zeltocal_core::http;
namespace provider = zeltocal_core::provider;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

namespace {

http::Client client(http::ClientOptions options = {})
{
    auto c = http::Client::open(std::move(options));
    EXPECT_TRUE(c.has_value());
    return c.release_value();
}

CannedResponse ok(std::string body = "", std::string content_type = "")
{
    CannedResponse r;
    r.body = std::move(body);
    if (!content_type.empty())
        r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

ScriptedServer::Handler always(CannedResponse response)
{
    return [response](RecordedRequest const&) { return response; };
}

} // namespace

TEST(HttpClient, SendsMethodHeadersBodyAndUserAgent)
{
    ScriptedServer server([](RecordedRequest const&) {
        CannedResponse r = ok("<multistatus/>", "application/xml; charset=utf-8");
        r.status = 207;
        r.reason = "whatever the server says";
        r.headers.emplace_back("DAV", "1, 2, calendar-access");
        r.headers.emplace_back("ETag", "\"abc\"");
        return r;
    });
    auto c = client();
    http::Request request;
    request.method = "PROPFIND";
    request.url = server.base_url() + "/dav/cal/";
    request.headers = { { "Depth", "1" }, { "Content-Type", "application/xml; charset=utf-8" }, { "X-Empty", "" } };
    request.body = "<propfind xmlns=\"DAV:\"/>";
    auto answer = c.send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();

    EXPECT_EQ(answer->status, 207);
    EXPECT_EQ(answer->reason, "Multi-Status"); // our table, not the server's words
    EXPECT_EQ(answer->status_line(), "207 Multi-Status");
    EXPECT_EQ(answer->body, "<multistatus/>");
    EXPECT_EQ(answer->header("etag"), "\"abc\"");
    EXPECT_EQ(answer->header("dav"), "1, 2, calendar-access");
    EXPECT_FALSE(answer->header("Location").has_value());

    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PROPFIND");
    EXPECT_EQ(seen[0].target, "/dav/cal/");
    EXPECT_EQ(seen[0].header("Depth"), "1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_TRUE(seen[0].has_header("X-Empty"));
    EXPECT_EQ(seen[0].header("User-Agent"), http::default_user_agent());
    EXPECT_FALSE(seen[0].has_header("Expect"));
    EXPECT_EQ(seen[0].body, "<propfind xmlns=\"DAV:\"/>");
}

TEST(HttpClient, MethodsWithAndWithoutBodies)
{
    ScriptedServer server(always(ok()));
    auto c = client();
    struct Case {
        std::string method;
        std::optional<std::string> body;
    };
    Case const cases[] = { { "GET", std::nullopt }, { "DELETE", std::nullopt }, { "PUT", "BEGIN:VCALENDAR" },
        { "POST", "a=b" }, { "REPORT", "<x/>" }, { "PATCH", "{}" }, { "HEAD", std::nullopt } };
    for (auto const& c_ : cases) {
        http::Request request;
        request.method = c_.method;
        request.url = server.base_url() + "/x";
        request.body = c_.body;
        auto answer = c.send(request);
        ASSERT_TRUE(answer.has_value()) << c_.method << ": " << answer.error().to_string();
        EXPECT_EQ(answer->status, 200);
    }
    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].body, cases[i].body.value_or(""));
        // A body goes without a content type the caller did not choose.
        EXPECT_FALSE(seen[i].has_header("Content-Type")) << cases[i].method;
    }
}

TEST(HttpClient, BasicAndBearerAuthorization)
{
    ScriptedServer server(always(ok()));
    auto c = client();
    http::Request request;
    request.url = server.base_url() + "/";
    request.auth = http::Authorization::basic("ana", "pa:ss");
    ASSERT_TRUE(c.send(request).has_value());
    request.auth = http::Authorization::bearer("tok.en-1");
    ASSERT_TRUE(c.send(request).has_value());
    request.auth = {};
    ASSERT_TRUE(c.send(request).has_value());

    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("Authorization"), "Basic YW5hOnBhOnNz"); // "ana:pa:ss"
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok.en-1");
    EXPECT_FALSE(seen[2].has_header("Authorization"));
}

// libcurl refuses a string option past its length limit (8,000,000 bytes): the request must then fail
// rather than go out without that option, here without its Authorization header.
TEST(HttpClient, AnOptionLibcurlRefusesFailsTheRequestBeforeItIsSent)
{
    ScriptedServer server(always(ok()));
    auto c = client();
    http::Request request;
    request.url = server.base_url() + "/";
    request.auth = http::Authorization::bearer(std::string(10'000'000, 't'));
    auto answer = c.send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, http::FailureKind::Other);
    EXPECT_EQ(answer.error().delivery, http::Delivery::NotSent);
    EXPECT_TRUE(server.requests().empty());

    // The handle is fine for the next request.
    request.auth = http::Authorization::bearer("corto");
    ASSERT_TRUE(c.send(request).has_value());
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer corto");
}

TEST(HttpClient, RefusesHeaderInjectionAndBadMethods)
{
    ScriptedServer server(always(ok()));
    auto c = client();
    struct Case {
        std::string method;
        http::Headers headers;
        http::Authorization auth;
    };
    Case const cases[] = {
        { "PUT", { { "If-Match", "\"e\"\r\nX-Evil: 1" } }, {} },
        { "PUT", { { "If-Match", "\"e\"\nX-Evil: 1" } }, {} },
        { "PUT", { { "Bad Name", "v" } }, {} },
        { "GET\r\nX-Evil:", {}, {} },
        { "GET", {}, http::Authorization::bearer("t\r\nX-Evil: 1") },
    };
    for (auto const& c_ : cases) {
        http::Request request { c_.method, server.base_url() + "/", c_.headers, std::nullopt, c_.auth };
        auto answer = c.send(request);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, http::FailureKind::Other);
    }
    EXPECT_TRUE(server.requests().empty());

    http::Request ftp;
    ftp.url = "ftp://127.0.0.1/x";
    auto answer = c.send(ftp);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, http::FailureKind::Other);
}

TEST(HttpClient, CallerSeesRedirects)
{
    ScriptedServer server(always(CannedResponse::redirect(301, "/elsewhere/")));
    auto c = client();
    auto answer = c.send({ "PROPFIND", server.base_url() + "/.well-known/caldav", {}, std::nullopt, {} });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 301);
    EXPECT_EQ(answer->header("Location"), "/elsewhere/");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ClientFollowsRedirectsUpToItsLimit)
{
    // /r/N redirects to /r/N-1 (relative), /r/0 answers.
    ScriptedServer server([](RecordedRequest const& r) {
        int const n = std::stoi(r.target.substr(3));
        if (n == 0)
            return ok("fin");
        return CannedResponse::redirect(n % 2 ? 302 : 307, std::to_string(n - 1));
    });
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    options.max_redirects = 3;
    auto c = client(options);

    auto three = c.send({ "GET", server.base_url() + "/r/3", {}, std::nullopt, {} });
    ASSERT_TRUE(three.has_value()) << three.error().to_string();
    EXPECT_EQ(three->status, 200);
    EXPECT_EQ(three->body, "fin");
    EXPECT_EQ(three->url, server.base_url() + "/r/0");

    auto four = c.send({ "GET", server.base_url() + "/r/4", {}, std::nullopt, {} });
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error().kind, http::FailureKind::Other);
    EXPECT_EQ(four.error().to_string(), "demasiadas redirecciones");
    EXPECT_EQ(server.requests().size(), 4u + 4u);
}

TEST(HttpClient, RedirectMethodRules)
{
    // 303 turns a PUT into a GET without body; 307 repeats it with method, body and preconditions.
    ScriptedServer server([](RecordedRequest const& r) {
        if (r.target == "/see-other")
            return CannedResponse::redirect(303, "/done");
        if (r.target == "/temporary")
            return CannedResponse::redirect(307, "/done");
        return ok();
    });
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    auto c = client(options);
    for (auto path : { "/see-other", "/temporary" }) {
        http::Request put { "PUT", server.base_url() + path, { { "If-Match", "\"1\"" }, { "Content-Type", "text/calendar" } },
            "BODY", {} };
        ASSERT_TRUE(c.send(put).has_value());
    }
    auto const seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].has_header("Content-Type"));
    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(seen[3].body, "BODY");
    EXPECT_EQ(seen[3].header("If-Match"), "\"1\"");
}

// A redirect that would repeat the request's body is followed within its origin only; one that drops
// the body (303, or 301 and 302 of a POST) may lead anywhere.
TEST(HttpClient, ABodyNeverFollowsARedirectToAnotherOrigin)
{
    ScriptedServer other(always(ok("otro")));
    ScriptedServer first([&](RecordedRequest const& r) {
        if (r.target.starts_with("/same/"))
            return CannedResponse::redirect(std::stoi(r.target.substr(6)), "/landing");
        if (r.target.starts_with("/away/"))
            return CannedResponse::redirect(std::stoi(r.target.substr(6)), other.base_url() + "/landing");
        return ok("propio");
    });
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    auto c = client(options);
    struct Case {
        char const* method;
        char const* path;
        char const* body; // what reaches the end of the redirect; empty: refused
    };
    static constexpr Case cases[] = {
        { "PATCH", "/away/307", "" },
        { "POST", "/away/308", "" },
        { "PUT", "/away/301", "" },
        { "PUT", "/away/302", "" },
        { "PATCH", "/same/307", "propio" },
        { "PUT", "/same/308", "propio" },
        { "POST", "/away/302", "otro" },
        { "PUT", "/away/303", "otro" },
    };
    for (auto const& k : cases) {
        size_t const before = other.requests().size();
        auto answer = c.send({ k.method, first.base_url() + k.path, {}, std::string("{\"subject\":\"Privado\"}"), {} });
        if (std::string_view(k.body).empty()) {
            ASSERT_FALSE(answer.has_value()) << k.method << " " << k.path;
            EXPECT_EQ(answer.error().kind, http::FailureKind::Other);
            EXPECT_EQ(other.requests().size(), before) << k.method << " " << k.path;
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << k.method << " " << k.path << ": " << answer.error().to_string();
        EXPECT_EQ(answer->body, k.body) << k.method << " " << k.path;
    }
    for (auto const& r : other.requests())
        EXPECT_EQ(r.body, "") << r.method;
}

TEST(HttpClient, CredentialsStayWithTheirOrigin)
{
    ScriptedServer other(always(ok("otro")));
    ScriptedServer first([&](RecordedRequest const& r) {
        if (r.target == "/same")
            return CannedResponse::redirect(302, "/landing");
        if (r.target == "/away")
            return CannedResponse::redirect(302, other.base_url() + "/landing");
        return ok();
    });
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    auto c = client(options);
    ASSERT_TRUE(c.send({ "GET", first.base_url() + "/same", {}, std::nullopt, http::Authorization::basic("a", "b") }));
    auto away = c.send({ "GET", first.base_url() + "/away", {}, std::nullopt, http::Authorization::bearer("tok") });
    ASSERT_TRUE(away.has_value());
    EXPECT_EQ(away->body, "otro");

    auto const seen = first.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].has_header("Authorization")); // /landing on the same origin
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
}

TEST(HttpClient, HttpsToHttpRedirectWithCredentialsIsRefused)
{
    ScriptedServer plain(always(ok("en claro")));
    ScriptedServer secure([&](RecordedRequest const& r) {
        if (r.target == "/to-plain")
            return CannedResponse::redirect(301, plain.base_url() + "/dav/");
        return ok("seguro");
    }, ScriptedServer::Tls::On);
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    options.ca_file = ScriptedServer::certificate_file();
    auto c = client(options);

    auto refused = c.send({ "GET", secure.base_url() + "/to-plain", {}, std::nullopt, http::Authorization::basic("ana", "secreto") });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, http::FailureKind::Other);
    EXPECT_EQ(refused.error().error.message(), "redirección de https a http rechazada");
    std::string const with_user = "https://ana:secreto@" + secure.base_url().substr(8) + "/to-plain";
    auto in_address = c.send({ "GET", with_user, {}, std::nullopt, {} });
    ASSERT_FALSE(in_address.has_value());
    EXPECT_EQ(in_address.error().error.message(), "redirección de https a http rechazada");
    EXPECT_TRUE(plain.requests().empty());

    // Without credentials there is nothing to leak; the feed may move to plain http.
    auto allowed = c.send({ "GET", secure.base_url() + "/to-plain", {}, std::nullopt, {} });
    ASSERT_TRUE(allowed.has_value()) << allowed.error().to_string();
    EXPECT_EQ(allowed->body, "en claro");
}

TEST(RedirectTarget, JudgesTargets)
{
    using http::Credentials;
    struct Case {
        std::string_view from, location;
        Credentials credentials;
        std::string_view target; // empty: refused
    };
    static constexpr Case cases[] = {
        { "https://a.example/dav/cal/", "../x/", Credentials::Sent, "https://a.example/dav/x/" },
        { "https://a.example/dav/", "/principals/ana/", Credentials::Sent, "https://a.example/principals/ana/" },
        { "https://a.example/.well-known/caldav", "https://b.example:8443/dav/", Credentials::Sent,
            "https://b.example:8443/dav/" },
        { "http://a.example/", "https://a.example/", Credentials::Sent, "https://a.example/" },
        { "http://a.example/", "http://b.example/", Credentials::Sent, "http://b.example/" },
        { "https://a.example/", "http://a.example/dav/", Credentials::Sent, "" },
        { "https://a.example/", "HTTP://a.example/dav/", Credentials::Sent, "" },
        { "https://a.example/", "http://a.example/feed.ics", Credentials::None, "http://a.example/feed.ics" },
        { "https://a.example/", "ftp://a.example/x", Credentials::None, "" },
        { "https://a.example/", "file:///etc/passwd", Credentials::None, "" },
        { "https://a.example/", "javascript:alert(1)", Credentials::None, "" },
    };
    for (auto const& c : cases) {
        auto got = http::redirect_target(c.from, c.location, c.credentials);
        if (c.target.empty())
            EXPECT_FALSE(got.has_value()) << c.location << " -> " << got.value_or("");
        else
            EXPECT_EQ(got.value_or("(refused)"), c.target) << c.location;
    }
}

TEST(HttpClient, BodyDecodedByCharset)
{
    struct Case {
        std::string bytes, content_type, text;
    };
    Case const cases[] = {
        { "caf\xC3\xA9", "text/calendar", "caf\xC3\xA9" },
        { "caf\xE9", "text/calendar", "caf\xEF\xBF\xBD" }, // UTF-8 when none named: bad byte replaced
        { "caf\xE9", "text/calendar; charset=ISO-8859-1", "caf\xC3\xA9" },
        { "caf\xE9", "text/calendar;charset=\"latin1\"", "caf\xC3\xA9" },
        { "\x80 \x9D", "text/plain; charset=windows-1252", "\xE2\x82\xAC \xC2\x9D" },
        { "a\xE9", "text/plain; charset=us-ascii", "a\xC3\xA9" }, // read as windows-1252, as browsers do
        { "\xEF\xBB\xBF" "BEGIN", "text/calendar; charset=iso-8859-1", "BEGIN" }, // the BOM decides
        { std::string("\xFF\xFE" "A\0\xE9\0", 6), "text/plain", "A\xC3\xA9" },
        { std::string("\0A\xD8\x3D\xDE\x00", 6), "text/plain; charset=utf-16be", "A\xF0\x9F\x98\x80" },
        { std::string("\0A\xDE\x00\0", 5), "text/plain; charset=utf-16be", "A\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "ok\xFF", "text/plain; charset=koi8-r", "ok\xEF\xBF\xBD" }, // unknown charsets as UTF-8
        // XML without a charset: the document names its encoding.
        { "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>M\xE1laga</a>", "application/xml",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>M\xC3\xA1laga</a>" },
        { "<?xml version='1.0' encoding = 'windows-1252' ?>\x80", "text/xml", "<?xml version='1.0' encoding = 'windows-1252' ?>\xE2\x82\xAC" },
        { "<?xml version=\"1.0\" encoding=\"latin1\"?>\xE9", "application/calendar+xml", "<?xml version=\"1.0\" encoding=\"latin1\"?>\xC3\xA9" },
        { "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xE9", "Application/XML ; q=1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xC3\xA9" },
        { std::string("<\0?\0x\0m\0l\0 \0?\0>\0\xE9\0", 18), "application/xml", "<?xml ?>\xC3\xA9" },
        { std::string("\0<\0?\0x\0m\0l\0 \0?\0>\0\xE9", 18), "application/xml", "<?xml ?>\xC3\xA9" },
        // The charset parameter, then the byte-order mark, outrank the declaration; only XML is read so.
        { "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xE9", "application/xml; charset=utf-8",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xEF\xBF\xBD" },
        { "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xC3\xA9", "application/xml",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xC3\xA9" },
        { "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xE9", "text/calendar", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xEF\xBF\xBD" },
        // No declaration, one that names no encoding, or one this reader has no decoder for: UTF-8.
        { "<a>\xE9</a>", "application/xml", "<a>\xEF\xBF\xBD</a>" },
        { "<?xml version=\"1.0\"?>\xE9", "application/xml", "<?xml version=\"1.0\"?>\xEF\xBF\xBD" },
        { "<?xml version=\"1.0\" myencoding=\"latin1\"?>\xE9", "application/xml", "<?xml version=\"1.0\" myencoding=\"latin1\"?>\xEF\xBF\xBD" },
        { "<?xml version=\"1.0\" encoding=\"koi8-r\"?>\xE9", "application/xml", "<?xml version=\"1.0\" encoding=\"koi8-r\"?>\xEF\xBF\xBD" },
        { "<?xml encoding=\"latin1\"", "application/xml", "<?xml encoding=\"latin1\"" },
        { "<?", "application/xml", "<?" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(http::decode_body(c.bytes, c.content_type), c.text) << c.content_type;

    // Piece by piece, cut anywhere (inside a byte-order mark, a UTF-8 sequence, a UTF-16 unit or a
    // surrogate pair), the decoder gives what decoding the whole body gives.
    std::vector<Case> pieces(std::begin(cases), std::end(cases));
    pieces.push_back({ "\xEF\xBB\xBF" "a\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82" "b\xC3", "text/plain", "" });
    pieces.push_back({ std::string("\xFE\xFF\0A\xD8\x3D\xDE\x00\xD8\x3D\0B", 12), "text/plain", "" });
    pieces.push_back({ "\xFF", "text/plain; charset=latin1", "" });
    for (auto const& c : pieces) {
        std::string const whole = http::decode_body(c.bytes, c.content_type);
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            for (size_t second = cut; second <= c.bytes.size(); ++second) {
                http::BodyDecoder decoder(c.content_type);
                std::string out = decoder.decode(std::string_view(c.bytes).substr(0, cut));
                out += decoder.decode(std::string_view(c.bytes).substr(cut, second - cut));
                out += decoder.decode(std::string_view(c.bytes).substr(second));
                out += decoder.finish();
                EXPECT_EQ(out, whole) << c.content_type << " cut at " << cut << " and " << second;
            }
        }
    }

    // And through a real answer.
    ScriptedServer server(always(ok("Mar\xED" "a", "text/plain; charset=iso-8859-1")));
    auto c = client();
    auto answer = c.send({ "GET", server.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "Mar\xC3\xAD" "a");
}

TEST(HttpClient, TimeOutIsOffline)
{
    CannedResponse slow = ok("tarde");
    slow.delay = std::chrono::seconds(10);
    ScriptedServer server(always(slow));
    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(200);
    auto c = client(options);
    auto answer = c.send({ "GET", server.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, http::FailureKind::Timeout);
    EXPECT_EQ(provider::from_http_error(answer.error()).kind, provider::ProviderErrorKind::Offline);
}

// A stall limit ends a request that stopped moving, and only that: an answer that keeps coming,
// however slowly, arrives whole, even past the time a whole-request limit would have allowed.
TEST(HttpClient, StallLimitEndsOnlyARequestThatStopsMoving)
{
    std::string const body(24 << 10, 'a');
    ScriptedServer server(always(ok(body)));
    zeltocal_test::AnswerDroppingProxy link(server.port());
    link.slow_down(12 << 10); // two seconds for the answer
    CannedResponse silent = ok("tarde");
    silent.delay = std::chrono::seconds(10);
    ScriptedServer stalled(always(silent));

    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds(0);
    options.stall_timeout = std::chrono::seconds(1);
    auto c = client(options);
    auto slow = c.send({ "GET", link.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_TRUE(slow.has_value()) << slow.error().to_string();
    EXPECT_EQ(slow->body, body);

    auto stopped = c.send({ "GET", stalled.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, http::FailureKind::Timeout);
}

// A server may think before the first byte of its answer for longer than a stall is allowed; once
// the answer comes it must keep coming, and a byte now and then is no answer that keeps coming.
TEST(HttpClient, AServerMayThinkBeforeItsAnswerButNotTrickleIt)
{
    struct Case {
        char const* what;
        std::chrono::milliseconds first_byte; // what the client gives the server to think
        std::chrono::milliseconds think;
        std::chrono::milliseconds per_byte; // zero: the answer comes at once
        bool arrives;
    };
    using std::chrono::milliseconds;
    Case const cases[] = {
        { "thinks past the stall limit, then answers", milliseconds(5000), milliseconds(2500), {}, true },
        { "thinks past its first-byte limit", milliseconds(2000), milliseconds(6000), {}, false },
        { "trickles a byte every 300 ms", milliseconds(20000), {}, milliseconds(300), false },
    };
    std::string const body(60, 'x');
    ScriptedServer server(always(ok(body)));
    for (auto const& c : cases) {
        zeltocal_test::AnswerDroppingProxy link(server.port());
        link.think(c.think);
        link.trickle(c.per_byte);
        http::ClientOptions options;
        options.timeout = std::chrono::seconds(120);
        options.stall_timeout = std::chrono::seconds(1);
        options.stall_bytes_per_second = 8;
        options.first_byte_timeout = c.first_byte;
        auto c_client = client(options);
        auto answer = c_client.send({ "GET", link.base_url() + "/", {}, std::nullopt, {} });
        if (c.arrives) {
            ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error().to_string();
            EXPECT_EQ(answer->body, body) << c.what;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.what;
            EXPECT_EQ(answer.error().kind, http::FailureKind::Timeout) << c.what << ": " << answer.error().to_string();
        }
    }
}

// A deadline of the calling thread ends every request of the work it bounds, the one under way and
// those begun after it; other threads' requests go on.
TEST(HttpClient, AThreadsDeadlineEndsItsRequests)
{
    ScriptedServer server(always(ok("tarde")));
    zeltocal_test::AnswerDroppingProxy link(server.port());
    link.trickle(std::chrono::milliseconds(200));
    auto c = client(); // a minute for the whole request, no stall limit
    {
        auto const began = std::chrono::steady_clock::now();
        http::DeadlineScope bounded(began + std::chrono::milliseconds(500));
        auto cut = c.send({ "GET", link.base_url() + "/", {}, std::nullopt, {} });
        ASSERT_FALSE(cut.has_value());
        EXPECT_EQ(cut.error().kind, http::FailureKind::Timeout) << cut.error().to_string();
        std::this_thread::sleep_until(began + std::chrono::milliseconds(500));
        EXPECT_TRUE(http::DeadlineScope::expired());
        size_t const sent = server.requests().size();
        auto late = c.send({ "GET", server.base_url() + "/", {}, std::nullopt, {} });
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error().kind, http::FailureKind::Timeout);
        EXPECT_EQ(server.requests().size(), sent) << "nothing is sent once the time is out";
    }
    EXPECT_FALSE(http::DeadlineScope::expired());
    auto after = c.send({ "GET", server.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(after->body, "tarde");
}

// A feed's host name is resolved once, by the client's own resolver (libcurl connects to what it
// found), and a resolver that hangs holds the request no longer than its time limit.
TEST(HttpClient, AFeedsHostIsResolvedOnceAndWithinTheRequestsTime)
{
    ScriptedServer server(always(ok("feed")));
    std::string const url = "http://feed.zelto.invalid:" + std::to_string(server.port()) + "/cal.ics";
    struct Hanging {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::atomic<int> calls = 0;
        std::atomic<bool> hang = false;
    };
    auto hanging = std::make_shared<Hanging>();
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    options.redirect_limits = http::RedirectLimits::Feed;
    options.timeout = std::chrono::seconds(1);
    options.is_public_address = [](std::string_view) { return true; };
    options.resolve = [hanging](std::string const& name, std::string const&) -> std::vector<std::string> {
        ++hanging->calls;
        if (hanging->hang) {
            std::unique_lock lock(hanging->mutex);
            hanging->released.wait_for(lock, std::chrono::seconds(30), [&] { return hanging->release; });
        }
        return name == "feed.zelto.invalid" ? std::vector<std::string> { "127.0.0.1" } : std::vector<std::string> {};
    };
    auto c = client(options);
    auto found = c.send({ "GET", url, {}, std::nullopt, {} });
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->body, "feed");
    EXPECT_EQ(hanging->calls, 1);

    hanging->hang = true;
    auto held = c.send({ "GET", url, {}, std::nullopt, {} });
    bool const still_resolving = [&] {
        std::lock_guard lock(hanging->mutex);
        return !hanging->release;
    }();
    {
        std::lock_guard lock(hanging->mutex);
        hanging->release = true;
    }
    hanging->released.notify_all();
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().kind, http::FailureKind::Timeout) << held.error().to_string();
    EXPECT_TRUE(still_resolving);
}

TEST(HttpClient, RefusedConnectionIsOffline)
{
    auto c = client();
    std::string const url = "http://ana:secreto@127.0.0.1:" + std::to_string(zeltocal_test::closed_port()) + "/dav/";
    auto answer = c.send({ "GET", url, {}, std::nullopt, {} });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, http::FailureKind::Connect);
    EXPECT_EQ(answer.error().delivery, http::Delivery::NotSent);
    auto const error = provider::from_http_error(answer.error());
    EXPECT_EQ(error.kind, provider::ProviderErrorKind::Offline);
    EXPECT_TRUE(error.to_string().starts_with("sin conexión: no se pudo conectar")) << error.to_string();
    EXPECT_EQ(error.to_string().find("secreto"), std::string::npos) << error.to_string();
}

TEST(HttpClient, TlsFailuresAreOffline)
{
    ScriptedServer secure(always(ok("seguro")), ScriptedServer::Tls::On);
    ScriptedServer plain(always(ok("en claro")));

    // A certificate the system does not trust, and a server that does not speak TLS at all.
    auto c = client();
    for (auto url : { secure.base_url() + "/", "https://127.0.0.1:" + std::to_string(plain.port()) + "/" }) {
        auto answer = c.send({ "GET", url, {}, std::nullopt, {} });
        ASSERT_FALSE(answer.has_value()) << url;
        EXPECT_EQ(answer.error().kind, http::FailureKind::Tls) << answer.error().to_string();
        EXPECT_EQ(provider::from_http_error(answer.error()).kind, provider::ProviderErrorKind::Offline);
    }

    // The same server is reached once its certificate is trusted: verification did the refusing.
    http::ClientOptions trusting;
    trusting.ca_file = ScriptedServer::certificate_file();
    auto t = client(trusting);
    auto answer = t.send({ "GET", secure.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->body, "seguro");

    // ... but only under the name the certificate holds (the address, not "localhost").
    auto wrong_name = t.send({ "GET", "https://localhost:" + std::to_string(secure.port()) + "/", {}, std::nullopt, {} });
    ASSERT_FALSE(wrong_name.has_value());
    EXPECT_EQ(wrong_name.error().kind, http::FailureKind::Tls) << wrong_name.error().to_string();
}

// The server read the request and closed without a word: it may have acted on it, so the failure
// says the request may have been received, and a retry later is in order (Offline).
TEST(HttpClient, AHangUpAfterTheRequestIsOfflineAndMaybeReceived)
{
    CannedResponse hang;
    hang.hang_up = true;
    ScriptedServer server(always(hang));
    auto c = client();
    auto answer = c.send({ "PUT", server.base_url() + "/a.ics", {}, std::string("BEGIN:VCALENDAR"), {} });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, http::FailureKind::Interrupted);
    EXPECT_EQ(answer.error().delivery, http::Delivery::MaybeReceived);
    auto const error = provider::from_http_error(answer.error());
    EXPECT_EQ(error.kind, provider::ProviderErrorKind::Offline);
    EXPECT_EQ(error.delivery, http::Delivery::MaybeReceived);
}

// An answer that is no HTTP at all, or whose body does not decode, is no answer either: the server
// did not answer as it should, which a later try may find mended.
TEST(HttpClient, AnAnswerThatIsNoHttpIsInterrupted)
{
    CannedResponse garbage;
    garbage.raw = "<html>Bad Gateway</html>\r\n\r\n";
    CannedResponse bad_coding;
    bad_coding.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde";
    for (auto const& canned : { garbage, bad_coding }) {
        ScriptedServer server(always(canned));
        auto c = client();
        auto answer = c.send({ "PUT", server.base_url() + "/a.ics", {}, std::string("BEGIN:VCALENDAR"), {} });
        ASSERT_FALSE(answer.has_value()) << *canned.raw;
        EXPECT_EQ(answer.error().kind, http::FailureKind::Interrupted) << answer.error().to_string();
        EXPECT_EQ(provider::from_http_error(answer.error()).kind, provider::ProviderErrorKind::Offline);
    }
}

// A server that dies while writing its headers leaves a status line and perhaps a few headers but no
// blank line: that is no answer, whatever the status said, and the request may have been acted on. A
// header block that did end is an answer, even when the connection then closes without a body.
TEST(HttpClient, AnAnswerCutOffInItsHeadersIsNoAnswer)
{
    struct Case {
        char const* raw;
        bool complete;
    };
    Case const cases[] = {
        { "HTTP/1.1 201 Created\r\n", false },
        { "HTTP/1.1 201 Created\r\nETag: \"e1\"\r\n", false },
        { "HTTP/1.1 201 Created\r\nETag: \"e1\"\r\nContent-Le", false },
        { "HTTP/1.0 201 Created\r\n", false },
        { "HTTP/1.0 201 Created\r\nETag: \"e1\"\r\n", false },
        { "HTTP/1.0 201 Created\n", false },
        { "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nETag: \"e1\"\r\n", false },
        { "HTTP/1.0 201 Created\r\nETag: \"e1\"\r\n\r\n", true },
        { "HTTP/1.1 201 Created\r\nETag: \"e1\"\r\nConnection: close\r\n\r\n", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raw);
        CannedResponse cut;
        cut.raw = c.raw;
        ScriptedServer server(always(cut));
        auto answer = client().send({ "PUT", server.base_url() + "/a.ics", {}, std::string("BEGIN:VCALENDAR"), {} });
        if (c.complete) {
            ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
            EXPECT_EQ(answer->status, 201);
            EXPECT_EQ(answer->header("ETag"), "\"e1\"");
            continue;
        }
        ASSERT_FALSE(answer.has_value()) << answer->status;
        EXPECT_EQ(answer.error().kind, http::FailureKind::Interrupted);
        EXPECT_EQ(answer.error().delivery, http::Delivery::MaybeReceived);
        EXPECT_EQ(provider::from_http_error(answer.error()).kind, provider::ProviderErrorKind::Offline);
    }
}

// A body over the client's limit ends the request while it streams in, whether the server announced
// its length, streams without end, or sends a small compressed body that unpacks beyond the limit.
TEST(HttpClient, BodiesOverTheLimitAreRefusedAsTheyArrive)
{
    constexpr size_t limit = 1 << 20;
    http::ClientOptions options;
    options.max_body_bytes = limit;
    auto c = client(options);

    CannedResponse endless = ok("BEGIN:VEVENT\r\nSUMMARY:otra vez\r\nEND:VEVENT\r\n");
    endless.stream_bytes = 256 * limit;
    CannedResponse announced = ok(std::string(limit + 1, 'x'));
    CannedResponse bomb = ok(zeltocal_test::gzip(std::string(16 * limit, '\0')));
    bomb.headers.emplace_back("Content-Encoding", "gzip");
    CannedResponse at_limit = ok(std::string(limit, 'x'));
    CannedResponse packed_small = ok(zeltocal_test::gzip(std::string(limit / 2, '\0')));
    packed_small.headers.emplace_back("Content-Encoding", "gzip");

    struct Case {
        char const* name;
        CannedResponse const& response;
        bool refused;
    };
    Case const cases[] = {
        { "endless stream", endless, true },
        { "announced length", announced, true },
        { "compressed bomb", bomb, true },
        { "exactly the limit", at_limit, false },
        { "compressed, unpacks below", packed_small, false },
    };
    for (auto const& k : cases) {
        ScriptedServer server(always(k.response));
        auto answer = c.send({ "GET", server.base_url() + "/cal.ics", {}, std::nullopt, {} });
        if (!k.refused) {
            ASSERT_TRUE(answer.has_value()) << k.name << ": " << answer.error().to_string();
            EXPECT_LE(answer->body.size(), limit) << k.name;
            continue;
        }
        ASSERT_FALSE(answer.has_value()) << k.name;
        EXPECT_EQ(answer.error().kind, http::FailureKind::Other) << k.name;
        EXPECT_TRUE(answer.error().to_string().starts_with("respuesta demasiado grande: más de 1048576 bytes"))
            << answer.error().to_string();
        EXPECT_EQ(provider::from_http_error(answer.error()).kind, provider::ProviderErrorKind::Other) << k.name;
    }
    // The endless answer was cut off near the limit (what sat in the socket buffers aside), not read
    // to its end.
    ScriptedServer server(always(endless));
    ASSERT_FALSE(c.send({ "GET", server.base_url() + "/", {}, std::nullopt, {} }).has_value());
    EXPECT_LT(server.streamed_bytes(), 32 * limit);

    // A charset that triples the text ends the answer once its text passes the limit, at a third of
    // the limit in bytes: here before the server breaks off an answer that would have stayed below
    // the limit in bytes, so an answer decoded only once complete would fail otherwise.
    std::string const western(2 * limit, '\x80');
    CannedResponse cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1252\r\nContent-Length: "
        + std::to_string(western.size() + 100) + "\r\n\r\n" + western;
    http::ClientOptions wide;
    wide.max_body_bytes = 3 * limit;
    auto w = client(wide);
    ScriptedServer tripled(always(cut));
    auto answer = w.send({ "GET", tripled.base_url() + "/", {}, std::nullopt, {} });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error.code(), http::TOO_LARGE_CODE) << answer.error().to_string();
}

namespace {

struct RecordingSink : http::BodySink {
    int begun = 0;
    int status = 0;
    std::string bytes;
    size_t pieces = 0;
    std::optional<size_t> fail_after; // refuse a write once this many bytes arrived

    zeltocal::Result<void> begin(http::Response const& head) override
    {
        ++begun;
        status = head.status;
        return {};
    }
    zeltocal::Result<void> write(std::string_view piece) override
    {
        if (fail_after && bytes.size() + piece.size() > *fail_after)
            return zeltocal::fail("disco lleno");
        bytes.append(piece);
        ++pieces;
        return {};
    }
};

} // namespace

// The raw download hands over the bytes as sent, compressed or not, and only those of a 2xx answer.
TEST(HttpClient, DownloadHandsRawBytesOfSuccessToTheSink)
{
    std::string const packed = zeltocal_test::gzip(std::string(100'000, '\0'));
    CannedResponse gzip = ok(packed, "application/octet-stream");
    gzip.headers.emplace_back("Content-Encoding", "gzip");
    std::string const binary("\0\xFF\xFE" "caf\xE9", 7);
    ScriptedServer server([&](RecordedRequest const& r) {
        if (r.target == "/gz")
            return gzip;
        if (r.target == "/moved")
            return CannedResponse::redirect(302, "/bin");
        if (r.target == "/bin")
            return ok(binary, "text/plain; charset=iso-8859-1");
        if (r.target == "/empty")
            return ok();
        CannedResponse missing = ok("no está");
        missing.status = 404;
        missing.reason = "Not Found";
        return missing;
    });
    http::ClientOptions options;
    options.redirects = http::RedirectPolicy::Client;
    auto c = client(options);

    RecordingSink zipped;
    auto answer = c.download({ "GET", server.base_url() + "/gz", {}, std::nullopt, {} }, zipped);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(zipped.bytes, packed);
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(server.requests().back().has_header("Accept-Encoding"));

    RecordingSink followed; // the redirect's own answer never reaches the sink; no charset decoding
    answer = c.download({ "GET", server.base_url() + "/moved", {}, std::nullopt, {} }, followed);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(followed.begun, 1);
    EXPECT_EQ(followed.bytes, binary);

    RecordingSink empty;
    answer = c.download({ "GET", server.base_url() + "/empty", {}, std::nullopt, {} }, empty);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(empty.begun, 1);
    EXPECT_EQ(empty.bytes, "");

    RecordingSink failed;
    answer = c.download({ "GET", server.base_url() + "/nada", {}, std::nullopt, {} }, failed);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "no está");
    EXPECT_EQ(failed.begun, 0);
    EXPECT_EQ(failed.bytes, "");
}

TEST(HttpClient, DownloadStopsOnTheSinksErrorAndAtTheLimit)
{
    CannedResponse endless = ok("0123456789abcdef");
    endless.stream_bytes = 64 << 20;
    ScriptedServer server(always(endless));

    RecordingSink refusing;
    refusing.fail_after = 100'000;
    auto answer = client().download({ "GET", server.base_url() + "/", {}, std::nullopt, {} }, refusing);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().to_string(), "disco lleno");
    EXPECT_LE(refusing.bytes.size(), 100'000u);

    http::ClientOptions options;
    options.max_body_bytes = 200'000;
    RecordingSink capped;
    answer = client(options).download({ "GET", server.base_url() + "/", {}, std::nullopt, {} }, capped);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error.code(), http::TOO_LARGE_CODE);
    EXPECT_LE(capped.bytes.size(), 200'000u);
    EXPECT_LT(server.streamed_bytes(), size_t { 32 } << 20);
}

TEST(HttpText, StatusLinesAndUrlHelpers)
{
    EXPECT_EQ(http::status_line(404), "404 Not Found");
    EXPECT_EQ(http::status_line(207), "207 Multi-Status");
    EXPECT_EQ(http::status_line(599), "599 <unknown status code>");
    EXPECT_EQ(http::status_line(299), "299 <unknown status code>");

    EXPECT_EQ(http::redact_url("https://ana:se@cre:to@host.example:8443/dav/?a=b@c"), "https://host.example:8443/dav/?a=b@c");
    EXPECT_EQ(http::redact_url("https://host.example/x@y"), "https://host.example/x@y");
    EXPECT_EQ(http::redact_url("no es una dirección"), "no es una dirección");

    EXPECT_EQ(http::form_encode({ { "grant_type", "refresh_token" }, { "scope", "openid email a/b+c" } }),
        "grant_type=refresh_token&scope=openid+email+a%2Fb%2Bc");
    EXPECT_EQ(http::form_encode({ { "x", "*-._~@" } }), "x=*-._%7E%40");
    // A dot segment as a path segment would name the folder or its parent.
    EXPECT_EQ(http::percent_encode(".."), "%2E%2E");
    EXPECT_EQ(http::percent_encode("."), "%2E");
    EXPECT_EQ(http::percent_encode("..."), "...");
    EXPECT_EQ(http::percent_encode("a.b/.."), "a.b%2F..");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(http::form_decode("a=1+2&&b=%2F%41%zz&c&=d&a=x%FF"),
        (Pairs { { "a", "1 2" }, { "b", "/A%zz" }, { "c", "" }, { "", "d" }, { "a", "x\xEF\xBF\xBD" } }));
    EXPECT_EQ(http::join_url("https://h.example/dav/cal/", "/dav/cal/1.ics").value_or(""), "https://h.example/dav/cal/1.ics");
}
