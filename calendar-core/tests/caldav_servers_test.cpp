// The CalDAV provider against real servers: Radicale (with authentication and a read-only calendar)
// and Xandikos (without authentication), each started by the test on its own port.
#include <zeltocal/log.h>
#include <zeltocal_core/provider/caldav.h>

#include "support/dav_servers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace provider = zeltocal_core::provider;
namespace caldav = zeltocal_core::provider::caldav;
using provider::ProviderErrorKind;
using zeltocal_test::Radicale;
using zeltocal_test::sample_event;
using zeltocal_test::SeedCalendar;
using zeltocal_test::Xandikos;

namespace {

// The default credentials are the ones the Radicale tests log in with; the Xandikos tests pass
// their own pair. A failed open is recorded as a non-fatal failure and gives back null.
std::unique_ptr<caldav::CalDavProvider> open_provider(
    std::string const& url, std::string user = Radicale::user, std::string password = Radicale::password)
{
    auto options = caldav::client_options();
    // Only the two time limits are changed, so the tests run with the provider's own client
    // options otherwise, and a server that hangs costs seconds instead of blocking the run.
    options.timeout = std::chrono::seconds(10);
    options.connect_timeout = std::chrono::seconds(5);
    auto p = caldav::CalDavProvider::open(url, std::move(user), std::move(password), options);
    // GoogleTest evaluates the streamed message only when the check fails, so the error is not
    // read from a result that holds a provider.
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? p.release_value() : nullptr;
}

void write_item(std::filesystem::path const& folder, std::string const& name, std::string const& text)
{
    // Binary mode keeps the CRLF line ends of the iCalendar text as they are on every platform.
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server is asked for it.
    std::ofstream(folder / name, std::ios::binary) << text;
}

// Turns the result of one pass into what the next pass takes as already known: each remote id with
// the etag it had then. It is a snapshot, so writes made later do not show in it.
provider::KnownObjects known_of(std::vector<provider::RemoteObject> const& objects)
{
    provider::KnownObjects known;
    for (auto const& o : objects)
        known[o.remote_id] = o.etag;
    return known;
}

// Takes its argument by value and sorts that copy, which lets the tests compare ids without
// depending on the order in which a server lists them.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> ids_of(std::vector<provider::RemoteObject> const& objects)
{
    std::vector<std::string> out;
    for (auto const& o : objects)
        out.push_back(o.remote_id);
    return sorted(out);
}

// Reads one member of the JSON text that a pass returns as its state. A missing key and a value
// that is not a string both give nullopt; text that is not JSON makes the parser throw, which
// fails the test.
std::optional<std::string> state_member(std::string const& state, char const* key)
{
    auto json = nlohmann::json::parse(state);
    // The presence check comes first because indexing a non-const JSON object with an absent key
    // would insert a null there.
    if (!json.contains(key) || !json[key].is_string())
        return std::nullopt;
    return json[key].get<std::string>();
}

// This has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, and from a
// helper function the test would carry on. A server that is not available skips the test, while
// one that is available but did not start fails it. The argument must be a named variable, since
// its class is taken with decltype.
#define REQUIRE_SERVER(server)                                                                         \
    if (!(server).running()) {                                                                         \
        if (!decltype(server)::available())                                                            \
            GTEST_SKIP() << (server).why_not();                                                        \
        FAIL() << (server).why_not();                                                                  \
    }

// Objects of every shape a first pull must bring back unchanged: non-ASCII text, characters that the
// XML answer escapes, folded lines, a series with an override, a zoned time; and a task, which the
// listing of events leaves out.
std::vector<std::pair<std::string, std::string>> varied_items(int count)
{
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < count; ++i) {
        std::string const uid = "v" + std::to_string(i) + "@example.com";
        std::string event = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n";
        // Multiples of 13 become weekly series in a named zone, ten of them for 120 items. The
        // rest get a UTC start on day 10 + i % 18, which stays between 10 and 27 and so is always
        // a valid two-digit day of March.
        if (i % 13 == 0)
            event += "DTSTART;TZID=Europe/Madrid:20240301T090000\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\n";
        else
            event += "DTSTART:202403" + std::to_string(10 + i % 18) + "T090000Z\r\nDURATION:PT1H\r\n";
        // The first match wins: 7 gets the markup characters, but 35, divisible by both 5 and 7,
        // gets the non-ASCII summary. Item 0 meets the tests for 13, 5 and 11 at once, so it is a
        // series with non-ASCII text and a folded description.
        if (i % 5 == 0)
            event += "SUMMARY:Reunión ñ € 日本 " + std::to_string(i) + "\r\n";
        else if (i % 7 == 0)
            event += "SUMMARY:a & b <c> \"d\" ]]> " + std::to_string(i) + "\r\n";
        else
            event += "SUMMARY:Evento " + std::to_string(i) + "\r\n";
        // A CRLF followed by one space continues the line, so the description reads as 70 x, 70 y
        // and an escaped comma in a single value.
        if (i % 11 == 0)
            event += "DESCRIPTION:" + std::string(70, 'x') + "\r\n " + std::string(70, 'y') + "\\, fin\r\n";
        event += "END:VEVENT\r\n";
        // The override shares the UID of the series and names its second occurrence, 1 March plus
        // one week at 09:00, which it moves to 11:00. It sits in the same calendar object, so the
        // item still counts as one remote object.
        if (i % 13 == 0)
            event += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;TZID=Europe/Madrid:"
                "20240308T090000\r\nDTSTART;TZID=Europe/Madrid:20240308T110000\r\nSUMMARY:Movida\r\nEND:VEVENT\r\n";
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Zelto tests//ES\r\n";
        // Must use the same condition as the series above, because those events refer to this zone
        // by its TZID and the definition has to travel in the same object.
        if (i % 13 == 0)
            text += "BEGIN:VTIMEZONE\r\nTZID:Europe/Madrid\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
        items.emplace_back("v" + std::to_string(i) + ".ics", text + event + "END:VCALENDAR\r\n");
    }
    // The task comes on top of the count: varied_items(120) gives 121 items, and a pass that
    // failed to leave tasks out would return 121 objects where the tests expect 120.
    items.emplace_back("task.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Zelto tests//ES\r\nBEGIN:VTODO\r\n"
                                   "UID:task@example.com\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Tarea\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    return items;
}

// Vectors compare element by element, so both sides are put in the same order before whole
// objects, text and etag included, are checked for equality.
std::vector<provider::RemoteObject> by_remote_id(std::vector<provider::RemoteObject> objects)
{
    std::sort(objects.begin(), objects.end(), [](auto const& a, auto const& b) { return a.remote_id < b.remote_id; });
    return objects;
}

// The first pull takes the objects from the listing answer, and what it returns is, byte for byte,
// what the ordinary full pass (listing, then multigets of 50) returns.
void expect_first_pull_as_ordinary_pass(caldav::CalDavProvider& p, std::string const& calendar, size_t events)
{
    auto pulled = caldav::first_pull(p, calendar);
    // Two separate outcomes are checked: an outer error means that the request failed, while an
    // empty inner value means that the call succeeded without taking objects from the listing.
    ASSERT_TRUE(pulled) << pulled.error().debug_string();
    ASSERT_TRUE(*pulled) << "the server's answer with the objects was not used";
    EXPECT_EQ((*pulled)->objects.size(), events);

    auto first = p.sync(calendar, "{}", {});
    ASSERT_TRUE(first) << first.error().debug_string();
    // Every member known under another etag: the ordinary road, fetching everything.
    provider::KnownObjects stale;
    // The etags only have to differ from the real ones. With an empty map the second pass would
    // take the same road as the first, and the comparison would prove nothing. For 120 events the
    // ordinary road needs three multigets, of 50, 50 and 20.
    for (auto const& href : first->present.value_or(std::vector<std::string> {}))
        stale[href] = "\"stale\"";
    auto ordinary = p.sync(calendar, "{}", stale);
    ASSERT_TRUE(ordinary) << ordinary.error().debug_string();

    // The listings are compared unsorted, so both passes must name the members in the same order;
    // the fetched objects are sorted first, as their order may depend on how they were requested.
    EXPECT_EQ(first->present, ordinary->present);
    EXPECT_EQ(first->present->size(), events);
    EXPECT_EQ(first->changed.size(), events);
    EXPECT_EQ(by_remote_id(first->changed), by_remote_id(ordinary->changed));
    EXPECT_EQ(by_remote_id((*pulled)->objects), by_remote_id(first->changed));
    // Nothing is written between the two passes, so both must hand on the same state whichever
    // road they took.
    EXPECT_EQ(first->state, ordinary->state);
}

// The first member becomes the last path segment, so "work" is found under /ana/work/, and the
// second is the name that the listing shows. Tests that write items use the first member to find
// the folder.
std::vector<SeedCalendar> const radicale_calendars = {
    { "work", "Trabajo", "#FF8800FF" },
    { "readonly", "Festivos", "" },
};

} // namespace

