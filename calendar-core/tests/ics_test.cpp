/*
 * Tests the provider that presents one iCalendar feed address as a read-only calendar, with a
 * local scripted HTTP server giving the answers. The helpers build event and calendar text and
 * wrap it in canned responses; a test then opens a provider on the server's address and checks the
 * results, and in places the requests the server recorded. Sync tests carry the returned state and
 * the object tags into the next call, because change detection depends on both. The last tests
 * exceed one limit at a time and check the error code.
 */
#include <zeltocal_core/provider/ics.h>
#include <zeltocal_core/store.h>

#include "support/gzip.h"
#include "support/scripted_server.h"

#include <zeltocal_core/engine/import.h>
#include <zeltocal_testing/begin_spellings.h>

#include <gtest/gtest.h>


namespace provider = zeltocal_core::provider;
namespace ics = zeltocal_core::provider::ics;
using provider::ProviderErrorKind;
using zeltocal_test::CannedResponse;
using zeltocal_test::RecordedRequest;
using zeltocal_test::ScriptedServer;
using zeltocal_test::gzip;

namespace {

// An empty uid still writes a "UID:" line, which is how the sync test gets an event that counts as
// having no UID.
std::string event(std::string const& uid, std::string const& summary)
{
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20240301T090000Z\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
}

// Both arguments must be whole lines ending in CRLF, since they are joined without separators;
// calendar_props lands before the first component, so its lines belong to the calendar.
std::string feed(std::string const& body, std::string const& calendar_props = "")
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//feed//\r\n" + calendar_props + body + "END:VCALENDAR\r\n";
}

CannedResponse answer(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {})
{
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

std::unique_ptr<ics::IcsProvider> open_feed(std::string const& url)
{
    auto p = ics::IcsProvider::open(url);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(p) << p.error().to_string();
    return p.release_value();
}

} // namespace

