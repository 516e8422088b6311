// Suggestions: validation, the outbox file, the delivery and the flush, against a scripted
// suggestions endpoint on 127.0.0.1 reached through ZELTO_SUGGEST_URL.

#include "update/suggest.h"

#include "support/scripted_server.h"

#include <zeltocal_core/http.h>

#include <zeltocal_platform/files.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>

namespace {

namespace suggest = zeltocal_desktop_lib::suggest;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;
using zeltocal_testing::EnvVar;
using zeltocal_testing::TempDir;
using json = nlohmann::ordered_json;

CannedResponse status(int code)
{
    CannedResponse r;
    r.status = code;
    r.reason = "X";
    return r;
}

suggest::SuggestReq req(std::string text, std::optional<std::string> email = std::nullopt, std::string kind = "sugerencia")
{
    return { std::move(kind), std::move(text), std::move(email), "es-ES" };
}

suggest::Pending pending(std::string id, uint64_t at)
{
    suggest::Pending p;
    p.id = std::move(id);
    p.tipo = "fallo";
    p.version = "0.1.11";
    p.texto = "texto de " + p.id;
    p.idioma = "es";
    p.so = "Linux (x86_64)";
    p.at = at;
    return p;
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(std::filesystem::path const& path, std::string const& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sender that answers from a list and records which records it was given (by id).
struct ScriptedSender {
    std::vector<zeltocal::Result<uint16_t>> answers;
    std::vector<std::string> tried;

    suggest::SuggestSender fn()
    {
        return [this](std::string const&, std::string const& body) -> zeltocal::Result<uint16_t> {
            tried.push_back(json::parse(body).at("id").get<std::string>());
            auto answer = answers.at(tried.size() - 1);
            return answer;
        };
    }
};

TEST(SuggestValidation, CodesAndTheAddressRule)
{
    struct Case {
        std::string kind;
        std::string text;
        std::optional<std::string> email;
        std::optional<std::string_view> code;
    };
    std::string const local64(64, 'a');
    Case const cases[] = {
        { "Sugerencia", "hola", {}, "bad_kind" },
        { "fallo", "hola", {}, {} },
        { "sugerencia", "  ab \t", {}, "too_short" },
        { "sugerencia", "ñé€", {}, {} }, // three characters, seven bytes
        { "sugerencia", std::string(4000, 'x'), {}, {} },
        { "sugerencia", std::string(4001, 'x'), {}, "too_long" },
        { "sugerencia", " \u00a0" + std::string(4000, 'x') + "\u3000", {}, {} }, // Unicode blanks trimmed
        { "sugerencia", "hola", "   ", {} },
        { "sugerencia", "hola", "a@b.c", {} },
        { "sugerencia", "hola", " a@b.c ", {} },
        { "sugerencia", "hola", "@b.c", "bad_email" },
        { "sugerencia", "hola", "a@.bc", "bad_email" },
        { "sugerencia", "hola", "a@b.c.", "bad_email" },
        { "sugerencia", "hola", "a@bc", "bad_email" },
        { "sugerencia", "hola", "a b@c.d", "bad_email" },
        { "sugerencia", "hola", "a,b@c.d", "bad_email" },
        { "sugerencia", "hola", "<a@b.c>", "bad_email" },
        { "sugerencia", "hola", "ab.c", "bad_email" },
        { "sugerencia", "hola", local64 + "@b.c", {} },
        { "sugerencia", "hola", local64 + "a@b.c", "bad_email" },
        { "sugerencia", "hola", "a@b@c.d", {} },
        { "sugerencia", "hola", "a@" + std::string(250, 'b') + ".c", {} }, // 254 bytes
        { "sugerencia", "hola", "a@" + std::string(251, 'b') + ".c", "bad_email" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(suggest::validate({ c.kind, c.text, c.email, "" }), c.code)
            << c.kind << " / " << c.text.substr(0, 20) << " / " << c.email.value_or("(none)");
}

TEST(SuggestEndpoint, OverridePrefixes)
{
    std::string const fallback = "https://karvonix.com/api/app/v1/sugerencias";
    struct Case {
        char const* value;
        std::string expected;
    };
    Case const cases[] = {
        { nullptr, fallback },
        { "https://otro.example/x", "https://otro.example/x" },
        { "http://localhost:8080/api", "http://localhost:8080/api" },
        { "http://127.0.0.1:9/a", "http://127.0.0.1:9/a" },
        { "http://localhost/api", fallback },
        { "http://127.0.0.1/api", fallback },
        { "HTTPS://otro.example/x", fallback },
        { "http://otro.example:80/x", fallback },
        { "", fallback },
        // Taken apart, not read by its beginning: each of these begins like an allowed address.
        { "http://localhost:@127.0.0.2:9/api", fallback },
        { "http://localhost:9@otro.example/", fallback },
        { "http://127.0.0.1:9@otro.example:80/", fallback },
        { "https://yo:clave@otro.example/x", fallback },
        { "http://localhost.evil.com:1/", fallback },
        { "http://127.0.0.1.evil:1", fallback },
        { "http://localhost:9\\@otro.example/", fallback },
        { "http://localhost:9/a b", fallback },
        { "http://localhost:/x", fallback },
        { "http://localhost:99999/x", fallback },
        { "HTTP://localhost:9/x", fallback },
        { "http://LOCALHOST:9/x", fallback },
        { "http://[::1]:9/x", fallback },
        { "http://localhost:9#@otro.example/", "http://localhost:9#@otro.example/" },
        { "http://127.0.0.1:9?x=@otro", "http://127.0.0.1:9?x=@otro" },
    };
    for (auto const& c : cases) {
        EnvVar env("ZELTO_SUGGEST_URL", c.value);
        auto const chosen = suggest::endpoint();
        EXPECT_EQ(chosen, c.expected) << (c.value ? c.value : "(unset)");
        // The HTTP client's own reader finds the same host in a plain address that is used.
        if (chosen.starts_with("http:")) {
            EXPECT_THAT(zeltocal_core::http::origin_of(chosen),
                testing::AnyOf(testing::StartsWith("http://localhost:"), testing::StartsWith("http://127.0.0.1:")))
                << chosen;
        }
    }
}

TEST(SuggestSubmit, AnOverrideWithUserInformationNeverReachesItsHost)
{
    // 127.0.0.2 stands for any other host: the whole of 127/8 is this machine's loopback.
    TempDir data;
    ScriptedServer other([](RecordedRequest const&) { return status(201); }, ScriptedServer::Tls::Off,
        ScriptedServer::Connection::Close, "127.0.0.2");
    EnvVar url("ZELTO_SUGGEST_URL",
        ("http://localhost:@127.0.0.2:" + std::to_string(other.port()) + "/api/app/v1/sugerencias").c_str());
    // The real post, except to the default endpoint, which a test never reaches out to.
    std::string const fallback = "https://karvonix.com/api/app/v1/sugerencias";
    auto sender = [&](std::string const& endpoint, std::string const& body) -> zeltocal::Result<uint16_t> {
        if (endpoint == fallback)
            return zeltocal::fail("sin red");
        return suggest::post(endpoint, body);
    };
    auto answer = suggest::submit(req("Mi texto privado", "yo@example.org"), "0.1.11", data.path(), sender);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "queued");
    EXPECT_TRUE(other.requests().empty());
}

TEST(SuggestSend, StatusesSortIntoSentRetryAndRefused)
{
    using O = suggest::SendOutcome;
    std::pair<int, O> const cases[] = { { 200, O::Sent }, { 201, O::Sent }, { 202, O::Refused }, { 204, O::Refused },
        { 307, O::Refused }, { 400, O::Refused }, { 404, O::Refused }, { 409, O::Refused }, { 422, O::Refused },
        { 408, O::Retry }, { 429, O::Retry }, { 500, O::Retry }, { 503, O::Retry }, { 599, O::Retry } };
    for (auto [code, outcome] : cases) {
        auto sender = [code](std::string const&, std::string const&) -> zeltocal::Result<uint16_t> { return uint16_t(code); };
        EXPECT_EQ(suggest::send_one(pending("a", 1), sender), outcome) << code;
    }
    auto failing = [](std::string const&, std::string const&) -> zeltocal::Result<uint16_t> { return zeltocal::fail("hilo"); };
    EXPECT_EQ(suggest::send_one(pending("a", 1), failing), O::Retry);
}

TEST(SuggestSubmit, SentAtOnceWithTheExactBody)
{
    TempDir data;
    ScriptedServer server([](RecordedRequest const&) { return status(201); });
    EnvVar url("ZELTO_SUGGEST_URL", (server.base_url() + "/api/app/v1/sugerencias").c_str());
    EnvVar test("ZELTO_SUGGEST_TEST", "1");

    auto request = req("  Una idea  ");
    request.lang = std::string(20, 'e');
    std::string const version = std::string(40, '9');
    auto answer = suggest::submit(request, version, data.path(), suggest::post);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "sent");
    EXPECT_FALSE(std::filesystem::exists(suggest::outbox_path(data.path())));

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/app/v1/sugerencias");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Zelto Calendar");
    auto const id = json::parse(r.body).at("id").get<std::string>();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(r.body,
        R"({"app":"calendar","correo":null,"id":")" + id + R"(","idioma":"eeeeeeeeeeee","prueba":true,"so":")"
            + suggest::os_info() + R"(","texto":"Una idea","tipo":"sugerencia","version":")" + std::string(32, '9') + R"("})");
}

