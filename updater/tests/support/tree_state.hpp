// An installation tree as a value that two trees can be compared by, and the names that an
// update leaves in it only while it runs.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "support/test_support.hpp"
#include "support/tree_snapshot.hpp"

namespace test_support {

using TreeDigest = TreeSnapshot;

// The tree below `root` (kinds, permission bits and content digests), leaving out the top-level
// entries named in `skip` (the update workspace and the log change on every run).
inline TreeDigest tree_digest(const std::filesystem::path& root,
                              const std::set<std::string>& skip = {"update", "debug"}) {
    return snapshot_tree(root, SnapshotOptions{{skip.begin(), skip.end()}, true, false});
}

// Names in `folder` (recursively) that an update leaves only while it runs: aside and new files
// of the copy, the update journal, and the folders that it unpacks into or backs up into.
inline std::set<std::string> transaction_leftovers(const std::filesystem::path& folder) {
    std::set<std::string> names;
    walk_tree(folder, [&](const updater::files::FolderEntry& entry, std::size_t) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".halvex_") || name.starts_with("halvex_update_journal") ||
            name.starts_with("halvex_unpack_") || name.starts_with("halvex_full_extract_") ||
            name.starts_with("halvex_delete_backup_")) {
            names.insert(entry.path().string());
        }
        return true;
    });
    return names;
}

}  // namespace test_support
