/*
 * Reads the /proc/self/exe link, which the kernel points at the running program's file, and throws
 * when that fails.
 */
#include "system/executable_path.hpp"

#include <system_error>

namespace updater {

std::filesystem::path current_executable_path() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::system_error(ec, "cannot read /proc/self/exe");
    }
    return path;
}

}  // namespace updater
