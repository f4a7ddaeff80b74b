/*
 * Gives an environment variable as a path, or nothing when it is unset or empty, and names /tmp as
 * standard.
 */
#include <cstdlib>

#include "temp_dir.hpp"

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

}  // namespace updater::temp_folder
