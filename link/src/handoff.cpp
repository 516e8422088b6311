#include <zeltocal_link/handoff.h>

#include <zeltocal_link/manifest.h>
#include <zeltocal_link/payload.h>

#include <zeltocal_platform/files.h>

#include "paths.h"

#include <algorithm>

namespace zeltocal_link::handoff {

namespace {

namespace fs = std::filesystem;

void remove_quietly(fs::path const& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace

LinkResult<fs::path> dir()
{
    auto base = manifest::link_dir();
    if (!base)
        return LinkError::io("sin carpeta de datos");
    auto folder = *base / "link";
    if (auto made = zeltocal_platform::create_private_directories(folder); !made)
        return LinkError::from_error(made.error());
    return folder;
}

bool contains(fs::path const& path)
{
    auto folder = dir();
    if (!folder)
        return false;
    // Both sides canonical and compared by whole components: a lexical prefix test would take
    // "link2" for "link" and could be led outside by ".." or a link.
    auto cf = paths::resolved(*folder);
    auto cp = paths::resolved(path);
    return cf && cp && paths::strictly_inside(*cp, *cf);
}

LinkResult<fs::path> stage_attachment(std::string_view request_id, std::string_view name, std::string_view bytes)
{
    if (!payload::valid_file_name(name) || request_id.find_first_of("/\\.") != std::string_view::npos)
        return payload::bad_payload("nombre no válido");
    if (bytes.size() > payload::MAX_ATTACHMENT_BYTES)
        return LinkError::too_big(bytes.size());
    auto folder = ZC_TRY(dir()) / std::string(request_id);
    if (auto made = zeltocal_platform::create_private_directories(folder); !made)
        return LinkError::from_error(made.error());
    auto target = folder / std::string(name);
    remove_quietly(target);
    // Created anew and exclusively: whatever another process put at this name after the removal (a
    // link to a file elsewhere, say) makes the call fail instead of being written through.
    if (auto written = zeltocal_platform::create_private_file(target, bytes); !written)
        return LinkError::from_error(written.error());
    return target;
}

LinkResult<fs::path> write_message(message::Message const& message)
{
    auto target = ZC_TRY(dir()) / (message.id + ".json");
    remove_quietly(target);
    if (auto written = zeltocal_platform::create_private_file(target, message::message_line(message)); !written)
        return LinkError::from_error(written.error());
    return target;
}

namespace {

// The file at `path` read up to `limit`, when it lies inside the folder. The name is judged first; then
// the file actually opened is judged again (no link at its name, inside the folder by its real path,
// this user's), since another process may swap the name or a folder above it for a link between the
// two. Nothing when either refuses it.
LinkResult<std::optional<zeltocal_platform::LimitedRead>> read_inside(fs::path const& path, uint64_t limit)
{
    if (!contains(path))
        return std::optional<zeltocal_platform::LimitedRead>();
    auto const folder = paths::resolved(ZC_TRY(dir()));
    if (!folder)
        return std::optional<zeltocal_platform::LimitedRead>();
    auto file = zeltocal_platform::read_own_file_limited(
        path, limit, [&](fs::path const& real) { return paths::strictly_inside(real, *folder); });
    if (!file)
        return LinkError::from_error(file.error());
    return std::move(*file);
}

} // namespace

LinkResult<message::Message> read_link_file(fs::path const& path)
{
    // One byte over the limit is enough for parse_message to refuse the text as too big.
    auto file = read_inside(path, message::MAX_LINE + 1);
    if (file && !*file)
        return LinkError::denied("--link fuera de la carpeta de paso");
    remove_quietly(path);
    if (!file)
        return file.error();
    if ((*file)->over_limit)
        return LinkError::too_big((*file)->size);
    return message::parse_message((*file)->bytes);
}

LinkResult<std::string> read_attachment(fs::path const& path, uint64_t limit)
{
    auto file = ZC_TRY(read_inside(path, std::min(limit, payload::MAX_ATTACHMENT_BYTES)));
    if (!file)
        return LinkError::denied("el adjunto no está en la carpeta de paso");
    if (file->over_limit)
        return LinkError::too_big(file->size);
    return std::move(file->bytes);
}

void sweep(std::chrono::nanoseconds max_age) { sweep(max_age, std::chrono::system_clock::now()); }

void sweep(std::chrono::nanoseconds max_age, std::chrono::system_clock::time_point now)
{
    auto folder = dir();
    if (!folder)
        return;
    int64_t const now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        // The entry's own time and type, never its target's: a link to a folder elsewhere is judged
        // and removed as the link, and nothing behind it is ever visited.
        auto const stamp = zeltocal_platform::link_stamp(path);
        if (!stamp || stamp->mtime_ns > now_ns || now_ns - stamp->mtime_ns <= max_age.count())
            continue;
        std::error_code entry_ec;
        auto const status = fs::symlink_status(path, entry_ec);
        if (entry_ec)
            continue;
        // remove_all does not follow links below the entry either.
        if (fs::is_directory(status))
            fs::remove_all(path, entry_ec);
        else
            fs::remove(path, entry_ec);
    }
}

} // namespace zeltocal_link::handoff
