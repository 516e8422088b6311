/*
 * Tests where a file dialog starts, how a request from the page becomes a dialog, and what is
 * remembered afterwards. The purpose of a request picks the start folder; pick runs the dialog
 * through a callback, returns the chosen paths as strings and, for attachments, stores the folder
 * above the first choice's path in a JSON file. The fixture points HOME at one temporary folder
 * and keeps the memory file in another, so a test starts with nothing remembered and no real
 * dialog opens.
 */
#include "pickers/pickers.h"

#include "commands/arg_readers.h"

#include <zeltocal_platform/files.h>
#include <zeltocal_testing/env_var.h>
#include <zeltocal_testing/temp_dir.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace pickers = zeltocal_desktop_lib::pickers;
namespace shell = zeltocal_desktop_lib::shell;
using zeltocal_desktop_lib::commands::PickReq;
using zeltocal_testing::EnvVar;

// A home of its own with a user-dirs.dirs that names Descargas, Documentos and Imágenes, and a data
// folder beside it.
class PickersTest : public ::testing::Test {
protected:
    PickersTest()
    {
        std::filesystem::create_directories(home.path() / ".config");
        write(home.path() / ".config" / "user-dirs.dirs",
            "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
            "XDG_PICTURES_DIR=\"$HOME/Imágenes\"\n");
        for (auto name : { "Descargas", "Documentos", "Imágenes", "Proyecto/anexos" })
            std::filesystem::create_directories(home.path() / name);
    }

    static void write(std::filesystem::path const& path, std::string const& text)
    {
        // ASSERT_TRUE needs a function that returns void, so the constructor can't use it
        // directly. A failure leaves this helper but not its caller.
        ASSERT_TRUE(zeltocal_platform::write_file_atomic(path, path.string() + ".tmp", text,
            zeltocal_platform::FileMode::Normal));
    }

    std::optional<std::string> memory() const
    {
        // A failed read and a read that finds no text both come out as nullopt.
        auto text = zeltocal_platform::read_file(pickers::store_path(data.path()));
        return text ? *text : std::nullopt;
    }

    static PickReq request(std::string kind, std::string purpose)
    {
        PickReq req;
        req.kind = std::move(kind);
        req.purpose = std::move(purpose);
        req.title = "Elegir";
        return req;
    }

    zeltocal_testing::TempDir home;
    zeltocal_testing::TempDir data;
    // Initialized from `home`, so it must be declared after it.
    EnvVar home_var { "HOME", home.path().c_str() };
    // Under the XDG rules a set XDG_CONFIG_HOME replaces $HOME/.config, and the user-dirs.dirs
    // written by the constructor would not be found.
    EnvVar config_var { "XDG_CONFIG_HOME", nullptr };
};

TEST_F(PickersTest, KnownFoldersComeFromUserDirsWithFallbacks)
{
    EXPECT_EQ(pickers::fallback_dir(), home.path());
    EXPECT_EQ(pickers::downloads_dir(), home.path() / "Descargas");
    EXPECT_EQ(pickers::documents_dir(), home.path() / "Documentos");
    EXPECT_EQ(pickers::pictures_dir(), home.path() / "Imágenes");

    std::filesystem::remove(home.path() / ".config" / "user-dirs.dirs");
    // "Downloads" and "Pictures" were never created here: these functions name a folder without
    // asking whether it exists. Documents has no such default name and falls back to the home
    // folder itself.
    EXPECT_EQ(pickers::downloads_dir(), home.path() / "Downloads");
    EXPECT_EQ(pickers::documents_dir(), home.path());
    EXPECT_EQ(pickers::pictures_dir(), home.path() / "Pictures");
}

