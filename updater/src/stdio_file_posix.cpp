#include "stdio_file.hpp"

namespace updater {

// "e": O_CLOEXEC (glibc and the BSDs); "x": O_EXCL.

std::FILE* open_stdio_file_for_append(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "abe");
}

std::FILE* open_new_stdio_file(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "wbxe");
}

}  // namespace updater
