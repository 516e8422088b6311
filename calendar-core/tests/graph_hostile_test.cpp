// The engine's synchronisation of a Microsoft account against a scripted Graph server that answers as a
// broken or hostile service would: pages that cannot be read, next links that never end, a server that
// fails for a while, and ids that are dot segments or no text at all.
#include "graph_fixture.h"

#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/sync.h>

#include <atomic>
#include <memory>

namespace core = zeltocal_core;
using graph_test::GraphTest;
using graph_test::json;
using graph_test::single_event;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;

namespace {

bool has(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// {"a":{"a":...1...}} with `depth` objects.
std::string nested(size_t depth)
{
    // The braces are balanced, so the text is well-formed JSON at any depth: nested(2) gives
    // {"a":{"a":1}}. A reader can therefore refuse it only for how deep it goes.
    std::string out;
    for (size_t i = 0; i < depth; ++i)
        out += R"({"a":)";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

// The first listing, the stored delta link and the next links share this path, so a script that
// filters on it catches the whole pass. A script that returns nullopt leaves the request to the
// server's normal handling.
bool is_delta(RecordedRequest const& r) { return r.method == "GET" && has(r.target, "/calendarView/delta"); }

} // namespace

TEST_F(GraphTest, AnUnreadablePageDeletesNothingAndKeepsTheSyncState)
{
    // Ten events on 20 June, starting at 8:00 to 17:00. With the page cap of 5 below, a full
    // listing needs a second page, and that is the page the cases break.
    for (int i = 0; i < 10; ++i)
        server.add_event("cal-1", single_event("e" + std::to_string(i), 20, 8 + i));
    server.set_page_cap(5);
    auto first = core::engine::sync_account(*engine, "ms-1");
    // The streamed *first.error is evaluated only when the assertion fails, which is just when the
    // optional holds a text.
    ASSERT_FALSE(first.error) << *first.error;
    ASSERT_EQ(objects().size(), 10u);
    std::string const state = sync_state();

    struct Case {
        char const* name;
        std::string body;
    };
    // Each body comes with status 200, so only its content can give it away. The lone surrogate
    // and the "value" that is a string are readable as JSON syntax but useless as an event page;
    // the others fail earlier or by depth.
    Case const cases[] = {
        { "lone surrogate", R"({"value":[{"id":"x","subject":"\udc00"}]})" },
        { "nesting past the bound", R"({"value":[],"x":)" + nested(200) + "}" },
        { "maintenance page", "<html><body>Mantenimiento</body></html>" },
        { "empty body", "" },
        { "value that is no list", R"({"value":"x"})" },
    };
    for (auto const& c : cases) {
        // The stored delta link is refused, so the pass lists the whole window; its second page is broken.
        server.expire_delta_links();
        // Only requests with a skiptoken get the broken body. The first page arrives intact with
        // five events, so a pass that removed whatever it had not seen so far would drop the other
        // five.
        server.script([&](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (is_delta(r) && has(r.target, "skiptoken="))
                return zeltocal_test::text_response(200, c.body, "text/html");
            return std::nullopt;
        });
        auto report = core::engine::sync_account(*engine, "ms-1");
        ASSERT_TRUE(report.error) << c.name;
        // A page that cannot be read is reported like a server that cannot be reached, not as a
        // final refusal.
        EXPECT_EQ(report.error_kind, "offline") << c.name;
        EXPECT_EQ(report.deleted, 0u) << c.name;
        EXPECT_EQ(objects().size(), 10u) << c.name;
        // The state stays the same although the server has just refused its delta link. The next
        // case thus starts from the same point and lists the whole window again.
        EXPECT_EQ(sync_state(), state) << c.name;
    }
}

// Next links that never end: each pass stops at a bound (a link seen before, 40 pages, or 1,000 items
// held) with an error, having changed nothing. The server gives up after 400 pages, so that a pass
// without a bound ends as well and is seen to succeed.
class GraphBoundsTest : public GraphTest {
protected:
    // Static because the constructor calls it to build the argument for the base class, before any
    // member of this class exists.
    static core::provider::ListingLimits limits()
    {
        core::provider::ListingLimits out;
        out.max_pages = 40;
        out.max_items = 1'000;
        // 256 << 10 is 262,144 bytes for one answer.
        out.max_answer_bytes = 256 << 10;
        return out;
    }

    GraphBoundsTest()
        : GraphTest(limits())
    {
    }
};

TEST_F(GraphBoundsTest, EndlessNextLinksEndThePassAtABound)
{
    server.add_event("cal-1", single_event("a", 20));
    auto first = core::engine::sync_account(*engine, "ms-1");
    ASSERT_FALSE(first.error) << *first.error;
    std::string const state = sync_state();
    std::string const base = server.base_url();

    struct Case {
        char const* name;
        bool same_link;
        size_t items_per_page;
        size_t most_pages;
    };
    // The page limits follow from the bounds. The repeated link is known when page 2 names it
    // again, so 2; fresh links run to max_pages, 40; with 100 items a page, ten pages hold exactly
    // 1,000 and the eleventh goes past it.
    Case const cases[] = {
        { "the same link again", true, 0, 2 },
        { "a new link on every page", false, 0, 40 },
        { "a new link and 100 items on every page", false, 100, 11 },
    };
    for (auto const& c : cases) {
        // The script keeps its own share of the counter, so the count stays valid for as long as
        // the script is installed. Being atomic, it may be raised on a thread other than the one
        // that reads it below.
        auto pages = std::make_shared<std::atomic<size_t>>(0);
        server.script([&, pages](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (!is_delta(r))
                return std::nullopt;
            size_t const n = ++*pages;
            json value = json::array();
            for (size_t i = 0; i < c.items_per_page; ++i) {
                // Page number and index make each id new ("p1-0", "p2-0"), so the items add up
                // towards max_items instead of replacing one another.
                auto item = single_event("p" + std::to_string(n) + "-" + std::to_string(i), 21);
                item["id"] = "p" + std::to_string(n) + "-" + std::to_string(i);
                item["@odata.etag"] = "W/\"1\"";
                value.push_back(item);
            }
            json page { { "value", value } };
            std::string const link = base + "/me/calendars/cal-1/calendarView/delta?$skiptoken=";
            if (n < 400)
                page["@odata.nextLink"] = link + (c.same_link ? "siempre" : std::to_string(n));
            else
                page["@odata.deltaLink"] = base + "/me/calendars/cal-1/calendarView/delta?$deltatoken=fin";
            return zeltocal_test::text_response(200, page.dump());
        });
        auto report = core::engine::sync_account(*engine, "ms-1");
        ASSERT_TRUE(report.error) << c.name;
        // Running into a bound is reported as "other", unlike the unreadable page above, which
        // counts as "offline".
        EXPECT_EQ(report.error_kind, "other") << c.name;
        EXPECT_LE(pages->load(), c.most_pages) << c.name;
        // Only the event "a" from the first pass is there: items gathered from the endless pages
        // are not stored when the pass ends with an error.
        EXPECT_EQ(objects().size(), 1u) << c.name;
        EXPECT_EQ(sync_state(), state) << c.name;
    }
}

// A page past the answer cap, as sent or as its charset makes it: the pass ends with an error, and
// what was stored stays.
TEST_F(GraphBoundsTest, APagePastTheAnswerCapEndsThePass)
{
    server.add_event("cal-1", single_event("a", 20));
    auto first = core::engine::sync_account(*engine, "ms-1");
    ASSERT_FALSE(first.error) << *first.error;
    std::string const state = sync_state();
    struct Case {
        char const* name;
        size_t body;
        char const* content_type;
    };
    // The cap is 262,144 bytes. 300 << 10 is 307,200 and past it at once; 150 << 10 is 153,600,
    // but twice that is past it again. Text in UTF-8 that is declared as windows-1252 grows
    // because each byte of an accented letter is converted as a letter of its own, so the cap has
    // to hold after conversion too.
    Case const cases[] = {
        { "as sent", 300 << 10, "application/json" },
        { "doubled by its charset", 150 << 10, "application/json; charset=windows-1252" },
    };
    for (auto const& c : cases) {
        std::string const base = server.base_url();
        server.script([&](RecordedRequest const& r) -> std::optional<CannedResponse> {
            if (!is_delta(r))
                return std::nullopt;
            auto item = single_event("grande", 21);
            item["id"] = "grande";
            item["body"] = json { { "contentType", "text" }, { "content", cloud_test::accented(c.body) } };
            // The page is complete, with a delta link at its end, so its size is the only thing
            // that can make the pass fail.
            json page { { "value", json::array({ item }) },
                { "@odata.deltaLink", base + "/me/calendars/cal-1/calendarView/delta?$deltatoken=1" } };
            return zeltocal_test::text_response(200, page.dump(), c.content_type);
        });
        auto report = core::engine::sync_account(*engine, "ms-1");
        ASSERT_TRUE(report.error) << c.name;
        EXPECT_TRUE(has(*report.error, "respuesta demasiado grande")) << c.name << ": " << *report.error;
        EXPECT_EQ(objects().size(), 1u) << c.name;
        EXPECT_EQ(sync_state(), state) << c.name;
    }
}

TEST_F(GraphTest, AFailingServerKeepsTheQueuedEditThroughTenPassesAndGetsItOnceBack)
{
    // Creating the event stores it locally and queues one write in the outbox; the loop checks
    // that both survive.
    ASSERT_TRUE(core::engine::create_event(*engine, graph_test::new_event()));

    int const statuses[] = { 502, 500, 504 };
    for (int pass = 0; pass < 10; ++pass) {
        // The statuses rotate with pass % 3: 502, 500, 504, 502 and so on, so each comes up at
        // least three times in ten passes.
        int const status = statuses[size_t(pass) % std::size(statuses)];
        server.script([&](RecordedRequest const&) -> std::optional<CannedResponse> {
            return zeltocal_test::text_response(status, R"({"error":{"code":"UnknownError","message":"fallo del servidor"}})");
        });
        auto report = core::engine::sync_account(*engine, "ms-1");
        EXPECT_EQ(report.error_kind, "offline") << status << " " << (report.error ? *report.error : "");
        auto rows = engine->store().outbox("ms-1:0");
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u) << "pass " << pass;
        // A server failure does not count as an attempt. If it did, a long outage would use up the
        // tries of an edit that has nothing wrong with it.
        EXPECT_EQ((*rows)[0].attempts, 0) << "pass " << pass;
        ASSERT_EQ(objects().size(), 1u) << "pass " << pass;
    }

    // An empty script hands all requests back to the server's normal handling.
    server.script({});
    auto back = core::engine::sync_account(*engine, "ms-1");
    EXPECT_FALSE(back.error) << *back.error;
    EXPECT_EQ(back.pushed, 1u);
    auto held = server.events("cal-1");
    // Exactly one event, so the ten failed passes left no second copy behind.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["subject"], "Nueva");
}

TEST_F(GraphTest, DotSegmentIdsNeverReachAnotherResource)
{
    auto p = provider();
    // The result of the call is dropped on purpose: what counts is the target of the request that
    // went out.
    for (std::string id : { "..", "." }) {
        (void)p->delete_object("cal-1", id, std::nullopt);
        auto const last = server.requests().back();
        EXPECT_EQ(last.method, "DELETE");
        // Sent plainly, "/me/events/.." resolves to "/me", a different resource. With its dots
        // escaped the id stays a segment of its own.
        EXPECT_EQ(last.target, id == ".." ? "/v1.0/me/events/%2E%2E" : "/v1.0/me/events/%2E");
    }
}

TEST_F(GraphTest, EventsWithoutATextIdAreRefused)
{
    std::string const base = server.base_url();
    server.script([&](RecordedRequest const& r) -> std::optional<CannedResponse> {
        if (!is_delta(r))
            return std::nullopt;
        json value = json::array();
        // A number, null, an empty text and one usable id. The event added after the loop has no
        // "id" member at all, which makes four to refuse and one to keep.
        for (json id : { json(5), json(nullptr), json(""), json("bien") }) {
            auto e = single_event("e" + id.dump(), 20);
            e["id"] = id;
            value.push_back(e);
        }
        value.push_back(single_event("sin id", 21));
        json page { { "value", value },
            { "@odata.deltaLink", base + "/me/calendars/cal-1/calendarView/delta?$deltatoken=1" } };
        return zeltocal_test::text_response(200, page.dump());
    });
    auto report = core::engine::sync_account(*engine, "ms-1");
    // Events without a usable id are left out one by one; they do not fail the pass or hold back
    // the good event on the same page.
    EXPECT_FALSE(report.error) << *report.error;
    auto stored = objects();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].remote_id, "bien");
}

// A write answered by a redirect to another origin: the token stays behind, and so does the event's
// text.
TEST_F(GraphTest, AWriteRedirectedElsewhereNeverCarriesTheEventThere)
{
    // The queued creation is the write that the shared fixture check then sends into the redirect.
    ASSERT_TRUE(core::engine::create_event(*engine, graph_test::new_event()));
    expect_writes_never_follow_a_redirect_elsewhere();
}
