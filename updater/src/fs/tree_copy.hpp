// The updater's one copy of a tree, and the byte counts of the free-space checks that go with
// writing files (what a copy or an unpack takes on disk).
#pragma once

#include <cstdint>
#include <filesystem>

namespace updater {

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
