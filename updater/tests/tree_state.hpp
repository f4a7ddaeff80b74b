// An installation tree as a value that two trees can be compared by, and the names that an
// update leaves in it only while it runs.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "test_support.hpp"
#include "tree_snapshot.hpp"

namespace test_support {

using TreeDigest = TreeSnapshot;

// The tree below `root` (kinds, permission bits and content digests), leaving out the top-level
// entries named in `skip` (the update workspace and the log change on every run).
inline TreeDigest tree_digest(const std::filesystem::path& root,
                              const std::set<std::string>& skip = {"update", "debug"}) {
    return snapshot_tree(root, SnapshotOptions{{skip.begin(), skip.end()}, true, false});
}

// Names in `folder` (recursively) that an update leaves only while it runs: aside and new files
// of the copy, and the update journal.
inline std::set<std::string> transaction_leftovers(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".halvex_") || name.starts_with("halvex_update_journal")) {
            names.insert(entry.path().string());
        }
    }
    return names;
}

}  // namespace test_support
