/*
 * Turns a page's request for a file dialog into a shell request, runs it and returns the chosen
 * paths as text. pick() ties the steps together: default_dir() chooses the start folder,
 * dialog_request() builds the request, the caller's runner shows it, and remember_attach_dir()
 * stores the folder of an attachment. That stored folder is read back from disk by the next
 * default_dir() for "attach", so no copy is kept in memory.
 */
#include "pickers/pickers.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal_platform/files.h>
#include <zeltocal_platform/known_folders.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

namespace zeltocal_desktop_lib::pickers {

namespace {

using zeltocal_platform::UserFolder;

bool is_folder(std::filesystem::path const& path)
{
    // With an error code the test does not throw: a path that is missing or cannot be examined
    // simply counts as no folder.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::filesystem::path known_or(UserFolder folder, std::filesystem::path fallback)
{
    if (auto found = zeltocal_platform::user_folder(folder))
        return *found;
    return fallback;
}

// The remembered attachment folder when pickers.json holds one as a text; nothing for a missing,
// unreadable or malformed file.
std::optional<std::filesystem::path> remembered_attach_dir(std::filesystem::path const& data_folder)
{
    auto text = zeltocal_platform::read_file(store_path(data_folder));
    // Two layers are tested: the read itself may fail, or it may succeed with no content to give.
    if (!text || !*text)
        return std::nullopt;
    // Exceptions are switched off for the parse, so malformed text comes back as a discarded
    // value, which the next test catches.
    auto const parsed = nlohmann::json::parse(**text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto const found = parsed.find("last_attach_dir");
    // The type is tested before get<std::string>(), which would throw on a number or null.
    if (found == parsed.end() || !found->is_string())
        return std::nullopt;
    return std::filesystem::path(found->get<std::string>());
}

// "*.ics" as "*.[iI][cC][sS]": the filter lets a name through in any letter case, as the person expects
// from an extension.
std::string any_case_pattern(std::string_view extension)
{
    std::string out = "*.";
    for (char c : extension) {
        char const lower = zeltocal::text::ascii_lower(c);
        char const upper = zeltocal::text::ascii_upper(c);
        // A character without case, such as a digit, stands as it is: "mp3" becomes "*.[mM][pP]3".
        if (lower == upper) {
            out += c;
        } else {
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        }
    }
    return out;
}

} // namespace

std::filesystem::path fallback_dir()
{
    return zeltocal_platform::home_folder().value_or(std::filesystem::path("."));
}

std::filesystem::path downloads_dir() { return known_or(UserFolder::Downloads, fallback_dir() / "Downloads"); }
std::filesystem::path documents_dir() { return known_or(UserFolder::Documents, fallback_dir()); }
std::filesystem::path pictures_dir() { return known_or(UserFolder::Pictures, fallback_dir() / "Pictures"); }

std::filesystem::path store_path(std::filesystem::path const& data_folder) { return data_folder / "pickers.json"; }

std::filesystem::path default_dir(std::filesystem::path const& data_folder, std::string_view purpose)
{
    std::filesystem::path candidate;
    if (purpose == "attach") {
        auto remembered = remembered_attach_dir(data_folder);
        // The remembered folder may have been deleted or unmounted since it was stored, so it is
        // tested now and Documents takes its place.
        candidate = remembered && is_folder(*remembered) ? *remembered : documents_dir();
    } else if (purpose == "documents") {
        candidate = documents_dir();
    } else if (purpose == "picture") {
        candidate = pictures_dir();
    } else {
        candidate = downloads_dir();
    }
    // This last test covers every purpose, for example a Downloads folder that was never created.
    // The fallback itself is returned untested.
    return is_folder(candidate) ? candidate : fallback_dir();
}

void remember_attach_dir(std::filesystem::path const& data_folder, std::filesystem::path const& picked)
{
    if (!picked.has_relative_path())
        return; // "/" has no folder above it
    auto const folder = picked.parent_path();
    // A bare name such as "a.pdf" has an empty parent; "/home/ana/a.pdf" stores "/home/ana".
    if (folder.empty())
        return;
    nlohmann::json memory = nlohmann::json::object();
    // dump() throws on text that is not valid UTF-8, and a Linux folder name may hold any bytes,
    // so the bad bytes are replaced before they enter the JSON.
    memory["last_attach_dir"] = zeltocal::text::decode_utf8_lossy(folder.string());
    auto const target = store_path(data_folder);
    // Two picks may finish at once; they must not write the one temporary file together. The last
    // one to get here wins.
    static std::mutex write_mutex;
    std::lock_guard lock(write_mutex);
    // The temporary file lies beside its target because a rename cannot cross file systems.
    auto written = zeltocal_platform::write_file_atomic(target, data_folder / "pickers.json.tmp", memory.dump(),
        zeltocal_platform::FileMode::Normal);
    // The pick goes on without the memory; the next attachment dialog starts in Documents.
    if (!written)
        zeltocal::log::Logger("zeltocal_desktop_lib::pickers").debug(written.error().to_string());
}

shell::FileDialogRequest dialog_request(PickReq const& req, std::filesystem::path start_folder)
{
    shell::FileDialogRequest out;
    // multiple is looked at only in the last branch, so a "save" request with multiple set still
    // asks for one path.
    if (req.kind == "save")
        out.kind = shell::FileDialogKind::Save;
    else if (req.kind == "folder")
        out.kind = shell::FileDialogKind::Folder;
    else
        out.kind = req.multiple ? shell::FileDialogKind::OpenFiles : shell::FileDialogKind::OpenFile;
    out.title = req.title;
    out.start_folder = std::move(start_folder);
    if (req.filter_name && req.extensions && !req.extensions->empty()) {
        shell::FileDialogFilter filter;
        filter.name = *req.filter_name;
        // All extensions share one filter: "ics" and "csv" give two patterns under the same name.
        for (auto const& extension : *req.extensions)
            filter.patterns.push_back(any_case_pattern(extension));
        out.filter = std::move(filter);
    }
    out.proposed_name = req.name;
    return out;
}

std::vector<std::string> pick(std::filesystem::path const& data_folder, PickReq const& req,
    DialogRunner const& run)
{
    auto const chosen = run(dialog_request(req, default_dir(data_folder, req.purpose)));
    // An empty choice means there was no pick, so the earlier memory stays and front() is never
    // called on an empty list. The folder is taken from the path itself, before the lossy
    // conversion to text below.
    if (req.purpose == "attach" && !chosen.empty())
        remember_attach_dir(data_folder, chosen.front());
    std::vector<std::string> out;
    out.reserve(chosen.size());
    for (auto const& path : chosen)
        out.push_back(zeltocal::text::decode_utf8_lossy(path.string()));
    return out;
}

} // namespace zeltocal_desktop_lib::pickers
