#pragma once

#include <zeltocal_link/error.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The manifests that the sibling applications publish in the shared link folder: who they are, what
// they serve and how to start them. The files are the only state; nothing is cached, and every
// operation may run on any thread.
namespace zeltocal_link::manifest {

struct Manifest {
    uint32_t v = 1;
    std::string app;
    std::string version;
    std::vector<std::string> actions;
    std::optional<std::string> dbus;
    std::optional<std::string> pipe;
    std::string exe;
    std::vector<std::string> args;
    std::optional<std::string> scheme;
    bool operator==(Manifest const&) const = default;
};

inline constexpr uint64_t MAX_MANIFEST_BYTES = 65'536;

// $KARVONIX_LINK_DIR as it stands, else "Karvonix" in the local application-data folder; nothing
// without either. Creates nothing.
std::optional<std::filesystem::path> link_dir();
// link_dir() / "apps".
std::optional<std::filesystem::path> apps_dir();

// This application's manifest: the code must be in the app table and every action in its row.
LinkResult<Manifest> build(std::string_view app_code, std::string_view version, std::vector<std::string> const& actions);
// Writes the manifest into apps_dir(); io "sin carpeta de datos" without a link folder.
LinkResult<std::filesystem::path> publish(Manifest const& manifest);
// Writes "<app>.json" into the folder (created 0700 when missing) through a temporary file and a
// rename; the file is 0600. Returns the final path.
LinkResult<std::filesystem::path> write(Manifest const& manifest, std::filesystem::path const& apps_folder);
// The file form, byte for byte: two-space indent, one member per line, LF line ends, no final LF.
std::string render(Manifest const& manifest);
// Reads the JSON text of a manifest (object or positional array form) without the file checks.
LinkResult<Manifest> parse(std::string_view text);
// Reads and checks one file: size, JSON, version, a known app, the file stem equal to the app.
LinkResult<Manifest> read_one(std::filesystem::path const& path);
// Every usable manifest of the apps folder (readable, checked, its exe an existing regular file), in
// the order of the app table. Never fails.
std::vector<Manifest> read_all();
std::optional<Manifest> find(std::string_view app_code);
bool declares(Manifest const& manifest, std::string_view action);

} // namespace zeltocal_link::manifest
