// The engine with its built-in CalDAV provider against real servers started by the test: local
// changes pushed, changes made on the server by another client (python3-caldav) pulled back, and a
// change made on both sides at once ending with the local copy in the trash; and first pulls that
// meet a limit (an answer's size, a pass's budget, a slow link, one oversized event) and still bring
// the calendar whole.
#include "engine_fixture.h"
#include "support/dav_servers.h"
#include "support/scripted_server.h"

#include <zeltocal/log.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/invitations.h>
#include <zeltocal_core/engine/scoped.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/recur.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <thread>
#include <regex>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

extern char** environ;

namespace engine_test {
namespace {

using core::engine::EditScope;
using core::engine::EventDraft;
using core::engine::SyncReport;
using zeltocal_test::Radicale;
using zeltocal_test::SeedCalendar;
using zeltocal_test::Xandikos;

constexpr char const* python = "/usr/bin/python3";

std::string read_all(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Ran {
    int status = -1; // the exit status, -1 when the program did not run or was killed
    std::string out;
    std::string err;
};

// Runs the program and waits for it, its output kept apart in files of the folder; `extra_env` is added
// to this process's environment.
Ran run(std::vector<std::string> const& argv, std::vector<std::string> const& extra_env, std::filesystem::path const& folder)
{
    auto const out_path = folder / "client.out";
    auto const err_path = folder / "client.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    for (auto const& e : extra_env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    Ran ran;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return ran;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    ran.out = read_all(out_path);
    ran.err = read_all(err_path);
    return ran;
}

// Why the other client cannot run here, or nothing when it can.
std::optional<std::string> client_missing()
{
    if (::access(python, X_OK) != 0)
        return std::string(python) + " no está instalado";
    zeltocal_test::ScratchFolder scratch("zc-pycheck-");
    if (run({ python, "-c", "import caldav" }, {}, scratch.path()).status != 0)
        return "python3-caldav no está instalado (scripts/setup.sh lo instala)";
    return std::nullopt;
}

// How a test narrows the CalDAV provider of the engine: its limits and its client's time limits.
struct Narrowed {
    core::provider::caldav::CalDavLimits limits;
    core::http::ClientOptions options = core::provider::caldav::client_options();
};

// An engine on a temporary data folder with its built-in providers (or CalDAV providers narrowed as
// told), an in-memory credential store and a fixed clock; the other client works on the same server
// calendar through python3-caldav.
class CalDavEngine {
public:
    explicit CalDavEngine(std::optional<Narrowed> narrowed = std::nullopt,
        std::optional<std::chrono::milliseconds> pass_limit = std::nullopt)
    {
        core::engine::EngineOptions options;
        if (pass_limit)
            options.sync_pass_limit = *pass_limit;
        if (narrowed)
            m_options = narrowed->options;
        if (narrowed) {
            m_narrowed = *narrowed;
            options.provider_factory = [this](core::engine::Engine&, core::store::Account const& account)
                -> zeltocal::Result<std::unique_ptr<core::provider::Provider>> {
                Narrowed const now = this->narrowed();
                auto const config = nlohmann::json::parse(account.config);
                auto provider = ZC_TRY(core::provider::caldav::CalDavProvider::open(config.at("url").get<std::string>(),
                    config.at("user").get<std::string>(), m_password, now.options, nullptr, now.limits));
                return std::unique_ptr<core::provider::Provider>(std::move(provider));
            };
        }
        options.clock = &m_clock;
        options.random = &m_random;
        options.local_zone = core::model::find_zone("Europe/Madrid");
        auto setup = std::make_shared<core::secrets::CredentialStoreSetup>();
        setup->main_store = std::make_shared<core::secrets::MemoryCredentialStore>();
        options.keyring = setup;
        auto opened = core::engine::open(m_folder.path() / "data", std::nullopt, std::nullopt, std::move(options));
        EXPECT_TRUE(opened) << opened.error().to_string();
        if (opened)
            engine = opened.release_value();
    }

    core::store::Store& store() { return engine->store(); }

    // Narrows the providers built from now on (for an engine built narrowed).
    void narrow(Narrowed narrowed)
    {
        std::lock_guard lock(m_narrowed_mutex);
        m_narrowed = std::move(narrowed);
    }
    Narrowed narrowed()
    {
        std::lock_guard lock(m_narrowed_mutex);
        return m_narrowed;
    }

    std::vector<core::store::StoredObject> objects(std::string const& calendar_id)
    {
        auto list = store().objects_in_calendar(calendar_id);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<core::store::StoredObject> {};
    }

    // Adds the account the way the desktop does: a provider from the form's address and user, then
    // the account with the password in the vault. Returns the id of the calendar named `calendar_name`.
    std::string add_account(std::string const& url, std::string const& user, std::string const& password,
        std::string const& calendar_name, std::string const& email = "ana@example.com")
    {
        m_user = user;
        m_password = password;
        auto provider = core::provider::caldav::CalDavProvider::open(url, user, password, m_options);
        EXPECT_TRUE(provider) << provider.error().to_string();
        if (!provider)
            return {};
        nlohmann::json config { { "url", url }, { "user", user } };
        auto account = core::engine::add_account(*engine, **provider, "caldav", "Servidor", email,
            config.dump(), "password", password);
        EXPECT_TRUE(account) << account.error().to_string();
        if (!account)
            return {};
        account_id = account->id;
        auto const calendars = store().calendars().value();
        for (auto const& calendar : calendars) {
            if (calendar.account_id == account_id && calendar.name == calendar_name) {
                m_calendar_url = calendar.remote_id;
                return calendar.id;
            }
        }
        ADD_FAILURE() << "no calendar " << calendar_name;
        return {};
    }

    EventDraft draft(std::string const& calendar_id, std::string const& summary, unsigned day)
    {
        EventDraft d;
        d.calendar_id = calendar_id;
        d.summary = summary;
        d.start = zeltocal::LocalDateTime::make(2025, 6, day, 10);
        d.end = zeltocal::LocalDateTime::make(2025, 6, day, 11);
        d.tzid = "Europe/Madrid";
        return d;
    }

    // Creates the event and returns its UID.
    std::string create(std::string const& calendar_id, std::string const& summary, unsigned day)
    {
        auto created = core::engine::create_event(*engine, draft(calendar_id, summary, day));
        EXPECT_TRUE(created) << created.error().to_string();
        if (!created)
            return {};
        return store().object(created->object_id).value().value().uid;
    }

    int64_t object_id(std::string const& calendar_id, std::string const& uid)
    {
        for (auto const& object : objects(calendar_id)) {
            if (object.uid == uid)
                return object.id;
        }
        ADD_FAILURE() << "no object " << uid;
        return 0;
    }

    void edit(std::string const& calendar_id, std::string const& uid, std::string const& summary, unsigned day)
    {
        auto r = core::engine::update_event(*engine, object_id(calendar_id, uid), std::nullopt, EditScope::All,
            draft(calendar_id, summary, day));
        EXPECT_TRUE(r) << r.error().to_string();
    }

    void remove(std::string const& calendar_id, std::string const& uid)
    {
        auto r = core::engine::delete_event(*engine, object_id(calendar_id, uid), std::nullopt, EditScope::All);
        EXPECT_TRUE(r) << r.error().to_string();
    }

    SyncReport sync()
    {
        auto report = core::engine::sync_account(*engine, account_id);
        EXPECT_EQ(report.error, std::nullopt) << report.error_kind.value_or("");
        return report;
    }

    // UID -> summary of every stored event of the calendar, with whether any object still waits for
    // the server.
    std::map<std::string, std::string> local(std::string const& calendar_id)
    {
        std::map<std::string, std::string> out;
        for (auto const& object : objects(calendar_id)) {
            auto parsed = core::model::parse(object.ics);
            EXPECT_TRUE(parsed) << object.ics;
            if (parsed && !parsed->events.empty())
                out[object.uid] = parsed->events.front().summary;
        }
        return out;
    }

    // The id of the account's calendar of that name.
    std::string calendar_named(std::string const& name)
    {
        auto const calendars = store().calendars().value();
        for (auto const& calendar : calendars) {
            if (calendar.account_id == account_id && calendar.name == name)
                return calendar.id;
        }
        ADD_FAILURE() << "no calendar " << name;
        return {};
    }

    // Every occurrence of 2025 as "calendar name|UID|local start|summary", in order: what the person
    // sees, comparable between devices (calendar ids differ, names do not).
    std::vector<std::string> occurrences()
    {
        auto listed = core::engine::instances(*engine, zeltocal::Instant::from_unix(1'735'689'600),
            zeltocal::Instant::from_unix(1'767'225'600));
        EXPECT_TRUE(listed) << listed.error().to_string();
        std::map<std::string, std::string> names;
        auto const calendars = store().calendars().value();
        for (auto const& calendar : calendars)
            names[calendar.id] = calendar.name;
        std::vector<std::string> out;
        for (auto const& i : listed ? *listed : std::vector<core::engine::Instance> {}) {
            out.push_back(names[i.calendar_id] + "|" + i.uid + "|"
                + zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(i.start.seconds)) + "|"
                + i.summary);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    bool all_clean(std::string const& calendar_id)
    {
        for (auto const& object : objects(calendar_id)) {
            if (object.dirty || !object.etag || object.remote_id.starts_with("pending:"))
                return false;
        }
        return store().outbox(calendar_id).value().empty();
    }

    // Runs the other client on the account's calendar; its output, or a failure with its errors.
    std::string client(std::vector<std::string> const& args)
    {
        std::vector<std::string> argv { python, std::string(ZC_TEST_DATA_DIR) + "/caldav_client.py", m_calendar_url };
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = run(argv, { "ZC_CALDAV_USER=" + m_user, "ZC_CALDAV_PASSWORD=" + m_password }, m_folder.path());
        EXPECT_EQ(ran.status, 0) << args.front() << ":\n" << ran.err;
        return ran.out;
    }

    // The server's events as the other client reads them.
    std::map<std::string, std::string> server()
    {
        std::map<std::string, std::string> out;
        std::istringstream lines(client({ "list" }));
        std::string line;
        while (std::getline(lines, line)) {
            auto tab = line.find('\t');
            if (tab != std::string::npos)
                out[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return out;
    }

    std::shared_ptr<core::engine::Engine> engine;
    std::string account_id;

private:
    zeltocal_test::ScratchFolder m_folder { "zc-caldav-engine-" };
    zeltocal::FixedClock m_clock { 1'750'000'000 };
    // The client settings of the providers the test adds accounts with.
    core::http::ClientOptions m_options = core::provider::caldav::client_options();
    zeltocal::SeededRandom m_random { 11 };
    std::string m_user;
    std::string m_password;
    std::string m_calendar_url;
    std::mutex m_narrowed_mutex;
    Narrowed m_narrowed;
};

#define REQUIRE_PEERS(server)                                                                          \
    if (!(server).running()) {                                                                         \
        if (!decltype(server)::available())                                                            \
            GTEST_SKIP() << (server).why_not();                                                        \
        FAIL() << (server).why_not();                                                                  \
    }                                                                                                  \
    if (auto missing = client_missing())                                                               \
    GTEST_SKIP() << *missing

using Events = std::map<std::string, std::string>;

// For the tests that need no other client.
#define REQUIRE_SERVER(server)                                                                         \
    if (!(server).running()) {                                                                         \
        if (!decltype(server)::available())                                                            \
            GTEST_SKIP() << (server).why_not();                                                        \
        FAIL() << (server).why_not();                                                                  \
    }

// An event of about `bytes` bytes, filled out by a description in folded lines.
std::string sized_event(std::string const& uid, std::string const& summary, size_t bytes)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250620T100000Z\r\nDURATION:PT1H\r\nSUMMARY:" + summary
        + "\r\nDESCRIPTION:";
    while (text.size() < bytes)
        text += std::string(72, char('a' + text.size() % 26)) + "\r\n ";
    return text + "fin\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Puts an event straight into Radicale's storage, as another client would have written it.
void seed(Radicale const& server, std::string const& calendar, std::string const& uid, size_t bytes = 1300)
{
    std::ofstream(server.calendar_folder(calendar) / (uid + ".ics"), std::ios::binary)
        << sized_event(uid, "Evento " + uid, bytes);
}

uint16_t port_of(std::string const& base_url) { return uint16_t(std::stoi(base_url.substr(base_url.rfind(':') + 1))); }

// A calendar whose objects together pass what one answer may bring is pulled whole by its first
// synchronisation: the part of the answer that came is kept, the rest comes by the listing.
TEST(CalDavEngine, RadicaleCalendarLargerThanOneAnswerIsPulledWhole)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    Narrowed narrowed;
    narrowed.limits.objects_answer_bytes = size_t { 96 } << 10; // about 60 of these events
    CalDavEngine e(narrowed);
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    for (int i = 0; i < 150; ++i)
        seed(server, "work", "ev-" + std::to_string(i));

    auto first = e.sync();
    EXPECT_EQ(first.pulled, 150u);
    EXPECT_EQ(e.objects(cal).size(), 150u);
    EXPECT_TRUE(e.all_clean(cal));
    EXPECT_EQ(e.sync(), (SyncReport { e.account_id, 0, 0, 0, 0, std::nullopt, std::nullopt }));
}

// A pass that would read more than its budget ends with an error and keeps what it stored; each next
// pass goes on from there, until the calendar is whole.
TEST(CalDavEngine, RadicalePassesPastTheirBudgetGoOnFromWhatWasStored)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    Narrowed narrowed;
    narrowed.limits.pass_bytes = size_t { 120 } << 10;
    CalDavEngine e(narrowed);
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    for (int i = 0; i < 150; ++i)
        seed(server, "work", "ev-" + std::to_string(i));

    size_t stored = 0;
    int cut_short = 0;
    for (int pass = 0; pass < 10; ++pass) {
        auto report = core::engine::sync_account(*e.engine, e.account_id);
        size_t const now = e.objects(cal).size();
        if (!report.error)
            break;
        ++cut_short;
        EXPECT_EQ(report.error_kind, "other") << *report.error;
        EXPECT_GT(now, stored) << "each pass keeps what it read: " << *report.error;
        EXPECT_EQ(e.store().calendar(cal).value().value().sync_state, "{}");
        stored = now;
    }
    EXPECT_GT(cut_short, 0);
    EXPECT_EQ(e.objects(cal).size(), 150u);
    EXPECT_TRUE(e.all_clean(cal));
}

// Through a link too slow for the calendar's one answer to arrive within the request's time limit,
// the first synchronisation still brings every event: what came is kept, the rest comes in smaller
// answers.
TEST(CalDavEngine, RadicaleFirstPullThroughASlowLinkCompletes)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    zeltocal_test::AnswerDroppingProxy proxy(port_of(server.base_url()));
    Narrowed narrowed;
    narrowed.options.timeout = std::chrono::seconds(5);
    narrowed.options.stall_timeout = std::chrono::seconds(5);
    CalDavEngine e(narrowed);
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    for (int i = 0; i < 300; ++i)
        seed(server, "work", "ev-" + std::to_string(i));
    // Radicale reads its storage once, before the link is slowed.
    auto warm = core::provider::caldav::CalDavProvider::open(server.base_url(), Radicale::user, Radicale::password);
    ASSERT_TRUE(warm);
    ASSERT_TRUE((*warm)->list_calendars());
    auto listed = core::provider::caldav::list_etags(**warm, server.base_url() + server.calendar_path("work"));
    ASSERT_EQ(listed.value().size(), 300u);

    // 50 KiB/s: the one answer of the 300 events (about 500 KB) would take ten seconds, the listing
    // and each multiget about two.
    proxy.slow_down(size_t { 50 } << 10);
    auto first = e.sync();
    EXPECT_EQ(first.pulled, 300u);
    EXPECT_EQ(e.objects(cal).size(), 300u);
}

// A server that trickles its answers holds its account's synchronisation no longer than the pass's
// limit, and the account after it synchronises as usual; a server that thinks long before its first
// byte (as a large Radicale does, cold) is still added and synchronised.
TEST(CalDavEngine, RadicaleTricklingAccountHoldsTheOthersNoLongerThanItsLimit)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    zeltocal_test::AnswerDroppingProxy slow(port_of(server.base_url()));
    for (int i = 0; i < 5; ++i)
        seed(server, "work", "ev-" + std::to_string(i));
    // The program's own time limits, but for the request's whole, which stands for a long one here:
    // without a limit of its own the trickling pass would last at least that.
    Narrowed narrowed;
    narrowed.options.timeout = std::chrono::seconds(60);
    auto const limit = std::chrono::seconds(3);
    CalDavEngine e(narrowed, limit);
    ASSERT_TRUE(e.engine);
    std::string const slow_calendar = e.add_account(slow.base_url(), Radicale::user, Radicale::password, "Trabajo");
    std::string const slow_account = e.account_id;
    std::string const quick_calendar = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(slow_calendar.empty());
    ASSERT_FALSE(quick_calendar.empty());

    slow.trickle(std::chrono::milliseconds(300));
    auto const began = std::chrono::steady_clock::now();
    auto reports = core::engine::sync_all(*e.engine);
    auto const took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].account_id, slow_account);
    EXPECT_EQ(reports[0].error_kind, "offline") << reports[0].error.value_or("");
    EXPECT_EQ(reports[1].error, std::nullopt) << *reports[1].error;
    EXPECT_EQ(e.objects(quick_calendar).size(), 5u);
    // Generous room for a busy machine; the trickle alone would take a minute.
    EXPECT_LT(took, limit + std::chrono::seconds(25));

    // The server now thinks before each answer past what a stall may last, scaled down: a minute and
    // a half against the program's minute.
    slow.trickle({});
    slow.think(std::chrono::milliseconds(1500));
    Narrowed thinking;
    thinking.options.stall_timeout = std::chrono::seconds(1);
    thinking.options.first_byte_timeout = std::chrono::seconds(10);
    CalDavEngine patient(thinking);
    ASSERT_TRUE(patient.engine);
    std::string const added = patient.add_account(slow.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(patient.sync().pulled, 5u);
    EXPECT_EQ(patient.objects(added).size(), 5u);
    // What the program gives a server to think, and what it lets a trickle go on for.
    auto const program = core::provider::caldav::client_options();
    EXPECT_GE(program.first_byte_timeout, std::chrono::seconds(90));
    EXPECT_GE(program.stall_bytes_per_second, 2u);
}

// A calendar that refuses the account (403), fails (500) or answers garbage is named, asks for no
// password and leaves the account synced with the rest of its calendars; a sign-in refused (401)
// is the account's.
TEST(CalDavEngine, RadicaleCalendarThatFailsIsNamedAndAsksForNoPassword)
{
    Radicale server({ { "one", "Uno", "" }, { "two", "Dos", "" } });
    REQUIRE_SERVER(server);
    seed(server, "one", "uno-1");
    zeltocal_test::AnswerDroppingProxy proxy(port_of(server.base_url()));
    struct Case {
        int status;
        char const* kind;
        std::vector<std::string> failed;
        bool synced; // whether the account's last sync time moves
    };
    Case const cases[] = {
        { 403, "other", { "Dos" }, true },
        { 500, "other", { "Dos" }, true },
        { 200, "other", { "Dos" }, true }, // an empty 200 where a multistatus belongs: garbage
        { 401, "auth", {}, false },
    };
    for (auto const& c : cases) {
        CalDavEngine e;
        ASSERT_TRUE(e.engine);
        std::string const one = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Uno");
        ASSERT_FALSE(one.empty());
        proxy.refuse(server.calendar_path("two"), c.status);
        auto const report = core::engine::sync_account(*e.engine, e.account_id);
        ASSERT_TRUE(report.error) << c.status;
        EXPECT_EQ(report.error_kind, c.kind) << c.status << ": " << *report.error;
        EXPECT_EQ(report.failed_calendars, c.failed) << c.status;
        auto const account = e.store().account(e.account_id).value().value();
        EXPECT_EQ(account.last_error, c.kind) << c.status;
        EXPECT_EQ(account.last_sync, c.synced ? std::optional<int64_t>(1'750'000'000) : std::nullopt) << c.status;
        if (c.synced) {
            EXPECT_TRUE(report.error->starts_with("calendario Dos: ")) << *report.error;
            EXPECT_EQ(e.objects(one).size(), 1u) << c.status;
        }
        proxy.refuse({}, 0);
    }
}

// One event larger than one object may be is left out and named, while the other events of its
// calendar and those of the calendar after it arrive, now and in the synchronisations after.
TEST(CalDavEngine, RadicaleLeavesOutOneOversizedEventAndPullsTheRest)
{
    Radicale server({ { "one", "Uno", "" }, { "two", "Dos", "" } });
    REQUIRE_SERVER(server);
    Narrowed narrowed;
    narrowed.limits.object_bytes = size_t { 64 } << 10;
    CalDavEngine e(narrowed);
    ASSERT_TRUE(e.engine);
    ASSERT_FALSE(e.add_account(server.base_url(), Radicale::user, Radicale::password, "Uno").empty());
    // The calendars in the order they are pulled: the large event goes into the first.
    auto calendars = e.store().calendars().value();
    std::erase_if(calendars, [&](core::store::Calendar const& c) { return c.account_id != e.account_id; });
    ASSERT_EQ(calendars.size(), 2u);
    std::string const first = calendars[0].name == "Uno" ? "one" : "two";
    std::string const second = first == "one" ? "two" : "one";
    seed(server, first, "corto-1");
    seed(server, first, "grande", size_t { 100 } << 10);
    seed(server, first, "corto-2");
    seed(server, second, "otro-1");

    auto uids = [&](core::store::Calendar const& calendar) {
        std::set<std::string> out;
        for (auto const& object : e.objects(calendar.id))
            out.insert(object.uid);
        return out;
    };
    zeltocal::log::CaptureSink log;
    auto report = e.sync();
    std::string const large = server.calendar_path(first) + "grande.ics";
    // Named by its file name, as nothing of it is stored.
    EXPECT_EQ(report.left_out, std::vector<std::string> { "grande.ics" });
    EXPECT_EQ(uids(calendars[0]), (std::set<std::string> { "corto-1", "corto-2" }));
    EXPECT_EQ(uids(calendars[1]), (std::set<std::string> { "otro-1" }));
    auto const records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](zeltocal::log::Record const& record) {
        return record.level == zeltocal::log::Level::Warn && record.message.find(large) != std::string::npos;
    }));

    seed(server, first, "corto-3");
    seed(server, second, "otro-2");
    // Every pass tries it again, unchanged as it is, and brings it once it fits.
    EXPECT_EQ(e.sync().left_out, std::vector<std::string> { "grande.ics" });
    EXPECT_EQ(uids(calendars[0]), (std::set<std::string> { "corto-1", "corto-2", "corto-3" }));
    EXPECT_EQ(uids(calendars[1]), (std::set<std::string> { "otro-1", "otro-2" }));
    EXPECT_EQ(e.sync().left_out, std::vector<std::string> { "grande.ics" });
    narrowed.limits.object_bytes = size_t { 256 } << 10;
    e.narrow(narrowed);
    auto fits = e.sync();
    EXPECT_TRUE(fits.left_out.empty());
    EXPECT_EQ(fits.pulled, 1u);
    EXPECT_EQ(uids(calendars[0]), (std::set<std::string> { "corto-1", "corto-2", "corto-3", "grande" }));
    EXPECT_TRUE(e.all_clean(calendars[0].id));
}

// A stored event that grows past what one object may be on the server is named, its stored copy
// stays as it was, and a person's edit of it, refused by the server, goes to the trash without
// staying behind as if it were the server's: once the event fits, the server's version arrives.
TEST(CalDavEngine, RadicaleAnEventGrownPastTheLimitLeavesNoConflictBehind)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    Narrowed narrowed;
    narrowed.limits.object_bytes = size_t { 64 } << 10;
    CalDavEngine e(narrowed);
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    seed(server, "work", "crece");
    seed(server, "work", "otro");
    EXPECT_EQ(e.sync().pulled, 2u);

    seed(server, "work", "crece", size_t { 100 } << 10);
    EXPECT_EQ(e.sync().left_out, std::vector<std::string> { "Evento crece" });
    EXPECT_EQ(e.local(cal).at("crece"), "Evento crece");

    e.edit(cal, "crece", "Mío", 21);
    auto refused = core::engine::sync_account(*e.engine, e.account_id);
    EXPECT_EQ(refused.conflicts, 1u);
    auto later = core::engine::sync_account(*e.engine, e.account_id);
    EXPECT_EQ(later.left_out.size(), 1u);
    for (auto const& object : e.objects(cal))
        EXPECT_NE(object.etag, "conflict") << object.uid;
    EXPECT_FALSE(e.local(cal).contains("crece")) << "the refused edit is in the trash, not in the calendar";

    narrowed.limits.object_bytes = size_t { 256 } << 10;
    e.narrow(narrowed);
    auto fits = e.sync();
    EXPECT_TRUE(fits.left_out.empty());
    EXPECT_EQ(e.local(cal), (Events { { "crece", "Evento crece" }, { "otro", "Evento otro" } }));
    EXPECT_TRUE(e.all_clean(cal));
}

// Has Radicale read the calendar's storage, which takes it a while the first time, straight and not
// through a proxy, whose patience is shorter.
void warm(Radicale const& server, std::string const& calendar, size_t expected)
{
    auto direct = core::provider::caldav::CalDavProvider::open(server.base_url(), Radicale::user, Radicale::password);
    ASSERT_TRUE(direct);
    ASSERT_TRUE((*direct)->list_calendars());
    auto listed = core::provider::caldav::list_etags(**direct, server.base_url() + server.calendar_path(calendar));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), expected);
}

// Answers as the faulty proxy rewrites them.
std::string http_answer(int status, std::string const& reason, std::string const& body = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason
        + "\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

// A multistatus answer with only the responses `keep` keeps (given their position and text), and
// `extra` responses added at its end; nothing when the answer is no multistatus. Each extra is the
// text of a response without its element's name: "<href>..</href>" becomes "<d:href>..</d:href>" in
// the answer's own prefix for DAV:.
std::optional<std::string> cut_multistatus(std::string const& answer,
    std::function<bool(size_t, std::string const&)> const& keep, std::vector<std::string> const& extra = {})
{
    if (answer.substr(0, answer.find("\r\n")).find(" 207 ") == std::string::npos)
        return std::nullopt;
    std::string const body = answer.substr(answer.find("\r\n\r\n") + 4);
    std::smatch first;
    if (!std::regex_search(body, first, std::regex("<([A-Za-z0-9]+:)?response[ >]")))
        return std::nullopt;
    std::string const prefix = first[1].str();
    std::string const open = "<" + prefix + "response";
    std::string const close = "</" + prefix + "response>";
    std::string out = body.substr(0, size_t(first.position(0)));
    size_t at = size_t(first.position(0));
    size_t index = 0;
    for (;;) {
        size_t const begin = body.find(open, at);
        if (begin == std::string::npos)
            break;
        size_t const end = body.find(close, begin) + close.size();
        out += body.substr(at, begin - at);
        std::string const one = body.substr(begin, end - begin);
        if (keep(index++, one))
            out += one;
        at = end;
    }
    for (auto text : extra) {
        text = std::regex_replace(text, std::regex("<(/?)([a-z])"), "<$1" + prefix + "$2");
        out += open + ">" + text + close;
    }
    out += body.substr(at);
    return http_answer(207, "Multi-Status", out);
}

// The week view, read from another thread every 50 ms while a first pull crawls through a slow link,
// never waits for the pull: the pull writes what it gathered in short transactions of its own and
// holds none while it waits on the network.
TEST(CalDavEngine, RadicaleWeekViewNeverWaitsForAPullThroughASlowLink)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    zeltocal_test::AnswerDroppingProxy proxy(port_of(server.base_url()));
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    for (int i = 0; i < 200; ++i)
        seed(server, "work", "ev-" + std::to_string(i));
    warm(server, "work", 200);

    proxy.slow_down(size_t { 20 } << 10); // about 13 s for the calendar's answer
    std::atomic<bool> pulling = true;
    std::chrono::steady_clock::duration longest {};
    int reads = 0;
    std::thread week([&] {
        while (pulling) {
            auto const begin = std::chrono::steady_clock::now();
            auto listed = core::engine::instances(*e.engine, zeltocal::Instant::from_unix(1'750'032'000),
                zeltocal::Instant::from_unix(1'750'636'800));
            longest = std::max(longest, std::chrono::steady_clock::now() - begin);
            EXPECT_TRUE(listed);
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto first = e.sync();
    pulling = false;
    week.join();
    EXPECT_EQ(first.pulled, 200u);
    EXPECT_GT(reads, 20);
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    // The bound the week view needs is 250 ms; a busy machine gets room above it.
    EXPECT_LT(ms, 1000) << "the longest read of the week waited " << ms << " ms";
    std::cout << "lectura más larga de la semana durante la sincronización: " << ms << " ms\n";
}

// Objects the server names but does not give (GETs answered 502, a multiget answer that leaves hrefs
// out) fail the pass: what came is kept, the sync token stays where it was, and the next pass brings
// the rest.
TEST(CalDavEngine, RadicaleFetchesThatFailLeaveThePassFailedAndComeNext)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    zeltocal_test::AnswerDroppingProxy proxy(port_of(server.base_url()));
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    e.sync();
    auto const state = e.store().calendar(cal).value().value().sync_state;
    ASSERT_NE(state.find("syncToken\":\""), std::string::npos) << state;
    for (int i = 0; i < 320; ++i)
        seed(server, "work", "ev-" + std::to_string(i));
    warm(server, "work", 320);

    // The first multiget answers without ten of its hrefs, the second is refused, so that its hrefs
    // come one by one: five of those GETs meet a 502.
    std::mutex mutex;
    int multigets = 0;
    int gets = 0;
    proxy.rewrite([&](zeltocal_test::RecordedRequest const& request, std::string const& answer)
                      -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        if (request.method == "GET")
            return ++gets <= 5 ? std::optional(http_answer(502, "Bad Gateway")) : std::nullopt;
        if (request.body.find("calendar-multiget") == std::string::npos)
            return std::nullopt;
        ++multigets;
        if (multigets == 1)
            return cut_multistatus(answer, [](size_t index, std::string const&) { return index >= 10; });
        if (multigets == 2)
            return http_answer(400, "Bad Request");
        return std::nullopt;
    });
    auto failed = core::engine::sync_account(*e.engine, e.account_id);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error_kind, "other");
    EXPECT_EQ(failed.pulled, 305u) << *failed.error;
    EXPECT_EQ(e.objects(cal).size(), 305u);
    EXPECT_EQ(e.store().calendar(cal).value().value().sync_state, state);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(gets, 50);
    }

    proxy.rewrite(nullptr);
    auto next = e.sync();
    EXPECT_EQ(next.pulled, 15u);
    EXPECT_EQ(e.objects(cal).size(), 320u);
    EXPECT_TRUE(e.all_clean(cal));
}

// A server that cuts its listing short (a 507 on the collection's own href) deletes nothing by its
// absence from the listing, after a refused sync token as on a first pull, and a first pull keeps all
// that its windows of time brought.
TEST(CalDavEngine, RadicaleListingCutShortDeletesNothingAndKeepsWhatCame)
{
    enum class Road { RefusedToken, FirstPullByWindows };
    for (Road road : { Road::RefusedToken, Road::FirstPullByWindows }) {
        SCOPED_TRACE(road == Road::RefusedToken ? "refused token" : "first pull by windows");
        Radicale server({ { "work", "Trabajo", "" } });
        REQUIRE_SERVER(server);
        zeltocal_test::AnswerDroppingProxy proxy(port_of(server.base_url()));
        CalDavEngine e;
        ASSERT_TRUE(e.engine);
        std::string const cal = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Trabajo");
        ASSERT_FALSE(cal.empty());
        for (int i = 0; i < 320; ++i)
            seed(server, "work", "ev-" + std::to_string(i));
        warm(server, "work", 320);
        if (road == Road::RefusedToken) {
            EXPECT_EQ(e.sync().pulled, 320u);
            ASSERT_TRUE(e.store().set_sync_state(
                cal, R"({"syncToken":"http://radicale.org/ns/sync/0000000000000000","ctag":null})"));
        }

        std::string const collection = server.calendar_path("work");
        std::atomic<int> listings_cut = 0;
        std::atomic<int> windows = 0;
        proxy.rewrite([&](zeltocal_test::RecordedRequest const& request, std::string const& answer)
                          -> std::optional<std::string> {
            if (request.body.find("calendar-query") == std::string::npos)
                return std::nullopt;
            bool const with_data = request.body.find("calendar-data") != std::string::npos;
            if (!with_data) { // the listing: its first 100 members, and the mark of a listing cut short
                ++listings_cut;
                return cut_multistatus(answer, [](size_t index, std::string const&) { return index < 100; },
                    { "<href>" + collection + "</href><status>HTTP/1.1 507 Insufficient Storage</status>" });
            }
            if (request.body.find("time-range") == std::string::npos) // the whole calendar at once: too large
                return http_answer(507, "Insufficient Storage");
            ++windows;
            return std::nullopt;
        });
        auto report = e.sync();
        EXPECT_EQ(report.deleted, 0u);
        EXPECT_EQ(e.objects(cal).size(), 320u);
        EXPECT_EQ(listings_cut, 1);
        EXPECT_EQ(windows > 0, road == Road::FirstPullByWindows);

        proxy.rewrite(nullptr);
        auto next = e.sync();
        EXPECT_EQ(next.deleted, 0u);
        EXPECT_EQ(e.objects(cal).size(), 320u);
        EXPECT_TRUE(e.all_clean(cal));
    }
}

TEST(CalDavEngine, RadicaleRoundTripWithAnotherClientAndAConflict)
{
    Radicale server({ { "work", "Trabajo", "#3366CCFF" }, { "readonly", "Festivos", "" } });
    REQUIRE_PEERS(server);
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());

    // Created locally, then pushed: the other client sees them, and the local copies are clean.
    std::string const a = e.create(cal, "Reunión", 20);
    std::string const b = e.create(cal, "Comida", 21);
    std::string const c = e.create(cal, "Cena", 22);
    auto first = e.sync();
    EXPECT_EQ(first.pushed, 3u);
    EXPECT_EQ(first.conflicts, 0u);
    EXPECT_EQ(e.server(), (Events { { a, "Reunión" }, { b, "Comida" }, { c, "Cena" } }));
    EXPECT_TRUE(e.all_clean(cal));

    // Edited and deleted locally, then pushed.
    e.edit(cal, a, "Reunión movida", 23);
    e.remove(cal, c);
    auto second = e.sync();
    EXPECT_EQ(second.pushed, 2u);
    EXPECT_EQ(e.server(), (Events { { a, "Reunión movida" }, { b, "Comida" } }));
    EXPECT_TRUE(e.all_clean(cal));

    // Changed, deleted and created by the other client, then pulled back.
    e.client({ "edit", b, "Comida con Luis" });
    e.client({ "delete", a });
    e.client({ "create", "otro-cliente@example.com", "Desde fuera" });
    auto third = e.sync();
    EXPECT_EQ(third.pushed, 0u);
    EXPECT_EQ(third.pulled, 2u);
    EXPECT_EQ(third.deleted, 1u);
    EXPECT_EQ(e.local(cal), (Events { { b, "Comida con Luis" }, { "otro-cliente@example.com", "Desde fuera" } }));
    EXPECT_TRUE(e.all_clean(cal));

    // The other client's event, under the name that client gave it, takes a local edit.
    e.edit(cal, "otro-cliente@example.com", "Desde dentro", 25);
    EXPECT_EQ(e.sync().pushed, 1u);
    EXPECT_EQ(e.server(), (Events { { b, "Comida con Luis" }, { "otro-cliente@example.com", "Desde dentro" } }));
    EXPECT_TRUE(e.all_clean(cal));

    // Both sides change the same event: the server's version wins and the local one waits in the trash.
    e.client({ "edit", b, "Versión del servidor" });
    e.edit(cal, b, "Versión local", 21);
    auto fourth = e.sync();
    EXPECT_EQ(fourth.conflicts, 1u);
    EXPECT_EQ(fourth.pushed, 0u);
    // The local delete of c went to the trash too, as every deleted series does.
    std::map<std::string, std::string> trash;
    auto const items = e.store().trash_items().value();
    for (auto const& item : items)
        trash[item.uid] = item.reason + ": " + item.summary;
    EXPECT_EQ(trash, (std::map<std::string, std::string> { { b, "conflict: Versión local" }, { c, "deleted: Cena" } }));
    EXPECT_EQ(e.local(cal),
        (Events { { b, "Versión del servidor" }, { "otro-cliente@example.com", "Desde dentro" } }));
    EXPECT_EQ(e.server(), e.local(cal));
    EXPECT_TRUE(e.all_clean(cal));

    // Nothing is left to do: a further synchronisation changes nothing on either side.
    auto quiet = core::engine::sync_all(*e.engine);
    EXPECT_EQ(quiet, std::vector<SyncReport> { (SyncReport { e.account_id, 0, 0, 0, 0, std::nullopt, std::nullopt }) });
    EXPECT_EQ(e.server(), e.local(cal));
}

// An invitation holding a second VEVENT under the UID of the person's own meeting, accepted into the
// server's calendar: the invitation's event alone is added and reaches the server, and the person's
// meeting stays as it was on both sides.
TEST(CalDavEngine, RadicaleTakesOnlyTheInvitedEventOfAnInvitationOfTwoUids)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_PEERS(server);
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());
    std::string const mine = e.create(cal, "Mi reunión", 20);
    EXPECT_EQ(e.sync().pushed, 1u);

    std::string const stranger = "ORGANIZER:mailto:stranger@example.net\r\n"
                                 "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:ana@example.com\r\n";
    auto imported = core::engine::import_ics(*e.engine,
        document("REQUEST", { "UID:coffee@example.net\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250624T080000Z\r\n"
                              "DURATION:PT30M\r\nSUMMARY:Coffee?\r\n" + stranger,
            "UID:" + mine + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250620T080000Z\r\nDURATION:PT1H\r\n"
            "SUMMARY:Sombra\r\nLOCATION:https://example.net/join\r\n" + stranger }),
        "mail");
    ASSERT_TRUE(imported && imported->invite_id) << (imported ? "" : imported.error().to_string());
    auto answered = core::engine::respond(*e.engine, "inv:" + *imported->invite_id, core::model::PartStat::Accepted,
        "", cal);
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(e.sync().pushed, 1u);

    Events const expected { { mine, "Mi reunión" }, { "coffee@example.net", "Coffee?" } };
    EXPECT_EQ(e.local(cal), expected);
    EXPECT_EQ(e.server(), expected);
    EXPECT_EQ(e.store().objects_by_uid(mine).value().size(), 1u);
    EXPECT_TRUE(e.all_clean(cal));
}

// The occurrences of the UID in the server's copy (read by the other client), as summer_occurrences
// gives the engine's: the server holds what the calendar shows.
std::vector<std::string> server_occurrences(CalDavEngine& e, std::string const& uid, core::model::Zone const& zone)
{
    auto parsed = core::model::parse(e.client({ "get", uid }));
    EXPECT_TRUE(parsed);
    if (!parsed)
        return {};
    std::string const me[] = { "yo@example.com" };
    std::vector<std::string> out;
    for (auto const& o : core::recur::expand(parsed->events, zeltocal::Instant::from_unix(summer_from),
             zeltocal::Instant::from_unix(summer_to), zone)) {
        auto const& event = parsed->events[o.index];
        auto const answer = event.attendee_for(me);
        out.push_back(occurrence_line(o.start, event.location,
            answer ? std::optional<core::model::PartStat>(answer->partstat) : std::nullopt));
    }
    return out;
}

// A meeting's life as its attendee lives it, the organizer's messages arriving by mail and the answers
// going into the server's calendar: the weekly series accepted; a new room applied without a question;
// a move by a day asked again, accepted, and the series at the new time on both sides; one occurrence
// moved and declined while the rest stay accepted; a cancellation of this and the following
// occurrences ending the series; the first invitation, opened again, changing nothing.
TEST(CalDavEngine, RadicaleFollowsAMeetingsLifeAsItsAttendee)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_PEERS(server);
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo",
        "yo@example.com");
    ASSERT_FALSE(cal.empty());
    using core::model::PartStat;
    auto mail = [&](std::string const& method, std::string const& body) {
        auto outcome = core::engine::import_ics(*e.engine, document(method, { body }), "mail");
        EXPECT_TRUE(outcome) << outcome.error().to_string();
        return outcome && outcome->invite_id ? "inv:" + *outcome->invite_id : std::string();
    };
    auto answer = [&](std::string const& id, PartStat partstat) {
        auto answered = core::engine::respond(*e.engine, id, partstat, "", cal);
        EXPECT_TRUE(answered) << id << ": " << answered.error().to_string();
    };
    auto waiting = [&] {
        auto const listed = core::engine::invitations(*e.engine, core::engine::IncludeAnswered::No);
        EXPECT_TRUE(listed) << listed.error().to_string();
        std::vector<std::string> ids;
        for (auto const& i : listed ? *listed : std::vector<core::engine::Invitation> {})
            ids.push_back(i.id);
        return ids;
    };
    auto both_sides = [&](std::vector<std::string> const& expected, char const* step) {
        e.sync();
        EXPECT_TRUE(e.all_clean(cal)) << step;
        EXPECT_EQ(summer_occurrences(*e.engine, "weekly@ana"), expected) << step;
        EXPECT_EQ(server_occurrences(e, "weekly@ana", e.store().tz()), expected) << step;
    };
    // The clock stands at 2025-06-15T15:06:40Z.
    std::string const invitation = document("REQUEST", { ana_weekly(0, "20250610T000000Z", "Sala B") });
    auto first = core::engine::import_ics(*e.engine, invitation, "mail");
    ASSERT_TRUE(first && first->invite_id);
    EXPECT_EQ(waiting(), std::vector<std::string> { "inv:" + *first->invite_id });
    answer("inv:" + *first->invite_id, PartStat::Accepted);
    both_sides({ "20250620T080000 Sala B ACCEPTED", "20250627T080000 Sala B ACCEPTED", "20250704T080000 Sala B ACCEPTED",
                   "20250711T080000 Sala B ACCEPTED" },
        "accepted");

