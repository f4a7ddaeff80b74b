/*
 * Opens a package as a regular file and computes its SHA-256 and size. An object built from a path
 * holds no file, so digest() opens one for that call; an object from open() shares its file with
 * its copies.
 */
#include "fs/package_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "system/sha256.hpp"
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
    // `package` already owns the file, so throwing here closes it.
    if (!is_regular_stdio_file(file)) {
        throw std::filesystem::filesystem_error("the package is not a regular file", path,
                                                std::make_error_code(std::errc::invalid_argument));
    }
    return package;
}

PackageDigest PackageFile::digest() const {
    std::shared_ptr<std::FILE> file = file_;
    if (!file) {
        file = PackageFile::open(path_).file_;
    }
    constexpr std::size_t PIECE = 1024 * 1024;
    Sha256 hash;
    std::string piece(PIECE, '\0');
    std::uint64_t offset = 0;
    for (;;) {
        const std::int64_t n = read_stdio_file_at(file.get(), offset, piece.data(), piece.size());
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read the package");
        }
        // `offset` has counted exactly the hashed bytes, so it is the size. With full reads, 2.5
        // MiB arrives as 1, 1 and 0.5 MiB, and the next read returns 0.
        if (n == 0) {
            return {sha256_hex(hash.finish()), offset};
        }
        hash.update(std::string_view(piece.data(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
}

}  // namespace updater
