// The engine's synchronisation of a Google account against a scripted Google server that answers as a
// broken or hostile service would: pages that cannot be read, listings that never end, a server that
// fails for a while, error bodies of megabytes, and ids that are dot segments or no text at all.
#include "google_fixture.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/engine/sync.h>

#include <atomic>
#include <memory>

namespace core = zeltocal_core;
using google_test::GoogleTest;
using google_test::json;
using google_test::new_event;
using google_test::timed_event;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;

namespace {

bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// Bodies a server may send with a 200 that are no answer to read.
struct Unreadable {
    // Streamed into the assertions, so that a failure inside a loop tells which body caused it.
    char const* name;
    std::string body;
    char const* content_type;
};

// Some of these are no JSON at all, others are well-formed JSON of the wrong shape. The nested one
// is valid too: 200 brackets opened and closed beside an empty `items`, so a reader without a
// depth bound would take it for a page with no events.
std::vector<Unreadable> unreadable_bodies()
{
    return {
        { "lone surrogate", R"({"kind":"calendar#events","items":[{"id":"x","summary":"\ud800"}]})", "application/json" },
        { "nesting past the bound", R"({"items":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
            "application/json" },
        { "maintenance page", "<!DOCTYPE html><html><body>Mantenimiento</body></html>", "text/html" },
        { "empty body", "", "application/json" },
        { "items that are no list", R"({"items":{"id":"x"}})", "application/json" },
        { "a bare list", "[]", "application/json" },
    };
}

// Matches the listing of a calendar's events and its later pages, but not a request for one event,
// whose path goes on with "/events/". It relies on `maxResults` being the first query parameter.
bool is_event_listing(RecordedRequest const& r) { return r.method == "GET" && has(r.target, "/events?maxResults="); }

} // namespace

// An event missing from a full listing would normally count as deleted, so a listing cut short by
// a bad page must not be taken for a complete one. Each body is tried against the same ten stored
// events, and at the end a healthy pass shows that the account still syncs.
TEST_F(GoogleTest, AnUnreadablePageDeletesNothingAndKeepsTheSyncState)
{
    // Ten events on 20 January, starting hourly from 08:30 to 17:30.
    for (int i = 0; i < 10; ++i)
        server.add_event(calendar_id, timed_event("e" + std::to_string(i), 20, 8 + i));
    // Ten events at five a page make two pages. The first stays readable, so the pass already
    // holds half of the calendar when the second fails; the other five events are the ones a wrong
    // deletion would take.
    server.set_page_cap(5);
    auto first = core::engine::sync_account(*engine, "g-1");
    // The streamed part is evaluated only when the assertion fails, which is when `error` holds a
    // value, so the dereference never meets an empty optional.
    ASSERT_FALSE(first.error) << *first.error;
    ASSERT_EQ(objects().size(), 10u);
    std::string const state = sync_state();

    for (auto const& broken : unreadable_bodies()) {
        // The stored token is refused, so the pass lists the whole calendar; its second page is broken.
        server.expire_sync_tokens();
        // The handler holds `broken` by reference, so it must be replaced or cleared before a sync
        // that runs after this iteration.
        server.script([&](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (is_event_listing(r) && has(r.target, "pageToken="))
                return zeltocal_test::text_response(200, broken.body, broken.content_type);
            // No value hands the request back to the scripted server, which answers it as usual;
            // here that includes the first page.
            return std::nullopt;
        });
        auto report = core::engine::sync_account(*engine, "g-1");
        ASSERT_TRUE(report.error) << broken.name;
        // A page that cannot be read counts as the service being out of reach, unlike a listing
        // that breaks a bound, which is reported as "other".
        EXPECT_EQ(report.error_kind, "offline") << broken.name;
        EXPECT_EQ(report.deleted, 0u) << broken.name;
        EXPECT_EQ(objects().size(), 10u) << broken.name;
        // Had the state moved on, a later pass could take the unread half of the listing as
        // already seen.
        EXPECT_EQ(sync_state(), state) << broken.name;
    }

    server.script({});
    // Expired once more, so that the healthy pass also has to list everything, through the same
    // second page that failed before.
    server.expire_sync_tokens();
    auto healed = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(healed.error) << *healed.error;
    EXPECT_EQ(objects().size(), 10u);
}

// The same bodies, now in place of the list of calendars. Reading one as an empty list would
// remove the calendar and its events along with it.
TEST_F(GoogleTest, AnUnreadableCalendarListDeletesNoCalendar)
{
    server.add_event(calendar_id, timed_event("a", 20));
    auto first = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(first.error) << *first.error;
    auto before = engine->store().calendar("g-1:0");
    // Two checks: the store could be read, and it holds the calendar. Hence the double dereference
    // further down.
    ASSERT_TRUE(before && *before);

    for (auto const& broken : unreadable_bodies()) {
        server.script([&](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (has(r.target, "/users/me/calendarList"))
                return zeltocal_test::text_response(200, broken.body, broken.content_type);
            return std::nullopt;
        });
        auto report = core::engine::sync_account(*engine, "g-1");
        ASSERT_TRUE(report.error) << broken.name;
        EXPECT_EQ(report.error_kind, "offline") << broken.name;
        auto after = engine->store().calendar("g-1:0");
        ASSERT_TRUE(after && *after) << broken.name << ": the calendar was deleted";
        // Compares the whole record, so a calendar that was kept but altered fails as well.
        EXPECT_EQ(**after, **before) << broken.name;
        EXPECT_EQ(objects().size(), 1u) << broken.name;
    }
}

// Listings that never end: each stops at a bound (40 pages, or a page token longer than 1,024 bytes)
// with an error, having changed nothing. The server gives up after 400 pages, so that a listing
// without a bound ends as well and is seen to succeed.
class GoogleBoundsTest : public GoogleTest {
protected:
    // Static because it is called for the base constructor's argument, before this object's own
    // part exists. The byte bounds are 1 MiB for a whole listing and 256 KiB for one answer.
    static core::provider::ListingLimits limits()
    {
        core::provider::ListingLimits out;
        out.max_pages = 40;
        out.max_link_bytes = 1024;
        out.max_bytes = 1 << 20;
        out.max_answer_bytes = 256 << 10;
        return out;
    }