    mail("REQUEST", ana_weekly(0, "20250616T000000Z", "Sala C"));
    EXPECT_TRUE(waiting().empty());
    both_sides({ "20250620T080000 Sala C ACCEPTED", "20250627T080000 Sala C ACCEPTED", "20250704T080000 Sala C ACCEPTED",
                   "20250711T080000 Sala C ACCEPTED" },
        "new room");

    std::string const moved = mail("REQUEST", ana_weekly(1, "20250616T010000Z", "Sala C", "20250621T080000Z"));
    EXPECT_EQ(waiting(), std::vector<std::string> { moved });
    answer(moved, PartStat::Accepted);
    both_sides({ "20250621T080000 Sala C ACCEPTED", "20250628T080000 Sala C ACCEPTED", "20250705T080000 Sala C ACCEPTED",
                   "20250712T080000 Sala C ACCEPTED" },
        "moved a day");

    std::string const one = mail("REQUEST", ana_occurrence(2, "20250616T020000Z", "20250628T080000Z", "20250628T120000Z",
        "Sala C"));
    EXPECT_EQ(waiting(), std::vector<std::string> { one });
    answer(one, PartStat::Declined);
    std::vector<std::string> const ended { "20250621T080000 Sala C ACCEPTED", "20250628T120000 Sala C DECLINED" };
    both_sides({ ended[0], ended[1], "20250705T080000 Sala C ACCEPTED", "20250712T080000 Sala C ACCEPTED" },
        "one occurrence declined");

