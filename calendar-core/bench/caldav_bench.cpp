// An initial pull of 10,000 events from a Radicale or a Xandikos started for the run (seeded by writing
// the items into its storage): the CalDAV provider's first full pass with every object stored, beside
// python3-caldav fetching the same collection. Prints Google Benchmark's table, then a summary.
//
//   caldav_bench radicale|xandikos [events] [Google Benchmark flags]
#include <zeltocal/clock.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/provider/caldav.h>
#include <zeltocal_core/store.h>

#include "dav_servers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <time.h>

namespace {

using namespace zeltocal_core;
using zeltocal_test::Radicale;
using zeltocal_test::Xandikos;

int event_count = 10'000;

// The server of the run: where its calendar is and how to log in.
struct Server {
    std::string name;
    std::string base_url;
    std::string calendar_path;
    std::string user;
    std::string password;
};

Server const* server = nullptr;
std::vector<double> ours_seconds;
std::vector<double> python_seconds;

std::string calendar_url() { return server->base_url + server->calendar_path; }

std::string item(int i)
{
    char start[32];
    std::snprintf(start, sizeof start, "2024%02d%02dT%02d0000Z", 1 + i % 12, 1 + i % 28, 8 + i % 10);
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//ES\r\nBEGIN:VEVENT\r\nUID:ev-" + std::to_string(i)
        + "@bench\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\nSUMMARY:Reunión "
        + std::to_string(i) + "\r\nDESCRIPTION:Orden del día\\, notas y acuerdos " + std::to_string(i % 97)
        + "\r\nLOCATION:Sala " + std::to_string(i % 13) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A new store in the folder with the bench's account and its calendar "acc:0".
std::shared_ptr<store::Store> open_store(std::filesystem::path const& folder, zeltocal::Clock const& clock)
{
    auto store = store::open(folder / "calendar.db", model::utc_zone(), clock).release_value();
    (void)store->upsert_account(store::Account { .id = "acc", .kind = "caldav", .name = "Bench" });
    (void)store->upsert_calendar(store::Calendar { .id = "acc:0", .account_id = "acc", .remote_id = calendar_url() });
    return store;
}

// Stores pulled objects as the engine's pull does: one transaction per 250 objects, so the disk is
// flushed once a batch rather than once an object.
void store_in_batches(store::Store& store, std::vector<provider::RemoteObject> const& objects)
{
    constexpr size_t pull_batch_size = 250;
    for (size_t begin = 0; begin < objects.size(); begin += pull_batch_size) {
        auto txn = store::Transaction::begin(store);
        if (!txn) {
            std::fprintf(stderr, "transacción: %s\n", txn.error().to_string().c_str());
            std::exit(1);
        }
        for (size_t i = begin; i < std::min(objects.size(), begin + pull_batch_size); ++i)
            (void)store.upsert_object("acc:0", objects[i].remote_id, objects[i].etag, objects[i].ics, store::Dirty::No);
        if (auto committed = txn->commit(); !committed) {
            std::fprintf(stderr, "transacción: %s\n", committed.error().to_string().c_str());
            std::exit(1);
        }
    }
}

// One full pass into an empty store; the number of objects stored.
size_t pull_into_store(std::filesystem::path const& folder, std::chrono::seconds timeout = std::chrono::seconds(60))
{
    zeltocal::FixedClock clock { 1'704'067'200 };
    auto store = open_store(folder, clock);
    auto options = provider::caldav::client_options();
    options.timeout = timeout;
    auto provider
        = provider::caldav::CalDavProvider::open(server->base_url, server->user, server->password, options)
              .release_value();
    auto changes = provider->sync(calendar_url(), "{}", {});
    if (!changes) {
        std::fprintf(stderr, "sync: %s\n", changes.error().to_string().c_str());
        std::exit(1);
    }
    store_in_batches(*store, changes->changed);
    (void)store->set_sync_state("acc:0", changes->state);
    return changes->changed.size();
}

void BM_ZeltoFullPullAndStore(benchmark::State& state)
{
    for (auto _ : state) {
        zeltocal_test::ScratchFolder folder("zc-caldav-bench-");
        auto const begin = std::chrono::steady_clock::now();
        size_t stored = pull_into_store(folder.path());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (stored != size_t(event_count))
            state.SkipWithError("not every event was stored");
        state.SetIterationTime(seconds);
        ours_seconds.push_back(seconds);
    }
    state.counters["events"] = event_count;
}

// Where one first pass spends its time: the same requests as the provider's first pass (collection
// PROPFIND, then the calendar-query that carries the objects), each timed on the wall clock and on
// this process's CPU clock; the rest of a request's wall time is spent waiting for the server.
// Storing the objects is timed apart, once in the pull's batches and once with one write each as the
// pull used to do, each into an empty store: there the rest is the disk.
struct Phase {
    char const* name;
    int requests = 0;
    double wall = 0;
    double cpu = 0;
};

double process_cpu_seconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

template<typename F>
void timed(Phase& phase, F&& step)
{
    auto const wall_begin = std::chrono::steady_clock::now();
    double const cpu_begin = process_cpu_seconds();
    step();
    phase.cpu += process_cpu_seconds() - cpu_begin;
    phase.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_begin).count();
    ++phase.requests;
}

void print_time_split()
{
    zeltocal_test::ScratchFolder folder("zc-caldav-bench-split-");
    zeltocal::FixedClock clock { 1'704'067'200 };
    auto store = open_store(folder.path(), clock);
    auto provider
        = provider::caldav::CalDavProvider::open(server->base_url, server->user, server->password).release_value();
    namespace caldav = provider::caldav;

    Phase state { "collection PROPFIND (Depth 0)" };
    Phase query { "calendar-query with the objects" };
    Phase storing { "storing the objects, one transaction per 250" };
    Phase storing_singly { "storing the objects, one write each" };
    timed(state, [&] { (void)caldav::collection_state(*provider, calendar_url()); });
    std::vector<provider::RemoteObject> objects;
    timed(query, [&] {
        auto pulled = caldav::first_pull(*provider, calendar_url());
        if (pulled && *pulled)
            objects = std::move((*pulled)->objects);
    });
    timed(storing, [&] { store_in_batches(*store, objects); });
    storing.requests = 0;
    zeltocal_test::ScratchFolder singly_folder("zc-caldav-bench-singly-");
    auto singly = open_store(singly_folder.path(), clock);
    timed(storing_singly, [&] {
        for (auto const& object : objects)
            (void)singly->upsert_object("acc:0", object.remote_id, object.etag, object.ics, store::Dirty::No);
    });
    storing_singly.requests = 0;

    std::printf("\n| one full pass, %zu objects | requests | wall s | our CPU s | waiting (server or disk) s | per request ms |\n"
                "|---|---|---|---|---|---|\n", objects.size());
    for (auto const* phase : { &state, &query, &storing, &storing_singly }) {
        double const wait = std::max(0.0, phase->wall - phase->cpu);
        std::printf("| %s | %d | %.3f | %.3f | %.3f | %s |\n", phase->name, phase->requests, phase->wall, phase->cpu,
            wait, phase->requests ? std::to_string(1000 * phase->wall / phase->requests).substr(0, 6).c_str() : "-");
    }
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

void BM_PythonCaldavFetch(benchmark::State& state)
{
    zeltocal_test::ScratchFolder folder("zc-caldav-bench-py-");
    auto script = folder.path() / "fetch.py";
    std::ofstream(script) << python_fetch;
    std::string command = "/usr/bin/python3 " + script.string() + " " + server->base_url + "/ '" + server->user
        + "' '" + server->password + "' " + calendar_url();
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double seconds = 0;
        int count = 0;
        if (!pipe || std::fscanf(pipe, "%lf %d", &seconds, &count) != 2 || count != event_count) {
            if (pipe)
                ::pclose(pipe);
            state.SkipWithError("python3-caldav did not fetch every event");
            break;
        }
        ::pclose(pipe);
        state.SetIterationTime(seconds);
        python_seconds.push_back(seconds);
    }
    state.counters["events"] = event_count;
}

BENCHMARK(BM_ZeltoFullPullAndStore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonCaldavFetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string item_name(int i) { return "ev-" + std::to_string(i) + ".ics"; }

// The benchmarks and the summary against the running server, whose calendar holds the events.
int run(Server const& running)
{
    server = &running;
    // One untimed pass fills the server's own caches (minutes for a fresh Radicale storage), so
    // neither client pays for them.
    {
        zeltocal_test::ScratchFolder warm("zc-caldav-bench-warm-");
        auto const begin = std::chrono::steady_clock::now();
        pull_into_store(warm.path(), std::chrono::seconds(3600));
        std::fprintf(stderr, "%s: caches filled in %.1f s\n", running.name.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    double ours = median(ours_seconds);
    double python = median(python_seconds);
    std::printf("\n| initial pull of %d events from %s | median seconds |\n|---|---|\n", event_count,
        running.name.c_str());
    std::printf("| Zelto CalDAV full pass, every object stored | %.3f |\n", ours);
    std::printf("| python3-caldav calendar.events() (fetch only) | %.3f |\n", python);
    if (python > 0)
        std::printf("| ratio (ours / python3-caldav) | %.2f |\n", ours / python);
    print_time_split();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const which = argc > 1 ? argv[1] : "";
    if (which != "radicale" && which != "xandikos") {
        std::fprintf(stderr, "uso: caldav_bench radicale|xandikos [eventos] [opciones de Google Benchmark]\n");
        return 2;
    }
    int skip = 1;
    if (argc > 2 && std::atoi(argv[2]) > 0) {
        event_count = std::atoi(argv[2]);
        skip = 2;
    }
    for (int i = 1; i + skip < argc; ++i)
        argv[i] = argv[i + skip];
    argc -= skip;
    benchmark::Initialize(&argc, argv);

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
        for (int i = 0; i < event_count; ++i)
            std::ofstream(radicale.calendar_folder("bench") / item_name(i), std::ios::binary) << item(i);
        return run({ "Radicale", radicale.base_url(), "/ana/bench/", Radicale::user, Radicale::password });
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
    for (int i = 0; i < event_count; ++i)
        items.emplace_back(item_name(i), item(i));
    if (!xandikos.seed(items)) {
        std::fprintf(stderr, "no se pudo sembrar el calendario de xandikos\n");
        return 1;
    }
    return run({ "Xandikos", xandikos.base_url(), Xandikos::calendar_path, "", "" });
}
