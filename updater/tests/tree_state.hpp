// An installation tree as a value that two trees can be compared by: each entry's relative path
// with its kind, permission bits and content digest (a link: its target).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "sha256.hpp"
#include "test_support.hpp"

namespace test_support {

using TreeDigest = std::map<std::string, std::string>;

// The tree below `root`, leaving out the top-level entries named in `skip` (the update
// workspace and the log change on every run).
inline TreeDigest tree_digest(const std::filesystem::path& root,
                              const std::set<std::string>& skip = {"update", "debug"}) {
    namespace fs = std::filesystem;
    TreeDigest digest;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        const std::string rel = path.lexically_relative(root).generic_string();
        if (it.depth() == 0 && skip.contains(rel)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(path.c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            digest[rel] = "link " + fs::read_symlink(path).string();
        } else if (S_ISDIR(st.st_mode)) {
            digest[rel] = "dir " + mode;
        } else {
            digest[rel] = "file " + mode + " " + updater::sha256_hex(read_file(path));
        }
    }
    return digest;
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