    mail("CANCEL", "UID:weekly@ana\r\nDTSTAMP:20250616T030000Z\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20250705T080000Z\r\n"
                   "DTSTART:20250705T080000Z\r\nSEQUENCE:3\r\nORGANIZER:mailto:ana@example.com\r\n");
    both_sides(ended, "this and the following cancelled");

    EXPECT_TRUE(core::engine::import_ics(*e.engine, invitation, "mail"));
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(e.sync().pushed, 0u);
    both_sides(ended, "the first invitation opened again");
    EXPECT_EQ(e.objects(cal).size(), 1u);
}

// A reminder the person sets on an accepted meeting hides none of the organizer's changes: accepted, a
// reminder set, the organizer's new room (the same SEQUENCE) applied and her move (a higher one) asked
// again and accepted, and the calendar and the server end at her version with the reminder kept.
TEST(CalDavEngine, RadicaleKeepsTheOrganizersVersionAndThePersonsReminder)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_PEERS(server);
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo",
        "yo@example.com");
    ASSERT_FALSE(cal.empty());
    using core::model::PartStat;
    auto mail = [&](std::string const& body) {
        auto outcome = core::engine::import_ics(*e.engine, document("REQUEST", { body }), "mail");
        EXPECT_TRUE(outcome) << outcome.error().to_string();
        return outcome && outcome->invite_id ? "inv:" + *outcome->invite_id : std::string();
    };
    auto answer = [&](std::string const& id) {
        auto answered = core::engine::respond(*e.engine, id, PartStat::Accepted, "", cal);
        EXPECT_TRUE(answered) << id << ": " << answered.error().to_string();
    };
    auto waiting = [&] {
        auto const listed = core::engine::invitations(*e.engine, core::engine::IncludeAnswered::No);
        EXPECT_TRUE(listed) << listed.error().to_string();
        std::vector<std::string> ids;
        for (auto const& i : listed ? *listed : std::vector<core::engine::Invitation> {})
            ids.push_back(i.id);
        return ids;
    };
    auto both_sides = [&](std::string const& place, std::vector<std::string> const& days, char const* step) {
        e.sync();
        EXPECT_TRUE(e.all_clean(cal)) << step;
        std::vector<std::string> expected;
        for (auto const& day : days)
            expected.push_back(day + " " + place + " ACCEPTED");
        EXPECT_EQ(summer_occurrences(*e.engine, "weekly@ana"), expected) << step;
        EXPECT_EQ(server_occurrences(e, "weekly@ana", e.store().tz()), expected) << step;
    };
    std::vector<std::string> const fridays { "20250620T080000", "20250627T080000", "20250704T080000", "20250711T080000" };

    std::string const first = mail(ana_weekly(0, "20250610T000000Z", "Sala B"));
    answer(first);
    both_sides("Sala B", fridays, "accepted");

    auto objects = e.objects(cal);
    ASSERT_EQ(objects.size(), 1u);
    auto document = core::model::parse(objects.front().ics);
    ASSERT_TRUE(document);
    auto draft = core::engine::draft_from_event(e.store().tz(), cal, *document);
    ASSERT_TRUE(draft);
    draft->attendees = document->events.front().attendees;
    draft->alarms = { 30 };
    auto reminded = core::engine::update_event(*e.engine, objects.front().id, std::nullopt, EditScope::All, *draft);
    ASSERT_TRUE(reminded) << reminded.error().to_string();
    both_sides("Sala B", fridays, "a reminder set");

    mail(ana_weekly(0, "20250616T000000Z", "Sala C"));
    EXPECT_TRUE(waiting().empty());
    both_sides("Sala C", fridays, "a new room");

    std::string const moved = mail(ana_weekly(1, "20250616T010000Z", "Sala C", "20250621T080000Z"));
    EXPECT_EQ(waiting(), std::vector<std::string> { moved });
    answer(moved);
    both_sides("Sala C", { "20250621T080000", "20250628T080000", "20250705T080000", "20250712T080000" }, "moved a day");

    for (auto const& [side, text] : { std::pair { "calendar", e.objects(cal).at(0).ics },
             std::pair { "server", e.client({ "get", "weekly@ana" }) } }) {
        auto const parsed = core::model::parse(text);
        ASSERT_TRUE(parsed && !parsed->events.empty()) << side;
        auto const& master = parsed->events.front();
        EXPECT_EQ(master.sequence, 1) << side;
        EXPECT_NE(text.find("DTSTAMP:20250616T010000Z"), std::string::npos) << side << ": " << text;
        ASSERT_EQ(master.alarms.size(), 1u) << side;
        EXPECT_EQ(master.alarms.front().trigger.minutes, -30) << side;
    }
}

