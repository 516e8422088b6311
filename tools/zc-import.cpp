// zc-import: adds every event of the iCalendar document on standard input to the calendar in a data
// folder, the way the program does when a person confirms an imported file: the engine's preview of the
// text (engine::import_ics), then every previewed draft with its source as one batch
// (engine::create_events). Used to fill a data folder for measuring the program with many events.
// Prints the number of events added. The credential stores are chosen as the program chooses them
// (ZELTOCAL_KEYRING=off keeps the system's keyring out). A document the preview refuses, or one that is
// not plain events (a reply, a cancellation, an invitation), gives exit status 1 and the reason on
// standard error; wrong arguments give exit status 2.

#include <zeltocal_tools/tool_main.h>

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zeltocal_core;

int run(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "uso: zc-import carpeta-de-datos < documento.ics\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    auto text = zeltocal_tools::read_stdin();
    if (!text) {
        std::cerr << "no se pudo leer la entrada\n";
        return 1;
    }
    auto engine = engine::open(folder, std::nullopt, std::nullopt);
    if (!engine) {
        std::cerr << "no se pudo abrir el calendario: " << engine.error().to_string() << '\n';
        return 1;
    }
    auto outcome = engine::import_ics(*engine.value(), text->view(), "file");
    if (!outcome) {
        std::cerr << outcome.error().to_string() << '\n';
        return 1;
    }
    if (outcome->kind != "events") {
        std::cerr << "el documento no es una lista de eventos (" << outcome->kind << ")\n";
        return 1;
    }
    std::vector<engine::DraftAndSource> items;
    items.reserve(outcome->events.size());
    for (auto& draft : outcome->events) {
        auto source = draft.source;
        items.push_back({ std::move(draft), std::move(source) });
    }
    auto const batch = engine::create_events(*engine.value(), items);
    std::cout << batch.created.size() << '\n';
    if (batch.error) {
        std::cerr << batch.error->to_string() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return zeltocal_tools::guarded_main(run, argc, argv);
}
