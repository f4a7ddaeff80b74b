// Where this process's own program file lies.
#pragma once

#include <filesystem>

namespace updater {

// The absolute path of the running program's file, links resolved. One implementation per
// platform (executable_path_<platform>.cpp). Throws std::system_error when the system cannot say.
std::filesystem::path current_executable_path();

}  // namespace updater