TEST(RadicaleServer, DiscoversThroughPrincipalAndWellKnownAndListsReadOnlyCalendar)
{
    Radicale server(radicale_calendars);
    REQUIRE_SERVER(server);

    // The server's root names the principal; an unknown path answers 404, after which the
    // well-known address redirects to the root.
    for (std::string base : { server.base_url(), server.base_url() + "/nothing/here" }) {
        auto p = open_provider(base);
        auto listed = p->list_calendars();
        ASSERT_TRUE(listed) << base << ": " << listed.error().debug_string();
        // Fatal, because front() and back() below need a list that is not empty, and with exactly
        // two entries they are different calendars.
        ASSERT_EQ(listed->size(), 2u) << base;
        EXPECT_TRUE(listed->front().is_default);
        EXPECT_FALSE(listed->back().is_default);
        for (auto const& calendar : *listed) {
            if (calendar.name == "Trabajo") {
                EXPECT_EQ(calendar.remote_id, server.base_url() + "/ana/work/");
                // The calendar was seeded with the eight-digit #FF8800FF; the provider reports six
                // digits, without the final pair.
                EXPECT_EQ(calendar.color, "#FF8800");
                EXPECT_FALSE(calendar.readonly);
            } else {
                EXPECT_EQ(calendar.name, "Festivos");
                EXPECT_EQ(calendar.remote_id, server.base_url() + "/ana/readonly/");
                EXPECT_EQ(calendar.color, std::nullopt);
                EXPECT_TRUE(calendar.readonly);
            }
        }
    }

    // Opening with a wrong password is still expected to succeed. The refusal appears only when
    // the calendars are listed, and it must arrive as an authentication error, not a general one.
    auto wrong = open_provider(server.base_url(), Radicale::user, "otra");
    auto refused = wrong->list_calendars();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::Auth);
}

