/*
 * Finds executables by reading the kernel's exe link under /proc; failure is an error with context
 * for our own process and an empty optional for another pid.
 */
#include <zeltocal_platform/process.h>

#include <system_error>

namespace zeltocal_platform {

zeltocal::Result<std::filesystem::path> current_executable()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return zeltocal::fail(ec.message()).context("leer /proc/self/exe");
    return path;
}

std::optional<std::filesystem::path> process_executable(int32_t pid)
{
    // Zero and negative numbers name no single process.
    if (pid <= 0)
        return std::nullopt;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

} // namespace zeltocal_platform
