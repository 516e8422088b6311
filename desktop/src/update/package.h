#pragma once

// The package download: into the data folder's `updates` folder, hashed and counted as it arrives
// and held to the size and SHA-256 of the signed feed; and the second check of the file just before
// its installer starts.

#include "update/updater.h"

#include <zeltocal/error.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zeltocal_desktop_lib::update {

// The signed feed a package was downloaded for, kept beside it in `updates` (0600) so that root's
// install step can verify it itself. A name no package can have: package_file_name never answers
// one that starts with ".".
inline constexpr std::string_view FEED_FILE_NAME = ".feed.json";

// A package file that verify_package has just found equal to the signed feed, the kind of installer
// it is for, the signed digest and size it was held to, and the signed feed kept beside it (which a
// later reader, root's install step, verifies again and holds its own copy to). Only verify_package
// makes one, so an installer can be started with nothing else. The file is 0700 by then (written
// 0600, made executable only once verified).
class VerifiedPackage {
public:
    std::filesystem::path const& path() const { return m_path; }
    std::string const& kind() const { return m_kind; }
    std::string const& sha256() const { return m_sha256; }
    uint64_t size() const { return m_size; }
    std::filesystem::path feed_path() const { return m_path.parent_path() / FEED_FILE_NAME; }

private:
    VerifiedPackage(std::filesystem::path path, std::string kind, std::string sha256, uint64_t size)
        : m_path(std::move(path))
        , m_kind(std::move(kind))
        , m_sha256(std::move(sha256))
        , m_size(size)
    {
    }
    friend zeltocal::Result<VerifiedPackage> verify_package(Updater const& updater, std::filesystem::path const& path);

    std::filesystem::path m_path;
    std::string m_kind;
    std::string m_sha256;
    uint64_t m_size;
};

// Waits for the check guard, then downloads the package of this installation's kind that the cached
// check offers (download_package), keeps the signed feed beside it (FEED_FILE_NAME) and sets Ready or
// Failed. The refusals of offered_package leave the state and the files alone. Blocks for the
// network: call it on a worker thread.
zeltocal::Result<std::filesystem::path> download_and_install(Updater& updater);

// Empties `updates` in the data folder, then streams the package at `url` into it (1,800 s for the
// whole exchange, at most 10 redirects), created 0600, with Downloading states at most once per
// progress interval. More bytes than signed: "el paquete es más grande de lo firmado"; fewer, or
// another digest: "el paquete no coincide con lo firmado". Every failure after the file was
// created deletes it.
zeltocal::Result<std::filesystem::path> download_package(Updater& updater, UpdateCheck const& check,
    Download const& download, std::string const& url);

// Reads the file again and compares its length and SHA-256 with the cached check; a mismatch
// deletes it ("el paquete no coincide con lo firmado"). On success makes it executable (0700) and
// answers it as verified. The refusals of offered_package, and a file that cannot be read, leave it
// alone.
zeltocal::Result<VerifiedPackage> verify_package(Updater const& updater, std::filesystem::path const& path);

// What the cached check offers this installation: the check, the package kind and its signed
// digest and size. "primero buscar" without a cached check, "la versión {} no es más nueva que {}"
// when it offers no version newer than the running one, "sin paquete para este equipo" when it
// offers no package (or no address for one) of this installation's kind. Any thread.
struct OfferedPackage {
    UpdateCheck check;
    std::string kind;
    Download download;
};
zeltocal::Result<OfferedPackage> offered_package(Updater const& updater);

// Nothing when `check` offers a version newer than the running one, else "la versión {} no es más
// nueva que {}" with the two versions.
zeltocal::Result<void> offers_newer(Updater const& updater, UpdateCheck const& check);

struct FileDigest {
    uint64_t length = 0;
    std::string sha256; // lower-case hexadecimal
};
// The length and SHA-256 of what is left to read from the open descriptor `fd`, read in pieces; a
// failed read is the system's error after "leer " and `path`.
zeltocal::Result<FileDigest> read_digest(int fd, std::filesystem::path const& path);
// Whether a digest in hexadecimal is the signed one, ignoring the case of its letters.
bool digest_matches(std::string_view hex, std::string_view signed_hex);

// The file name for a package address: its last "/" segment, cut at "?", sanitised; "update" is put
// before an empty name or one that starts with ".".
std::string package_file_name(std::string_view url);
// Each ASCII letter, digit, ".", "-" and "_" as it is; every other character (a whole UTF-8
// sequence counting as one) becomes "_".
std::string sanitize_file_name(std::string_view text);
// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<uint8_t const> bytes);

} // namespace zeltocal_desktop_lib::update
