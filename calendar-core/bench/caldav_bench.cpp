// A first pull of a large calendar from a Radicale or a Xandikos started for the run (seeded by writing
// the items, about 1.3 KB each, into its storage): the engine's synchronisation of a new CalDAV account
// into an empty data folder, every object stored, beside python3-caldav fetching the same collection.
// Each client runs in a process of its own, so that its peak resident memory (VmHWM) is its own; the
// table gives the wall time, that peak and what each one got.
//
//   caldav_bench radicale|xandikos [events] [runs]
//
// 100,000 events unless told; one run of each client unless told. A first untimed pass fills the
// server's own caches (minutes for a fresh Radicale storage), so that no client pays for them.
#include <zeltocal/clock.h>
#include <zeltocal/random.h>
#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/sync.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/store.h>

#include "dav_servers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace zeltocal_core;
using zeltocal_test::Radicale;
using zeltocal_test::Xandikos;

// The server of the run: where its calendar is and how to log in.
struct Server {
    std::string name;
    std::string base_url;
    std::string calendar_path;
    std::string user;
    std::string password;

    std::string calendar_url() const { return base_url + calendar_path; }
};

// An ordinary event of about 1.3 KB: a summary, a location and a description of a few folded lines.
std::string item(int i)
{
    char start[32];
    std::snprintf(start, sizeof start, "2024%02d%02dT%02d0000Z", 1 + i % 12, 1 + i % 28, 8 + i % 10);
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//ES\r\nBEGIN:VEVENT\r\nUID:ev-"
        + std::to_string(i) + "@bench\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + start
        + "\r\nDURATION:PT1H\r\nSUMMARY:Reunión " + std::to_string(i) + "\r\nLOCATION:Sala " + std::to_string(i % 13)
        + "\r\nDESCRIPTION:Orden del día\\, notas y acuerdos " + std::to_string(i % 97);
    static constexpr std::string_view words = "revision del presupuesto y calendario de entregas con los proximos "
                                              "pasos del equipo de producto y de los clientes ";
    for (int line = 0; line < 14; ++line)
        text += "\r\n " + std::string(words.substr(size_t(line * 7 + i) % 40, 72));
    return text + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string item_name(int i) { return "ev-" + std::to_string(i) + ".ics"; }

size_t status_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string const prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(prefix))
            return size_t(std::stoull(line.substr(prefix.size())));
    return 0;
}

// One client's run: wall seconds, peak resident memory, how many objects it got, and its error.
struct Run {
    double seconds = 0;
    size_t peak_kib = 0;
    size_t objects = 0;
    std::string error;
};

// The engine's first synchronisation of a new account whose one calendar is the server's, into an empty
// data folder, with the client settings the program uses. Runs in this process: call it in a child.
Run engine_pull(Server const& server)
{
    zeltocal_test::ScratchFolder folder("zc-caldav-bench-");
    zeltocal::FixedClock clock { 1'704'067'200 };
    zeltocal::SeededRandom random { 7 };
    engine::EngineOptions options;
    options.clock = &clock;
    options.random = &random;
    options.local_zone = model::utc_zone();
    auto keyring = std::make_shared<secrets::CredentialStoreSetup>();
    keyring->main_store = std::make_shared<secrets::MemoryCredentialStore>();
    options.keyring = keyring;
    options.provider_factory = [&](engine::Engine&, store::Account const&)
        -> zeltocal::Result<std::unique_ptr<provider::Provider>> {
        auto opened = ZC_TRY(provider::caldav::CalDavProvider::open(server.base_url, server.user, server.password));
        return std::unique_ptr<provider::Provider>(std::move(opened));
    };
    Run run;
    auto opened = engine::open(folder.path() / "data", std::nullopt, std::nullopt, std::move(options));
    if (!opened) {
        run.error = opened.error().to_string();
        return run;
    }
    auto& engine = **opened;
    auto& store = engine.store();
    (void)store.upsert_account(store::Account { .id = "bench", .kind = "caldav", .name = "Bench" });
    store::Calendar calendar;
    calendar.id = "bench:0";
    calendar.account_id = "bench";
    calendar.remote_id = server.calendar_url();
    calendar.enabled = true;
    calendar.sync_state = "{}";
    (void)store.upsert_calendar(calendar);

    auto const begin = std::chrono::steady_clock::now();
    auto report = engine::sync_account(engine, "bench");
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.objects = store.objects_in_calendar("bench:0").value_or(std::vector<store::StoredObject> {}).size();
    run.error = report.error.value_or("");
    return run;
}

// engine_pull in a child process, with the child's peak resident memory.
Run engine_pull_apart(Server const& server)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return { 0, 0, 0, "pipe" };
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Run run = engine_pull(server);
        std::ostringstream out;
        out << run.seconds << ' ' << status_kib("VmHWM") << ' ' << run.objects << ' ' << run.error;
        std::string const text = out.str();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run run;
    std::istringstream in(text);
    if (!(in >> run.seconds >> run.peak_kib >> run.objects))
        run.error = "el proceso de la sincronización terminó sin resultado";
    std::getline(in >> std::ws, run.error);
    return run;
}

