// The Microsoft Graph provider against a scripted Graph server: requests and their answers, the
// calendar list, delta passes, writes with etags, invitation answers and throttling.
#include "graph_fixture.h"

#include <zeltocal_core/model/event.h>

#include "support/scripted_server.h"

#include <algorithm>

namespace core = zeltocal_core;
namespace graph = zeltocal_core::provider::graph;
using graph_test::GraphTest;
using graph_test::json;
using graph_test::single_event;
using zeltocal_core::provider::KnownObjects;
using zeltocal_core::provider::ProviderErrorKind;
using zeltocal_core::provider::RespondStatus;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

namespace {

std::vector<std::string> ids_of(std::vector<zeltocal_core::provider::RemoteObject> const& objects)
{
    std::vector<std::string> out;
    for (auto const& o : objects)
        out.push_back(o.remote_id);
    return out;
}

std::string ics(std::string const& extra = "", std::string const& rrule = "")
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20250620T080000Z\r\n"
           "DTEND:20250620T090000Z\r\nSUMMARY:Reunión\r\n"
        + rrule + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

} // namespace

TEST_F(GraphTest, SendsTheTokenAndThePreferHeaderAndListsCalendars)
{
    server.add_calendar(json { { "id", "cal-2" }, { "name", "Compartido" }, { "canEdit", false }, { "hexColor", "" } });
    server.add_calendar(json { { "id", "cal-3" }, { "name", "Festivos" }, { "hexColor", "#ff8c00" }, { "canEdit", "no" } });
    auto p = provider();
    EXPECT_EQ(p->kind(), "microsoft");
    EXPECT_EQ(p->family(), zeltocal_core::provider::ProviderFamily::Microsoft);
    auto listed = p->list_calendars();
    ASSERT_TRUE(listed) << listed.error().debug_string();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_TRUE((*listed)[0].is_default);
    EXPECT_FALSE((*listed)[0].readonly);
    EXPECT_TRUE((*listed)[1].readonly);
    EXPECT_FALSE((*listed)[1].color);
    EXPECT_EQ((*listed)[2].color, "#ff8c00");
    EXPECT_FALSE((*listed)[2].readonly); // canEdit of another type counts as missing

    auto requests = server.requests_to("/v1.0/me/calendars");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1.0/me/calendars?$top=100"); // the base's trailing slashes are gone
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(requests[0].header("Prefer"), R"(outlook.timezone="UTC", odata.maxpagesize=100)");
}

TEST_F(GraphTest, A401IsAnsweredByRenewingTheTokensOnce)
{
    server.set_valid_token("token-elsewhere"); // the stored token was revoked
    auto listed = provider()->list_calendars();
    ASSERT_TRUE(listed) << listed.error().debug_string();
    EXPECT_EQ(server.renewals(), 1);
    auto calls = server.requests_to("/v1.0/");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer token-renewed-1");
}

TEST_F(GraphTest, AnAccountWithoutTokensMustSignInAgain)
{
    core::store::Account other = account();
    other.id = "ms-2";
    auto listed = core::engine::provider_for(*engine, other).release_value()->list_calendars();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ProviderErrorKind::Auth);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GraphTest, NewRemoteIdsArePendingUuids)
{
    auto p = provider();
    auto a = p->new_remote_id("cal-1", "uid");
    auto b = p->new_remote_id("cal-1", "uid");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 44u);
    EXPECT_TRUE(a.starts_with("pending:"));
    EXPECT_EQ(graph::encode_segment("AA=/+é"), "AA%3D%2F%2B%C3%A9");
}