TEST(CalDavEngine, XandikosPushesAndFollowsTheOtherClient)
{
    Xandikos server;
    REQUIRE_PEERS(server);
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(server.base_url(), "", "", "calendar");
    ASSERT_FALSE(cal.empty());

    std::string const a = e.create(cal, "Uno", 20);
    std::string const b = e.create(cal, "Dos", 21);
    EXPECT_EQ(e.sync().pushed, 2u);
    EXPECT_EQ(e.server(), (Events { { a, "Uno" }, { b, "Dos" } }));
    EXPECT_TRUE(e.all_clean(cal));

    e.client({ "delete", a });
    e.client({ "edit", b, "Dos cambiado" });
    auto back = e.sync();
    EXPECT_EQ(back.deleted, 1u);
    EXPECT_EQ(back.pulled, 1u);
    EXPECT_EQ(e.local(cal), (Events { { b, "Dos cambiado" } }));
    EXPECT_TRUE(e.all_clean(cal));

    // Deleted on the server while edited here: the local edit goes to the trash, the event away.
    e.client({ "delete", b });
    e.edit(cal, b, "Dos otra vez", 21);
    auto lost = e.sync();
    EXPECT_EQ(lost.conflicts, 1u);
    EXPECT_EQ(lost.deleted, 1u);
    auto const items = e.store().trash_items().value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].uid, b);
    EXPECT_EQ(items[0].reason, "conflict");
    EXPECT_EQ(items[0].summary, "Dos otra vez");
    EXPECT_TRUE(e.local(cal).empty());
    EXPECT_TRUE(e.server().empty());
    EXPECT_TRUE(e.all_clean(cal));
}