TEST(IcsFeed, NormalisesAddresses)
{
    struct Case {
        std::string_view in, out;
    };
    // Schemes are matched by exact case: "webcal" becomes https while "WEBCAL" is left alone. Only
    // an address with no scheme gets https put in front, after outer blanks and tabs are removed.
    static constexpr Case cases[] = {
        { "webcal://host/a.ics", "https://host/a.ics" },
        { "webcals://host/a.ics", "https://host/a.ics" },
        { "HTTP://host/a.ics", "HTTP://host/a.ics" },
        { "WEBCAL://host/a.ics", "WEBCAL://host/a.ics" },
        { "host/a.ics", "https://host/a.ics" },
        { "  http://host/a.ics\t", "http://host/a.ics" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(ics::normalize_url(c.in), c.out) << c.in;
}

TEST(IcsFeed, ProbeNamesTheCalendar)
{
    // The expected text serves both outcomes, so a listing that succeeds where an error is due
    // fails on the name comparison. An empty X-WR-CALNAME stays an empty name; only a missing one
    // falls back to the host.
    struct Case {
        CannedResponse response;
        std::string expected; // the name, or the error's debug form
    };
    Case const cases[] = {
        { answer(200, feed(event("a", "x"), "X-WR-CALNAME:Fiestas\\, locales\r\n")), "Fiestas, locales" },
        { answer(200, feed("", "X-WR-CALNAME:\r\n")), "" },
        { answer(200, feed("")), "127.0.0.1" },
        { answer(401), "Auth(\"401 Unauthorized\")" },
        { answer(403), "Auth(\"403 Forbidden\")" },
        { answer(404), "Other(\"GET 404 Not Found\")" },
        { answer(200, "<html><body>hola</body></html>", { { "Content-Type", "text/html" } }),
            "Other(\"no es un calendario: {host}: línea 1: sin «:»\")" }, // the feed named by scheme and host
    };
    for (auto const& c : cases) {
        ScriptedServer server([&](RecordedRequest const&) { return c.response; });
        auto p = open_feed(server.base_url() + "/feed.ics");
        auto listed = p->list_calendars();
        if (!listed) {
            std::string expected = c.expected;
            // The server's address is known only at run time, so the table holds a placeholder; 6
            // is the length of "{host}".
            if (auto at = expected.find("{host}"); at != std::string::npos)
                expected.replace(at, 6, server.base_url());
            EXPECT_EQ(listed.error().debug_string(), expected);
            continue;
        }
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front(), (provider::RemoteCalendar { server.base_url() + "/feed.ics", c.expected, std::nullopt, true, false }));
    }
}

TEST(IcsFeed, SyncTagsObjectsAndListsTheFeed)
{
    // The handler reads this variable by reference, so assigning it sets the answer to the next
    // request. It is declared before the server so that it outlives it.
    CannedResponse next;
    ScriptedServer server([&](RecordedRequest const&) { return next; });
    auto p = open_feed(server.base_url() + "/feed.ics");

    // No stored objects: unconditional whatever the state says; the part without UID is skipped.
    next = answer(200, feed(event("a", "uno") + event("b", "dos") + event("", "sin uid")),
        { { "ETag", "\"v1\"" }, { "Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT" } });
    // The state offers "v0", yet with no known objects a 304 would leave the caller with nothing,
    // so the request must go out without validators. The calendar id plays no part in the result.
    auto first = p->sync("ignored", R"({"etag":"\"v0\"","lastModified":null})", {});
    ASSERT_TRUE(first) << first.error().debug_string();
    EXPECT_FALSE(server.requests().back().has_header("If-None-Match"));
    ASSERT_EQ(first->changed.size(), 2u);
    EXPECT_EQ(first->changed[0].remote_id, "a");
    // The feed gives no tag per event, so each object's tag is the hash of its own text, in
    // decimal.
    EXPECT_EQ(first->changed[0].etag, std::to_string(zeltocal_core::store::text_hash(first->changed[0].ics)));
    EXPECT_EQ(first->present, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(first->state, R"({"etag":"\"v1\"","lastModified":"Mon, 01 Jan 2024 00:00:00 GMT"})");

    // Handing these tags back is what lets the next sync tell a changed event from one already
    // held.
    provider::KnownObjects known;
    for (auto const& o : first->changed)
        known[o.remote_id] = o.etag;

    // Held objects: the validators go back; 304 is an empty pass that keeps the state.
    next = answer(304);
    auto unchanged = p->sync("ignored", first->state, known);
    ASSERT_TRUE(unchanged) << unchanged.error().debug_string();
    EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(server.requests().back().header("If-Modified-Since"), "Mon, 01 Jan 2024 00:00:00 GMT");
    // The listing is absent here, not empty: an empty one would say that the feed no longer holds
    // any event.
    EXPECT_EQ(*unchanged, (provider::RemoteChanges { {}, {}, std::nullopt, first->state }));

    // Reordered and reformatted, "b" gone, "a" unchanged: only the new "c" is changed, "b" is left
    // out of the listing, and an etag with a byte outside visible ASCII is stored as null.
    next = answer(200, feed(event("c", "tres") + "BEGIN:VEVENT\r\nSUMMARY:uno\r\nDTSTART:20240301T090000Z\r\nUID:a\r\nEND:VEVENT\r\n"),
        { { "ETag", "\"v\x01\"" } });
    auto second = p->sync("ignored", first->state, known);
    ASSERT_TRUE(second) << second.error().debug_string();
    ASSERT_EQ(second->changed.size(), 1u);
    EXPECT_EQ(second->changed[0].remote_id, "c");
    // The listing follows the feed's order and includes the unchanged "a". The loss of "b" shows
    // only by its absence here, since the removed list stays empty.
    EXPECT_EQ(second->present, (std::vector<std::string> { "c", "a" }));
    EXPECT_TRUE(second->removed.empty());
    // Validators come from the latest answer alone: this one had no Last-Modified, so the earlier
    // date is not carried over.
    EXPECT_EQ(second->state, R"({"etag":null,"lastModified":null})");

    // Without a stored etag no If-None-Match goes out; 401 during a sync is no Auth.
    next = answer(401);
    auto refused = p->sync("ignored", second->state, known);
    EXPECT_FALSE(server.requests().back().has_header("If-None-Match"));
    ASSERT_FALSE(refused);
    // The same status gives Auth when listing calendars, as the probe test shows.
    EXPECT_EQ(refused.error().debug_string(), "Other(\"GET 401 Unauthorized\")");
}

TEST(IcsFeed, FollowsRedirectsAndRefusesWrites)
{
    ScriptedServer server([](RecordedRequest const& r) {
        if (r.target == "/old.ics")
            return CannedResponse::redirect(301, "/new.ics");
        return answer(200, feed(event("a", "x")));
    });
    auto p = open_feed(server.base_url() + "/old.ics");
    ASSERT_TRUE(p->sync("", "{}", {}));
    EXPECT_EQ(p->put("", "a", std::nullopt, "x", true).error().kind, ProviderErrorKind::ReadOnly);
    EXPECT_EQ(p->delete_object("", "a", std::nullopt).error().kind, ProviderErrorKind::ReadOnly);
    EXPECT_EQ(p->new_remote_id("cal", "uid-1"), "uid-1");
    // The one sync took two requests, the old address and the redirect target, so the refused
    // writes sent nothing.
    EXPECT_EQ(server.requests().size(), 2u);

    auto nobody = open_feed("http://127.0.0.1:" + std::to_string(zeltocal_test::closed_port()) + "/f.ics");
    auto offline = nobody->sync("", "{}", {});
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind, ProviderErrorKind::Offline);
}