TEST(SuggestSubmit, RefusedLeavesTheOutboxButAnswersAnError)
{
    TempDir data;
    ScriptedServer server([](RecordedRequest const&) { return status(400); });
    EnvVar url("ZELTO_SUGGEST_URL", server.base_url().c_str());
    auto answer = suggest::submit(req("Una idea", "yo@example.org"), "0.1.11", data.path(), suggest::post);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "el servicio rechazó la sugerencia");
    EXPECT_FALSE(std::filesystem::exists(suggest::outbox_path(data.path())));
    EXPECT_EQ(json::parse(server.requests().at(0).body).at("correo"), "yo@example.org");
}

TEST(SuggestSubmit, UnreachableQueuesInAPrivateFile)
{
    TempDir data;
    std::string dead_url;
    {
        ScriptedServer gone([](RecordedRequest const&) { return status(200); });
        dead_url = gone.base_url();
    }
    EnvVar url("ZELTO_SUGGEST_URL", dead_url.c_str());
    EnvVar test("ZELTO_SUGGEST_TEST", "1 ");
    auto first = suggest::submit(req("Primera"), "0.1.11", data.path(), suggest::post);
    auto second = suggest::submit(req("Segunda", " yo@example.org "), "0.1.11", data.path(), suggest::post);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "queued");
    EXPECT_EQ(*second, "queued");

    auto const path = suggest::outbox_path(data.path());
    auto const records = suggest::load_outbox(data.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].texto, "Primera");
    EXPECT_EQ(records[0].correo, std::nullopt);
    EXPECT_EQ(records[1].correo, "yo@example.org");
    EXPECT_FALSE(records[0].prueba);
    EXPECT_NE(records[0].id, records[1].id);
    // The layout of the file: indented, no correo key for a record without one, no final line break.
    auto const text = read_text(path);
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"" + records[0].id + "\",\n    \"tipo\": \"sugerencia\",\n"))
        << text;
    EXPECT_EQ(text.find("\"correo\""), text.rfind("\"correo\""));
    EXPECT_FALSE(text.ends_with("\n"));
    // It holds e-mail addresses: only its owner may read it.
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST(SuggestSubmit, RefusedRequestsTouchNothing)
{
    TempDir data;
    auto never = [](std::string const&, std::string const&) -> zeltocal::Result<uint16_t> {
        ADD_FAILURE() << "no delivery for a refused request";
        return uint16_t(200);
    };
    auto answer = suggest::submit(req("ab"), "0.1.11", data.path(), never);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "too_short");
    EXPECT_FALSE(std::filesystem::exists(data.path() / "suggestions"));
}

