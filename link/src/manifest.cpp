/*
 * Registers an app as a JSON manifest in a shared folder and finds the manifests of other apps
 * there. Going out, build fills a Manifest from the app table and the environment, publish picks
 * the folder, and write stores the text made by render. Coming in, read_all passes each candidate
 * file to read_one, which parses and checks it, and find searches that result. Nothing is cached:
 * environment variables and files are read again on each call.
 */
#include <zeltocal_link/manifest.h>

#include <zeltocal_link/apps.h>

#include <zeltocal_platform/files.h>
#include <zeltocal_platform/known_folders.h>
#include <zeltocal_platform/process.h>

#include <zeltocal/text.h>

#include "record_read.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace zeltocal_link::manifest {

using namespace record_read;

namespace {

// Keys other than the nine are ignored; repeated keys are refused by the JSON reader.
Record<Manifest, 9> const MANIFEST { "Manifest",
    { ZC_FIELD(Manifest, v, Required), ZC_FIELD(Manifest, app, Required), ZC_FIELD(Manifest, version, Required),
        ZC_FIELD(Manifest, actions, Default), ZC_FIELD(Manifest, dbus, Optional), ZC_FIELD(Manifest, pipe, Optional),
        ZC_FIELD(Manifest, exe, Required), ZC_FIELD(Manifest, args, Default), ZC_FIELD(Manifest, scheme, Optional) },
    UnknownKeys::Ignore };

#undef ZC_FIELD


// The indentation is fixed for a list that is the value of a top-level member: items at four
// spaces, the closing bracket at two.
void append_list(std::string& out, std::vector<std::string> const& items)
{
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out += "    ";
        zeltocal::text::append_json_string(out, items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
}

// A variable set to the empty string gives an empty string, not nothing, so a caller that cares
// has to test for it, as build does with FLATPAK_ID.
std::optional<std::string> env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    // Copied because the environment's own buffer may change with a later setenv.
    return std::string(value);
}

} // namespace

std::optional<std::filesystem::path> link_dir()
{
    // The override is the link folder itself and gets no "Karvonix" below it: with /tmp/x the
    // manifests lie in /tmp/x/apps, while a data folder /d leads to /d/Karvonix/apps.
    if (auto dir = env("KARVONIX_LINK_DIR"))
        return std::filesystem::path(*dir);
    if (auto data = zeltocal_platform::local_app_data())
        return *data / "Karvonix";
    return std::nullopt;
}

std::optional<std::filesystem::path> apps_dir()
{
    auto dir = link_dir();
    if (!dir)
        return std::nullopt;
    return *dir / "apps";
}

LinkResult<Manifest> build(std::string_view app_code, std::string_view version, std::vector<std::string> const& actions)
{
    auto const* row = apps::by_code(app_code);
    if (!row)
        return LinkError::unknown_app(std::string(app_code));
    for (auto const& a : actions)
        if (!row->serves(a))
            return LinkError::not_served(a);

    Manifest m;
    auto const flatpak = env("FLATPAK_ID");
    // A path inside the Flatpak sandbox means nothing to a program outside, so the manifest starts
    // the app through "flatpak run" and its id. A row without a bus name takes one of the branches
    // below even when FLATPAK_ID is set.
    if (flatpak && !flatpak->empty() && row->bus_name) {
        m.exe = "/usr/bin/flatpak";
        m.args = { "run", *flatpak };
    } else if (auto appimage = env("APPIMAGE")) {
        // The running executable of an AppImage lies in a temporary mount that goes away on exit;
        // this variable names the lasting file.
        m.exe = *appimage;
    } else {
        auto exe = zeltocal_platform::current_executable();
        if (!exe)
            return LinkError::from_error(exe.error());
        m.exe = exe->string();
    }
    m.v = 1;
    m.app = std::string(row->code);
    m.version = std::string(version);
    m.actions = actions;
    m.pipe = "karvonix-" + m.app;
    if (row->scheme)
        m.scheme = std::string(*row->scheme);
    return m;
}