TEST(RadicaleServer, PullsThenFollowsChangesBySyncToken)
{
    Radicale server(radicale_calendars);
    REQUIRE_SERVER(server);
    // The items go straight into the server's storage folder before the first pass, so that pass
    // has to find objects the provider did not write itself.
    for (char const* uid : { "a", "b", "c" })
        write_item(server.calendar_folder("work"), std::string(uid) + ".ics", sample_event(uid, std::string("Evento ") + uid));

    auto p = open_provider(server.base_url());
    std::string const calendar = server.base_url() + "/ana/work/";
    auto first = p->sync(calendar, "{}", {});
    ASSERT_TRUE(first) << first.error().debug_string();
    // Object ids are paths without the host, whereas calendar ids are full addresses.
    EXPECT_EQ(ids_of(first->changed), (std::vector<std::string> { "/ana/work/a.ics", "/ana/work/b.ics", "/ana/work/c.ics" }));
    // A full pass fills in the list of present members and an incremental one leaves it unset; the
    // checks on the later passes use this to tell which kind of pass ran.
    ASSERT_TRUE(first->present);
    EXPECT_EQ(sorted(*first->present), ids_of(first->changed));
    EXPECT_TRUE(first->removed.empty());
    for (auto const& o : first->changed) {
        EXPECT_NE(o.ics.find("SUMMARY:Evento"), std::string::npos);
        EXPECT_TRUE(o.etag);
    }
    ASSERT_TRUE(state_member(first->state, "syncToken"));
    EXPECT_TRUE(state_member(first->state, "ctag"));

    // Nothing changed: an incremental pass with nothing in it.
    auto known = known_of(first->changed);
    auto quiet = p->sync(calendar, first->state, known);
    ASSERT_TRUE(quiet) << quiet.error().debug_string();
    EXPECT_TRUE(quiet->changed.empty());
    EXPECT_TRUE(quiet->removed.empty());
    EXPECT_FALSE(quiet->present);

    // One member deleted and one changed, both conditionally, then the incremental pass.
    ASSERT_TRUE(p->delete_object(calendar, "/ana/work/b.ics", known["/ana/work/b.ics"]));
    auto written = p->put(calendar, "/ana/work/a.ics", known["/ana/work/a.ics"], sample_event("a", "Cambiado"), false);
    ASSERT_TRUE(written) << written.error().debug_string();
    EXPECT_EQ(written->remote_id, "/ana/work/a.ics");

    // The known map still holds the etags from before the delete and the put, so the pass has to
    // report both as if another client had made them. It starts from the state of the quiet pass,
    // which makes the states form a chain.
    auto next = p->sync(calendar, quiet->state, known);
    ASSERT_TRUE(next) << next.error().debug_string();
    EXPECT_EQ(next->removed, std::vector<std::string> { "/ana/work/b.ics" });
    ASSERT_EQ(next->changed.size(), 1u);
    EXPECT_EQ(next->changed[0].remote_id, "/ana/work/a.ics");
    EXPECT_NE(next->changed[0].ics.find("SUMMARY:Cambiado"), std::string::npos);
    EXPECT_FALSE(next->present);
    EXPECT_NE(state_member(next->state, "syncToken"), state_member(quiet->state, "syncToken"));
}