TEST_F(GraphTest, FullPassPagesThroughTheWindowThenDeltaBringsChangesAndRemovals)
{
    server.set_page_cap(2);
    auto a = server.add_event("cal-1", single_event("a", 20));
    auto b = server.add_event("cal-1", single_event("b", 21));
    auto c = server.add_event("cal-1", single_event("c", 22));
    json master = single_event("serie", 23);
    master["type"] = "seriesMaster";
    auto m = server.add_event("cal-1", master);
    auto p = provider();

    // The stored etag of b is current: a full pass lists it without converting it again.
    KnownObjects known { { b, server.event(b)->at("@odata.etag").get<std::string>() } };
    auto full = p->sync("cal-1", "{}", known);
    ASSERT_TRUE(full) << full.error().debug_string();
    EXPECT_EQ(ids_of(full->changed), (std::vector<std::string> { a, c }));
    ASSERT_TRUE(full->present);
    auto present = *full->present;
    std::sort(present.begin(), present.end());
    std::vector<std::string> expected { a, b, c };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected); // the series master is neither stored nor listed
    EXPECT_NE(full->changed[0].ics.find("SUMMARY:a\r\n"), std::string::npos);
    auto state = json::parse(full->state);
    EXPECT_EQ(state["windowStart"], now - 15'552'000);
    ASSERT_TRUE(state["deltaLink"].is_string());

    auto first = server.requests_to("/v1.0/me/calendars/cal-1/calendarView/delta")[0];
    EXPECT_EQ(first.target,
        "/v1.0/me/calendars/cal-1/calendarView/delta?startDateTime=2024-12-17T15:06:40Z&endDateTime=2026-12-12T15:06:40Z");
    EXPECT_EQ(server.requests_to("/v1.0/me/calendars/cal-1/calendarView/delta").size(), 2u); // 4 items, pages of 2

    server.change_event(a, json { { "subject", "a cambiada" } });
    server.remove_event(c);
    clock.advance(3600);
    auto delta = p->sync("cal-1", full->state, {});
    ASSERT_TRUE(delta) << delta.error().debug_string();
    EXPECT_EQ(ids_of(delta->changed), std::vector<std::string> { a });
    EXPECT_NE(delta->changed[0].ics.find("a cambiada"), std::string::npos);
    // The removal of an event this client never saw comes along; the engine ignores such ids.
    EXPECT_EQ(delta->removed, (std::vector<std::string> { c, "AAMkNeverSeen=" }));
    EXPECT_FALSE(delta->present);
    EXPECT_EQ(json::parse(delta->state)["windowStart"], now + 3600 - 15'552'000);
    auto passes = server.requests_to("/v1.0/me/calendars/cal-1/calendarView/delta");
    ASSERT_EQ(passes.size(), 4u); // three delta items in pages of two
    EXPECT_NE(passes[2].target.find("$deltatoken="), std::string::npos);
    EXPECT_NE(passes[3].target.find("$skiptoken="), std::string::npos);
}

TEST_F(GraphTest, StatesThatAllowNoDeltaPassGiveAFullOne)
{
    auto p = provider();
    auto first = p->sync("cal-1", "{}", {});
    ASSERT_TRUE(first);
    auto link = json::parse(first->state)["deltaLink"].get<std::string>();
    struct Case {
        std::string state;
        bool delta;
    };
    std::vector<Case> cases = {
        { "null", false },
        { json { { "deltaLink", link } }.dump(), false },
        { json { { "deltaLink", link }, { "windowStart", now - 18'230'399 } }.dump(), true },
        { json { { "deltaLink", link }, { "windowStart", now - 18'230'400 } }.dump(), false },
        { json { { "deltaLink", link }, { "windowStart", double(now) - 0.5 } }.dump(), false },
        { json { { "deltaLink", link }, { "windowStart", now + 100 } }.dump(), true },
        { R"({"deltaLink":")" + link + R"(","windowStart":99999999999999999999})", false },
        // A stored link off the API's origin is never followed.
        { json { { "deltaLink", "http://localhost:1/v1.0/x?$deltatoken=1" }, { "windowStart", now } }.dump(), false },
    };
    for (auto const& c : cases) {
        auto pass = p->sync("cal-1", c.state, {});
        ASSERT_TRUE(pass) << c.state << pass.error().debug_string();
        EXPECT_EQ(!pass->present.has_value(), c.delta) << c.state;
    }
}

TEST_F(GraphTest, AnExpiredDeltaLinkStartsOverWithAFullPass)
{
    auto a = server.add_event("cal-1", single_event("a", 20));
    auto p = provider();
    auto first = p->sync("cal-1", "{}", {});
    ASSERT_TRUE(first);
    server.expire_delta_links();
    auto again = p->sync("cal-1", first->state, {});
    ASSERT_TRUE(again) << again.error().debug_string();
    ASSERT_TRUE(again->present);
    EXPECT_EQ(*again->present, std::vector<std::string> { a });
    auto passes = server.requests_to("/v1.0/me/calendars/cal-1/calendarView/delta");
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_NE(passes[1].target.find("$deltatoken="), std::string::npos);
    EXPECT_NE(passes[2].target.find("startDateTime="), std::string::npos);
}

