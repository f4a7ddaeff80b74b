// File-system work of extraction: writing files and folders below a target folder without ever
// following a symbolic link, and copying a file with its permission bits and times. The rules
// live in target_folder.cpp; the primitives they stand on are per platform
// (target_folder_platform.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace updater {

// Whether "\" separates the components of a member name, as "/" does: only on Windows.
extern const bool BACKSLASH_SEPARATES_MEMBER_NAMES;

// Whether the copy onto the installation root makes Halvex and HalvexUpdater executable (mode
// 0755): on every system but Windows.
extern const bool SETS_EXECUTABLE_MODE;

// Gives the next chunk of a file's content into `buffer` (at most `capacity` bytes); 0 ends it.
using ChunkSource = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// A folder that files and folders are written below, addressed by path components (UTF-8, none
// of them empty, "." or ".."). A component that already exists as a symbolic link is never
// followed: as a folder on the way it fails the write, and as the file written it is replaced
// by the new file (the link's own target is not touched).
class TargetFolder {
  public:
    // Throws when `root` is not an existing folder.
    explicit TargetFolder(const std::filesystem::path& root);
    ~TargetFolder();
    TargetFolder(const TargetFolder&) = delete;
    TargetFolder& operator=(const TargetFolder&) = delete;

    // The path that `components` name below the root.
    std::filesystem::path path_of(std::span<const std::string> components) const;

    // Creates every missing folder of `components`; a component that exists as anything but a
    // folder fails (std::system_error).
    void make_folders(std::span<const std::string> components);

    // Creates the missing parent folders, then creates or truncates the file that the last
    // component names and fills it from `source`. On any failure the partly written file is
    // removed and the failure is thrown. No permissions or times are applied beyond the
    // platform's defaults. Gives whether the file was still in its place when it was closed
    // (false when another process removed it while it was written).
    bool write_file(std::span<const std::string> components, const ChunkSource& source);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Copies the content of `from` onto `to`, creating or replacing it, and gives `to` the
// permission bits (or `mode`, when given) and the access and modification times of `from`.
// Throws std::system_error naming the failed step.
void copy_file_with_attributes(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::optional<std::filesystem::perms> mode = std::nullopt);

// Gives the file or folder `to` the modification time of `from`. On Windows through the handles
// of both, opened for their attributes only: the C runtime's time setting cannot open a folder,
// nor a file with the read-only attribute. Throws std::system_error naming the failed step.
void copy_modification_time(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace updater