TEST(RadicaleServer, FirstPullBringsWhatTheOrdinaryPassBrings)
{
    Radicale server(radicale_calendars);
    REQUIRE_SERVER(server);
    for (auto const& [name, text] : varied_items(120))
        write_item(server.calendar_folder("work"), name, text);
    auto p = open_provider(server.base_url());
    expect_first_pull_as_ordinary_pass(*p, server.base_url() + "/ana/work/", 120);
}

TEST(RadicaleServer, RefusedSyncTokenFallsBackToFullPass)
{
    Radicale server(radicale_calendars);
    REQUIRE_SERVER(server);
    write_item(server.calendar_folder("work"), "a.ics", sample_event("a", "Uno"));
    auto p = open_provider(server.base_url());
    std::string const calendar = server.base_url() + "/ana/work/";

    // The sink is created before the pass so that it is in place when the fallback logs its
    // message.
    zeltocal::log::CaptureSink sink;
    // The state is well formed but its token is one the server never issued. The pass must recover
    // by itself and succeed, with the list of present members showing that it was a full one.
    auto pass = p->sync(calendar, R"({"syncToken":"http://radicale.org/ns/sync/caducado","ctag":"x"})", {});
    ASSERT_TRUE(pass) << pass.error().debug_string();
    EXPECT_EQ(ids_of(pass->changed), std::vector<std::string> { "/ana/work/a.ics" });
    EXPECT_EQ(pass->present, std::vector<std::string> { "/ana/work/a.ics" });
    auto token = state_member(pass->state, "syncToken");
    ASSERT_TRUE(token);
    // The refused token must not be handed on, or the next pass would be refused again.
    EXPECT_NE(*token, "http://radicale.org/ns/sync/caducado");
    // Level, category and wording are all spelled out here, so changing the log message in the
    // provider means changing this check too.
    EXPECT_TRUE(sink.contains(zeltocal::log::Level::Info, "zeltocal_core::provider::caldav",
        "sync-token caducado en " + calendar + ": sincronización completa"));
}

TEST(RadicaleServer, ConditionalWritesGiveConflictAndReadOnly)
{
    Radicale server(radicale_calendars);
    REQUIRE_SERVER(server);
    write_item(server.calendar_folder("readonly"), "h.ics", sample_event("h", "Festivo"));
    auto p = open_provider(server.base_url());
    std::string const work = server.base_url() + "/ana/work/";
    std::string const href = p->new_remote_id(work, "nuevo@example.com");
    // The id is built from the UID: the @ becomes an underscore, .ics is added, and the calendar's
    // path goes in front without the host.
    EXPECT_EQ(href, "/ana/work/nuevo_example.com.ics");

    auto created = p->put(work, href, std::nullopt, sample_event("nuevo@example.com", "Nuevo"), true);
    ASSERT_TRUE(created) << created.error().debug_string();
    ASSERT_TRUE(created->etag);

    struct Case {
        char const* what;
        zeltocal::Result<void, provider::ProviderError> result;
        ProviderErrorKind expected;
    };
    // Drops the value of a successful put, so that puts and deletes give the same result type and
    // fit in one table. The calendar argument is always the writable one; only the href leads into
    // the read-only calendar, so the expected refusal depends on the href.
    auto put_kind = [&](std::optional<std::string> etag, bool is_new, std::string const& where) {
        auto r = p->put(work, where, etag, sample_event("nuevo@example.com", "Otra vez"), is_new);
        return r ? zeltocal::Result<void, provider::ProviderError> {} : r.release_error();
    };
    // The requests run while the array is being initialised, from top to bottom, and the loop only
    // inspects their results. All five must leave the created object untouched, because the update
    // further down still relies on its original etag.
    Case const cases[] = {
        { "new object where one exists", put_kind(std::nullopt, true, href), ProviderErrorKind::Conflict },
        { "stale etag on put", put_kind(std::string("\"viejo\""), false, href), ProviderErrorKind::Conflict },
        { "stale etag on delete", p->delete_object(work, href, std::string("\"viejo\"")), ProviderErrorKind::Conflict },
        { "put into a read-only calendar", put_kind(std::nullopt, true, "/ana/readonly/x.ics"), ProviderErrorKind::ReadOnly },
        { "delete in a read-only calendar", p->delete_object(work, "/ana/readonly/h.ics", std::nullopt),
            ProviderErrorKind::ReadOnly },
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().kind, c.expected) << c.what << ": " << c.result.error().debug_string();
    }

    // With the current etag both writes go through; a second delete finds nothing and still succeeds.
    auto updated = p->put(work, href, created->etag, sample_event("nuevo@example.com", "Bien"), false);
    ASSERT_TRUE(updated) << updated.error().debug_string();
    // Uses the etag returned by the update, since the one from the creation no longer matches
    // after it.
    EXPECT_TRUE(p->delete_object(work, href, updated->etag));
    EXPECT_TRUE(p->delete_object(work, href, std::nullopt));
}