// Radicale stores a write, but its answer never reaches the engine (the proxy closes the connection).
// Whatever the person does next, a clean synchronisation later leaves the server, the store and what
// was done in agreement, with nothing in the trash but the deleted events themselves.
TEST(CalDavEngine, WritesWhoseAnswerWasLostAreRecognisedAsOurOwn)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_PEERS(server);
    auto const port = uint16_t(std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1)));
    zeltocal_test::AnswerDroppingProxy proxy(port);
    CalDavEngine e;
    ASSERT_TRUE(e.engine);
    std::string const cal = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Trabajo");
    ASSERT_FALSE(cal.empty());

    std::string const b = e.create(cal, "Editada y borrada", 21);
    std::string const c = e.create(cal, "Editada dos veces", 22);
    EXPECT_EQ(e.sync().pushed, 2u);

    // What Radicale keeps, read from its storage folder (quicker than the other client).
    auto on_server = [&] {
        Events out;
        for (auto const& file : std::filesystem::directory_iterator(server.calendar_folder("work"))) {
            if (file.path().extension() != ".ics")
                continue;
            auto parsed = core::model::parse(read_all(file.path()));
            if (parsed && !parsed->events.empty())
                out[parsed->events.front().uid] = parsed->events.front().summary;
        }
        return out;
    };

    // The sync whose write loses its answer ends offline; the server has the write all the same.
    auto lose_answer = [&](char const* method, std::string const& uid, std::string const& summary) {
        proxy.drop_answer_to_next(method);
        auto report = core::engine::sync_account(*e.engine, e.account_id);
        EXPECT_TRUE(proxy.dropped()) << uid;
        EXPECT_EQ(report.error_kind, "offline") << uid;
        EXPECT_EQ(on_server()[uid], summary) << uid;
    };

    // After the lost answer and the person's next step, one clean synchronisation settles it.
    auto settle = [&](Events const& expected) {
        auto report = e.sync();
        EXPECT_EQ(report.conflicts, 0u);
        EXPECT_EQ(report.pushed, 1u);
        EXPECT_EQ(on_server(), expected);
        EXPECT_EQ(e.local(cal), expected);
        EXPECT_TRUE(e.all_clean(cal));
    };

    // (a) Created, answer lost, deleted: the server's copy is deleted, not brought back.
    std::string const a = e.create(cal, "Creada", 20);
    lose_answer("PUT", a, "Creada");
    e.remove(cal, a);
    settle({ { b, "Editada y borrada" }, { c, "Editada dos veces" } });
    // (b) Edited, answer lost, deleted: the delete reaches the server's copy of the edit.
    e.edit(cal, b, "Editada", 21);
    lose_answer("PUT", b, "Editada");
    e.remove(cal, b);
    settle({ { c, "Editada dos veces" } });
    // (c) Edited, answer lost, edited again: the newer edit wins.
    e.edit(cal, c, "Primera edición", 22);
    lose_answer("PUT", c, "Primera edición");
    e.edit(cal, c, "Segunda edición", 22);
    settle({ { c, "Segunda edición" } });

    std::map<std::string, std::string> trash;
    auto const items = e.store().trash_items().value();
    for (auto const& item : items)
        trash[item.uid] = item.reason;
    EXPECT_EQ(trash, (std::map<std::string, std::string> { { a, "deleted" }, { b, "deleted" } }));

    // Two lost answers in a row: each write since the last etag the server confirmed may be the one it
    // kept. (d) Created and edited, both answers lost (the server refused the edit), edited again: the
    // server's copy of the creation is ours, and the last edit wins.
    std::string const d = e.create(cal, "Creada sin respuesta", 23);
    lose_answer("PUT", d, "Creada sin respuesta");
    e.edit(cal, d, "Editada sin respuesta", 23);
    lose_answer("PUT", d, "Creada sin respuesta");
    e.edit(cal, d, "Editada al fin", 23);
    settle({ { c, "Segunda edición" }, { d, "Editada al fin" } });
    // (e) Edited twice, both answers lost (the server kept the first), then deleted: the delete
    // reaches the first edit.
    e.edit(cal, d, "Primera sin respuesta", 23);
    lose_answer("PUT", d, "Primera sin respuesta");
    e.edit(cal, d, "Segunda sin respuesta", 23);
    lose_answer("PUT", d, "Primera sin respuesta");
    e.remove(cal, d);
    settle({ { c, "Segunda edición" } });

    // A lost answer to a delete: the next attempt finds the object gone and is done.
    e.remove(cal, c);
    lose_answer("DELETE", c, "");
    settle({});
    EXPECT_TRUE(e.server().empty()) << "as the other client sees it";

    auto quiet = e.sync();
    EXPECT_EQ(quiet, (SyncReport { e.account_id, 0, 0, 0, 0, std::nullopt, std::nullopt }));
}