// Absent dbus, pipe and scheme and an empty args are left out, while an empty actions is still
// written as [].
std::string render(Manifest const& m)
{
    std::string out;
    out.reserve(128);
    bool first = true;
    // Each member brings its own separator in front, so a member that is left out leaves no stray
    // comma.
    auto member = [&](char const* key) {
        out += first ? "{\n  \"" : ",\n  \"";
        first = false;
        out += key;
        out += "\": ";
    };
    member("v");
    out += std::to_string(m.v);
    member("app");
    zeltocal::text::append_json_string(out, m.app);
    member("version");
    zeltocal::text::append_json_string(out, m.version);
    member("actions");
    append_list(out, m.actions);
    for (auto [key, value] : { std::pair { "dbus", &m.dbus }, { "pipe", &m.pipe } }) {
        if (*value) {
            member(key);
            zeltocal::text::append_json_string(out, **value);
        }
    }
    member("exe");
    zeltocal::text::append_json_string(out, m.exe);
    if (!m.args.empty()) {
        member("args");
        append_list(out, m.args);
    }
    if (m.scheme) {
        member("scheme");
        zeltocal::text::append_json_string(out, *m.scheme);
    }
    out += "\n}";
    return out;
}

LinkResult<std::filesystem::path> publish(Manifest const& manifest)
{
    auto dir = apps_dir();
    if (!dir)
        return LinkError::io("sin carpeta de datos");
    return write(manifest, *dir);
}

LinkResult<std::filesystem::path> write(Manifest const& manifest, std::filesystem::path const& apps_folder)
{
    if (auto made = zeltocal_platform::create_private_directories(apps_folder); !made)
        return LinkError::from_error(made.error());
    auto const target = apps_folder / (manifest.app + ".json");
    // The leading dot makes read_all pass over a temporary file left behind, and the process id
    // keeps two processes publishing the same app from sharing one.
    auto const temporary = apps_folder / ("." + manifest.app + ".json." + std::to_string(::getpid()));
    auto written = zeltocal_platform::write_file_atomic(target, temporary, render(manifest),
        zeltocal_platform::FileMode::Private);
    if (!written)
        return LinkError::from_error(written.error());
    return target;
}

LinkResult<Manifest> parse(std::string_view text)
{
    auto parsed = json_read::parse_json(text, json_read::Duplicates::Refuse);
    if (!parsed)
        return LinkError::bad_json(parsed.error());
    Manifest m;
    // The record fault comes without a position, so the end of the document is given.
    if (auto fault = read_record(parsed->value, m, MANIFEST))
        return LinkError::bad_json(*fault + json_read::position_text(text, parsed->end));
    return m;
}

LinkResult<Manifest> read_one(std::filesystem::path const& path)
{
    auto file = zeltocal_platform::read_file_limited(path, MAX_MANIFEST_BYTES);
    if (!file)
        return LinkError::from_error(file.error());
    if (file->over_limit)
        return LinkError::too_big(file->size);
    auto m = ZC_TRY(parse(file->bytes));
    if (m.v != 1)
        return LinkError::unsupported_version(m.v);
    if (!apps::by_code(m.app))
        return LinkError::unknown_app(m.app);
    // With app "abc" the file has to be abc.json, so one app's manifest can't stand under
    // another's name.
    if (path.stem().string() != m.app)
        return LinkError::bad_json("el nombre del fichero no es el de la app");
    return m;
}

// A missing folder gives an empty list, and a manifest that fails to read is passed over so that
// it doesn't hide the others.
std::vector<Manifest> read_all()
{
    std::vector<Manifest> out;
    auto dir = apps_dir();
    if (!dir)
        return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(*dir, ec);
    // The error_code forms don't throw on a file system error; a failed step ends the loop and
    // keeps what was found so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        auto const name = path.filename().string();
        if (path.extension() != ".json" || name.starts_with("."))
            continue;
        auto m = read_one(path);
        if (!m)
            continue;
        std::error_code exe_ec;
        // A manifest can outlast its program, so one whose executable is gone counts as not
        // installed.
        if (m->exe.empty() || !std::filesystem::is_regular_file(m->exe, exe_ec))
            continue;
        out.push_back(m.release_value());
    }
    // Directory order is unspecified; sorting by the app table gives callers a steady order.
    std::stable_sort(out.begin(), out.end(), [](Manifest const& a, Manifest const& b) {
        return apps::position(a.app).value_or(SIZE_MAX) < apps::position(b.app).value_or(SIZE_MAX);
    });
    return out;
}

// Goes through read_all, so an app whose executable is missing is not found either.
std::optional<Manifest> find(std::string_view app_code)
{
    for (auto& m : read_all())
        if (m.app == app_code)
            return std::move(m);
    return std::nullopt;
}

bool declares(Manifest const& manifest, std::string_view action)
{
    return std::find(manifest.actions.begin(), manifest.actions.end(), action) != manifest.actions.end();
}

} // namespace zeltocal_link::manifest