TEST(XandikosServer, DiscoversPullsAndFollowsDeletions)
{
    Xandikos server;
    REQUIRE_SERVER(server);
    for (std::string base : { server.base_url(), server.base_url() + "/nothing/here" }) {
        auto p = open_provider(base, "", "");
        auto listed = p->list_calendars();
        ASSERT_TRUE(listed) << base << ": " << listed.error().debug_string();
        ASSERT_EQ(listed->size(), 1u) << base;
        EXPECT_EQ(listed->front().remote_id, server.base_url() + Xandikos::calendar_path);
        EXPECT_TRUE(listed->front().is_default);
        EXPECT_FALSE(listed->front().readonly);
    }

    auto p = open_provider(server.base_url(), "", "");
    std::string const calendar = server.base_url() + Xandikos::calendar_path;
    // Here the objects are created through the provider itself, with ids it makes from the UIDs,
    // so x1 ends up as x1.ics under the calendar path.
    for (char const* uid : { "x1", "x2" }) {
        auto r = p->put(calendar, p->new_remote_id(calendar, uid), std::nullopt, sample_event(uid, uid), true);
        ASSERT_TRUE(r) << r.error().debug_string();
    }
    auto first = p->sync(calendar, "{}", {});
    ASSERT_TRUE(first) << first.error().debug_string();
    std::string const x1 = std::string(Xandikos::calendar_path) + "x1.ics";
    std::string const x2 = std::string(Xandikos::calendar_path) + "x2.ics";
    EXPECT_EQ(ids_of(first->changed), (std::vector<std::string> { x1, x2 }));
    ASSERT_TRUE(state_member(first->state, "syncToken"));

    auto known = known_of(first->changed);
    ASSERT_TRUE(p->delete_object(calendar, x2, known[x2]));
    // Both objects are known and only x2 has gone, so the pass must name x2 as removed without
    // fetching x1 again.
    auto next = p->sync(calendar, first->state, known);
    ASSERT_TRUE(next) << next.error().debug_string();
    EXPECT_EQ(next->removed, std::vector<std::string> { x2 });
    EXPECT_TRUE(next->changed.empty());

    // A full pass over what is already known fetches nothing but lists everything.
    auto full = p->sync(calendar, "{}", known);
    ASSERT_TRUE(full) << full.error().debug_string();
    EXPECT_EQ(full->present, std::vector<std::string> { x1 });
    EXPECT_TRUE(full->changed.empty());
}