TEST_F(PickersTest, StartFolderByPurpose)
{
    struct Case {
        char const* purpose;
        char const* folder; // under home; "" is home itself
    };
    static constexpr Case cases[] = {
        { "attach", "Documentos" }, // nothing remembered yet
        { "documents", "Documentos" },
        { "picture", "Imágenes" },
        { "pictures", "Descargas" }, // not "picture"
        { "Documents", "Descargas" }, // purposes are compared exactly
        { "import", "Descargas" },
        { "", "Descargas" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(pickers::default_dir(data.path(), c.purpose), home.path() / c.folder) << c.purpose;

    // A folder that does not exist gives the home folder.
    std::filesystem::remove(home.path() / "Imágenes");
    EXPECT_EQ(pickers::default_dir(data.path(), "picture"), home.path());
}

TEST_F(PickersTest, TheAttachmentFolderIsRememberedAndForgottenWhenGone)
{
    auto const file = home.path() / "Proyecto" / "anexos" / "acta.pdf";
    pickers::remember_attach_dir(data.path(), file);
    // The memory holds the folder, not the file: ".../Proyecto/anexos/acta.pdf" is stored as
    // ".../Proyecto/anexos". The text is compared exactly, so an extra key or other spacing would
    // fail. acta.pdf itself need not exist.
    auto const expected = nlohmann::json { { "last_attach_dir", (home.path() / "Proyecto" / "anexos").string() } };
    EXPECT_EQ(memory(), expected.dump());
    EXPECT_FALSE(std::filesystem::exists(data.path() / "pickers.json.tmp"));
    EXPECT_EQ(pickers::default_dir(data.path(), "attach"), home.path() / "Proyecto" / "anexos");

    std::filesystem::remove_all(home.path() / "Proyecto");
    // The memory file still names the deleted folder, so the existence check has to happen when
    // the start folder is asked for.
    EXPECT_EQ(pickers::default_dir(data.path(), "attach"), home.path() / "Documentos");

    // Every file that does not name a folder as a text gives Documents.
    for (auto text : { "", "no es json", "[]", R"({"last_attach_dir":3})", R"({"otro":"/"})" }) {
        // In the last text "/" is a folder that exists, but under another key, so it must not be
        // used.
        write(pickers::store_path(data.path()), text);
        EXPECT_EQ(pickers::default_dir(data.path(), "attach"), home.path() / "Documentos") << text;
    }

    // A root has no folder above it: nothing is written.
    write(pickers::store_path(data.path()), "{}");
    // The file already holds "{}", so finding the same text afterwards shows that it was not
    // rewritten.
    pickers::remember_attach_dir(data.path(), "/");
    EXPECT_EQ(memory(), "{}");
}

TEST_F(PickersTest, APickRemembersOnlyAttachmentsAndOnlyWhenSomethingWasChosen)
{
    auto const folder = home.path() / "Proyecto" / "anexos";
    std::vector<std::filesystem::path> answer;
    std::optional<shell::FileDialogRequest> asked;
    // Takes the place of the dialog: keeps the last request for the checks and returns whatever
    // `answer` holds at that moment, since both are captured by reference.
    auto run = [&](shell::FileDialogRequest const& request) {
        asked = request;
        return answer;
    };

    // Cancelled: an empty list and no memory file.
    EXPECT_EQ(pickers::pick(data.path(), request("open", "attach"), run), std::vector<std::string> {});
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->start_folder, home.path() / "Documentos");
    EXPECT_EQ(memory(), std::nullopt);

    answer = { folder / "a.pdf", folder / "b.pdf" };
    // Files were chosen this time, but the purpose is not "attach", so the memory file must still
    // be missing.
    EXPECT_EQ(pickers::pick(data.path(), request("open", "documents"), run),
        (std::vector<std::string> { (folder / "a.pdf").string(), (folder / "b.pdf").string() }));
    EXPECT_EQ(memory(), std::nullopt);

    EXPECT_EQ(pickers::pick(data.path(), request("open", "attach"), run).size(), 2u);
    EXPECT_EQ(pickers::default_dir(data.path(), "attach"), folder);
    // The next attachment dialog starts there.
    pickers::pick(data.path(), request("open", "attach"), run);
    EXPECT_EQ(asked->start_folder, folder);

    // A folder picked for an attachment remembers the folder above it.
    answer = { home.path() / "Documentos" };
    pickers::pick(data.path(), request("folder", "attach"), run);
    // The same rule as for files: the parent of home/Documentos is home.
    EXPECT_EQ(pickers::default_dir(data.path(), "attach"), home.path());

    // A path that is not UTF-8 reaches the page with U+FFFD in place of the stray byte.
    answer = { home.path() / "mal\xff.txt" };
    // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, and the rest
    // of the name stays as it was.
    EXPECT_EQ(pickers::pick(data.path(), request("open", "import"), run),
        std::vector<std::string> { (home.path() / "mal\xEF\xBF\xBD.txt").string() });
}

TEST(PickerDialog, RequestMapsToTheDialog)
{
    using Kind = shell::FileDialogKind;
    struct Case {
        char const* kind;
        bool multiple;
        Kind expected;
    };
    // `multiple` matters just for kinds other than "save" and "folder". An unknown kind such as
    // "otra" is treated like "open".
    static constexpr Case kinds[] = {
        { "save", false, Kind::Save },
        { "Save", false, Kind::OpenFile }, // exact comparison
        { "folder", false, Kind::Folder },
        { "folder", true, Kind::Folder }, // one folder only
        { "save", true, Kind::Save },
        { "open", false, Kind::OpenFile },
        { "open", true, Kind::OpenFiles },
        { "otra", true, Kind::OpenFiles },
    };
    for (auto const& c : kinds) {
        PickReq req;
        req.kind = c.kind;
        req.multiple = c.multiple;
        EXPECT_EQ(pickers::dialog_request(req, "/inicio").kind, c.expected) << c.kind << " " << c.multiple;
    }

    PickReq req;
    req.kind = "save";
    req.title = "Exportar";
    req.filter_name = "Calendario";
    req.extensions = std::vector<std::string> { "ics", "iCal", "v2" };
    req.name = "cena.ics";
    shell::FileDialogRequest expected;
    expected.kind = Kind::Save;
    expected.title = "Exportar";
    expected.start_folder = "/inicio";
    // Each letter becomes a pair of lower and upper case, so a case-sensitive pattern match still
    // accepts "cena.ICS". The case of the given extension does not matter ("iCal" gives [cC] for
    // its capital C), and a digit stays as it is: "v2" becomes "*.[vV]2".
    expected.filter = shell::FileDialogFilter { "Calendario", { "*.[iI][cC][sS]", "*.[iI][cC][aA][lL]", "*.[vV]2" } };
    expected.proposed_name = "cena.ics";
    EXPECT_EQ(pickers::dialog_request(req, "/inicio"), expected);

    // A filter needs both a name and at least one extension.
    req.extensions = std::vector<std::string> {};
    // The name "Calendario" is still set here, so the empty list alone must drop the filter.
    EXPECT_EQ(pickers::dialog_request(req, "/inicio").filter, std::nullopt);
    req.extensions = std::nullopt;
    EXPECT_EQ(pickers::dialog_request(req, "/inicio").filter, std::nullopt);
    req.extensions = std::vector<std::string> { "ics" };
    // Now the other way round: an extension is given but the name is missing.
    req.filter_name = std::nullopt;
    EXPECT_EQ(pickers::dialog_request(req, "/inicio").filter, std::nullopt);
}

} // namespace
