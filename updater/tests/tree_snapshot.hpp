// A folder tree as a comparable value: every entry below a folder (links not followed) with its
// kind, permission bits and the SHA-256 of its content (a file) or its target (a link).
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sha256.hpp"
#include "test_support.hpp"

namespace test_support {

using TreeSnapshot = std::map<std::string, std::string>;

// `skip` names first-level entries left out (the log folder, the update workspace). With
// `with_times`, a file's value also holds its modification time.
inline TreeSnapshot snapshot_tree(const std::filesystem::path& root,
                                  const std::vector<std::string>& skip = {},
                                  bool with_times = false) {
    namespace fs = std::filesystem;
    TreeSnapshot tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path relative = it->path().lexically_relative(root);
        if (it.depth() == 0 &&
            std::find(skip.begin(), skip.end(), relative.string()) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        const fs::file_status status = it->symlink_status();
        const auto mode = std::to_string(static_cast<unsigned>(status.permissions()));
        std::string value;
        if (fs::is_symlink(status)) {
            value = "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            value = "folder " + mode;
        } else if (!fs::is_regular_file(status)) {
            value = "special " + mode;
        } else {
            value = "file " + mode + " " + updater::sha256_hex(read_file(it->path()));
            if (with_times) {
                value += " " + std::to_string(it->last_write_time().time_since_epoch().count());
            }
        }
        tree[relative.string()] = value;
    }
    return tree;
}

// The entries in which two snapshots differ, one line each; empty when they are equal.
inline std::string tree_difference(const TreeSnapshot& actual, const TreeSnapshot& expected) {
    std::string text;
    for (const auto& [path, value] : actual) {
        const auto it = expected.find(path);
        if (it == expected.end()) {
            text += "unexpected " + path + ": " + value + "\n";
        } else if (it->second != value) {
            text += "changed " + path + ": " + value + " instead of " + it->second + "\n";
        }
    }
    for (const auto& [path, value] : expected) {
        if (!actual.contains(path)) {
            text += "missing " + path + ": " + value + "\n";
        }
    }
    return text;
}

}  // namespace test_support
