#pragma once

// A tmpfs of a given size mounted over an empty folder for the length of a test, so that the disk can
// fill for real.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>

namespace zeltocal_test {

// Mounting takes the right to (root); `refusal` says why it could not, and the test skips.
class SmallFileSystem {
public:
    SmallFileSystem(std::filesystem::path folder, std::string const& size)
    {
        std::string const options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            refusal = std::strerror(errno);
        else
            m_folder = std::move(folder);
    }
    ~SmallFileSystem()
    {
        if (!m_folder.empty())
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallFileSystem(SmallFileSystem const&) = delete;
    SmallFileSystem& operator=(SmallFileSystem const&) = delete;

    // Gives the file system a new size; false when it cannot.
    bool resize(std::string const& size)
    {
        std::string const options = "size=" + size;
        return ::mount("tmpfs", m_folder.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

    std::string refusal;

private:
    std::filesystem::path m_folder;
};

} // namespace zeltocal_test
