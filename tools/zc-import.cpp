// zc-import: adds every event of the iCalendar document on standard input to the calendar in a data
// folder, the way the program does when a person confirms an imported file: the engine's preview of the
// text (engine::read_import, then engine::import_calendar), then every previewed draft with its source as one batch
// (engine::create_events). Used to fill a data folder for measuring the program with many events.
// Prints the number of events added. The credential stores are chosen as the program chooses them
// (ZELTOCAL_KEYRING=off keeps the system's keyring out). A document the preview refuses, or one that is
// not plain events (a reply, a cancellation, an invitation), gives exit status 1 and the reason on
// standard error; wrong arguments give exit status 2. The document is read once and checked, the
// import's limits of bytes and events included, before anything is made: input that is refused leaves no
// folder and no database behind. A missing data folder is made with its missing parents, for this user
// alone (0700), as the program makes it.

#include <zeltocal_tools/tool_main.h>

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/engine/events.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/model/calendar.h>

#include <zeltocal_platform/files.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zeltocal_core;

constexpr zeltocal_tools::Tool tool { "zc-import", "carpeta-de-datos < documento.ics" };

// Why a document read for an import cannot be imported as a list of events: it is a reply, a
// cancellation or an invitation. Nothing when it may be.
std::optional<std::string> refusal(model::VCalendar const& calendar)
{
    switch (engine::itip_method(calendar)) {
    case engine::ItipMethod::Reply:
        return "el documento no es una lista de eventos (reply)";
    case engine::ItipMethod::Cancel:
        return "el documento no es una lista de eventos (cancel)";
    case engine::ItipMethod::Request:
        return "el documento no es una lista de eventos (invite)";
    case engine::ItipMethod::Publish:
    case engine::ItipMethod::Other:
        break;
    }
    return std::nullopt;
}

int run(int argc, char** argv)
{
    if (auto answered = tool.help_or_version(argc, argv))
        return *answered;
    for (int i = 1; i < argc; ++i)
        if (i > 1 || std::string_view(argv[i]).starts_with("-"))
            return tool.unexpected(argv[i]);
    if (argc < 2)
        return tool.refuse("falta la carpeta de datos");
    std::filesystem::path const folder = argv[1];
    auto text = zeltocal_tools::read_stdin(engine::MAX_IMPORT_BYTES);
    if (!text) {
        tool.say("no se pudo leer la entrada");
        return 1;
    }
    // Read once, with every check of an import (its limits included), before anything is made.
    auto calendar = engine::read_import(text->view());
    if (!calendar) {
        tool.say(calendar.error().to_string());
        return 1;
    }
    if (auto why = refusal(calendar.value())) {
        tool.say(*why);
        return 1;
    }
    if (auto made = zeltocal_platform::create_private_directories(folder); !made) {
        tool.say("no se pudo abrir el calendario: " + made.error().to_string());
        return 1;
    }
    auto engine = engine::open(folder, std::nullopt, std::nullopt);
    if (!engine) {
        tool.say("no se pudo abrir el calendario: " + engine.error().to_string());
        return 1;
    }
    // What the person's identities make of it (an invitation to them is no list of events) is known
    // before the import stores anything.
    if (auto const kind = engine::import_kind(*engine.value(), calendar.value()); kind != "events") {
        tool.say("el documento no es una lista de eventos (" + std::string(kind) + ")");
        return 1;
    }
    auto outcome = engine::import_calendar(*engine.value(), calendar.release_value(), "file");
    if (!outcome) {
        tool.say(outcome.error().to_string());
        return 1;
    }
    if (outcome->kind != "events") {
        tool.say("el documento no es una lista de eventos (" + outcome->kind + ")");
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
        tool.say(batch.error->to_string());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return zeltocal_tools::guarded_main(tool, run, argc, argv);
}
