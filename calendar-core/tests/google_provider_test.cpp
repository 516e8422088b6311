// The Google Calendar provider against a scripted Google server: requests and their answers, the
// calendar list, full and incremental listings, writes with their fallbacks, and deletes.
#include "google_fixture.h"

#include <zeltocal_core/model/calendar.h>

#include "provider/google_map.h"
#include "provider/google_request.h"
#include "support/scripted_server.h"

#include <algorithm>
#include <map>

namespace core = zeltocal_core;
namespace google = zeltocal_core::provider::google;
using google_test::GoogleTest;
using google_test::json;
using google_test::timed_event;
using google_test::weekly_series;
using zeltocal_core::provider::KnownObjects;
using zeltocal_core::provider::ProviderErrorKind;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;

namespace {

// Keeps the order of the objects, so comparing the result with a literal vector checks the order
// of the listing as well as its members.
std::vector<std::string> ids_of(std::vector<core::provider::RemoteObject> const& objects)
{
    std::vector<std::string> out;
    for (auto const& o : objects)
        out.push_back(o.remote_id);
    return out;
}

// A plain substring search, anchored at neither end. Callers that check a whole value put the line
// break in the part: "UID:u1\r\n" does not match a line "UID:u10", while "UID:u1" would.
bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// One stored object: an event in UTC with the given extra lines.
std::string ics(std::string const& extra = "", std::string const& uid = "u1")
{
    // The extra lines land just before END:VEVENT, so each must bring its own "\r\n"; without it
    // the last one would run into END:VEVENT and the object would no longer parse.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTART:20240120T080000Z\r\nDTEND:20240120T090000Z\r\nSUMMARY:Reunión\r\n" + extra
        + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The override of the occurrence of 24 January 2024 08:30 UTC of the series with this UID.
std::string override_ics(std::string const& uid)
{
    // RECURRENCE-ID holds the slot the series gave the occurrence, 08:30, and DTSTART the time it
    // was moved to, 10:00. The occurrence's remote id is built from the first, so a test that
    // looks for "_20240124T083000Z" is not affected by the move.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nRECURRENCE-ID:20240124T083000Z\r\nDTSTART:20240124T100000Z\r\nDTEND:20240124T110000Z\r\n"
          "SUMMARY:Movida\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The reason phrase belongs to no status on purpose of neutrality: what the provider concludes has
// to come from the status, the headers and the body.
CannedResponse answer(int status, std::string body, zeltocal_test::HeaderList headers = {})
{
    CannedResponse r;
    r.status = status;
    r.reason = "Whatever";
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

} // namespace

TEST_F(GoogleTest, ListsCalendarsWithTheBearerToken)
{
    // Both names are given, and the expected one further down is "Fiestas": the account's own
    // summaryOverride wins over summary. The "#" and "@" in the id are there as characters that a
    // URL would have to escape.
    server.add_calendar(json { { "id", "es.spain#holiday@group.v.calendar.google.com" }, { "summary", "Festivos" },
        { "summaryOverride", "Fiestas" }, { "accessRole", "reader" } });
    // Free/busy access shows no events, so this calendar is expected to be left out, as is the
    // deleted one after it. With the fixture's own calendar the server holds six, and four are
    // listed.
    server.add_calendar(json { { "id", "busy" }, { "summary", "Ocupado" }, { "accessRole", "freeBusyReader" } });
    server.add_calendar(json { { "id", "gone" }, { "summary", "Borrado" }, { "accessRole", "owner" }, { "deleted", true } });
    // Every field but the id is absent or of the wrong type. The calendar is still listed, with
    // the cautious reading of each: an empty name, no colour, read-only because no role grants
    // writing, and not primary because "yes" is not a boolean.
    server.add_calendar(json { { "id", "norole" }, { "summary", 7 }, { "primary", "yes" } });
    server.add_calendar(json { { "id", "team" }, { "summary", "Equipo" }, { "accessRole", "writer" } });
    auto p = provider();
    EXPECT_EQ(p->kind(), "google");
    EXPECT_EQ(p->family(), core::provider::ProviderFamily::Google);
    auto listed = p->list_calendars();
    ASSERT_TRUE(listed) << listed.error().debug_string();
    ASSERT_EQ(listed->size(), 4u);
    auto const& own = (*listed)[0];
    // This calendar comes from the fixture, not from the test. The last two fields are the
    // read-only and the primary flag, in that order.
    EXPECT_EQ(own, (core::provider::RemoteCalendar { "ana@example.com", "Ana", "#9fe1e7", false, true }));
    EXPECT_EQ((*listed)[1].name, "Fiestas");
    EXPECT_TRUE((*listed)[1].readonly);
    EXPECT_EQ((*listed)[2], (core::provider::RemoteCalendar { "norole", "", std::nullopt, true, false }));
    EXPECT_FALSE((*listed)[3].readonly);

    auto requests = server.requests_to("/calendar/v3/");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/calendar/v3/users/me/calendarList?maxResults=250"); // trailing slashes gone
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
}

TEST_F(GoogleTest, A401IsAnsweredByRenewingTheTokensOnce)
{
    // The provider still holds token-1, which the server now refuses. The first call gets a 401,
    // the tokens are renewed, and the same call is repeated with the new one, which makes two API
    // requests and one renewal.
    server.set_valid_token("token-elsewhere"); // the stored token was revoked
    auto listed = provider()->list_calendars();
    ASSERT_TRUE(listed) << listed.error().debug_string();
    EXPECT_EQ(server.renewals(), 1);
    auto calls = server.requests_to("/calendar/v3/");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(calls[1].header("Authorization"), "Bearer token-renewed-1");

    // An account without tokens must sign in again; the API is not asked.
    core::store::Account other = account();
    // Tokens are kept per account, so the copy with a new id finds none although everything else
    // about it is the same.
    other.id = "g-2";
    auto refused = core::engine::provider_for(*engine, other).release_value()->list_calendars();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::Auth);
    // Still the two requests from before: the refusal came from the missing tokens, before
    // anything was sent to the API.
    EXPECT_EQ(server.requests_to("/calendar/v3/").size(), 2u);
}

TEST(GoogleJudge, MapsGoogleAnswersToKinds)
{
    // Builds Google's error format, with the reason inside the errors array and a message at both
    // levels. The two messages differ so that the expected texts show which one is quoted: the
    // outer "Mensaje de Google", not the inner "texto".
    auto error_body = [](int code, std::string const& reason) {
        return json { { "error",
                          { { "errors", json::array({ { { "domain", "usageLimits" }, { "reason", reason },
                                            { "message", "texto" } } }) },
                              { "code", code }, { "message", "Mensaje de Google" } } } }
            .dump();
    };
    // judge takes the address along with the answer. Of the two 410 cases, the one meaning an
    // expired state carries a syncToken in its address, and the one meaning a deleted event does
    // not.
    std::string const list = "https://x/calendar/v3/calendars/c/events?maxResults=250";
    struct Case {
        int status;
        std::string body;
        std::string url;
        std::optional<ProviderErrorKind> kind; // none: success
        std::string text;                      // of Auth, Offline and Other
    };
    std::vector<Case> const cases = {
        { 200, R"({"id":"e"})", list, std::nullopt, "" },
        { 204, "", list, std::nullopt, "" },
        { 401, error_body(401, "authError"), list, ProviderErrorKind::Auth, "credenciales rechazadas: Mensaje de Google" },
        { 401, "not json", list, ProviderErrorKind::Auth, "credenciales rechazadas: 401" },
        { 403, error_body(403, "forbiddenForNonOrganizer"), list, ProviderErrorKind::ReadOnly, "" },
        { 403, error_body(403, "requiredAccessLevel"), list, ProviderErrorKind::ReadOnly, "" },
        // Rate limits end the pass as if offline; the queued change is not at fault.
        { 403, error_body(403, "rateLimitExceeded"), list, ProviderErrorKind::Offline,
            "sin conexión: Google 403 Forbidden: Mensaje de Google" },
        { 403, error_body(403, "userRateLimitExceeded"), list, ProviderErrorKind::Offline, "" },
        { 429, error_body(429, "rateLimitExceeded"), list, ProviderErrorKind::Offline, "" },
        { 503, error_body(503, "backendError"), list, ProviderErrorKind::Offline, "" },
        // So do quotas, which pass with time, and a server failing on its side.
        { 403, error_body(403, "quotaExceeded"), list, ProviderErrorKind::Offline,
            "sin conexión: Google 403 Forbidden: Mensaje de Google" },
        { 403, error_body(403, "dailyLimitExceeded"), list, ProviderErrorKind::Offline, "" },
        { 500, "Algo se rompió", list, ProviderErrorKind::Offline, "sin conexión: Google 500 Internal Server Error: Algo se rompió" },
        { 502, "<html>Bad Gateway</html>", list, ProviderErrorKind::Offline, "" },
        { 504, "", list, ProviderErrorKind::Offline, "" },
        { 599, "", list, ProviderErrorKind::Offline, "sin conexión: Google 599 <unknown status code>: " },
        // Other refusals count against the change.
        { 403, error_body(403, "forbidden"), list, ProviderErrorKind::Other, "Google 403 Forbidden: Mensaje de Google" },
        { 403, error_body(403, "RATELIMITEXCEEDED"), list, ProviderErrorKind::Other, "" },
        // A success whose body cannot be read is none: the server does not answer as it should.
        { 200, "<html>Mantenimiento</html>", list, ProviderErrorKind::Offline,
            "sin conexión: Google 200 OK: respuesta ilegible: <html>Mantenimiento</html>" },
        { 200, R"({"items":[{"summary":"\ud800"}]})", list, ProviderErrorKind::Offline, "" },
        { 200, " \r\n", list, std::nullopt, "" },
        // A body of any size is quoted briefly.
        { 400, std::string(5'000, 'x'), list, ProviderErrorKind::Other,
            "Google 400 Bad Request: " + std::string(200, 'x') + "…" },
        { 404, "", list, ProviderErrorKind::NotFound, "" },
        { 409, error_body(409, "duplicate"), list, ProviderErrorKind::Duplicate, "" },
        { 409, error_body(409, "conflict"), list, ProviderErrorKind::Other, "Google 409 Conflict: Mensaje de Google" },
        { 410, error_body(410, "fullSyncRequired"), list + "&syncToken=abc", ProviderErrorKind::StateExpired, "" },
        { 410, error_body(410, "deleted"), list, ProviderErrorKind::NotFound, "" },
        { 412, error_body(412, "conditionNotMet"), list, ProviderErrorKind::Conflict, "" },
        { 304, "", list, ProviderErrorKind::Other, "Google 304 Not Modified: " },
    };
    for (auto const& c : cases) {
        core::http::Response response;
        response.status = c.status;
        response.body = c.body;
        auto judged = google::judge(response, c.url);
        if (!c.kind) {
            ASSERT_TRUE(judged) << c.status << " " << judged.error().debug_string();
            EXPECT_EQ(judged->status, c.status);
            // The parsed body is null exactly when the answer held nothing but blanks and line
            // breaks. A 204 with "" and a 200 with " \r\n" both give null, while {"id":"e"} gives
            // an object. Callers must therefore expect a success without a body.
            EXPECT_EQ(judged->body.is_null(), c.body.find_first_not_of(" \r\n") == std::string::npos);
            continue;
        }
        ASSERT_FALSE(judged) << c.status << " " << c.body;
        EXPECT_EQ(judged.error().kind, *c.kind) << c.status << " " << c.body;
        // An empty text in a case means that only the kind is checked.
        if (!c.text.empty()) {
            EXPECT_EQ(judged.error().to_string(), c.text);
        }
    }

    core::http::Response tagged;
    tagged.status = 200;
    tagged.headers = { { "ETag", "\"abc\"" } };
    EXPECT_EQ(google::judge(tagged, list)->etag, "\"abc\"");
    // The same header with the two UTF-8 bytes of "é" in it. An etag is later sent back in
    // If-Match, and one with bytes outside ASCII is dropped, as if the server had sent none.
    tagged.headers = { { "ETag", "\"caf\xc3\xa9\"" } };
    EXPECT_FALSE(google::judge(tagged, list)->etag);
}

TEST_F(GoogleTest, FullListingPagesThroughShortAndEmptyPagesThenATokenBringsChanges)
{
    // Small pages with empty ones in between: the listing may stop only when no next page token
    // comes, never because a page has few items or none.
    server.set_page_cap(2);
    server.set_empty_pages(true);
    auto a = server.add_event(calendar_id, timed_event("a", 20));
    auto b = server.add_event(calendar_id, timed_event("b", 21));
    auto series = server.add_event(calendar_id, weekly_series("serie"));
    // Cancelling one occurrence leaves the series in place and adds an item of its own for 31
    // January, with the id that is returned here.
    auto skipped = server.cancel_occurrence(series, "20240131T083000Z");
    auto removed = server.add_event(calendar_id, timed_event("borrado", 22));
    // The deleted event stays on the server as a cancelled item. The listing asks for
    // showDeleted=true, so it arrives as an explicit removal.
    server.delete_event(removed);
    auto p = provider();

    // The stored etag of b is current: a full listing names it without reading it again.
    KnownObjects known { { b, server.event(b)->at("etag").get<std::string>() }, { "stale", "\"1\"" } };
    // The state "{}" holds no token, which makes this a full listing.
    auto full = p->sync(calendar_id, "{}", known);
    ASSERT_TRUE(full) << full.error().debug_string();
    // b is missing because its known etag equals the one listed, so its content need not be passed
    // on again. The skipped occurrence counts as changed, since it becomes an override to store.
    EXPECT_EQ(ids_of(full->changed), (std::vector<std::string> { a, series, skipped }));
    // Only what the server reports as cancelled is in removed. "stale" is known locally but not
    // listed, so it shows up neither here nor in present; its absence from present is what tells
    // the caller that it is gone.
    EXPECT_EQ(full->removed, std::vector<std::string> { removed });
    ASSERT_TRUE(full->present);
    EXPECT_EQ(*full->present, (std::vector<std::string> { a, b, series, skipped }));
    EXPECT_EQ(full->changed[0].etag, server.event(a)->at("etag").get<std::string>());
    // The etag keeps its quotation marks, since they are part of the value that If-Match has to
    // repeat.
    EXPECT_TRUE(full->changed[0].etag->starts_with("\""));
    // The cancelled occurrence, listed after its series, is a cancelled override under the series' UID.
    auto const& cancelled = full->changed[2].ics;
    EXPECT_TRUE(has(cancelled, "UID:" + series + "@google.com\r\n")) << cancelled;
    EXPECT_TRUE(has(cancelled, "STATUS:CANCELLED\r\n")) << cancelled;
    EXPECT_TRUE(has(cancelled, "RECURRENCE-ID:20240131T083000Z\r\n")) << cancelled;
    EXPECT_TRUE(has(cancelled, "X-ZELTO-GOOGLE-SERIES:" + series + "\r\n")) << cancelled;
    auto token = json::parse(full->state)["syncToken"];
    ASSERT_TRUE(token.is_string());

    auto pages = server.requests_to(events_path());
    // Two, two and one item make three pages, and the empty ones between them bring the count to
    // at least five.
    ASSERT_GE(pages.size(), 5u); // five items in pages of at most two, every other page empty
    EXPECT_EQ(pages[0].target, events_path() + "?maxResults=250&showDeleted=true&singleEvents=false");
    // The token is "pg/1+1" in clear. It has to be escaped: a bare "+" in a query is commonly read
    // as a blank, and the server would then get a token it never gave.
    EXPECT_EQ(pages[1].target, pages[0].target + "&pageToken=pg%2F1%2B1");

    // Later changes come with the token alone: no other parameter goes with it.
    server.set_empty_pages(false);
    server.change_event(a, json { { "summary", "a cambiada" } });
    server.delete_event(b);
    auto other_skip = server.cancel_occurrence(series, "20240207T083000Z");
    // known is passed unchanged and so still holds b's old etag, which does not keep the deletion
    // of b from being reported.
    auto changes = p->sync(calendar_id, full->state, known);
    ASSERT_TRUE(changes) << changes.error().debug_string();
    EXPECT_EQ(ids_of(changes->changed), (std::vector<std::string> { a, other_skip }));
    EXPECT_TRUE(has(changes->changed[0].ics, "SUMMARY:a cambiada"));
    // Its series did not come along: the override keeps its own id as UID until the engine files it.
    EXPECT_TRUE(has(changes->changed[1].ics, "UID:" + other_skip + "\r\n"));
    EXPECT_EQ(changes->removed, std::vector<std::string> { b });
    // No list of what is present comes with an incremental pass. Events that did not change are
    // not mentioned in it, so reading their absence as a deletion would empty the calendar.
    EXPECT_FALSE(changes->present);
    // The state must be stored anew after each pass; this one replaces the token that was used to
    // ask.
    EXPECT_NE(json::parse(changes->state)["syncToken"], token);
    auto const incremental = server.requests_to(events_path() + "?maxResults=250&showDeleted=true&singleEvents=false&syncToken=");
    ASSERT_EQ(incremental.size(), 2u); // three changes in pages of two
    // The token is added to the same three parameters that the full listing uses, escaped as the
    // page token is.
    EXPECT_EQ(incremental[0].target, events_path() + "?maxResults=250&showDeleted=true&singleEvents=false&syncToken="
            + google::encode_segment(token.get<std::string>()));
    // Further pages repeat the sync token and add the page token behind it.
    EXPECT_TRUE(incremental[1].target.starts_with(incremental[0].target + "&pageToken="));
}

TEST_F(GoogleTest, StatesWithoutATextTokenGiveAFullListing)
{
    auto p = provider();
    // Missing, null, not an object, a number, not JSON at all: each reads as having no token. A
    // damaged stored state therefore costs one full listing and does not stop the calendar from
    // syncing.
    for (std::string state : { "{}", R"({"syncToken":null})", "[]", R"({"syncToken":5})", "no json" }) {
        auto pass = p->sync(calendar_id, state, {});
        ASSERT_TRUE(pass) << state << pass.error().debug_string();
        EXPECT_TRUE(pass->present) << state;
        EXPECT_FALSE(has(server.requests().back().target, "syncToken")) << state;
    }
}

TEST_F(GoogleTest, ARefusedSyncTokenStartsOverInTheSameCallReadingEverything)
{
    auto a = server.add_event(calendar_id, timed_event("a", 20));
    auto p = provider();
    auto first = p->sync(calendar_id, "{}", {});
    ASSERT_TRUE(first);
    // From here on the server refuses the token that the first pass stored, while the event itself
    // stays as it was.
    server.expire_sync_tokens();
    // Every event is known with its current etag, yet the local copy is not trusted after a 410.
    KnownObjects known { { a, first->changed.at(0).etag } };
    auto again = p->sync(calendar_id, first->state, known);
    ASSERT_TRUE(again) << again.error().debug_string();
    ASSERT_TRUE(again->present);
    EXPECT_EQ(*again->present, std::vector<std::string> { a });
    // In an ordinary full listing the matching etag would leave the event out of changed, as
    // happens to b in the paging test. Here it is passed on all the same, so the caller can
    // rebuild its copy from this one result.
    EXPECT_EQ(ids_of(again->changed), std::vector<std::string> { a });
    EXPECT_TRUE(json::parse(again->state)["syncToken"].is_string());
    auto pages = server.requests_to(events_path());
    // One request for the first pass, then two in the second call: the one refused for its token
    // and the full listing that follows it. The caller sees a single successful pass.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(has(pages[1].target, "&syncToken="));
    EXPECT_FALSE(has(pages[2].target, "syncToken"));
}

TEST_F(GoogleTest, RateLimitsAndQuotasAreOfflineAndOtherRefusalsAreNot)
{
    auto p = provider();
    for (auto const& [status, reason] : std::vector<std::pair<int, std::string>> {
             { 403, "rateLimitExceeded" }, { 403, "userRateLimitExceeded" }, { 429, "rateLimitExceeded" },
             { 503, "backendError" }, { 403, "quotaExceeded" }, { 403, "dailyLimitExceeded" } }) {
        server.refuse(status, reason);
        auto pass = p->sync(calendar_id, "{}", {});
        ASSERT_FALSE(pass) << reason;
        EXPECT_EQ(pass.error().kind, ProviderErrorKind::Offline) << status << " " << reason;
    }
    // The same status as most of the refusals above, with a reason that does not pass with time.
    // Offline would leave it to be tried again without end, so it has to be Other.
    server.refuse(403, "forbidden");
    auto pass = p->sync(calendar_id, "{}", {});
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().kind, ProviderErrorKind::Other);
}

// A provider on its own against any server, with valid tokens for it in a vault of its own.
class StandaloneProvider {
public:
    // The tokens must be stored before the token source is used, and under the same name,
    // "acc/g/oauth", that it reads. Their third field lies decades ahead as a Unix time, so no
    // test here triggers a renewal, and requests carry "Bearer t".
    explicit StandaloneProvider(std::string const& base_url)
    {
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        // Credentials stay in memory, so the tests neither need nor touch the credential store of
        // the system they run on.
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        auto vault = core::secrets::open_vault(m_folder.path(), setup).release_value();
        // EXPECT rather than ASSERT: the fatal form returns from the enclosing function with a
        // value, which a constructor cannot do.
        EXPECT_TRUE(core::oauth::stored_tokens_json(*vault, "acc/g/oauth", { "t", "r", 4'000'000'000 }));
        auto tokens = core::oauth::TokenSource::make({}, vault, "acc/g/oauth");
        m_provider = google::GoogleProvider::open(base_url, tokens, "ana@example.com").release_value();
    }
    google::GoogleProvider& operator*() { return *m_provider; }
    google::GoogleProvider* operator->() { return m_provider.get(); }

private:
    // Declared before the provider, so the folder exists when the constructor opens the vault in
    // it and is deleted only after the provider is gone.
    zeltocal_testing::TempDir m_folder;
    std::unique_ptr<google::GoogleProvider> m_provider;
};

TEST(GoogleProviderPaging, ARepeatedPageTokenEndsTheListing)
{
    // Every request gets the same answer, so a provider that simply followed next page tokens
    // would never finish.
    ScriptedServer server([](RecordedRequest const&) {
        return answer(200, R"({"items":[],"nextPageToken":"otra vez"})");
    });
    StandaloneProvider p(server.base_url() + "/calendar/v3");
    auto pass = p->sync("c", "{}", {});
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().kind, ProviderErrorKind::Other);
    // Other covers many failures, so the text is checked too, to be sure that the repeated page is
    // what ended the listing.
    EXPECT_TRUE(has(pass.error().to_string(), "repite una página")) << pass.error().to_string();
    auto listed = p->list_calendars();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ProviderErrorKind::Other);
    EXPECT_EQ(server.requests().size(), 4u); // two pages each: the second names the first's token again
}

TEST(GoogleProviderPaging, ListingsEndOnThePageWithoutANextPageToken)
{
    // One answer per request target after the base; every listing ends on its first page.
    std::map<std::string, std::string> const answers = {
        { "/users/me/calendarList?maxResults=250", R"({"items":[{"id":"a","accessRole":"owner"}],"nextPageToken":"p 2"})" },
        { "/users/me/calendarList?maxResults=250&pageToken=p%202", R"({"items":[{"id":"b"}]})" },
        { "/calendars/empty/events?maxResults=250&showDeleted=true&singleEvents=false",
            R"({"items":[],"nextSyncToken":"t1"})" },
        { "/calendars/untagged/events?maxResults=250&showDeleted=true&singleEvents=false",
            R"({"items":[{"id":"e","start":{"date":"2024-05-10"}}]})" },
    };
    // The prefix is cut off, so the keys hold only what comes after the base. They include the
    // full query, and any other target gets a 404: a missing, extra or reordered parameter makes
    // the test fail.
    ScriptedServer server([&](RecordedRequest const& request) {
        auto it = answers.find(request.target.substr(std::string("/calendar/v3").size()));
        return it == answers.end() ? answer(404, "") : answer(200, it->second);
    });
    StandaloneProvider p(server.base_url() + "/calendar/v3");

    auto listed = p->list_calendars();
    ASSERT_TRUE(listed) << listed.error().debug_string();
    // The calendar list takes two pages. The token "p 2" goes back as "p%202", and the calendars
    // of both pages end up in one result.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].remote_id, "b");

    // An empty calendar: one request, nothing changed or removed, an empty full listing, the new token.
    auto empty = p->sync("empty", "{}", {});
    ASSERT_TRUE(empty) << empty.error().debug_string();
    EXPECT_TRUE(empty->changed.empty());
    EXPECT_TRUE(empty->removed.empty());
    // The list is there but empty, which is not the same as no list: it states that the calendar
    // holds nothing, so whatever the caller still has of it is gone.
    EXPECT_EQ(empty->present, std::vector<std::string> {});
    EXPECT_EQ(json::parse(empty->state), json::parse(R"({"syncToken":"t1"})"));
    // Two requests for the calendar list above and one for this calendar.
    EXPECT_EQ(server.requests().size(), 3u);

    // A last page without nextSyncToken leaves a null token; an event without an etag on either side
    // is read again.
    auto untagged = p->sync("untagged", "{}", KnownObjects { { "e", std::nullopt } });
    ASSERT_TRUE(untagged) << untagged.error().debug_string();
    EXPECT_EQ(ids_of(untagged->changed), std::vector<std::string> { "e" });
    // With a null token the next pass is a full listing again, as for any state without a text
    // token.
    EXPECT_EQ(json::parse(untagged->state), json::parse(R"({"syncToken":null})"));
}

TEST(GoogleProviderRedirects, TheTokenStaysOnTheApiOrigin)
{
    ScriptedServer elsewhere([](RecordedRequest const&) { return answer(200, R"({"items":[]})"); });
    // Another port makes this another origin, even though both servers run on the same machine.
    // The path is kept like the API's, so only the origin can account for the missing header.
    std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + "/calendar/v3/calendars/c/events";
    ScriptedServer api([&](RecordedRequest const& request) {
        // The calendar list is sent to an address with another scheme, and everything else to the
        // second server. One API server thus serves both halves of the test.
        if (request.target.starts_with("/calendar/v3/users"))
            return CannedResponse::redirect(302, "ftp://127.0.0.1/calendarList");
        return CannedResponse::redirect(307, target);
    });
    StandaloneProvider p(api.base_url() + "/calendar/v3");
    auto pass = p->sync("c", "{}", {});
    // The redirect itself is followed and its answer used. Only the Authorization header stays
    // behind.
    ASSERT_TRUE(pass) << pass.error().debug_string();
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].has_header("Authorization"));
    EXPECT_EQ(api.requests().at(0).header("Authorization"), "Bearer t");

    // Only http and https are followed.
    auto listed = p->list_calendars();
    // The redirect is reported as a failure rather than as an empty list, which would look like an
    // account without calendars.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ProviderErrorKind::Other);
}

TEST(GoogleSendUpdates, TellsAttendeesOnlyOfTheAccountsOwnEvents)
{
    struct Case {
        std::string lines;
        std::string_view expected;
    };
    std::vector<Case> const cases = {
        { "", "none" },
        { "ATTENDEE:mailto:luis@example.com\r\n", "all" },
        { "ORGANIZER:mailto:ANA@Example.COM\r\nATTENDEE:mailto:luis@example.com\r\n", "all" },
        { "ORGANIZER:mailto:ana@example.com\r\n", "none" },
        { "ORGANIZER:mailto:luis@example.com\r\nATTENDEE:mailto:ana@example.com\r\n", "none" },
        // Only ASCII letters fold.
        { "ORGANIZER:mailto:ANA@EXAMPLÉ.com\r\nATTENDEE:mailto:luis@example.com\r\n", "none" },
    };
    for (auto const& c : cases) {
        auto parsed = core::model::parse(ics(c.lines));
        ASSERT_TRUE(parsed) << c.lines;
        // For the case with "É" the account's address is spelled with "é". Every other letter
        // matches once ASCII case is folded, so the result "none" can only come from that one
        // letter.
        EXPECT_EQ(google::send_updates(parsed->events.front(), c.lines.find("É") != std::string::npos
                ? "ana@examplé.com" : "ana@example.com"), c.expected) << c.lines;
    }
}

TEST_F(GoogleTest, PutInsertsNewEventsAndPatchesTheRestWithIfMatchOnlyForExistingOnes)
{
    auto p = provider();
    auto const attendee = "ATTENDEE:mailto:luis@example.com\r\n";
    // The event names no organizer and has an attendee, so this insert is the account's own and
    // goes out with sendUpdates=all.
    auto created = p->put(calendar_id, p->new_remote_id(calendar_id, "u1"), std::nullopt, ics(attendee), true);
    ASSERT_TRUE(created) << created.error().debug_string();
    auto insert = server.requests().back();
    EXPECT_EQ(insert.method, "POST");
    EXPECT_EQ(insert.target, events_path() + "?sendUpdates=all&conferenceDataVersion=1");
    EXPECT_FALSE(insert.has_header("If-Match"));
    EXPECT_EQ(insert.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(insert.body)["iCalUID"], "u1");
    // Later calls use the id from the answer, not the one that was offered: the server has the
    // last word on it.
    auto const id = created->remote_id;
    EXPECT_TRUE(server.event(id));
    EXPECT_EQ(created->etag, server.event(id)->at("etag").get<std::string>());
    ASSERT_TRUE(created->ics);
    EXPECT_TRUE(has(*created->ics, "UID:u1\r\n"));

    // Which write goes out: a new object whose id holds "_" (an occurrence) is never inserted, and a
    // new object never carries If-Match.
    struct Case {
        std::string name;
        std::string remote_id;
        std::optional<std::string> etag;
        bool is_new;
        bool if_match;
        bool written; // the occurrence of an event that does not repeat is not there
    };
    // Read anew for each use, so that a write by an earlier case cannot leave the expected etag
    // out of date.
    auto const current = [&] { return server.event(id)->at("etag").get<std::string>(); };
    std::vector<Case> const cases = {
        { "existing with its etag", id, std::nullopt, false, true, true },
        { "existing without an etag", id, std::nullopt, false, false, true },
        { "new occurrence with an etag passed", id + "_20240120T080000Z", "\"1\"", true, false, false },
    };
    for (auto const& c : cases) {
        // The current etag cannot be placed in the table, which is built before the loop runs;
        // if_match marks the case that needs it. The third case passes the fixed "1" etag and
        // expects it not to be sent.
        auto const etag = c.if_match ? std::optional(current()) : c.etag;
        auto written = p->put(calendar_id, c.remote_id, etag, ics("LOCATION:Sala\r\n"), c.is_new);
        EXPECT_EQ(written.has_value(), c.written) << c.name;
        // The slash limits this to requests for a single event. Inserts and searches by UID go to
        // the same path followed by "?", so a search made on the way does not hide the PATCH.
        auto request = server.requests_to(events_path() + "/").back();
        EXPECT_EQ(request.method, "PATCH") << c.name;
        // These events have no attendees, hence "none". conferenceDataVersion goes only with the
        // insert.
        EXPECT_EQ(request.target, events_path() + "/" + c.remote_id + "?sendUpdates=none") << c.name;
        EXPECT_EQ(request.has_header("If-Match"), c.if_match) << c.name;
        if (c.if_match) {
            EXPECT_EQ(request.header("If-Match"), *etag) << c.name;
        }
    }

    // A stale etag is a conflict; nothing is retried.
    auto stale = p->put(calendar_id, id, std::string("\"1\""), ics(), false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, ProviderErrorKind::Conflict);
    // An existing event that is gone is NotFound.
    EXPECT_EQ(p->put(calendar_id, "nohay", std::nullopt, ics(), false).error().kind, ProviderErrorKind::NotFound);
    // Text that does not parse is refused as Other. The next case parses but holds no event, and
    // it is told apart by its own message.
    EXPECT_EQ(p->put(calendar_id, id, std::nullopt, "no es iCalendar", false).error().kind, ProviderErrorKind::Other);
    auto empty = p->put(calendar_id, id, std::nullopt, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "objeto vacío");
}

TEST_F(GoogleTest, AnInsertOfAKnownUidWritesTheEventGoogleHolds)
{
    auto held = server.add_event(calendar_id, timed_event("vieja", 20));
    server.change_event(held, json { { "iCalUID", "u1" } });
    // The event is now cancelled but still holds the UID u1, so inserting a new event with that
    // UID meets a duplicate.
    server.delete_event(held);
    auto p = provider();
    auto written = p->put(calendar_id, "0123456789abcdef0123456789abcdef", std::nullopt, ics(), true);
    ASSERT_TRUE(written) << written.error().debug_string();
    // The id that was passed in is given up. The caller has to store the returned one, or its next
    // write would go to an event that does not exist.
    EXPECT_EQ(written->remote_id, held);
    auto requests = server.requests_to("/calendar/v3/");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    // Deleted events are included in this search; without them the cancelled holder of the UID
    // would not be found and the insert could not be completed.
    EXPECT_EQ(requests[1].target, events_path() + "?iCalUID=u1&showDeleted=true&maxResults=50");
    EXPECT_EQ(requests[2].method, "PATCH");
    EXPECT_EQ(requests[2].target, events_path() + "/" + held + "?sendUpdates=none");
    // The caller has never seen this event and has no etag for it, so the write goes out without a
    // condition.
    EXPECT_FALSE(requests[2].has_header("If-Match"));
    auto body = json::parse(requests[2].body);
    // The status is sent explicitly because it is what brings the cancelled event back; a patch of
    // the other fields alone would leave it deleted. The UID is not sent, since the event already
    // has it.
    EXPECT_EQ(body["status"], "confirmed");
    EXPECT_FALSE(body.contains("iCalUID"));
    EXPECT_EQ(server.event(held)->at("status"), "confirmed");
}

TEST_F(GoogleTest, TheFirstWriteOfAnOccurrenceFindsItsSeriesByUid)
{
    auto series = server.add_event(calendar_id, weekly_series("serie"));
    // The UID no longer has anything to do with the series' id, so the series can be found only by
    // searching for it.
    server.change_event(series, json { { "iCalUID", "serie-uid" } });
    auto p = provider();
    // The id is made of the local id of the series, "_" and the original start in UTC. Its first
    // half means nothing to the server as long as the series is stored under another id.
    auto provisional = p->instance_remote_id("0123456789abcdef0123456789abcdef",
        core::model::When::make_utc(zeltocal::Instant::from_unix(1'706'085'000))); // 2024-01-24T08:30:00Z
    EXPECT_EQ(provisional, "0123456789abcdef0123456789abcdef_20240124T083000Z");
    auto written = p->put(calendar_id, provisional, std::nullopt, override_ics("serie-uid"), true);
    ASSERT_TRUE(written) << written.error().debug_string();
    // Only the part before the "_" is replaced by the id found; the slot stays. The caller must
    // take over this id in place of the provisional one.
    EXPECT_EQ(written->remote_id, series + "_20240124T083000Z");
    ASSERT_TRUE(written->ics);
    EXPECT_TRUE(has(*written->ics, "RECURRENCE-ID:20240124T083000Z")) << *written->ics;
    EXPECT_TRUE(has(*written->ics, "UID:serie-uid\r\n"));
    auto requests = server.requests_to("/calendar/v3/");
    // A PATCH to the provisional id, which is not found, then the search by UID, then a PATCH to
    // the occurrence of the series that was found.
    ASSERT_EQ(requests.size(), 3u);
    // Unlike the search after a duplicate, this one leaves deleted events out: an occurrence needs
    // a series that is still there.
    EXPECT_EQ(requests[1].target, events_path() + "?iCalUID=serie-uid&showDeleted=false&maxResults=50");
    EXPECT_FALSE(json::parse(requests[2].body).contains("iCalUID"));
    EXPECT_EQ(server.event(series + "_20240124T083000Z")->at("summary"), "Movida");

    // With no series of that UID the occurrence is NotFound.
    auto lost = p->put(calendar_id, "x_20240124T083000Z", std::nullopt, override_ics("nadie"), true);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, ProviderErrorKind::NotFound);
}

TEST(GoogleProviderReplies, AnAnswerWithoutIdOrEtagKeepsWhatThePutKnows)
{
    // Only the times: no id, no etag, nothing that names the series.
    ScriptedServer server([](RecordedRequest const&) {
        return answer(200, R"({"start":{"dateTime":"2024-01-24T10:00:00Z"},"end":{"dateTime":"2024-01-24T11:00:00Z"}})",
            { { "ETag", "\"cabecera\"" } });
    });
    StandaloneProvider p(server.base_url() + "/calendar/v3/");
    auto written = p->put("c", "serie_20240124T083000Z", std::nullopt, override_ics("u9"), false);
    ASSERT_TRUE(written) << written.error().debug_string();
    // Without an id in the answer, the one used in the request stands.
    EXPECT_EQ(written->remote_id, "serie_20240124T083000Z");
    // The body has no etag either, so the one from the response header is used.
    EXPECT_EQ(written->etag, "\"cabecera\"");
    ASSERT_TRUE(written->ics);
    // Completed from the put: an override of its series under the event's UID.
    EXPECT_TRUE(has(*written->ics, "UID:u9\r\n"));
    // The series is taken from the part of the remote id before the "_", as the answer does not
    // name it.
    EXPECT_TRUE(has(*written->ics, "X-ZELTO-GOOGLE-SERIES:serie\r\n"));
    EXPECT_TRUE(has(*written->ics, "RECURRENCE-ID:20240124T083000Z")) << *written->ics;
    // The base address given here ends in a slash, yet the target has no double one.
    EXPECT_EQ(server.requests().back().target, "/calendar/v3/calendars/c/events/serie_20240124T083000Z?sendUpdates=none");
}

TEST_F(GoogleTest, DeletesTellEveryoneAndTakeWhatIsGoneAsDone)
{
    auto id = server.add_event(calendar_id, timed_event("a", 20));
    auto etag = server.event(id)->at("etag").get<std::string>();
    auto p = provider();
    // A wrong etag must stop the deletion. The event has to survive this call for the next one to
    // delete it with the right etag.
    auto stale = p->delete_object(calendar_id, id, std::string("\"1\""));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, ProviderErrorKind::Conflict);
    ASSERT_TRUE(p->delete_object(calendar_id, id, etag));
    auto request = server.requests().back();
    // Deleting goes out with "all" whatever the event is, whereas put decides by organizer and
    // attendees.
    EXPECT_EQ(request.target, events_path() + "/" + id + "?sendUpdates=all");
    EXPECT_EQ(request.header("If-Match"), etag);
    EXPECT_EQ(server.event(id)->at("status"), "cancelled");
    // The event is already cancelled, so the wanted state is reached and the call succeeds. A
    // deletion repeated after a lost answer therefore does no harm.
    EXPECT_TRUE(p->delete_object(calendar_id, id, std::nullopt)); // 410 deleted
    EXPECT_TRUE(p->delete_object(calendar_id, "nohay", std::nullopt)); // 404
}

TEST_F(GoogleTest, NewRemoteIdsAreBareVersion4Uuids)
{
    auto p = provider();
    auto a = p->new_remote_id(calendar_id, "u");
    auto b = p->new_remote_id(calendar_id, "u");
    EXPECT_NE(a, b);
    // A UUID's 32 hexadecimal digits without its four dashes.
    ASSERT_EQ(a.size(), 32u);
    // No "_" can occur in a new id. That matters to put, which takes an id with "_" for an
    // occurrence and never inserts it.
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(a[12], '4');
    // Position 12 holds the version, 4, and position 16 the variant, which for this kind of UUID
    // is one of 8, 9, a and b.
    EXPECT_TRUE(std::string_view("89ab").find(a[16]) != std::string_view::npos);
    // An all-day occurrence is named by its date alone, with neither time nor "Z".
    EXPECT_EQ(p->instance_remote_id("abc", core::model::When::make_date(zeltocal::make_date(2024, 5, 20))), "abc_20240520");
}

TEST(GoogleEventPage, SortsItemsIntoRemovalsListingsAndOverrides)
{
    // The order of the items matters: the cancelled occurrence of 24 January stands before its
    // series and the changed one of 31 January after it, so both ways of finding the series' UID
    // are used. Tokens and etags of the wrong type are mixed in, and so is an item that is not an
    // object.
    json const page = json::parse(R"({
        "items": [
            {"id": "single", "status": "cancelled"},
            {"id": "lost", "status": "cancelled", "recurringEventId": "s", "originalStartTime": null},
            {"id": "s_20240124", "status": "cancelled", "recurringEventId": "s", "originalStartTime": {"date": "2024-01-24"}},
            {"id": "s", "iCalUID": "serie@x", "etag": "\"2\"", "start": {"date": "2024-01-17"}, "end": {"date": "2024-01-18"},
             "recurrence": ["RRULE:FREQ=WEEKLY"]},
            {"id": "s_20240131", "recurringEventId": "s", "originalStartTime": {"date": "2024-01-31"},
             "start": {"date": "2024-02-01"}, "end": {"date": "2024-02-02"}, "etag": 7},
            {"id": "nostart", "iCalUID": "n@x"},
            "not an object"
        ],
        "nextPageToken": 12,
        "nextSyncToken": "tok"
    })");
    KnownObjects const known { { "s", "\"2\"" } };
    google::Listing listing(true, known);
    auto tokens = google::read_event_page(page, listing);
    EXPECT_FALSE(tokens.next_page_token); // not a text
    EXPECT_EQ(tokens.next_sync_token, "tok");
    // A reference, so the checks after end_listing see what that call adds.
    auto const& out = listing.out;
    // Listed before its series, the cancelled occurrence waits for the end of the listing. An item
    // without a text id is left out: it names nothing that could be stored.
    EXPECT_EQ(*out.present, (std::vector<std::string> { "s", "s_20240131", "nostart" }));
    // Must come after the last page. Only then is it certain whether the series of a waiting
    // occurrence was listed, so the occurrence is filed here, behind everything the pages added.
    google::end_listing(listing);
    // A cancelled item that cannot say which occurrence it was is gone; so is an item without an id.
    EXPECT_EQ(out.removed, (std::vector<std::string> { "single", "lost" }));
    EXPECT_EQ(*out.present, (std::vector<std::string> { "s", "s_20240131", "nostart", "s_20240124" }));
    // The series is unchanged by its etag; the item without a start is listed but cannot be read.
    ASSERT_EQ(ids_of(out.changed), (std::vector<std::string> { "s_20240131", "s_20240124" }));
    // Both occurrences take the series' UID, whether listed after it or before it. The cancelled one
    // starts and ends where it stood.
    EXPECT_TRUE(has(out.changed[0].ics, "UID:serie@x\r\n"));
    EXPECT_FALSE(out.changed[0].etag); // not a text
    EXPECT_TRUE(has(out.changed[1].ics, "UID:serie@x\r\n")) << out.changed[1].ics;
    // The item has no start of its own; the date comes from originalStartTime. An all-day value is
    // written as a date, not as midnight in some time zone.
    EXPECT_TRUE(has(out.changed[1].ics, "DTSTART;VALUE=DATE:20240124\r\n")) << out.changed[1].ics;
    EXPECT_TRUE(has(out.changed[1].ics, "STATUS:CANCELLED\r\n"));
    EXPECT_FALSE(out.changed[1].etag);

    // An incremental page reads every item it can, whatever is known, and lists nothing. An
    // occurrence whose series the listing never shows keeps its own id as UID, for the engine to file.
    google::Listing incremental(false, known);
    google::read_event_page(page, incremental);
    // Read into the same listing as the page before, since waiting occurrences and the UIDs of
    // series have to carry over from page to page.
    google::read_event_page(json::parse(R"({"items": [{"id": "t_20240124", "status": "cancelled",
        "recurringEventId": "t", "originalStartTime": {"date": "2024-01-24"}}]})"), incremental);
    google::end_listing(incremental);
    EXPECT_FALSE(incremental.out.present);
    auto const& changed = incremental.out.changed;
    // s is included now although its etag is the known one, because only a full listing skips
    // unchanged items. The two cancelled occurrences come last, as they waited for the end, and
    // "nostart" is missing because it cannot be read.
    ASSERT_EQ(ids_of(changed), (std::vector<std::string> { "s", "s_20240131", "s_20240124", "t_20240124" }));
    EXPECT_TRUE(has(changed[2].ics, "UID:serie@x\r\n")) << changed[2].ics;
    EXPECT_TRUE(has(changed[3].ics, "UID:t_20240124\r\n")) << changed[3].ics;
}

