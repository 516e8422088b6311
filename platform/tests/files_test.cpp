/*
 * Checks the file helpers against a real temporary folder: atomic replacement, private creation,
 * moves that never overwrite, limited reads and change stamps. Many tests tell apart three
 * answers, namely success, an ordinary "no" carried inside a successful result, and an error.
 * Where permissions matter, the umask is opened first or the mode is read back with stat, so that
 * the environment cannot hide a wrong mode.
 */
#include <zeltocal_testing/temp_dir.h>
#include <zeltocal_platform/files.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zeltocal_platform;

namespace {

using zeltocal_testing::TempDir;

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat
// gives 0, which matches none of the modes expected here.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file that cannot be opened reads as an empty string, so absence needs a check of its own.
std::string contents(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the umask for one scope.
struct Umask {
    // umask() sets the new mask and returns the previous one in the same call. The mask belongs to
    // the whole process, so the destructor has to put it back for later tests.
    explicit Umask(mode_t mask)
        : old(::umask(mask))
    {
    }
    ~Umask() { ::umask(old); }
    mode_t old;
};

} // namespace

TEST(WriteFileAtomic, ReplacesTheTargetAndLeavesNoTemporary)
{
    TempDir dir;
    auto const target = dir / "a.json";
    ASSERT_TRUE(write_file_atomic(target, dir / "a.tmp", "first", FileMode::Normal).has_value());
    // The explicit length keeps the zero byte and what follows it; taken as a C string the text
    // would end after "sec".
    ASSERT_TRUE(write_file_atomic(target, dir / "a.tmp", std::string("sec\0ond", 7), FileMode::Normal).has_value());
    EXPECT_EQ(contents(target), std::string("sec\0ond", 7));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.tmp"));
}

TEST(WriteFileAtomic, PrivateFilesAreOwnerOnlyWhateverTheUmaskAndLeftovers)
{
    TempDir dir;
    // A mask of 0 removes no bits, so the 0600 below has to come from the function itself.
    Umask const open_umask(0);
    // A temporary file left behind, readable by everyone, must not pass its mode on.
    std::ofstream(dir / "k.tmp") << "stale";
    ::chmod((dir / "k.tmp").c_str(), 0666);
    ASSERT_TRUE(write_file_atomic(dir / "k.key", dir / "k.tmp", "secret", FileMode::Private).has_value());
    EXPECT_EQ(mode_of(dir / "k.key"), 0600u);
    EXPECT_EQ(contents(dir / "k.key"), "secret");
}

TEST(WriteFileAtomic, AFailedRenameKeepsTheTargetAndReportsThePath)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "target" / "inside"); // a non-empty folder cannot be replaced
    auto result = write_file_atomic(dir / "target", dir / "t.tmp", "x", FileMode::Normal);
    ASSERT_TRUE(result.is_error());
    // The message has to name the temporary file, because that is where the new contents still
    // are.
    EXPECT_NE(result.error().to_string().find((dir / "t.tmp").string()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
    EXPECT_EQ(contents(dir / "t.tmp"), "x"); // left where it is

    // Here the parent folder is missing, so the temporary file itself cannot be created, and the
    // call fails before any rename.
    auto missing = write_file_atomic(dir / "no" / "f", dir / "no" / "f.tmp", "x", FileMode::Normal);
    EXPECT_TRUE(missing.is_error());
}

TEST(CreatePrivateDirectories, CreatesMissingFoldersOwnerOnly)
{
    TempDir dir;
    Umask const open_umask(0);
    std::filesystem::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    ASSERT_TRUE(create_private_directories(dir / "shared" / "a" / "b").has_value());
    EXPECT_EQ(mode_of(dir / "shared"), 0755u); // an existing folder is left as it is
    EXPECT_EQ(mode_of(dir / "shared" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "shared" / "a" / "b"), 0700u);
    // Repeating the call on folders that already exist is a success.
    EXPECT_TRUE(create_private_directories(dir / "shared" / "a" / "b").has_value());

    std::ofstream(dir / "file") << "x";
    EXPECT_TRUE(create_private_directories(dir / "file" / "sub").is_error());
}

TEST(ReadFile, TellsAbsenceFromFailure)
{
    TempDir dir;
    // The outer result tells whether reading worked, the inner optional whether there was a file;
    // an absent file is a success holding nothing.
    auto missing = read_file(dir / "missing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    std::ofstream(dir / "f") << "abc";
    EXPECT_EQ(read_file(dir / "f")->value(), "abc");

    // A folder where a file is expected is a failure, not an absent file.
    std::filesystem::create_directory(dir / "d");
    EXPECT_TRUE(read_file(dir / "d").is_error());
}

TEST(FileStamp, ChangesWithEveryReplacementEvenWithinOneClockTick)
{
    TempDir dir;
    auto const target = dir / "v.bin";
    EXPECT_FALSE(file_stamp(target).has_value());
    ASSERT_TRUE(write_file_atomic(target, dir / "v.tmp", "same", FileMode::Normal).has_value());
    auto const first = file_stamp(target);
    ASSERT_TRUE(first.has_value());
    // Same bytes and same size, perhaps in the same clock tick: a stamp made of size and time
    // alone could come out equal.
    ASSERT_TRUE(write_file_atomic(target, dir / "v.tmp", "same", FileMode::Normal).has_value());
    EXPECT_NE(file_stamp(target), first);
    // Without a write in between, the stamp has to stay the same.
    EXPECT_EQ(file_stamp(target), file_stamp(target));
}

namespace {

TEST(CreatePrivateFile, NeverWritesThroughWhatIsAlreadyThere)
{
    TempDir dir;
    std::ofstream(dir / "target.txt") << "precious";
    std::filesystem::create_symlink(dir / "target.txt", dir / "link");
    // Following the link would overwrite target.txt, and so would truncating an existing file in
    // the next call; its contents are compared after both.
    EXPECT_FALSE(create_private_file(dir / "link", "overwritten"));
    EXPECT_FALSE(create_private_file(dir / "target.txt", "overwritten"));
    EXPECT_EQ(**read_file(dir / "target.txt"), "precious");
    ASSERT_TRUE(create_private_file(dir / "new", "fresh"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName)
{
    TempDir dir;
    std::ofstream(dir / "a") << "first";
    std::ofstream(dir / "b") << "second";
    // A taken name is a successful result holding false, with both files untouched. A missing
    // source, at the end, is an error instead.
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "b").value(), false);
    EXPECT_EQ(contents(dir / "a"), "first");
    EXPECT_EQ(contents(dir / "b"), "second");
    EXPECT_EQ(rename_no_replace(dir / "a", dir / "c").value(), true);
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_EQ(contents(dir / "c"), "first");
    EXPECT_TRUE(rename_no_replace(dir / "a", dir / "d").is_error()); // nothing to move
}

TEST(ReadFileLimited, SizesFromTheOpenedFileAndRefusesWhatIsNotAFile)
{
    TempDir dir;
    std::ofstream(dir / "f") << "12345";
    // The limit is inclusive: 5 bytes fit a limit of 5. With a limit of 4 the call still succeeds,
    // sets over_limit and reports the real size of 5.
    auto small = read_file_limited(dir / "f", 5);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->bytes, "12345");
    EXPECT_FALSE(small->over_limit);
    auto over = read_file_limited(dir / "f", 4);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->over_limit);
    EXPECT_EQ(over->size, 5u);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_file_limited(dir / "fifo", 10)); // refused, not waited on
    EXPECT_FALSE(read_file_limited(dir / "missing", 10));
}

