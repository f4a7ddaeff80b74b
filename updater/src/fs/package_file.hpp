// The package that a strategy applies: its path, and, once the package has been checked, the file
// that the check read. Every reader of a checked package reads that same open file, never what
// stands at the path by then, so the bytes applied are the bytes that were checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace updater {

// What a package holds: its SHA-256 (64 lower-case hexadecimal digits) and its size in bytes.
struct PackageDigest {
    std::string sha256;
    std::uint64_t size = 0;
};

class PackageFile {
  public:
    // A package read by path: each reader opens the path itself.
    PackageFile(std::filesystem::path path);  // NOLINT(google-explicit-constructor): a path is one

    // Opens the regular file at `path` for reading, once. Throws std::filesystem::filesystem_error
    // when it cannot be opened or is not a regular file.
    static PackageFile open(const std::filesystem::path& path);

    const std::filesystem::path& path() const noexcept { return path_; }

    // The file that open() opened, shared by every reader; null for a package read by path.
    const std::shared_ptr<std::FILE>& opened() const noexcept { return file_; }

    // The digest of the package's bytes, read front to back: through the open file when there is
    // one, else from the path. Throws std::system_error when they cannot be read.
    PackageDigest digest() const;

  private:
    std::filesystem::path path_;
    std::shared_ptr<std::FILE> file_;
};

}  // namespace updater