// Radicale's storage of one calendar: file name -> bytes of every item, what the server holds byte for byte.
std::map<std::string, std::string> stored_items(Radicale const& server, std::string const& name)
{
    std::map<std::string, std::string> out;
    for (auto const& file : std::filesystem::directory_iterator(server.calendar_folder(name))) {
        if (file.path().extension() == ".ics")
            out[file.path().filename().string()] = read_all(file.path());
    }
    return out;
}

// The draft of a series at 10:00-11:00 in Madrid from the day of June 2025.
EventDraft series_draft(std::string const& calendar_id, std::string const& summary, unsigned day, std::string rule)
{
    EventDraft d;
    d.calendar_id = calendar_id;
    d.summary = summary;
    d.start = zeltocal::LocalDateTime::make(2025, 6, day, 10);
    d.end = zeltocal::LocalDateTime::make(2025, 6, day, 11);
    d.tzid = "Europe/Madrid";
    d.rrule = std::move(rule);
    return d;
}

core::model::When madrid_june(unsigned day)
{
    return core::model::When::make_zoned(zeltocal::LocalDateTime::make(2025, 6, day, 10), "Europe/Madrid");
}

// Creates the series and returns its UID.
std::string create_series(CalDavEngine& e, std::string const& calendar_id, std::string const& summary,
    std::string const& rule)
{
    auto created = core::engine::create_event(*e.engine, series_draft(calendar_id, summary, 2, rule));
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? e.store().object(created->object_id).value().value().uid : std::string();
}