TEST(ReadOwnFileLimited, JudgesTheFileOpenedNotItsName)
{
    namespace fs = std::filesystem;
    TempDir dir;
    // The callback is given resolved paths, so the expected ones have to be resolved too, in case
    // the temporary folder itself is reached through a link.
    auto const real_dir = fs::canonical(dir.path());
    fs::create_directories(dir / "in" / "sub");
    fs::create_directories(dir / "out");
    std::ofstream(dir / "in" / "sub" / "a.txt") << "dentro";
    std::ofstream(dir / "out" / "a.txt") << "fuera";
    fs::create_symlink(dir / "in" / "sub" / "a.txt", dir / "in" / "alias.txt");
    fs::create_directory_symlink(dir / "out", dir / "in" / "escape");
    ASSERT_EQ(::mkfifo((dir / "in" / "fifo").c_str(), 0600), 0);

    // Records each path the callback is asked about. Of the seven cases four get that far:
    // alias.txt, the fifo and the missing file are turned away earlier.
    std::vector<fs::path> asked;
    auto const inside = [&](fs::path const& real) {
        asked.push_back(real);
        // Seen from "in", the file in/sub/a.txt is "sub/a.txt" and accepted, while out/a.txt is
        // "../out/a.txt", whose first part gives it away.
        auto const rel = real.lexically_relative(real_dir / "in");
        return !rel.empty() && *rel.begin() != "..";
    };
    // A null read with error false means refused: the call succeeds with an empty optional. With
    // error true the call itself fails.
    struct Case {
        fs::path path;
        char const* read;  // the bytes read, or nullptr when refused
        bool error = false;
    };
    Case const cases[] = {
        { dir / "in" / "sub" / "a.txt", "dentro" },
        { dir / "in" / "sub" / ".." / "sub" / "a.txt", "dentro" },
        { dir / "in" / "alias.txt", nullptr },     // a link at the name, even to a file inside
        { dir / "in" / "escape" / "a.txt", nullptr }, // a folder above that leads outside
        { dir / "out" / "a.txt", nullptr },
        { dir / "in" / "fifo", nullptr, true },
        { dir / "in" / "missing.txt", nullptr, true },
    };
    for (auto const& c : cases) {
        auto got = read_own_file_limited(c.path, 100, inside);
        ASSERT_EQ(bool(got), !c.error) << c.path;
        if (!got)
            continue;
        ASSERT_EQ(got->has_value(), c.read != nullptr) << c.path;
        if (c.read) {
            EXPECT_EQ((*got)->bytes, c.read) << c.path;
        }
    }
    // The judge saw where the opened files lie, never the names given; the link at a name was refused
    // before it was asked.
    EXPECT_EQ(asked, (std::vector<fs::path> { real_dir / "in" / "sub" / "a.txt", real_dir / "in" / "sub" / "a.txt",
                         real_dir / "out" / "a.txt", real_dir / "out" / "a.txt" }));
    // The 6 bytes of "dentro" exceed the limit of 3: the file passes the callback and comes back
    // as a value marked over_limit, not as a refusal.
    auto over = read_own_file_limited(dir / "in" / "sub" / "a.txt", 3, inside);
    ASSERT_TRUE(over && *over);
    EXPECT_TRUE((*over)->over_limit);
}

} // namespace
