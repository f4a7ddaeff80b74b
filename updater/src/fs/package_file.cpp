#include "fs/package_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "system/stdio_file.hpp"

namespace updater {

PackageFile::PackageFile(std::filesystem::path path) : path_(std::move(path)) {}

PackageFile PackageFile::open(const std::filesystem::path& path) {
    PackageFile package(path);
    std::FILE* file = open_stdio_file_for_reading(path);
    if (file == nullptr) {
        throw std::filesystem::filesystem_error("cannot open the package", path,
                                                std::error_code(errno, std::generic_category()));
    }
    package.file_.reset(file, [](std::FILE* f) { std::fclose(f); });
    if (!is_regular_stdio_file(file)) {
        throw std::filesystem::filesystem_error("the package is not a regular file", path,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    return package;
}

}  // namespace updater