    GoogleBoundsTest()
        : GoogleTest(limits())
    {
    }
};

TEST_F(GoogleBoundsTest, EndlessPageTokensEndThePassAtABound)
{
    server.add_event(calendar_id, timed_event("a", 20));
    auto first = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(first.error) << *first.error;
    std::string const state = sync_state();

    struct Case {
        char const* name;
        size_t token_bytes;
        size_t most_pages;
    };
    // Each case trips a different bound. Tokens of 8 bytes are well within 1,024, so only the page
    // count can stop them, at 40. A token of 65,536 bytes is too long at once, so the first page
    // is also the last one asked for.
    Case const cases[] = {
        { "a new token on every page", 8, 40 },
        { "tokens of 64 KiB", 64 * 1024, 1 },
    };
    for (auto const& c : cases) {
        // The handler keeps its own share of the counter, which therefore outlives this iteration
        // if the handler does. It is atomic so that the server may count on another thread than
        // the one reading it.
        auto pages = std::make_shared<std::atomic<size_t>>(0);
        server.script([&, pages](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (!is_event_listing(r))
                return std::nullopt;
            size_t const n = ++*pages;
            json page { { "kind", "calendar#events" }, { "items", json::array() } };
            if (n < 400) {
                std::string token = std::to_string(n);
                // Pads the page number, so page 7 gives "7ppppppp" in the first case. Every token
                // differs, so a check for repeated tokens could not be what ends the listing;
                // `max` keeps the number from being cut.
                token.resize(std::max(c.token_bytes, token.size()), 'p');
                page["nextPageToken"] = token;
            } else {
                page["nextSyncToken"] = "fin";
            }
            return zeltocal_test::text_response(200, page.dump(), "application/json");
        });
        auto report = core::engine::sync_account(*engine, "g-1");
        ASSERT_TRUE(report.error) << c.name;
        EXPECT_EQ(report.error_kind, "other") << c.name;
        EXPECT_LE(pages->load(), c.most_pages) << c.name;
        EXPECT_EQ(objects().size(), 1u) << c.name;
        // The unchanged state also lets the next case start from where this one did.
        EXPECT_EQ(sync_state(), state) << c.name;
    }
}

// An outage must not use up the edit's attempts, nor turn it into a conflict or a refusal. The 403
// answers are part of this: their reasons speak of a spent quota, not of a forbidden write, so
// they are handled like the 5xx ones.
TEST_F(GoogleTest, AFailingServerKeepsTheQueuedEditThroughTenPassesAndGetsItOnceBack)
{
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));
    std::string const google_body = R"({"error":{"code":403,"message":"Daily Limit Exceeded","errors":[{"reason":"dailyLimitExceeded"}]}})";
    struct Failure {
        int status;
        std::string body;
        char const* content_type;
    };
    Failure const failures[] = {
        { 502, "<html><body>Bad Gateway</body></html>", "text/html" },
        { 500, R"({"error":{"code":500,"message":"Backend Error","errors":[{"reason":"backendError"}]}})", "application/json" },
        { 504, "", "text/plain" },
        { 403, google_body, "application/json" },
        { 403, R"({"error":{"code":403,"errors":[{"reason":"quotaExceeded"}]}})", "application/json" },
    };
    for (int pass = 0; pass < 10; ++pass) {
        // Five failures over ten passes, so each comes twice: passes 0 and 5 answer 502, passes 4
        // and 9 the last 403.
        auto const& failure = failures[size_t(pass) % std::size(failures)];
        // Answers every request alike, so the result does not depend on which one the pass sends
        // first.
        server.script([&](RecordedRequest const&) -> std::optional<CannedResponse> {
            return zeltocal_test::text_response(failure.status, failure.body, failure.content_type);
        });
        auto report = core::engine::sync_account(*engine, "g-1");
        EXPECT_EQ(report.error_kind, "offline") << failure.status << " " << (report.error ? *report.error : "");
        auto rows = engine->store().outbox("g-1:0");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u) << "pass " << pass;
        // Still zero after every pass: a failing server is not counted against the row.
        EXPECT_EQ((*rows)[0].attempts, 0) << "pass " << pass;
        ASSERT_EQ(objects().size(), 1u) << "pass " << pass;
    }
    auto trash = engine->store().trash_items();
    ASSERT_TRUE(trash);
    EXPECT_TRUE(trash->empty());

    server.script({});
    // The server's record also holds the requests of the failing passes. Counting from here leaves
    // only those sent after it recovered.
    size_t const seen = server.requests().size();
    auto back = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(back.error) << *back.error;
    EXPECT_EQ(back.pushed, 1u);
    auto const requests = server.requests();
    std::vector<RecordedRequest> inserts;
    for (size_t i = seen; i < requests.size(); ++i)
        if (requests[i].method == "POST")
            inserts.push_back(requests[i]);
    // Exactly one insert: the ten failed passes left no extra copies in the queue.
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(json::parse(inserts[0].body)["summary"], "Nueva");
}

