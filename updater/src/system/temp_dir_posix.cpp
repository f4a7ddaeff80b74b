/*
 * Supplies the POSIX side of the temporary folder search: environment lookup, the standard folder
 * and the file system comparison.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "system/temp_dir.hpp"

namespace updater::temp_folder {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path standard_temp_dir() {
    return "/tmp";
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {};
    struct stat sb {};
    // Equal device numbers mean one file system; a failed stat gives false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace updater::temp_folder