char const* python_fetch = R"(
import sys, time, caldav
url, user, password, cal = sys.argv[1:5]
client = caldav.DAVClient(url=url, username=user, password=password)
calendar = caldav.Calendar(client=client, url=cal)
begin = time.perf_counter()
events = calendar.events()
count = sum(1 for e in events if e.data)
print(time.perf_counter() - begin, count)
)";

// python3-caldav's calendar.events() in its own process; the peak from the kernel's account of it.
Run python_fetch_apart(Server const& server, std::filesystem::path const& folder)
{
    auto const script = folder / "fetch.py";
    auto const out = folder / "fetch.out";
    std::ofstream(script) << python_fetch;
    std::vector<std::string> argv { "/usr/bin/python3", script.string(), server.base_url + "/", server.user,
        server.password, server.calendar_url() };
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Run run;
    auto const begin = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        run.error = "python3 no arrancó";
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    double const whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.peak_kib = size_t(usage.ru_maxrss);
    std::ifstream in(out);
    if (!(in >> run.seconds >> run.objects)) {
        run.error = "python3-caldav no terminó (¿está instalado? scripts/setup.sh lo instala)";
        run.seconds = whole;
    }
    return run;
}

void print_row(char const* who, Run const& run)
{
    std::printf("| %s | %.1f | %.0f | %zu | %s |\n", who, run.seconds, double(run.peak_kib) / 1024, run.objects,
        run.error.empty() ? "-" : run.error.c_str());
    std::fflush(stdout);
}

int run_against(Server const& server, int events, int runs)
{
    zeltocal_test::ScratchFolder folder("zc-caldav-bench-py-");
    {
        // python3-caldav waits as long as the server takes; a fresh Radicale storage may take minutes
        // before its first byte, past any client's time limit.
        auto const begin = std::chrono::steady_clock::now();
        auto warm = python_fetch_apart(server, folder.path());
        std::fprintf(stderr, "%s: cachés del servidor llenas en %.1f s (%zu objetos%s%s)\n", server.name.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), warm.objects,
            warm.error.empty() ? "" : "; ", warm.error.c_str());
    }
    std::printf("\n| first pull of %d events (about 1.3 KB) from %s | wall s | peak resident MiB | objects | error |\n"
                "|---|---|---|---|---|\n", events, server.name.c_str());
    for (int i = 0; i < runs; ++i) {
        print_row("Zelto engine, every object stored", engine_pull_apart(server));
        print_row("python3-caldav calendar.events(), fetch only", python_fetch_apart(server, folder.path()));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const which = argc > 1 ? argv[1] : "";
    if (which != "radicale" && which != "xandikos") {
        std::fprintf(stderr, "uso: caldav_bench radicale|xandikos [eventos] [pasadas]\n");
        return 2;
    }
    int const events = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 100'000;
    int const runs = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 1;
    std::fprintf(stderr, "un evento: %zu bytes\n", item(1).size());

    if (which == "radicale") {
        if (!Radicale::available()) {
            std::fprintf(stderr, "radicale no está instalado (scripts/setup.sh lo instala)\n");
            return 1;
        }
        Radicale radicale({ { "bench", "Bench", "" } });
        if (!radicale.running()) {
            std::fprintf(stderr, "%s\n", radicale.why_not().c_str());
            return 1;
        }
        for (int i = 0; i < events; ++i)
            std::ofstream(radicale.calendar_folder("bench") / item_name(i), std::ios::binary) << item(i);
        return run_against({ "Radicale", radicale.base_url(), "/ana/bench/", Radicale::user, Radicale::password },
            events, runs);
    }
    if (!Xandikos::available()) {
        std::fprintf(stderr, "xandikos no está instalado (scripts/setup.sh lo instala)\n");
        return 1;
    }
    Xandikos xandikos;
    if (!xandikos.running()) {
        std::fprintf(stderr, "%s\n", xandikos.why_not().c_str());
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < events; ++i)
        items.emplace_back(item_name(i), item(i));
    if (!xandikos.seed(items)) {
        std::fprintf(stderr, "no se pudo sembrar el calendario de xandikos\n");
        return 1;
    }
    return run_against({ "Xandikos", xandikos.base_url(), Xandikos::calendar_path, "", "" }, events, runs);
}
