/*
 * Exercises the folder through which apps pass each other messages and attachments: what may be
 * read from it, how files get in and how old entries leave. The tests work on real files, links
 * and modification times. Each one creates a LinkEnv before it calls into handoff, because the
 * folder is looked up under the directory that LinkEnv puts in the environment.
 */
#include "link_env.h"

#include <zeltocal_link/handoff.h>
#include <zeltocal_link/manifest.h>

#include <zeltocal_platform/files.h>

#include <fstream>
#include <set>

namespace {

using namespace zeltocal_link;
using link_test::LinkEnv;
namespace fs = std::filesystem;

void put(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// Each reader has its own refusal text: this one comes from read_link_file, the next from
// read_attachment.
std::string const DENIED_LINK = "denegado: --link fuera de la carpeta de paso";
std::string const DENIED_ATTACHMENT = "denegado: el adjunto no está en la carpeta de paso";

TEST(LinkHandoff, ReadsOnlyInsideTheFolder)
{
    LinkEnv env;
    // dir() also makes the folder. The files put into it below depend on that, since an ofstream
    // creates no directories.
    auto const folder = handoff::dir().value();
    EXPECT_EQ(folder, env.link_dir / "link");
    fs::create_directories(env.link_dir / "link2");
    put(env.link_dir / "link2" / "x.json", "{}");
    put(env.root / "outside.json", "{}");
    put(folder / "inside.txt", "bytes");
    fs::create_symlink(env.root / "outside.json", folder / "escape.json");

    struct Case {
        fs::path path;
        bool inside;
    };
    // contains() asks for an existing entry below the folder, so a missing name and the folder
    // itself both answer false. Paths are resolved first: "link/../link/inside.txt" is inside,
    // while escape.json lies in the folder by name but leads out of it.
    Case const cases[] = {
        { folder / "inside.txt", true },
        { folder / ".." / "link" / "inside.txt", true },
        { folder / ".." / "link2" / "x.json", false }, // a sibling whose name begins with the folder's
        { folder / "missing.json", false },
        { folder, false },
        { folder / "escape.json", false },
        { env.root / "outside.json", false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(handoff::contains(c.path), c.inside) << c.path;
        auto read = handoff::read_attachment(c.path);
        EXPECT_EQ(read.has_value(), c.inside) << c.path;
        if (!c.inside) {
            // A missing file gets the same text as one outside, so the answer does not tell
            // whether a path exists.
            EXPECT_EQ(read.error().message(), DENIED_ATTACHMENT);
        }
    }
    EXPECT_EQ(handoff::read_link_file(env.root / "outside.json").error().message(), DENIED_LINK);
    EXPECT_EQ(handoff::read_link_file(folder / "escape.json").error().message(), DENIED_LINK);
    // read_link_file deletes what it reads, so a refusal has to come before the deletion or a file
    // outside the folder would be lost.
    EXPECT_TRUE(fs::exists(env.root / "outside.json"));
}

TEST(LinkHandoff, TheFileReadIsTheFileChecked)
{
    LinkEnv env;
    auto const folder = handoff::dir().value();
    fs::create_directories(folder / "req");
    put(folder / "req" / "a.json", "{}");
    fs::create_directories(env.root / "outside");
    put(env.root / "outside" / "a.json", "secreto");

    // A link at the name passes a look at where it leads, even inside; it is not opened.
    fs::create_symlink(folder / "req" / "a.json", folder / "alias.json");
    ASSERT_TRUE(handoff::contains(folder / "alias.json"));
    auto const through_link = handoff::read_attachment(folder / "alias.json");
    ASSERT_FALSE(through_link) << "read through the link";
    EXPECT_EQ(through_link.error().message(), DENIED_ATTACHMENT);
    EXPECT_EQ(handoff::read_link_file(folder / "alias.json").error().message(), DENIED_LINK);
    EXPECT_EQ(handoff::read_attachment(folder / "req" / "a.json").value(), "{}");

    // A folder above the name swapped for a link after the name was checked: the open that follows
    // the check (what the readers do, with the folder's real path as the judge) finds the file
    // outside and refuses it, where a plain open would read it.
    auto const path = folder / "req" / "a.json";
    ASSERT_TRUE(handoff::contains(path));
    fs::rename(folder / "req", folder / "req-old");
    fs::create_directory_symlink(env.root / "outside", folder / "req");
    // Confirms that the swap took effect; without it the refusals below would prove nothing.
    EXPECT_EQ(zeltocal_platform::read_file_limited(path, 100)->bytes, "secreto");
    // The judge is given a real path, so the folder must be resolved too. If the temporary
    // directory were itself reached through a link, the two could not be compared by their
    // components.
    auto const real_folder = fs::canonical(folder);
    auto opened = zeltocal_platform::read_own_file_limited(path, 100, [&](fs::path const& real) {
        // The outside file gives "../../outside/a.json" here, which starts with ".." and is
        // refused; a file in place would give "req/a.json". An empty result means that no relative
        // path exists, and counts as outside.
        auto const rel = real.lexically_relative(real_folder);
        return !rel.empty() && *rel.begin() != "..";
    });
    // The outer result reports whether the call worked, the inner optional whether the judge
    // accepted the file. A refusal is therefore a success that holds nothing.
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->has_value());
    EXPECT_EQ(handoff::read_attachment(path).error().message(), DENIED_ATTACHMENT);
    EXPECT_EQ(handoff::read_link_file(path).error().message(), DENIED_LINK);
    EXPECT_TRUE(fs::exists(env.root / "outside" / "a.json"));
}

TEST(LinkHandoff, LinkFilesAreReadOnceAndDeleted)
{
    LinkEnv env;
    auto const m = message::Message::make("mail", "app.open", "{}");
    auto const path = handoff::write_message(m).value();
    // The message id becomes the file name, which is why a second write of the same message lands
    // on the same file.
    EXPECT_EQ(path, env.link_dir / "link" / (m.id + ".json"));
    EXPECT_EQ(**zeltocal_platform::read_file(path), message::message_line(m));
    // Writing again replaces the file.
    EXPECT_TRUE(handoff::write_message(m));
    auto read = handoff::read_link_file(path);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, m);
    // Reading uses the file up, so the same message cannot be picked up from it twice.
    EXPECT_FALSE(fs::exists(path));

    put(env.link_dir / "link" / "bad.json", "{");
    EXPECT_EQ(handoff::read_link_file(env.link_dir / "link" / "bad.json").error().kind, LinkErrorKind::BadJson);
    // A file that does not parse is deleted as well, so it is not met again on a later read.
    EXPECT_FALSE(fs::exists(env.link_dir / "link" / "bad.json"));

    // A file far over the line limit is refused without being read whole.
    fs::path const big = env.link_dir / "link" / "big.json";
    put(big, "");
    // Sets the length without writing the bytes. The error then reports the size of the file, not
    // a count of bytes read.
    fs::resize_file(big, 1'000'000'000);
    EXPECT_EQ(handoff::read_link_file(big).error().message(), "mensaje demasiado grande (1000000000 bytes)");
}

TEST(LinkHandoff, StagesAttachments)
{
    LinkEnv env;
    // These names are empty, stand for a folder or hold a separator of either style, so none can
    // serve as a plain file name.
    for (auto name : { ".", "..", "a\\b", "a/b", "" })
        EXPECT_EQ(handoff::stage_attachment("request-1", name, "x").error().message(), "payload no válido: nombre no válido");
    // The request id is checked too, and a single dot is enough to refuse it.
    EXPECT_EQ(handoff::stage_attachment("request.1", "a.txt", "x").error().message(), "payload no válido: nombre no válido");

    auto first = handoff::stage_attachment("request-1", "a.txt", "first");
    ASSERT_TRUE(first);
    auto second = handoff::stage_attachment("request-1", "a.txt", "second");
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(handoff::read_attachment(*second).value(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(second->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner only, for the file and
    // for the folder around it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(second->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // 50 * 1024 * 1024 bytes, the largest attachment accepted; one byte more is refused.
    std::string limit(52'428'800, 'z');
    auto staged = handoff::stage_attachment("request-2", "big.bin", limit);
    ASSERT_TRUE(staged);
    EXPECT_EQ(handoff::read_attachment(*staged)->size(), limit.size());
    limit.push_back('z');
    EXPECT_EQ(handoff::stage_attachment("request-2", "big.bin", limit).error().message(),
        "mensaje demasiado grande (52428801 bytes)");
    // Grows the file behind the writer's back, to show that the reader checks the size itself.
    fs::resize_file(*staged, 52'428'801);
    EXPECT_EQ(handoff::read_attachment(*staged).error().message(), "mensaje demasiado grande (52428801 bytes)");
}

// Sets an entry's own modification time (a link's, not its target's) to `now` plus `offset`.
void age(fs::path const& path, std::chrono::system_clock::time_point now, std::chrono::nanoseconds offset)
{
    // Counts whole nanoseconds since the epoch, then splits them. For older.json below,
    // 1'800'000'000 s less a day and 100 ns gives 1'799'913'599 s and 999'999'900 ns.
    auto const t = std::chrono::duration_cast<std::chrono::nanoseconds>((now + offset).time_since_epoch()).count();
    timespec times[2] = { { time_t(t / 1'000'000'000), long(t % 1'000'000'000) },
        { time_t(t / 1'000'000'000), long(t % 1'000'000'000) } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(LinkHandoff, SweepRemovesOnlyWhatIsOlderAndNeverFollowsLinks)
{
    using namespace std::chrono_literals;
    LinkEnv env;
    auto const folder = handoff::dir().value();
    // A fixed time, also handed to sweep(), makes the ages exact whatever the real clock says.
    auto const now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    std::chrono::nanoseconds const day = 86'400s;

    put(folder / "exact.json", "");
    put(folder / "older.json", "");
    put(folder / "future.json", "");
    fs::create_directories(folder / "old-request");
    put(folder / "old-request" / "a.txt", "");
    fs::create_directories(env.root / "precious");
    put(env.root / "precious" / "keep.txt", "keep");
    fs::create_directory_symlink(env.root / "precious", folder / "old-link");

    // Ages are set after all entries exist, because creating a file renews the time of the folder
    // that holds it. An entry exactly one day old stays, 100 ns more removes it, and a time in the
    // future counts as young.
    age(folder / "exact.json", now, -day);
    age(folder / "older.json", now, -day - 100ns);
    age(folder / "future.json", now, 1h);
    age(folder / "old-request" / "a.txt", now, -2 * day);
    age(folder / "old-request", now, -2 * day);
    age(folder / "old-link", now, -2 * day);
    age(env.root / "precious", now, 1h); // the target looks young: the link's own age decides

    handoff::sweep(day, now);

    std::set<std::string> left;
    for (auto const& e : fs::directory_iterator(folder))
        left.insert(e.path().filename().string());
    // The old folder goes together with its contents. The old link goes as an entry of its own,
    // and what it points to is left alone.
    EXPECT_EQ(left, (std::set<std::string> { "exact.json", "future.json" }));
    EXPECT_EQ(**zeltocal_platform::read_file(env.root / "precious" / "keep.txt"), "keep");
}

} // namespace
