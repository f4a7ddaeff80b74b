/*
 * Asks the dynamic loader for the program's path in two calls, one for the size and one for the
 * text, then resolves links.
 */
#include "system/executable_path.hpp"

#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace updater {

std::filesystem::path current_executable_path() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // gives the size it needs
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                                "cannot get the program's path");
    }
    // Cuts the string at the NUL, which the reported size includes.
    buffer.resize(buffer.find('\0'));
    return std::filesystem::canonical(buffer);
}

}  // namespace updater