TEST_F(GraphTest, ANextLinkOffTheApiOriginIsRefusedWithoutTheToken)
{
    ScriptedServer elsewhere([](RecordedRequest const&) {
        CannedResponse r;
        r.body = R"({"value":[]})";
        return r;
    });
    // Same machine, another origin: the host name differs.
    server.set_next_link_origin("http://localhost:" + std::to_string(elsewhere.port()));
    server.set_page_cap(1);
    server.add_event("cal-1", single_event("a", 20));
    server.add_event("cal-1", single_event("b", 21));
    auto pass = provider()->sync("cal-1", "{}", {});
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().kind, ProviderErrorKind::Other);
    EXPECT_NE(pass.error().to_string().find("rechazado"), std::string::npos);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(GraphTest, WritesCreateUpdateAndDeleteWithEtags)
{
    auto p = provider();
    auto created = p->put("cal-1", "pending:1234", std::nullopt, ics(), false);
    ASSERT_TRUE(created) << created.error().debug_string();
    auto id = created->remote_id;
    EXPECT_NE(id.find("+Zx/Q="), std::string::npos);
    ASSERT_TRUE(created->etag);
    ASSERT_TRUE(created->ics);
    EXPECT_NE(created->ics->find("Reunión"), std::string::npos);
    EXPECT_FALSE(created->drop_local);
    EXPECT_EQ(server.requests().back().target, "/v1.0/me/calendars/cal-1/events");
    EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");

    // An update with the current etag; the id goes into the path percent-encoded.
    auto updated = p->put("cal-1", id, created->etag, ics("LOCATION:Sala 2\r\n"), false);
    ASSERT_TRUE(updated) << updated.error().debug_string();
    auto patch = server.requests().back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.target, "/v1.0/me/events/" + graph::encode_segment(id));
    EXPECT_NE(patch.target.find("%2B"), std::string::npos);
    EXPECT_EQ(patch.header("If-Match"), *created->etag);
    EXPECT_NE(updated->etag, created->etag);
    EXPECT_EQ(updated->remote_id, id);

    // The old etag is stale now: Graph answers 412 ErrorIrresolvableConflict.
    auto stale = p->put("cal-1", id, created->etag, ics(), false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, ProviderErrorKind::Conflict);

    // Without an etag no If-Match goes out and the write goes through.
    auto blind = p->put("cal-1", id, std::nullopt, ics(), false);
    ASSERT_TRUE(blind) << blind.error().debug_string();
    EXPECT_FALSE(server.requests().back().has_header("If-Match"));

    EXPECT_EQ(p->delete_object("cal-1", id, created->etag).error().kind, ProviderErrorKind::Conflict);
    ASSERT_TRUE(p->delete_object("cal-1", id, blind->etag));
    EXPECT_FALSE(server.event(id));
    // Gone already: what the delete wanted.
    EXPECT_TRUE(p->delete_object("cal-1", id, blind->etag));
    EXPECT_EQ(server.requests().back().header("If-Match"), *blind->etag);
    // A put of a missing event is NotFound.
    EXPECT_EQ(p->put("cal-1", id, std::nullopt, ics(), false).error().kind, ProviderErrorKind::NotFound);
}