TEST_F(GoogleTest, ErrorBodiesOfMegabytesMakeShortErrors)
{
    // Set up before the first pass, so that it collects the log records of all three cases for the
    // check at the end.
    zeltocal::log::CaptureSink log;
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));
    std::string const huge(2'000'000, 'x');
    struct Case {
        int status;
        std::string body;
    };
    // The second body is valid JSON, so its length arrives through the parsed message and not as
    // raw text. The third begins with a line break, which is what the check for a single line
    // needs.
    Case const cases[] = {
        { 400, huge },                                                                  // refused: the row keeps the error
        { 400, R"({"error":{"code":400,"message":")" + huge + R"("}})" },               // the same, as Google's message
        { 500, "línea uno\r\nlínea dos " + huge },                                        // the pass ends
    };
    for (auto const& c : cases) {
        server.script([&](RecordedRequest const&) -> std::optional<CannedResponse> {
            return zeltocal_test::text_response(c.status, c.body, "text/plain");
        });
        auto report = core::engine::sync_account(*engine, "g-1");
        ASSERT_TRUE(report.error);
        EXPECT_LT(report.error->size(), 2'000u);
        EXPECT_FALSE(has(*report.error, "\n"));
        auto rows = engine->store().outbox("g-1:0");
        // The row outlives each refusal, so the next case sends the same edit again without a new
        // one being made.
        ASSERT_TRUE(rows && rows->size() == 1u);
        EXPECT_LT((*rows)[0].last_error.value_or("").size(), 2'000u);
    }
    for (auto const& record : log.records())
        EXPECT_LT(record.message.size(), 2'000u) << record.target;
}

// In a URL, ".." climbs one segment: ".../events/.." would resolve to the calendar itself, and a
// DELETE sent there would aim at far more than one event. The id therefore has to travel
// percent-encoded.
TEST_F(GoogleTest, DotSegmentIdsNeverReachAnotherResource)
{
    server.add_event(calendar_id, [] {
        auto e = timed_event("dos puntos", 20);
        e["id"] = "..";
        return e;
    }());
    server.add_event(calendar_id, [] {
        auto e = timed_event("punto", 21);
        e["id"] = ".";
        return e;
    }());
    auto first = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(first.error) << *first.error;
    // Found under "..", so the id is stored as it came and encoded only on its way into a URL.
    auto dots = engine->store().object_by_remote("g-1:0", "..");
    ASSERT_TRUE(dots && *dots);

    ASSERT_TRUE(core::engine::delete_event(*engine, (*dots)->id, std::nullopt, core::engine::EditScope::All));
    auto second = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(second.error) << *second.error;
    size_t deletes = 0;
    for (auto const& r : server.requests()) {
        if (r.method != "DELETE")
            continue;
        ++deletes;
        // Compares the path without its query; with no '?' in the target, `find` gives `npos` and
        // the whole target is kept.
        EXPECT_EQ(r.target.substr(0, r.target.find('?')), GoogleTest::events_path() + "/%2E%2E");
    }
    EXPECT_EQ(deletes, 1u);
    EXPECT_EQ(server.event("..")->at("status"), "cancelled");
    // The neighbour whose id is "." shows that the deletion touched nothing else.
    EXPECT_EQ(server.event(".")->at("status"), "confirmed");
}

// An item without a usable id is passed over on its own: the pass succeeds and the one good event
// of the same page is stored.
TEST_F(GoogleTest, EventsWithoutATextIdAreRefused)
{
    server.script([](RecordedRequest const& r) -> std::optional<CannedResponse> {
        if (!is_event_listing(r))
            return std::nullopt;
        json items = json::array();
        for (json id : { json(5), json(nullptr), json(""), json("bien") }) {
            auto e = timed_event("e", 20);
            e["id"] = id;
            // `dump` writes each id as JSON, giving "uid-5", "uid-null" and so on. The UIDs all
            // differ, so events merged by UID cannot explain why just one is stored.
            e["iCalUID"] = "uid-" + id.dump();
            items.push_back(e);
        }
        // The last variant has no "id" key at all, as against the null one above.
        auto missing = timed_event("sin id", 21);
        missing["iCalUID"] = "uid-sin-id";
        items.push_back(missing);
        return zeltocal_test::text_response(200, json { { "items", items }, { "nextSyncToken", "s1" } }.dump(), "application/json");
    });
    auto report = core::engine::sync_account(*engine, "g-1");
    EXPECT_FALSE(report.error) << *report.error;
    auto stored = objects();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].remote_id, "bien");
}

