#include "stdio_file.hpp"

namespace updater {

// "N": not inherited by child processes; "x": fails when the file exists.

std::FILE* open_stdio_file_for_append(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"abN");
}

std::FILE* open_new_stdio_file(const std::filesystem::path& path) {
    return _wfopen(path.c_str(), L"wbxN");
}

}  // namespace updater