TEST(GoogleSeriesLookup, TakesTheFirstItemThatIsNoOccurrence)
{
    struct Case {
        std::string items;
        std::optional<std::string> found;
    };
    // In the first case a_1 is passed over as an occurrence, and a null recurringEventId counts as
    // none, so "a" is found. In the third the first item that is no occurrence has no id, and the
    // search ends there without going on to "b". Items that are not an array give nothing.
    std::vector<Case> const cases = {
        { R"([{"id":"a_1","recurringEventId":"a"},{"id":"a","recurringEventId":null},{"id":"b"}])", "a" },
        { R"([{"id":"a_1","recurringEventId":"a"},{"id":"a_2","recurringEventId":"a"}])", std::nullopt },
        { R"([{"recurringEventId":null,"summary":"sin id"},{"id":"b"}])", std::nullopt },
        { R"("none")", std::nullopt },
    };
    std::string items;
    // items is captured by reference and set before each search, so one server can answer every
    // case.
    ScriptedServer server([&](RecordedRequest const&) { return answer(200, R"({"items":)" + items + "}"); });
    StandaloneProvider p(server.base_url() + "/calendar/v3");
    for (auto const& c : cases) {
        items = c.items;
        auto found = google::find_series_master(*p, "c@x", "u/1 é", false);
        // Finding no series is a success with an empty value. An error is kept for a request that
        // failed.
        ASSERT_TRUE(found) << c.items;
        EXPECT_EQ(*found, c.found) << c.items;
    }
    // The calendar id and the UID are both escaped in full: "@" becomes %40, "/" becomes %2F, the
    // blank %20 and "é" its two UTF-8 bytes, %C3%A9. An unescaped "/" or "@" in the id could
    // change which path is asked.
    EXPECT_EQ(server.requests().back().target,
        "/calendar/v3/calendars/c%40x/events?iCalUID=u%2F1%20%C3%A9&showDeleted=false&maxResults=50");
}