TEST(SuggestOutbox, ABadStoredRecordIsSkippedAlone)
{
    TempDir data;
    auto const path = suggest::outbox_path(data.path());
    write_text(path, R"([
  {"id": "a", "tipo": "fallo", "version": "1", "texto": "t", "idioma": "es", "so": "L", "at": 5},
  {"id": "sin-at", "tipo": "fallo", "version": "1", "texto": "t", "idioma": "es", "so": "L"},
  {"id": "doble", "tipo": "fallo", "version": "1", "texto": "t", "idioma": "es", "so": "L", "at": 5, "at": 6},
  ["b", "sugerencia", "1", "t", null, "es", "L", true, 7],
  {"id": "c", "tipo": "fallo", "version": "1", "texto": "t", "correo": null, "idioma": "es", "so": "L", "at": 8, "otro": {"x": 1, "x": 2}}
]  )");
    auto const records = suggest::load_outbox(data.path());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, "a");
    EXPECT_FALSE(records[0].prueba);
    EXPECT_EQ(records[1].id, "b");
    EXPECT_TRUE(records[1].prueba);
    EXPECT_EQ(records[1].at, 7u);
    EXPECT_EQ(records[2].id, "c");
    EXPECT_EQ(records[2].correo, std::nullopt);

    // The next submission keeps the readable records and adds its own.
    auto retry = [](std::string const&, std::string const&) -> zeltocal::Result<uint16_t> { return uint16_t(503); };
    ASSERT_TRUE(suggest::submit(req("Nueva"), "0.1.11", data.path(), retry));
    auto const after = suggest::load_outbox(data.path());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].texto, "Nueva");

    // Text that is not an array of records reads as empty.
    for (auto const* text : { "{}", "[1] x", "no json", "" }) {
        write_text(path, text);
        EXPECT_TRUE(suggest::load_outbox(data.path()).empty()) << text;
    }
}