TEST_F(GraphTest, SeriesAndInstancesAreWrittenTheirOwnWay)
{
    auto master_id = server.add_event("cal-1", single_event("serie", 20));
    auto p = provider();
    // A series master kept locally: only its texts, no If-Match whatever the etag; the local copy goes.
    auto series = p->put("cal-1", "series:" + master_id, "series", ics("", "RRULE:FREQ=WEEKLY\r\n"), true);
    ASSERT_TRUE(series) << series.error().debug_string();
    EXPECT_EQ(series->remote_id, "series:" + master_id);
    EXPECT_TRUE(series->drop_local);
    auto patch = server.requests().back();
    EXPECT_EQ(patch.target, "/v1.0/me/events/" + graph::encode_segment(master_id));
    EXPECT_FALSE(patch.has_header("If-Match"));
    auto body = json::parse(patch.body);
    EXPECT_FALSE(body.contains("start"));
    EXPECT_FALSE(body.contains("recurrence"));

    // A new repeating event: created whole, then brought back by the next pull.
    auto created = p->put("cal-1", "pending:9", std::nullopt, ics("", "RRULE:FREQ=WEEKLY;COUNT=3\r\n"), true);
    ASSERT_TRUE(created) << created.error().debug_string();
    EXPECT_TRUE(created->drop_local);
    EXPECT_FALSE(created->ics);
    EXPECT_TRUE(json::parse(server.requests().back().body).contains("recurrence"));

    // An exception keeps its times but never carries the series' rule.
    auto exception_id = server.add_event("cal-1", single_event("excepción", 21));
    auto exception = p->put("cal-1", exception_id, std::nullopt,
        ics("X-ZELTO-GRAPH-TYPE:exception\r\n", "RRULE:FREQ=WEEKLY\r\n"), false);
    ASSERT_TRUE(exception) << exception.error().debug_string();
    body = json::parse(server.requests().back().body);
    EXPECT_TRUE(body.contains("start"));
    EXPECT_FALSE(body.contains("recurrence"));

    // A rule Graph cannot repeat as written is refused before anything is sent, created or updated.
    auto before = server.requests().size();
    for (std::string rule : { "FREQ=SECONDLY", "FREQ=MONTHLY;BYDAY=1FR,3FR", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15" }) {
        for (std::string id : { std::string("pending:10"), exception_id }) {
            auto refused = p->put("cal-1", id, std::nullopt, ics("", "RRULE:" + rule + "\r\n"), id.starts_with("pending:"));
            ASSERT_FALSE(refused) << rule;
            EXPECT_EQ(refused.error().to_string(), "repetición que Outlook no admite") << rule;
        }
    }
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(p->put("cal-1", "x", std::nullopt, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", false).error().to_string(),
        "objeto vacío");
}

TEST_F(GraphTest, ReadsOneEventBack)
{
    auto id = server.add_event("cal-1", single_event("una", 20));
    auto p = provider();
    auto read = p->get_object("cal-1", id);
    ASSERT_TRUE(read) << read.error().debug_string();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->remote_id, id);
    EXPECT_EQ((*read)->etag, server.event(id)->at("@odata.etag").get<std::string>());
    EXPECT_NE((*read)->ics.find("SUMMARY:una"), std::string::npos);

    // Gone, or never known to Graph (asked without a request).
    server.remove_event(id);
    auto before = server.requests().size();
    for (std::string missing : { id, std::string("pending:7") }) {
        auto none = p->get_object("cal-1", missing);
        ASSERT_TRUE(none) << none.error().debug_string();
        EXPECT_FALSE(none->has_value()) << missing;
    }
    EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(GraphTest, InvitationAnswersPostTheAction)
{
    using zeltocal_core::model::PartStat;
    auto id = server.add_event("cal-1", single_event("invitación", 20));
    auto p = provider();
    for (auto answer : { PartStat::Accepted, PartStat::Declined, PartStat::Tentative }) {
        auto sent = p->respond("cal-1", id, answer, "");
        ASSERT_TRUE(sent) << sent.error().debug_string();
        EXPECT_EQ(*sent, RespondStatus::Done);
    }
    for (auto answer : { PartStat::NeedsAction, PartStat::Delegated })
        EXPECT_EQ(*p->respond("cal-1", id, answer, ""), RespondStatus::Unsupported);
    using Answer = std::pair<std::string, std::string>;
    std::string const body = R"({"comment":"","sendResponse":true})";
    EXPECT_EQ(server.answers(),
        (std::vector<Answer> { { "accept", body }, { "decline", body }, { "tentativelyAccept", body } }));
    EXPECT_EQ(p->respond("cal-1", "AAMkGone=", PartStat::Accepted, "").error().kind, ProviderErrorKind::NotFound);
}

TEST_F(GraphTest, ThrottlingIsOffline)
{
    struct Case {
        int status;
        std::string retry_after;
        std::string text;
    };
    std::vector<Case> cases = {
        { 429, "2.5", "(reintentar en 3 s)" },
        { 429, "7", "(reintentar en 7 s)" },
        { 503, "99999999999999999999999", "Service Unavailable" }, // too large to read: left out
    };
    auto p = provider();
    for (auto const& c : cases) {
        server.throttle(c.status, c.retry_after);
        auto listed = p->list_calendars();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, ProviderErrorKind::Offline) << c.status;
        EXPECT_NE(listed.error().to_string().find(c.text), std::string::npos) << listed.error().to_string();
        EXPECT_EQ(listed.error().to_string().find("reintentar en 9"), std::string::npos);
    }
    EXPECT_TRUE(p->list_calendars());
}

// The answers Graph gives and the failure each one is, through a bare scripted server.
TEST_F(GraphTest, AnswersBecomeProviderErrors)
{
    struct Case {
        int status;
        std::string body;
        ProviderErrorKind kind;
        std::string text; // the display text, when it matters
    };
    std::vector<Case> cases = {
        // Refused again after the renewal: the second answer's code is the text.
        { 401, R"({"error":{"code":"InvalidAuthenticationToken","message":"x"}})", ProviderErrorKind::Auth,
            "credenciales rechazadas: InvalidAuthenticationToken" },
        { 410, "", ProviderErrorKind::StateExpired, "" },
        { 400, R"({"error":{"code":"syncStateNotFound","message":"x"}})", ProviderErrorKind::StateExpired, "" },
        { 400, R"({"error":{"code":"ResyncRequired","message":"x"}})", ProviderErrorKind::StateExpired, "" },
        { 412, R"({"error":{"code":"ErrorIrresolvableConflict","message":"x"}})", ProviderErrorKind::Conflict, "" },
        { 403, R"({"error":{"code":"ErrorAccessDenied","message":"x"}})", ProviderErrorKind::ReadOnly, "" },
        { 403, R"({"error":{"code":"Forbidden","message":"no"}})", ProviderErrorKind::Other, "Graph 403 Forbidden: Forbidden no" },
        { 404, R"({"error":{"code":"ErrorItemNotFound","message":"x"}})", ProviderErrorKind::NotFound, "" },
        // A server failing on its side refuses nothing: try later.
        { 500, R"({"error":{"code":"generalException","message":"Algo falló"}})", ProviderErrorKind::Offline,
            "sin conexión: Graph 500 Internal Server Error: generalException Algo falló" },
        { 502, "<html>bad</html>", ProviderErrorKind::Offline, "sin conexión: Graph 502 Bad Gateway:  <html>bad</html>" },
        { 599, "{}", ProviderErrorKind::Offline, "sin conexión: Graph 599 <unknown status code>:  {}" },
        { 299, R"({"value":[]})", ProviderErrorKind::Other, "" }, // success: checked below
        // Nesting past 128 levels is not read as JSON: the body stays the message, quoted briefly.
        { 500, std::string(200, '[') + std::string(200, ']'), ProviderErrorKind::Offline,
            "sin conexión: Graph 500 Internal Server Error:  " + std::string(200, '[') + "…" },
        { 400, R"({"error":{"code":"BadRequest","message":")" + std::string(5'000, 'm') + R"("}})", ProviderErrorKind::Other,
            "Graph 400 Bad Request: BadRequest " + std::string(200, 'm') + "…" },
        // A success that cannot be read, or is no page of a listing, is none.
        { 200, "<html>Mantenimiento</html>", ProviderErrorKind::Offline,
            "sin conexión: Graph 200 OK: respuesta ilegible: <html>Mantenimiento</html>" },
        { 200, "", ProviderErrorKind::Offline, "" },
        { 200, R"({"value":{}})", ProviderErrorKind::Offline, "" },
    };
    size_t at = 0;
    ScriptedServer bare([&](RecordedRequest const&) {
        CannedResponse r;
        r.status = cases[at].status;
        r.body = cases[at].body;
        return r;
    });
    auto tokens = core::engine::token_source_for(*engine, account());
    ASSERT_TRUE(tokens);
    auto p = graph::GraphProvider::open(bare.base_url() + "/v1.0/", tokens.release_value(), "ana@example.com");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->base_url(), bare.base_url() + "/v1.0");
    for (; at < cases.size(); ++at) {
        auto const& c = cases[at];
        auto listed = (*p)->list_calendars();
        if (c.status == 299) {
            EXPECT_TRUE(listed);
            continue;
        }
        ASSERT_FALSE(listed) << c.status;
        EXPECT_EQ(listed.error().kind, c.kind) << c.status << " " << c.body;
        if (!c.text.empty()) {
            EXPECT_EQ(listed.error().to_string(), c.text);
        }
    }
}