// A feed holds the import's limits: no more events than an imported file, and no more lines or text
// than a real feed needs, compressed or not; each refusal has its own code, and nothing of it is kept.
// A feed is held to the import's event limit whatever spelling opens its events: the count is the
// reader's own.
TEST(IcsFeed, EverySpellingOfAnEventCountsTowardTheFeedLimit)
{
    for (auto const& spelling : zeltocal_testing::begin_spellings) {
        // One event over the limit, so a spelling that the count overlooked would let the sync
        // succeed.
        std::string const text = zeltocal_testing::events_document(zeltocal_core::engine::MAX_IMPORT_EVENTS + 1, spelling.line);
        ScriptedServer server([&](RecordedRequest const&) { return answer(200, text); });
        auto p = open_feed(server.base_url() + "/feed.ics");
        auto synced = p->sync(p->url(), "{}", {});
        ASSERT_FALSE(synced) << spelling.name;
        EXPECT_EQ(synced.error().error.code(), ics::too_many_events_code) << spelling.name << ": "
                                                                          << synced.error().error.to_string();
    }
}

TEST(IcsFeed, FeedsPastTheLimitsAreRefused)
{
    std::string many;
    // The inclusive bound gives one event more than the limit, each with its own UID.
    for (uint64_t i = 0; i <= zeltocal_core::engine::MAX_IMPORT_EVENTS; ++i)
        many += "BEGIN:VEVENT\r\nUID:" + std::to_string(i) + "\r\nEND:VEVENT\r\n";
    // The summary alone fills the limit, and the lines around it go past it. The widened body
    // below stays near a third of the limit as sent: with a limit of 9, 9 / 3 + 1 = 4 bytes become
    // 12.
    std::string const large = feed(event("a", std::string(ics::max_feed_bytes, 'x')));
    // A long run of one letter packs very small, so this is refused only if the limit applies to
    // the unpacked text.
    CannedResponse packed = answer(200, gzip(large), { { "Content-Encoding", "gzip" } });
    // Every byte becomes three in UTF-8.
    CannedResponse widened = answer(200, feed(event("a", std::string(ics::max_feed_bytes / 3 + 1, '\x80'))),
        { { "Content-Type", "text/calendar; charset=windows-1252" } });

    struct Case {
        char const* name;
        CannedResponse response;
        std::string code;
    };
    // Properties and parameters, a parameter folded onto the next line and a quoted ":" included.
    std::string items = "BEGIN:VEVENT\r\nUID:1\r\n";
    // Each round adds four items: the property X-A and the parameters P, Q and R. With a limit of
    // 1000, 250 rounds make 1000, and the UID, VERSION and PRODID lines go past it. Missing the
    // folded R would leave only about 750.
    for (uint64_t i = 0; i < ics::max_feed_properties / 4; ++i)
        items += "X-A;P=\":\";Q=1\r\n ;R=1:v\r\n";
    items += "END:VEVENT\r\n";

    Case const cases[] = {
        { "one event more than an import", answer(200, feed(many)), std::string(ics::too_many_events_code) },
        { "more properties and parameters than a real feed", answer(200, feed(items)),
            std::string(ics::too_many_properties_code) },
        { "text past the limit", answer(200, large), zeltocal_core::http::TOO_LARGE_CODE },
        { "compressed text past the limit", packed, zeltocal_core::http::TOO_LARGE_CODE },
        { "a charset that triples the text", widened, zeltocal_core::http::TOO_LARGE_CODE },
    };
    for (auto const& c : cases) {
        ScriptedServer server([&](RecordedRequest const&) { return c.response; });
        auto p = open_feed(server.base_url() + "/feed.ics");
        auto synced = p->sync(p->url(), "{}", {});
        ASSERT_FALSE(synced) << c.name;
        EXPECT_EQ(synced.error().kind, ProviderErrorKind::Other) << c.name;
        EXPECT_EQ(synced.error().error.code(), c.code) << c.name << ": " << synced.error().error.to_string();
        // Listing reads the same feed, so it must refuse it too.
        EXPECT_FALSE(p->list_calendars()) << c.name;
    }
}
