#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace zeltocal_testing {

// A fresh folder of its own under the system's temporary folder, removed with everything in it when
// the value goes. Tests that take write rights away from something inside give them back first, so
// the removal cannot fail half way.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "zc-test-")
        : TempDir(std::filesystem::temp_directory_path(), prefix)
    {
    }
    // The same under `parent`, which must exist.
    TempDir(std::filesystem::path const& parent, std::string_view prefix)
    {
        std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(templ.data()))
            std::abort();
        m_path = templ;
    }
    ~TempDir()
    {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                    std::filesystem::perm_options::add, ec);
        }
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

} // namespace zeltocal_testing
