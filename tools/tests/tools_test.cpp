// The small command-line programs run as processes: how they read their arguments, what they say when
// one is wrong, and that zc-import creates nothing for input or arguments it refuses.

#include <zeltocal_core/engine/engine.h>
#include <zeltocal_core/store.h>
#include <zeltocal_testing/begin_spellings.h>
#include <zeltocal_testing/process.h>
#include <zeltocal_testing/temp_dir.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using zeltocal_testing::TempDir;

using Run = zeltocal_testing::ProcessResult;

// Runs build/tools/<name> with `args` in `cwd`, `input` on standard input.
Run run_tool(std::string const& name, std::vector<std::string> const& args, std::string const& input, fs::path const& cwd)
{
    TempDir io;
    return zeltocal_testing::run_process(fs::path(ZC_BINARY_DIR) / "tools" / name, args, { {}, cwd, input }, io.path());
}

std::string const calendar = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101T090000Z\nEND:VEVENT\nEND:VCALENDAR\n";

struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_start; // what standard output starts with
    std::string err_start; // what standard error starts with; empty: nothing on it
};

} // namespace

TEST(Tools, ReadTheirArgumentsStrictlyAndNameWhatIsWrong)
{
    std::string const cancel = "BEGIN:VCALENDAR\nMETHOD:CANCEL\nBEGIN:VEVENT\nUID:a\nDTSTART:20240101T090000Z\n"
                               "END:VEVENT\nEND:VCALENDAR\n";
    std::vector<Case> const cases {
        { "zc-import", { "--help" }, calendar, 0, "uso: zc-import ", "" },
        { "zc-import", { "--version" }, calendar, 0, "zc-import 0.1.11\n", "" },
        { "zc-import", { "datos", "--help" }, calendar, 0, "uso: zc-import ", "" },
        { "zc-import", { "--bogus" }, calendar, 2, "", "zc-import: opción desconocida: --bogus\nuso: zc-import " },
        { "zc-import", {}, calendar, 2, "", "zc-import: falta la carpeta de datos\nuso: zc-import " },
        { "zc-import", { "datos", "otra" }, calendar, 2, "", "zc-import: sobra el argumento «otra»\nuso: zc-import " },
        // Input that is not a list of events is refused before any folder or database is made.
        { "zc-import", { "datos" }, "hello\n", 1, "", "zc-import: el fichero no es un calendario: línea 1: sin «:»\n" },
        { "zc-import", { "datos" }, "", 1, "", "zc-import: el fichero no es un calendario" },
        { "zc-import", { "datos" }, cancel, 1, "", "zc-import: el documento no es una lista de eventos (cancel)\n" },

        { "zc-ical", { "--help" }, "", 0, "uso: zc-ical ", "" },
        { "zc-ical", { "--version" }, "", 0, "zc-ical 0.1.11\n", "" },
        { "zc-ical", { "--bogus" }, "", 2, "", "zc-ical: opción desconocida: --bogus\nuso: zc-ical " },
        { "zc-ical", {}, "hello\n", 1, "", "zc-ical: línea 1: sin «:»\n" },

        { "zc-expand", { "--help" }, "", 0, "uso: zc-expand ", "" },
        { "zc-expand", { "--version" }, "", 0, "zc-expand 0.1.11\n", "" },
        { "zc-expand", { "--from", "garbage", "--to", "20250101" }, calendar, 2, "",
            "zc-expand: --from: «garbage» no es una fecha AAAAMMDD ni un instante AAAAMMDDTHHMMSSZ\nuso: zc-expand " },
        { "zc-expand", { "--from", "20240101", "--to", "20241301" }, calendar, 2, "",
            "zc-expand: --to: «20241301» no es una fecha" },
        { "zc-expand", { "--from", "20250101", "--to", "20240101" }, calendar, 2, "",
            "zc-expand: --from: 20250101 es posterior a --to 20240101\nuso: zc-expand " },
        { "zc-expand", { "--from", "20240101" }, calendar, 2, "", "zc-expand: falta --to\nuso: zc-expand " },
        { "zc-expand", { "--from", "20240101", "--to" }, calendar, 2, "", "zc-expand: --to: falta su valor\n" },
        { "zc-expand", { "--from", "20240101", "--from", "20240102", "--to", "20250101" }, calendar, 2, "",
            "zc-expand: --from: dado dos veces\n" },
        { "zc-expand", { "--from", "20240101", "--to", "20250101", "--bogus" }, calendar, 2, "",
            "zc-expand: opción desconocida: --bogus\n" },
        { "zc-expand", { "--from", "20240101", "--to", "20250101" }, "hello\n", 1, "", "zc-expand: línea 1: sin «:»\n" },
        // An empty window is no mistake: nothing overlaps it.
        { "zc-expand", { "--from", "20240101", "--to", "20240101" }, calendar, 0, "", "" },

        { "zc-link-peer", { "--help" }, "", 0, "uso: zc-link-peer ", "" },
        { "zc-link-peer", { "--version" }, "", 0, "zc-link-peer 0.1.11\n", "" },
        { "zc-link-peer", {}, "", 2, "", "zc-link-peer: falta la orden\nuso: zc-link-peer " },
        { "zc-link-peer", { "bogus" }, "", 2, "", "zc-link-peer: orden desconocida: bogus\nuso: zc-link-peer " },
        { "zc-link-peer", { "serve", "calendar", "notanumber" }, "", 2, "",
            "zc-link-peer: <uid>: «notanumber» no es un número de usuario\nuso: zc-link-peer " },
        { "zc-link-peer", { "serve", "calendar", "-1" }, "", 2, "", "zc-link-peer: <uid>: «-1» no es un número" },
        { "zc-link-peer", { "serve", "calendar", "12abc" }, "", 2, "", "zc-link-peer: <uid>: «12abc» no es un número" },
        { "zc-link-peer", { "serve", "calendar", "99999999999999999999" }, "", 2, "",
            "zc-link-peer: <uid>: «99999999999999999999» no es un número" },
        { "zc-link-peer", { "serve", "calendar", "1000", "extra" }, "", 2, "", "zc-link-peer: sobra el argumento «extra»\n" },
        { "zc-link-peer", { "call", "calendar", "x" }, "", 2, "", "zc-link-peer: call: faltan argumentos\n" },
    };
    for (auto const& c : cases) {
        std::string label = c.tool;
        for (auto const& a : c.args)
            label += " " + a;
        TempDir cwd;
        auto const r = run_tool(c.tool, c.args, c.input, cwd.path());
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << label << "\n" << r.out;
        if (c.err_start.empty())
            EXPECT_EQ(r.err, "") << label;
        else
            EXPECT_TRUE(r.err.starts_with(c.err_start)) << label << "\n" << r.err;
        // Nothing is made for a call that is refused or only asks for help: no folder named after an
        // option, no data folder with an empty database.
        if (c.status != 0 || c.tool == "zc-import") {
            EXPECT_TRUE(fs::is_empty(cwd.path())) << label;
        }
    }
}

