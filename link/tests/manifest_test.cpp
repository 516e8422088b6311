/*
 * Covers the manifest, the JSON file with which an app declares its program and actions: built
 * from the app table, published under the apps folder, read back with checks, and listed. The
 * environment shapes the result, since APPIMAGE and FLATPAK_ID change the program that is written.
 * Each test therefore creates a LinkEnv first and sets its own values on top.
 */
#include "link_env.h"

#include <zeltocal_link/manifest.h>

#include <zeltocal_platform/files.h>
#include <zeltocal_platform/process.h>

#include <fstream>

namespace {

using namespace zeltocal_link;
using link_test::LinkEnv;
using link_test::EnvVar;

// An unreadable file is recorded as a failure and gives an empty text, so the caller's comparison
// fails too instead of reading through an empty optional. Both layers are tested: the read may
// fail, or succeed and hold nothing.
std::string golden(std::string const& name)
{
    auto file = zeltocal_platform::read_file(std::string(ZC_TEST_DATA_DIR) + "/manifest/" + name);
    EXPECT_TRUE(file && *file) << name;
    return file && *file ? **file : std::string();
}

void put(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(LinkManifest, WritesTheFileFormByteForByte)
{
    LinkEnv env;
    // Fixes the exe that build() writes. Otherwise it would be the path of the test binary, which
    // differs between build folders and could not match a golden file.
    EnvVar appimage("APPIMAGE", "/opt/Zelto Calendar/zeltocal");
    auto built = manifest::build("calendar", "0.1.0", { "calendar.import_ics", "calendar.create", "app.open" });
    ASSERT_TRUE(built) << built.error().message();
    auto path = manifest::publish(*built);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, env.link_dir / "apps" / "calendar.json");
    EXPECT_EQ(**zeltocal_platform::read_file(*path), golden("calendar.json"));
    EXPECT_EQ(manifest::read_one(*path).value(), *built);

    manifest::Manifest odd;
    odd.app = "files";
    // Mixes characters that JSON must escape (quote, tab, 0x1f) with some that it may leave as
    // they are (0x7f, slash, é).
    odd.version = "2 \"beta\"\t\x1f\x7f/é";
    odd.dbus = "org.example.Files";
    odd.exe = "C:\\Program Files\\files.exe";
    odd.args = { "run", "com.karvonix.app.files" };
    // Rendering and parsing are each held against the golden file, as a mistake shared by both
    // would survive a mere round trip.
    EXPECT_EQ(manifest::render(odd), golden("files.json"));
    EXPECT_EQ(manifest::parse(golden("files.json")).value(), odd);

    // The apps folder is private, the file too, and no temporary file stays.
    struct stat st {};
    ASSERT_EQ(::stat((env.link_dir / "apps").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.link_dir / "apps"), {}), 1);
}

TEST(LinkManifest, BuildsFromTheAppRow)
{
    LinkEnv env;
    EXPECT_EQ(manifest::build("nope", "1", { "x" }).error().message(), "app desconocida: nope");
    // The first action that the app does not serve is the one reported: app.open passes,
    // mail.unread stops the check, and note.create is not mentioned.
    EXPECT_EQ(manifest::build("calendar", "1", { "app.open", "mail.unread", "note.create" }).error().message(),
        "la app no atiende mail.unread");
    auto own = manifest::build("calendar", "1", {});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->exe, zeltocal_platform::current_executable()->string());
    {
        EnvVar flatpak("FLATPAK_ID", "com.karvonix.Mail");
        auto mail = manifest::build("mail", "1", { "mail.compose" });
        // The exe is the launcher, and just the args tell which app it runs. Caller matching
        // passes over manifests with args, so such an entry is not matched by its exe alone.
        EXPECT_EQ(mail->exe, "/usr/bin/flatpak");
        EXPECT_EQ(mail->args, (std::vector<std::string> { "run", "com.karvonix.Mail" }));
        EXPECT_EQ(mail->dbus, std::nullopt);
        // Only an app with a bus name runs through flatpak.
        EXPECT_EQ(manifest::build("calendar", "1", {})->exe, own->exe);
    }
    EnvVar appimage("APPIMAGE", "");
    // A variable that is set but empty is taken as it stands, with no fall back to the running
    // executable.
    EXPECT_EQ(manifest::build("calendar", "1", {})->exe, "");
}