// A write answered by a redirect to another origin: the token stays behind, and so does the event's
// text.
TEST_F(GoogleTest, AWriteRedirectedElsewhereNeverCarriesTheEventThere)
{
    ASSERT_TRUE(core::engine::create_event(*engine, new_event()));
    expect_writes_never_follow_a_redirect_elsewhere();
}

// One answer past its cap (whatever its charset makes of it as text), or a listing whose occurrences
// wait for a series that never comes until they pass the listing's bytes: the pass ends with an
// error, and what was stored stays.
TEST_F(GoogleBoundsTest, AnswersAndHeldBackOccurrencesKeepToTheirBounds)
{
    server.add_event(calendar_id, timed_event("a", 20));
    auto first = core::engine::sync_account(*engine, "g-1");
    ASSERT_FALSE(first.error) << *first.error;
    std::string const state = sync_state();

    struct Case {
        char const* name;
        size_t description;       // bytes of each item's description
        char const* content_type; // of every page
        bool occurrence;          // items are occurrences of a series never listed
        char const* error;
    };
    // With a cap of 256 KiB an answer, 300 KiB is too much as sent. 150 KiB fits, but accented
    // UTF-8 read as windows-1252 turns each non-ASCII byte into a character of two bytes or more,
    // about 300 KiB. In the third case each page fits, and the held items cross the listing's 1
    // MiB at about the seventh page (7 × 150 = 1,050 KiB).
    Case const cases[] = {
        { "one page past the cap", 300 << 10, "application/json", false, "respuesta demasiado grande" },
        { "a page that its charset doubles past the cap", 150 << 10, "application/json; charset=windows-1252", false,
            "respuesta demasiado grande" },
        { "occurrences held back past the listing's bytes", 150 << 10, "application/json", true, "el listado no termina" },
    };
    for (auto const& c : cases) {
        auto pages = std::make_shared<std::atomic<size_t>>(0);
        server.script([&, pages](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (!is_event_listing(r))
                return std::nullopt;
            size_t const n = ++*pages;
            json item = timed_event("o", 21);
            item["id"] = "o" + std::to_string(n);
            item["description"] = cloud_test::accented(c.description);
            if (c.occurrence) {
                // Names a series that no page brings, so the occurrence can only be held back, and
                // its bytes add up from page to page.
                item["recurringEventId"] = "nunca";
                item["originalStartTime"] = item["start"];
            } else {
                item["iCalUID"] = "o" + std::to_string(n) + "@google.com";
            }
            json page { { "kind", "calendar#events" }, { "items", json::array({ item }) } };
            // The listing would end by itself at page 20, below the bound of 40, so the page count
            // cannot be what stops it.
            if (n < 20)
                page["nextPageToken"] = "p" + std::to_string(n);
            else
                page["nextSyncToken"] = "fin";
            return zeltocal_test::text_response(200, page.dump(), c.content_type);
        });
        auto report = core::engine::sync_account(*engine, "g-1");
        ASSERT_TRUE(report.error) << c.name;
        // The kind is "other" in all three cases, so only the text tells which bound was met.
        EXPECT_TRUE(has(*report.error, c.error)) << c.name << ": " << *report.error;
        EXPECT_EQ(report.error_kind, "other") << c.name;
        // Just the event from the first sync: the items of pages read before the bound was met are
        // not stored either.
        EXPECT_EQ(objects().size(), 1u) << c.name;
        EXPECT_EQ(sync_state(), state) << c.name;
    }
}
