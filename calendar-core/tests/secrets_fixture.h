/*
 * Helpers for tests that look at the vault's files from outside: whole-file binary reads and
 * writes, permission bits, and filling a small disk so that later writes fail.
 */
#pragma once

#include <zeltocal_testing/temp_dir.h>
#include <zeltocal_core/secrets/credential_store.h>
#include <zeltocal_core/secrets/vault.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace secrets_test {

using zeltocal_testing::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell them apart has to check that the file exists.
inline std::string read_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(std::filesystem::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline unsigned mode_of(std::filesystem::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // Drops the file type and keeps the permission bits, so a regular file's 0100600 compares
    // equal to 0600. A failed stat gives 0 above.
    return st.st_mode & 07777;
}

// Writes zeros to `path` until the disk is full (or 1 GiB has gone in, which no test disk holds).
inline void fill_disk(std::filesystem::path const& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string const block(64 * 1024, '\0');
    for (int i = 0; i < 16 * 1024 && out.write(block.data(), std::streamsize(block.size())); ++i)
        out.flush();
}

} // namespace secrets_test
