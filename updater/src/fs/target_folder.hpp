// File-system work of extraction: writing files and folders below a target folder without ever
// following a symbolic link, and copying a file with its permission bits and times. The rules
// live in extraction_io.cpp; the primitives they stand on are per platform
// (extraction_io_platform.hpp).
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
    // platform's defaults.
    void write_file(std::span<const std::string> components, const ChunkSource& source);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Copies the content of `from` onto `to`, creating or replacing it, and gives `to` the
// permission bits (or `mode`, when given) and the access and modification times of `from`.
// Throws std::system_error naming the failed step.
void copy_file_with_attributes(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::optional<std::filesystem::perms> mode = std::nullopt);

// What a file takes on disk beyond its bytes, at most: its last block, partly filled, and the
// file system's record of it. Counted once per file, folder or link.
inline constexpr std::uint64_t FILE_SYSTEM_BLOCK = 4096;

// a + b, or the largest count where that would overflow: byte counts of the space checks add up
// declared sizes that a hostile archive chooses.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// `bytes` to be written into the file system that holds the existing folder `folder`.
struct SpaceNeed {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

// What copy_tree(`from`, ...) writes at most: the sizes of the regular files in the tree plus
// FILE_SYSTEM_BLOCK per entry, links not followed. Saturates instead of overflowing.
std::uint64_t copied_bytes(const std::filesystem::path& from);

// Whether copy_tree follows a symbolic link that stands at `from` itself.
enum class TopLink { copied_as_link, followed };

// The updater's one copy of a tree: copies the entry at `from` to `to`, where nothing stands yet.
// A symbolic link becomes a link with the same target and is never followed (but `from` itself
// with TopLink::followed); a folder is copied whole and gets its permission bits and modification
// time once its content is in (so that a read-only folder is still filled); a regular file keeps
// its content, permission bits and times. A device, pipe or socket is never opened (a read could
// wait forever): it fails as any other fault, by a std::filesystem::filesystem_error, and what was
// copied so far stays for the caller to remove.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               TopLink top = TopLink::copied_as_link);

}  // namespace updater