// A document over an import's limits is refused in words before anything is made, whatever the
// spelling of its events' BEGIN lines and however standard input reaches it (mapped, or read as a
// stream when its length is a whole number of pages); the same spellings in a small document are read.
TEST(Tools, ZcImportRefusesADocumentOverTheImportLimitsAndMakesNothing)
{
    constexpr uint64_t most_events = 75'000;      // the engine's MAX_IMPORT_EVENTS
    constexpr size_t most_bytes = 20 * 1024 * 1024; // the engine's MAX_IMPORT_BYTES
    std::string const too_many = "zc-import: el fichero es demasiado grande para importarlo de una vez (más de 75000 "
                                 "eventos): divídelo en ficheros más pequeños\n";
    std::string const too_long = "zc-import: el fichero es demasiado grande para importarlo de una vez (más de 20 MiB): "
                                 "divídelo en ficheros más pequeños\n";
    struct Input {
        std::string label;
        std::string text;
        std::string err;
    };
    std::vector<Input> inputs;
    for (auto const& spelling : zeltocal_testing::begin_spellings)
        inputs.push_back({ std::string(spelling.name), zeltocal_testing::events_document(most_events + 1, spelling.line), too_many });
    auto const one = zeltocal_testing::events_document(1, "BEGIN:VEVENT\r\n");
    for (size_t over : { size_t(1), size_t(4096) }) {
        auto text = one + std::string(most_bytes - one.size() + over, '\n');
        inputs.push_back({ std::to_string(over) + " bytes over", std::move(text), too_long });
    }
    for (auto const& input : inputs) {
        TempDir cwd;
        auto const r = run_tool("zc-import", { "datos" }, input.text, cwd.path());
        EXPECT_EQ(r.status, 1) << input.label;
        EXPECT_EQ(r.err, input.err) << input.label;
        EXPECT_TRUE(fs::is_empty(cwd.path())) << input.label;
    }
    for (auto const& spelling : zeltocal_testing::begin_spellings) {
        TempDir cwd;
        TempDir io;
        auto const r = zeltocal_testing::run_process(fs::path(ZC_BINARY_DIR) / "tools" / "zc-import", { "datos" },
            { { { "ZELTOCAL_KEYRING", "off" } }, cwd.path(), zeltocal_testing::events_document(3, spelling.line) }, io.path());
        EXPECT_EQ(r.status, 0) << spelling.name << "\n" << r.err;
        EXPECT_EQ(r.out, "3\n") << spelling.name;
    }
}

// A document the engine would store as an invitation to the person (no METHOD, the person among its
// attendees still to answer) is refused in a data folder that knows the person, and nothing of it is
// stored.
TEST(Tools, ZcImportRefusesAnInvitationBeforeStoringIt)
{
    TempDir cwd;
    auto const folder = cwd.path() / "datos";
    // The folder is opened here as zc-import opens it: with the keyring switched off.
    ::setenv("ZELTOCAL_KEYRING", "off", 1);
    auto open = [&] {
        auto opened = zeltocal_core::engine::open(folder, std::nullopt, std::nullopt, {});
        EXPECT_TRUE(opened) << opened.error().to_string();
        return opened ? opened.release_value() : nullptr;
    };
    {
        auto engine = open();
        ASSERT_TRUE(engine);
        ASSERT_TRUE(engine->store().set_setting("identities", "yo@example.com"));
    }
    std::string const invitation = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:inv\nDTSTART:20240101T090000Z\n"
                                   "ORGANIZER:mailto:ana@example.com\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:yo@example.com\n"
                                   "END:VEVENT\nEND:VCALENDAR\n";
    TempDir io;
    auto const r = zeltocal_testing::run_process(fs::path(ZC_BINARY_DIR) / "tools" / "zc-import", { "datos" },
        { { { "ZELTOCAL_KEYRING", "off" } }, cwd.path(), invitation }, io.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zc-import: el documento no es una lista de eventos (invite)\n");
    auto engine = open();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->store().invites().value().empty());
}
