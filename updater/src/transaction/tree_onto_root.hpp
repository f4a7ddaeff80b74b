// Putting an unpacked tree onto the installation root, as one transaction.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

// True for the file names that the copy onto the installation root makes executable (where
// SETS_EXECUTABLE_MODE): "Halvex" and "HalvexUpdater".
bool is_executable_name(const std::string& name);

// The mode those files get.
inline constexpr auto EXECUTABLE_MODE = static_cast<std::filesystem::perms>(0755);

// Copies the tree below `temp_dir` onto the working directory, merging into existing folders and
// replacing existing files; each copy keeps the content, permission bits and access and
// modification times, and files named Halvex or HalvexUpdater get mode 0755 except on Windows.
// With `verbose`, prints "✓ 已复制: {dest_file}" per file. All or nothing: files are renamed
// into place (never rewritten), and the first failure puts back every replaced file and removes
// every created one before it passes to the caller (see root_transaction.hpp).
void _copy_temp_to_root(const std::filesystem::path& temp_dir, bool verbose = false);

// As _copy_temp_to_root, for a tree that is removed afterwards: each file is renamed from the tree
// into place where both lie on one file system (the tree loses it), and copied otherwise.
void move_temp_to_root(const std::filesystem::path& temp_dir, bool verbose = false);

}  // namespace updater