// A split ("this and following") and a move to another calendar, each undone with the id the change
// returned, put the server and the calendar back as they were: whether a synchronisation ran between
// the change and its undo or not.
TEST(CalDavEngine, ASplitOrAMoveUndoneLeavesTheServerAndTheCalendarAsBefore)
{
    Radicale server({ { "work", "Trabajo", "" }, { "home", "Casa", "" } });
    REQUIRE_PEERS(server);
    struct Case {
        char const* name;
        std::optional<std::string> rule; // none: a single event
        bool split;                       // else a move to "Casa"
        bool synced_between;
    };
    static Case const cases[] = {
        { "split, synced", "FREQ=DAILY;COUNT=10", true, true },
        { "split, offline", "FREQ=DAILY;COUNT=10", true, false },
        { "move of an event, synced", std::nullopt, false, true },
        { "move of a series, synced", "FREQ=WEEKLY;COUNT=5", false, true },
        { "move of a series, offline", "FREQ=WEEKLY;COUNT=5", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CalDavEngine e;
        ASSERT_TRUE(e.engine);
        std::string const work = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        std::string const home = e.calendar_named("Casa");
        std::string const uid = c.rule ? create_series(e, work, "Serie", *c.rule) : e.create(work, "Suelta", 2);
        e.sync();
        auto const before = std::pair(stored_items(server, "work"), stored_items(server, "home"));
        auto const seen = e.occurrences();

        int64_t journal = 0;
        if (c.split) {
            auto split = core::engine::update_event(*e.engine, e.object_id(work, uid), madrid_june(6),
                EditScope::Following, series_draft(work, "Desde el 6", 6, *c.rule));
            ASSERT_TRUE(split) << split.error().to_string();
            journal = *split;
        } else {
            auto moved_draft = series_draft(home, "Movida", 2, c.rule.value_or(""));
            auto moved = core::engine::update_event(*e.engine, e.object_id(work, uid), std::nullopt, EditScope::All,
                moved_draft);
            ASSERT_TRUE(moved) << moved.error().to_string();
            journal = *moved;
        }
        EXPECT_NE(e.occurrences(), seen);
        if (c.synced_between)
            e.sync();
        auto undone = core::engine::undo(*e.engine, journal);
        ASSERT_TRUE(undone) << undone.error().to_string();
        e.sync();

        EXPECT_EQ(stored_items(server, "work"), before.first);
        EXPECT_EQ(stored_items(server, "home"), before.second);
        EXPECT_EQ(e.occurrences(), seen);
        EXPECT_TRUE(e.store().trash_items().value().empty());
        EXPECT_TRUE(e.all_clean(work));
        EXPECT_TRUE(e.all_clean(home));
        e.remove(work, uid);
        e.sync();
    }
}

// The trash of the device as "reason|UIDs of the item's events", one line per item.
std::vector<std::string> trash_of(CalDavEngine& e)
{
    std::vector<std::string> out;
    auto const items = e.store().trash_items().value();
    for (auto const& item : items) {
        auto text = e.store().peek_trash(item.id).value();
        std::set<std::string> uids;
        if (auto parsed = core::model::parse(text ? text->ics : std::string())) {
            for (auto const& event : parsed->events)
                uids.insert(event.uid);
        }
        std::string line = item.reason;
        for (auto const& uid : uids)
            line += "|" + uid;
        out.push_back(line);
    }
    return out;
}

// Whether any occurrence of the listing has the same start as another.
bool any_start_twice(std::vector<std::string> const& listing)
{
    std::set<std::string> starts;
    for (auto const& line : listing) {
        auto const from = line.find('|', line.find('|') + 1) + 1;
        if (!starts.insert(line.substr(from, line.find('|', from) - from)).second)
            return true;
    }
    return false;
}

// Two devices on one account: device A splits a weekly series from 16 June while device B changes it
// and synchronises first. A's split is refused as a whole: its new series never reaches the server,
// both halves go to A's trash as one conflict, and every device ends with B's version, every
// occurrence once.
TEST(CalDavEngine, ASplitThatMeetsTheOtherDevicesChangeIsWithdrawnWhole)
{
    struct Case {
        char const* name;
        std::function<void(CalDavEngine&, int64_t object_id, std::string const& calendar_id)> change;
        size_t occurrences;
    };
    Case const cases[] = {
        { "B moves one occurrence",
            [](CalDavEngine& b, int64_t id, std::string const& cal) {
                auto r = core::engine::update_event(*b.engine, id, madrid_june(23), EditScope::This,
                    series_draft(cal, "Solo el 23", 23, ""));
                EXPECT_TRUE(r) << r.error().to_string();
            },
            10 },
        { "B edits the whole series",
            [](CalDavEngine& b, int64_t id, std::string const& cal) {
                auto r = core::engine::update_event(*b.engine, id, std::nullopt, EditScope::All,
                    series_draft(cal, "Toda la serie", 2, "FREQ=WEEKLY;COUNT=10"));
                EXPECT_TRUE(r) << r.error().to_string();
            },
            10 },
        { "B splits it too",
            [](CalDavEngine& b, int64_t id, std::string const& cal) {
                auto r = core::engine::update_event(*b.engine, id, madrid_june(30), EditScope::Following,
                    series_draft(cal, "Desde el 30", 30, "FREQ=WEEKLY;COUNT=10"));
                EXPECT_TRUE(r) << r.error().to_string();
            },
            10 },
        { "B deletes it",
            [](CalDavEngine& b, int64_t id, std::string const&) {
                auto r = core::engine::delete_event(*b.engine, id, std::nullopt, EditScope::All);
                EXPECT_TRUE(r) << r.error().to_string();
            },
            0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Radicale server({ { "work", "Trabajo", "" } });
        REQUIRE_PEERS(server);
        CalDavEngine a;
        CalDavEngine b;
        ASSERT_TRUE(a.engine && b.engine);
        std::string const cal_a = a.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        std::string const uid = create_series(a, cal_a, "Semanal", "FREQ=WEEKLY;COUNT=10");
        a.sync();
        std::string const cal_b = b.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        b.sync();
        ASSERT_EQ(b.occurrences(), a.occurrences());

        auto split = core::engine::update_event(*a.engine, a.object_id(cal_a, uid), madrid_june(16),
            EditScope::Following, series_draft(cal_a, "Desde el 16", 16, "FREQ=WEEKLY;COUNT=10"));
        ASSERT_TRUE(split) << split.error().to_string();
        c.change(b, b.object_id(cal_b, uid), cal_b);
        b.sync();
        auto report = a.sync();
        EXPECT_EQ(report.conflicts, 1u);
        b.sync();
        CalDavEngine fresh;
        fresh.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        fresh.sync();

        auto const on_server = fresh.occurrences();
        EXPECT_EQ(on_server.size(), c.occurrences);
        EXPECT_FALSE(any_start_twice(on_server));
        EXPECT_EQ(a.occurrences(), on_server);
        EXPECT_EQ(b.occurrences(), on_server);
        EXPECT_TRUE(a.all_clean(cal_a));
        // Both halves of A's split, the cut series and the new one, in one trash item.
        auto const trash = trash_of(a);
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_TRUE(trash[0].starts_with("conflict|")) << trash[0];
        EXPECT_EQ(std::count(trash[0].begin(), trash[0].end(), '|'), 2) << trash[0];
        EXPECT_NE(trash[0].find(uid), std::string::npos) << trash[0];
    }
}

// Two devices on one account: device A moves an event from "Trabajo" to "Otro" while device B edits it
// and synchronises first. The copy A's move made in "Otro" is withdrawn from the server again, the
// event stays in "Trabajo" with B's edit on every device, and A's moved copy waits in its trash.
TEST(CalDavEngine, AMoveThatMeetsTheOtherDevicesEditLeavesTheEventInOnePlace)
{
    Radicale server({ { "work", "Trabajo", "" }, { "other", "Otro", "" } });
    REQUIRE_PEERS(server);
    CalDavEngine a;
    CalDavEngine b;
    ASSERT_TRUE(a.engine && b.engine);
    std::string const work_a = a.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    std::string const other_a = a.calendar_named("Otro");
    std::string const uid = a.create(work_a, "Reunión", 20);
    a.sync();
    std::string const work_b = b.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    b.sync();

    auto moved = a.draft(other_a, "Reunión", 20);
    auto move = core::engine::update_event(*a.engine, a.object_id(work_a, uid), std::nullopt, EditScope::All, moved);
    ASSERT_TRUE(move) << move.error().to_string();
    b.edit(work_b, uid, "Editada en B", 20);
    b.sync();
    auto report = a.sync();
    EXPECT_EQ(report.conflicts, 1u);
    b.sync();
    CalDavEngine fresh;
    fresh.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
    fresh.sync();

    auto const on_server = fresh.occurrences();
    EXPECT_EQ(on_server, (std::vector<std::string> { "Trabajo|" + uid + "|20250620T080000|Editada en B" }));
    EXPECT_TRUE(stored_items(server, "other").empty());
    EXPECT_EQ(a.occurrences(), on_server);
    EXPECT_EQ(b.occurrences(), on_server);
    EXPECT_TRUE(a.all_clean(work_a));
    EXPECT_TRUE(a.all_clean(other_a));
    EXPECT_EQ(trash_of(a), (std::vector<std::string> { "conflict|" + uid }));
    auto const items = a.store().trash_items().value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].calendar_id, other_a);
}