TEST(XandikosServer, FirstPullBringsWhatTheOrdinaryPassBrings)
{
    Xandikos server;
    REQUIRE_SERVER(server);
    // The seeded items include the task, so 121 objects are stored while the listing must give
    // 120.
    ASSERT_TRUE(server.seed(varied_items(120)));
    auto p = open_provider(server.base_url(), "", "");
    expect_first_pull_as_ordinary_pass(*p, server.base_url() + Xandikos::calendar_path, 120);
}

TEST(XandikosServer, PutThatTheServerDidNotStoreIsNoSuccess)
{
    Xandikos server;
    REQUIRE_SERVER(server);
    auto p = open_provider(server.base_url(), "", "");
    std::string const calendar = server.base_url() + Xandikos::calendar_path;
    ASSERT_TRUE(p->put(calendar, std::string(Xandikos::calendar_path) + "first.ics", std::nullopt,
        sample_event("same-uid", "Uno"), true));

    // The same UID under a second name: the server keeps only the first.
    auto second = p->put(calendar, std::string(Xandikos::calendar_path) + "second.ics", std::nullopt,
        sample_event("same-uid", "Dos"), true);
    // The put must not report success for an object that was not kept. The kind is Other and not
    // Conflict, which keeps this case apart from a stale etag or a name already taken.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ProviderErrorKind::Other) << second.error().debug_string();

    // A full pass from an empty state shows what the server really holds: the first name alone,
    // with no trace of the second.
    auto listing = p->sync(calendar, "{}", {});
    ASSERT_TRUE(listing) << listing.error().debug_string();
    EXPECT_EQ(listing->present, std::vector<std::string> { std::string(Xandikos::calendar_path) + "first.ics" });
}
