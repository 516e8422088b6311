#pragma once

#include <zeltocal/error.h>
#include <zeltocal_platform/files.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The files of the secrets vault: vault.bin (AES-256-GCM over the entries' JSON), vault.key (the
// master key as base64 when no credential store holds it), the temporary vault.tmp both are written
// through, and the names under which an unreadable vault is set aside. No function here logs.
namespace zeltocal_core::secrets {

using MasterKey = std::array<uint8_t, 32>;
// Ordered by the bytes of the key.
using Entries = std::map<std::string, std::string>;

inline constexpr std::string_view vault_file_name = "vault.bin";
inline constexpr std::string_view key_file_name = "vault.key";
inline constexpr std::string_view quarantine_prefix = "vault.bin.unreadable-";
inline constexpr std::string_view recovered_prefix = "vault.bin.recovered-";

// 32 bytes from the system's cryptographically secure generator.
MasterKey new_master_key();

// The key as 44 characters of standard base64 ending in one "=".
std::string encode_master_key(MasterKey const& key);

// The key in `text` after trimming Unicode white space at both ends and a byte-order mark at its start
// (an editor's mark before the key): strict standard base64 that decodes to exactly 32 bytes. Nothing on
// every failure; reports nothing.
std::optional<MasterKey> decode_master_key(std::string_view text);

// The entries as compact JSON text, members in key order. An error when a key or value is not valid
// UTF-8 (such a file could not be read back).
zeltocal::Result<std::string> serialize_entries(Entries const& entries);

// JSON text holding one object whose members are all strings, with optional white space around it.
// A key that occurs twice keeps its last value. An error with the reader's message otherwise.
zeltocal::Result<Entries> parse_entries(std::string_view text);

// Encrypts the entries under `key` with a fresh nonce and replaces the file at `path` through
// write_atomic. "cifrar" when encryption fails; file errors as they come.
zeltocal::Result<void> write_vault(std::filesystem::path const& path, MasterKey const& key, Entries const& entries);

// The entries in the bytes of a vault file: "bóveda corta" under 13 bytes, "no se pudo descifrar la
// bóveda" when authentication fails (a wrong key and a damaged file look the same), else the reader's
// error for a plaintext that is not an object of strings.
zeltocal::Result<Entries> decrypt_vault(MasterKey const& key, std::string_view bytes);

// Makes a new key, writes its base64 text to vault.key in `data_folder` and returns it; on error the
// new key is discarded. Callers keep this from overlapping a write of vault.bin (both use vault.tmp).
zeltocal::Result<MasterKey> write_key_file(std::filesystem::path const& data_folder);

// Replaces `target` durably with `bytes` through the temporary file named like the target with the
// extension "tmp" (vault.tmp for vault.bin and vault.key), created 0600. The first failure is
// returned, and the temporary file it left is removed: on a disk with little room left, a partial
// vault.tmp would keep that room (the next start's store needs it). Callers keep two writers of one
// temporary name apart (vault.lock).
zeltocal::Result<void> write_atomic(std::filesystem::path const& target, std::string_view bytes);

// What a later reading of the same file is compared with for equality: the modification time together
// with the identity of the file. Nothing when the metadata cannot be read (a missing file, for one).
using FileTime = zeltocal_platform::FileStamp;
std::optional<FileTime> file_mtime(std::filesystem::path const& path);

// A set-aside vault found in a folder listing.
struct QuarantineFile {
    int64_t number = 0;
    std::filesystem::path path;
};

// The entry is a set-aside vault when its name is "vault.bin.unreadable-" followed by an optional sign
// and at least one digit, the number fitting in 64 bits. Undecodable bytes of the name are replaced.
std::optional<QuarantineFile> is_quarantine_name(std::filesystem::path const& entry);

// The same rule for "vault.bin.recovered-": a set-aside vault that an earlier version merged and kept.
std::optional<QuarantineFile> is_recovered_name(std::filesystem::path const& entry);

// "vault.bin.unreadable-" followed by `unix_millis` (0 when negative).
std::string quarantine_name(int64_t unix_millis);

// The name a restored set-aside file takes: every "unreadable" of its name replaced by "recovered",
// in the same folder.
std::filesystem::path recovered_path(std::filesystem::path const& quarantined);

} // namespace zeltocal_core::secrets