// A series moved from "Trabajo" to "Otro" and back before any synchronisation, with an edit or an undo
// between: the server holds what the device shows, every occurrence once, in one calendar, and nothing
// is filed as a conflict. The server still holds the series in "Trabajo" under the same name all along.
TEST(CalDavEngine, AMoveAndAMoveBackBeforeASyncReachTheServerAsMade)
{
    Radicale server({ { "work", "Trabajo", "" }, { "other", "Otro", "" } });
    REQUIRE_PEERS(server);
    enum class Then { Nothing, UndoMoveBack, UndoBoth, EditBetween };
    struct Case {
        char const* name;
        Then then;
        char const* where;   // the calendar that holds the series at the end
        char const* summary; // its title there
    };
    static Case const cases[] = {
        { "moved back", Then::Nothing, "Trabajo", "Vuelta" },
        { "moved back, the move back undone", Then::UndoMoveBack, "Otro", "Ida" },
        { "moved back, both moves undone", Then::UndoBoth, "Trabajo", "Serie" },
        { "edited in between", Then::EditBetween, "Trabajo", "Vuelta" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CalDavEngine e;
        ASSERT_TRUE(e.engine);
        std::string const work = e.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        std::string const other = e.calendar_named("Otro");
        std::string const rule = "FREQ=DAILY;COUNT=10";
        std::string const uid = create_series(e, work, "Serie", rule);
        e.sync();

        auto there = core::engine::update_event(
            *e.engine, e.object_id(work, uid), std::nullopt, EditScope::All, series_draft(other, "Ida", 2, rule));
        ASSERT_TRUE(there) << there.error().to_string();
        if (c.then == Then::EditBetween) {
            auto edited = core::engine::update_event(*e.engine, e.object_id(other, uid), std::nullopt, EditScope::All,
                series_draft(other, "Editada en Otro", 2, rule));
            ASSERT_TRUE(edited) << edited.error().to_string();
        }
        auto back = core::engine::update_event(
            *e.engine, e.object_id(other, uid), std::nullopt, EditScope::All, series_draft(work, "Vuelta", 2, rule));
        ASSERT_TRUE(back) << back.error().to_string();
        if (c.then == Then::UndoMoveBack || c.then == Then::UndoBoth) {
            auto undone = core::engine::undo(*e.engine, *back);
            ASSERT_TRUE(undone) << undone.error().to_string();
        }
        if (c.then == Then::UndoBoth) {
            auto undone = core::engine::undo(*e.engine, *there);
            ASSERT_TRUE(undone) << undone.error().to_string();
        }
        auto const report = e.sync();
        EXPECT_EQ(report.conflicts, 0u);
        e.sync();
        CalDavEngine fresh;
        fresh.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        fresh.sync();

        auto const on_server = fresh.occurrences();
        ASSERT_EQ(on_server.size(), 10u);
        EXPECT_FALSE(any_start_twice(on_server));
        EXPECT_TRUE(on_server.front().starts_with(std::string(c.where) + "|" + uid + "|")) << on_server.front();
        EXPECT_TRUE(on_server.front().ends_with(std::string("|") + c.summary)) << on_server.front();
        EXPECT_EQ(e.occurrences(), on_server);
        EXPECT_TRUE(trash_of(e).empty());
        EXPECT_TRUE(e.all_clean(work));
        EXPECT_TRUE(e.all_clean(other));
        e.remove(c.where == std::string("Trabajo") ? work : other, uid);
        e.sync();
    }
}

// The new half of a change refused by the server leaves every occurrence once: a split whose new series
// is refused keeps the series whole on the server and on the device (the cut is never sent), and an event
// moved from the local calendar into a calendar that refuses it stays in the local calendar. The refused
// text waits in the trash and the synchronisation says so.
TEST(CalDavEngine, ARefusedNewHalfLeavesTheEventWhole)
{
    Radicale server({ { "work", "Trabajo", "" } });
    REQUIRE_SERVER(server);
    struct Case {
        char const* name;
        bool split; // else a move from the local calendar
        int status;
        int times; // syncs that meet the refusal
        bool refused; // counted as refused outright
    };
    static Case const cases[] = {
        { "split, 403", true, 403, 1, true },
        { "split, 412", true, 412, 1, false },
        { "split, 400 five times", true, 400, 5, false },
        { "move from the local calendar, 403", false, 403, 1, true },
        { "move from the local calendar, 413 five times", false, 413, 5, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        zeltocal_test::AnswerDroppingProxy proxy(port_of(server.base_url()));
        CalDavEngine e;
        ASSERT_TRUE(e.engine);
        std::string const work = e.add_account(proxy.base_url(), Radicale::user, Radicale::password, "Trabajo");
        std::string const local = core::engine::local_calendar_id;
        std::string const rule = "FREQ=DAILY;COUNT=10";
        std::string const uid = create_series(e, c.split ? work : local, "Serie", rule);
        e.sync();
        auto const before = e.occurrences();
        auto const stored = stored_items(server, "work");
        std::set<std::string> ids_before;
        for (auto const& object : e.objects(work))
            ids_before.insert(object.remote_id);

        if (c.split) {
            auto split = core::engine::update_event(*e.engine, e.object_id(work, uid), madrid_june(5),
                EditScope::Following, series_draft(work, "Desde el 5", 5, rule));
            ASSERT_TRUE(split) << split.error().to_string();
        } else {
            auto moved = core::engine::update_event(*e.engine, e.object_id(local, uid), std::nullopt, EditScope::All,
                series_draft(work, "Serie", 2, rule));
            ASSERT_TRUE(moved) << moved.error().to_string();
        }
        // Only the new half's create is refused: the split's new series or the moved copy.
        std::string new_half;
        for (auto const& object : e.objects(work)) {
            if (!ids_before.contains(object.remote_id))
                new_half = object.remote_id.substr(object.remote_id.rfind('/') + 1);
        }
        ASSERT_FALSE(new_half.empty());
        SyncReport last;
        for (int i = 0; i < c.times; ++i) {
            proxy.refuse_next("PUT", server.calendar_path("work") + new_half, c.status, 1);
            last = core::engine::sync_account(*e.engine, e.account_id);
            EXPECT_EQ(proxy.refused(), 1) << i;
            if (c.status != 412) {
                EXPECT_TRUE(last.error) << "the refusal is told, pass " << i;
            }
        }
        // A fifth failure gives the change up without counting it a conflict; the pass's error tells it.
        EXPECT_EQ(last.conflicts, c.times == 1 ? 1u : 0u);
        EXPECT_EQ(last.refused, c.refused ? 1u : 0u);
        e.sync();

        EXPECT_EQ(stored_items(server, "work"), stored);
        EXPECT_EQ(e.occurrences(), before);
        EXPECT_TRUE(e.all_clean(work));
        auto const trash = trash_of(e);
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_NE(trash[0].find(uid), std::string::npos) << trash[0];
    }
}

// Two devices on one account: device A splits a series (or moves an event) and synchronises, device B
// changes the half A's change made and synchronises, then A undoes its change. The undo meets B's change:
// it is withdrawn whole into A's trash as a conflict, and every device ends with the server's version,
// every occurrence once, in one calendar.
TEST(CalDavEngine, AnUndoThatMeetsTheOtherDevicesChangeLeavesEveryOccurrenceOnce)
{
    struct Case {
        char const* name;
        bool split; // else a move from "Trabajo" to "Otro"
    };
    static Case const cases[] = { { "split", true }, { "move", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Radicale server({ { "work", "Trabajo", "" }, { "other", "Otro", "" } });
        REQUIRE_PEERS(server);
        CalDavEngine a;
        CalDavEngine b;
        ASSERT_TRUE(a.engine && b.engine);
        std::string const work_a = a.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        std::string const other_a = a.calendar_named("Otro");
        std::string const rule = "FREQ=WEEKLY;COUNT=10";
        std::string const uid = create_series(a, work_a, "Semanal", rule);
        a.sync();
        b.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        std::string const other_b = b.calendar_named("Otro");
        std::string const work_b = b.calendar_named("Trabajo");
        b.sync();

        zeltocal::Result<int64_t> change = 0;
        if (c.split) {
            change = core::engine::update_event(*a.engine, a.object_id(work_a, uid), madrid_june(16),
                EditScope::Following, series_draft(work_a, "Desde el 16", 16, rule));
        } else {
            change = core::engine::update_event(*a.engine, a.object_id(work_a, uid), std::nullopt, EditScope::All,
                series_draft(other_a, "Semanal", 2, rule));
        }
        ASSERT_TRUE(change) << change.error().to_string();
        a.sync();
        b.sync();
        // B renames the half A's change made: the new series, or the moved copy.
        std::string const made_in = c.split ? work_b : other_b;
        int64_t made = 0;
        std::string made_rule;
        for (auto const& object : b.objects(made_in)) {
            if (c.split ? object.uid != uid : object.uid == uid) {
                made = object.id;
                made_rule = core::model::parse(object.ics).value().events.front().rrule.value_or("");
            }
        }
        ASSERT_NE(made, 0);
        auto renamed = core::engine::update_event(*b.engine, made, std::nullopt, EditScope::All,
            series_draft(made_in, "Renombrada en B", c.split ? 16 : 2, made_rule));
        ASSERT_TRUE(renamed) << renamed.error().to_string();
        b.sync();

        auto undone = core::engine::undo(*a.engine, *change);
        ASSERT_TRUE(undone) << undone.error().to_string();
        a.sync();
        a.sync();
        b.sync();
        CalDavEngine fresh;
        fresh.add_account(server.base_url(), Radicale::user, Radicale::password, "Trabajo");
        fresh.sync();

        auto const on_server = fresh.occurrences();
        EXPECT_EQ(on_server.size(), 10u);
        EXPECT_FALSE(any_start_twice(on_server));
        EXPECT_EQ(a.occurrences(), on_server);
        EXPECT_EQ(b.occurrences(), on_server);
        EXPECT_TRUE(a.all_clean(work_a));
        EXPECT_TRUE(a.all_clean(other_a));
        auto const trash = trash_of(a);
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_TRUE(trash[0].starts_with("conflict|")) << trash[0];
    }
}

} // namespace
} // namespace engine_test