TEST(LinkManifest, ReadsLenientlyButChecksTheFile)
{
    LinkEnv env;
    auto const dir = env.link_dir / "apps";
    std::filesystem::create_directories(dir);
    struct Case {
        std::string name;
        std::string text;
        std::string error; // empty: read
    };
    // Unknown keys are ignored and optional ones may be missing, but a missing v, a repeated app
    // or a null actions is refused. A manifest may also be an array of its fields in order: seven
    // elements reach exe and are enough, three stop short, ten exceed the nine fields. The "post"
    // row shows that the app is checked before the file name, and the last row that a syntax fault
    // is reported ahead of its missing exe.
    Case const cases[] = {
        { "mail.json", R"({"exe":"/x","app":"mail","v":1,"version":"1","dbus":null,"other":{"a":[1]}})", "" },
        { "mail.json", R"({"exe":"/x","app":"mail","version":"1"})", "JSON no válido: missing field `v`" },
        { "mail.json", R"([1,"mail","1"])", "JSON no válido: invalid length 3, expected struct Manifest with 9 elements" },
        { "mail.json", R"([1,"mail","1",[],null,null,"/x"])", "" },
        { "mail.json", R"([1,"mail","1",[],null,null,"/x",[],null,0])", "JSON no válido: invalid length 10" },
        { "mail.json", R"({"v":1,"app":"mail","version":"1","exe":"/x","actions":null})", "JSON no válido: invalid type: null" },
        { "mail.json", R"({"v":1,"app":"mail","app":"mail","version":"1","exe":"/x"})", "JSON no válido: duplicate field `app`" },
        { "mail.json", R"({"v":1.0,"app":"mail","version":"1","exe":"/x"})", "JSON no válido: invalid type: floating point" },
        { "mail.json", R"({"v":2,"app":"mail","version":"1","exe":"/x"})", "versión del contrato no soportada: 2" },
        { "mail.json", R"({"v":1,"app":"post","version":"1","exe":"/x"})", "app desconocida: post" },
        { "Mail.json", R"({"v":1,"app":"mail","version":"1","exe":"/x"})", "JSON no válido: el nombre del fichero no es el de la app" },
        { "mail.json", R"({"v":1,"app":"mail","version":"1"} x)", "JSON no válido: syntax error" },
    };
    for (auto const& c : cases) {
        put(dir / c.name, c.text);
        auto r = manifest::read_one(dir / c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.text;
            // Just the beginning is compared, because the rows leave out the rest of the parser's
            // text.
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        }
        std::filesystem::remove(dir / c.name);
    }
    // A file of exactly the limit is read; one byte more is too big.
    std::string const body = R"({"v":1,"app":"mail","version":"1","exe":"/x"})";
    // Blanks after the object are valid JSON, so the two files differ in nothing but size: 64 KiB
    // and one byte more.
    put(dir / "mail.json", body + std::string(65'536 - body.size(), ' '));
    EXPECT_TRUE(manifest::read_one(dir / "mail.json"));
    put(dir / "mail.json", body + std::string(65'537 - body.size(), ' '));
    EXPECT_EQ(manifest::read_one(dir / "mail.json").error().message(), "mensaje demasiado grande (65537 bytes)");
}

TEST(LinkManifest, ListsUsableManifestsInTableOrder)
{
    LinkEnv env;
    auto const dir = env.link_dir / "apps";
    std::filesystem::create_directories(dir);
    auto const exe = zeltocal_platform::current_executable()->string();
    // The program is pasted in unescaped, so a path with a quote or a backslash would break the
    // JSON.
    auto text = [&](std::string const& app, std::string const& program) {
        return R"({"v":1,"app":")" + app + R"(","version":"1","exe":")" + program + R"("})";
    };
    put(dir / "sleep.json", text("sleep", exe));
    put(dir / "dock.json", text("dock", exe));
    put(dir / "mail.json", R"({"v":1,"app":"mail","version":"1","actions":["app.open"],"exe":")" + exe + R"("})");
    // Parses well but is left out, since its exe is not a file. The entries below fall out for a
    // missing program, a hidden name, an upper-case extension and broken JSON, and none of them
    // stops the listing.
    put(dir / "calendar.json", text("calendar", env.root.path().string())); // a folder
    put(dir / "note.json", text("note", (env.root / "gone").string()));
    put(dir / ".talk.json", text("talk", exe));
    put(dir / "pass.JSON", text("pass", exe));
    put(dir / "docs.json", "{");
    std::vector<std::string> listed;
    for (auto const& m : manifest::read_all())
        listed.push_back(m.app);
    // Neither the order of writing nor the alphabet, which would put "dock" first.
    EXPECT_EQ(listed, (std::vector<std::string> { "mail", "dock", "sleep" }));
    EXPECT_TRUE(manifest::find("mail"));
    // find() applies the same test of usability: this manifest can be read, but its program is a
    // folder.
    EXPECT_FALSE(manifest::find("calendar"));
    EXPECT_TRUE(manifest::declares(*manifest::find("mail"), "app.open"));
    EXPECT_FALSE(manifest::declares(*manifest::find("mail"), "mail.unread"));
}

} // namespace
