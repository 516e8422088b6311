#include <zeltocal_platform/files.h>

#include <zeltocal_platform/descriptor.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltocal_platform {

namespace {

zeltocal::Error os_error(int error, std::string const& what)
{
    return zeltocal::fail(std::strerror(error)).context(what);
}

zeltocal::Result<void> write_whole(int fd, std::string_view bytes, std::filesystem::path const& path)
{
    if (!write_all(fd, bytes))
        return os_error(errno, "escribir " + path.string());
    return {};
}

// Appends the rest of the file to `out`; false (with what was read) once more than `limit` bytes came.
zeltocal::Result<bool> read_to_end(int fd, uint64_t limit, std::string& out, std::filesystem::path const& path)
{
    char buffer[64 * 1024];
    for (;;) {
        int64_t const n = read_some(fd, buffer, sizeof buffer);
        if (n < 0)
            return os_error(errno, "leer " + path.string());
        if (n == 0)
            return true;
        out.append(buffer, size_t(n));
        if (out.size() > limit)
            return false;
    }
}

} // namespace

zeltocal::Result<void> write_file_atomic(std::filesystem::path const& target, std::filesystem::path const& temporary,
    std::string_view bytes, FileMode mode)
{
    mode_t const create_mode = mode == FileMode::Private ? 0600 : 0666;
    Descriptor fd(open_descriptor(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode));
    if (fd.get() < 0)
        return os_error(errno, "abrir " + temporary.string());
    // O_CREAT does not change the mode of a file that already exists.
    if (mode == FileMode::Private && ::fchmod(fd.get(), 0600) != 0)
        return os_error(errno, "proteger " + temporary.string());
    ZC_TRY(write_whole(fd.get(), bytes, temporary));
    // The data must be on disk before the rename is: otherwise a crash can leave the new name pointing
    // at an empty or partial file.
    if (::fsync(fd.get()) != 0)
        return os_error(errno, "escribir " + temporary.string());
    if (fd.close() != 0)
        return os_error(errno, "escribir " + temporary.string());
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return os_error(errno, "renombrar " + temporary.string() + " a " + target.string());

    // The rename itself lives in the folder; flush it so that it survives a crash as well.
    auto folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    Descriptor dir(open_descriptor(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return os_error(errno, "abrir " + folder.string());
    // Some file systems cannot flush a folder and say so with EINVAL; the rename stands there anyway.
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return os_error(errno, "escribir " + folder.string());
    return {};
}

zeltocal::Result<void> create_private_directories(std::filesystem::path const& folder)
{
    if (folder.empty())
        return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return os_error(ENOTDIR, "crear " + folder.string());
    }
    if (errno != ENOENT)
        return os_error(errno, "crear " + folder.string());
    auto const parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        ZC_TRY(create_private_directories(parent));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return os_error(errno, "crear " + folder.string());
    // mkdir applies the umask, which can only narrow 0700; nothing to widen back.
    return {};
}

zeltocal::Result<std::optional<std::string>> read_file(std::filesystem::path const& path)
{
    Descriptor fd(open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return os_error(errno, "leer " + path.string());
    }
    std::string out;
    ZC_TRY(read_to_end(fd.get(), UINT64_MAX, out, path));
    return std::optional<std::string>(std::move(out));
}

namespace {

// What an opened descriptor is, when it is a regular file; a pipe, device or folder is refused.
zeltocal::Result<struct stat> regular_file_stat(int fd, std::filesystem::path const& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return os_error(errno, "leer " + path.string());
    if (!S_ISREG(st.st_mode))
        return os_error(EINVAL, "leer " + path.string());
    return st;
}

// The rest of a limited read once the descriptor is open and known to be a regular file of `st`.
zeltocal::Result<LimitedRead> read_opened(int fd, struct stat const& st, uint64_t limit, std::filesystem::path const& path)
{
    LimitedRead out;
    out.size = uint64_t(st.st_size);
    if (out.size > limit) {
        out.over_limit = true;
        return out;
    }
    // The file may have grown since fstat: the read itself stops past the limit.
    if (!ZC_TRY(read_to_end(fd, limit, out.bytes, path))) {
        out.over_limit = true;
        out.size = std::max<uint64_t>(out.size, out.bytes.size());
        out.bytes.clear();
    }
    return out;
}

} // namespace

zeltocal::Result<LimitedRead> read_file_limited(std::filesystem::path const& path, uint64_t limit)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; the type check below refuses it.
    Descriptor fd(open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return os_error(errno, "leer " + path.string());
    auto const st = ZC_TRY(regular_file_stat(fd.get(), path));
    return read_opened(fd.get(), st, limit, path);
}

zeltocal::Result<std::optional<LimitedRead>> read_own_file_limited(std::filesystem::path const& path, uint64_t limit,
    std::function<bool(std::filesystem::path const&)> const& accept)
{
    Descriptor fd(open_descriptor(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            return std::optional<LimitedRead>();
        return os_error(errno, "leer " + path.string());
    }
    auto const st = ZC_TRY(regular_file_stat(fd.get(), path));
    if (st.st_uid != ::geteuid())
        return std::optional<LimitedRead>();
    // Where the opened file lies, whatever its name has become since: the folders above it may have
    // been links, or been swapped for links after the caller looked at the name.
    std::error_code ec;
    auto const real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec || !accept(real))
        return std::optional<LimitedRead>();
    return std::optional<LimitedRead>(ZC_TRY(read_opened(fd.get(), st, limit, path)));
}

zeltocal::Result<void> create_private_file(std::filesystem::path const& path, std::string_view bytes)
{
    Descriptor fd(open_descriptor(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return os_error(errno, "crear " + path.string());
    ZC_TRY(write_whole(fd.get(), bytes, path));
    if (fd.close() != 0)
        return os_error(errno, "escribir " + path.string());
    return {};
}

zeltocal::Result<bool> rename_no_replace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Some file systems (and older kernels) know no such flag and say so with EINVAL or ENOSYS. A link
    // fails on an existing name as well; the old name goes only once the new one holds the file.
    if (errno != EINVAL && errno != ENOSYS)
        return os_error(errno, "renombrar " + from.string() + " a " + to.string());
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        return os_error(errno, "renombrar " + from.string() + " a " + to.string());
    }
    if (::unlink(from.c_str()) != 0)
        return os_error(errno, "quitar " + from.string());
    return true;
}

namespace {

FileStamp stamp_of(struct stat const& st)
{
    return FileStamp {
        int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        uint64_t(st.st_dev),
        uint64_t(st.st_ino),
        uint64_t(st.st_size),
    };
}

} // namespace

std::optional<FileStamp> file_stamp(std::filesystem::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

std::optional<FileStamp> link_stamp(std::filesystem::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stamp_of(st);
}

} // namespace zeltocal_platform