TEST(SuggestFlush, StopsAtTheFirstRetryAndDropsOldRecords)
{
    uint64_t const now = 10'000'000'000;
    uint64_t const day = 86'400'000;
    TempDir data;
    ASSERT_TRUE(suggest::save_outbox(data.path(),
        { pending("viejo", now - 31 * day), pending("A", now - day), pending("B", now), pending("C", now) }));
    ScriptedSender unreachable { { zeltocal::fail("sin conexión") }, {} };
    EXPECT_EQ(suggest::flush_outbox(data.path(), unreachable.fn(), now), 3u);
    EXPECT_EQ(unreachable.tried, std::vector<std::string>({ "A" }));
    auto const left = suggest::load_outbox(data.path());
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].id, "A");
    EXPECT_EQ(left[2].id, "C");

    // Refused and delivered both leave; the empty outbox is deleted.
    ASSERT_TRUE(suggest::save_outbox(data.path(), { pending("A", now), pending("B", now) }));
    ScriptedSender answering { { uint16_t(400), uint16_t(200) }, {} };
    EXPECT_EQ(suggest::flush_outbox(data.path(), answering.fn(), now), 0u);
    EXPECT_EQ(answering.tried, std::vector<std::string>({ "A", "B" }));
    EXPECT_FALSE(std::filesystem::exists(suggest::outbox_path(data.path())));
}

TEST(SuggestFlush, ThirtyDaysToTheMillisecond)
{
    uint64_t const now = 10'000'000'000;
    TempDir data;
    ASSERT_TRUE(suggest::save_outbox(data.path(),
        { pending("limite", now - suggest::MAX_AGE_MS), pending("pasado", now - suggest::MAX_AGE_MS - 1),
            pending("futuro", now + 1000) }));
    ScriptedSender sent { { uint16_t(200), uint16_t(200) }, {} };
    EXPECT_EQ(suggest::flush_outbox(data.path(), sent.fn(), now), 0u);
    EXPECT_EQ(sent.tried, std::vector<std::string>({ "limite", "futuro" }));
}

TEST(SuggestPost, RedirectsStayWithinTheOrigin)
{
    ScriptedServer elsewhere([](RecordedRequest const&) { return status(200); });
    ScriptedServer service([&](RecordedRequest const& r) {
        if (r.target == "/old")
            return CannedResponse::redirect(307, "/new");
        if (r.target == "/away")
            return CannedResponse::redirect(308, elsewhere.base_url() + "/x");
        return status(201);
    });
    auto moved = suggest::post(service.base_url() + "/old", R"({"a":1})");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 201);
    auto const requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"a":1})");

    // Another port is another origin: the redirect is the answer, and the body goes nowhere else.
    auto away = suggest::post(service.base_url() + "/away", "{}");
    ASSERT_TRUE(away);
    EXPECT_EQ(*away, 308);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(SuggestOs, PrettyNameOrLinuxWithTheArchitecture)
{
    auto const arch = suggest::os_info_from(std::nullopt).substr(6); // "(x86_64)" or the like
    EXPECT_EQ(suggest::os_info_from(std::nullopt), "Linux " + arch);
    EXPECT_EQ(suggest::os_info_from("NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
        "Debian GNU/Linux 12 (bookworm) " + arch);
    EXPECT_EQ(suggest::os_info_from("PRETTY_NAME=Fedora\n"), "Fedora " + arch);
    EXPECT_EQ(suggest::os_info_from("PRETTY_NAME=\"\"\nNAME=x\n"), "Linux " + arch);
    auto const long_name = suggest::os_info_from("PRETTY_NAME='" + std::string(55, 'n') + "ñ" + std::string(10, 'n') + "'");
    EXPECT_EQ(long_name, std::string(55, 'n') + "ñ" + std::string(4, 'n'));
    EXPECT_TRUE(suggest::os_info().ends_with(arch));
}

} // namespace
