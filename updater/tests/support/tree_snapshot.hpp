// Folder trees and console text as tests compare them: a tree as a map from each entry's
// relative path to what it holds (its kind, optionally its permission bits and modification
// time, and the SHA-256 of a file's content or a link's target).
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "system/sha256.hpp"

namespace test_support {

using TreeSnapshot = std::map<std::string, std::string>;

// Calls `visit(entry, depth)` for every entry below `folder`, a folder before what it holds (links
// not followed), depth 0 for the entries of `folder` itself; a folder is walked into only when
// `visit` gives true for it. Throws when a folder cannot be listed.
template <typename Visit>
void walk_tree(const std::filesystem::path& folder, const Visit& visit, std::size_t depth = 0) {
    for (const updater::files::FolderEntry& entry : updater::files::list_folder(folder)) {
        if (visit(entry, depth) && std::filesystem::is_directory(entry.symlink_status())) {
            walk_tree(entry.path(), visit, depth + 1);
        }
    }
}

struct SnapshotOptions {
    std::vector<std::string> skip;  // first-level entries left out (the log folder, the workspace)
    bool with_modes = true;         // "file <mode> <sha>" rather than "file <sha>"
    bool with_times = false;        // a file's value also holds its modification time
};

// Every entry below `root` (links not followed): "folder", "link <target>", "special" or
// "file <sha256 of the content>", with the mode after the kind when asked. An absent folder
// gives an empty map.
inline TreeSnapshot snapshot_tree(const std::filesystem::path& root,
                                  const SnapshotOptions& options) {
    namespace fs = std::filesystem;
    TreeSnapshot tree;
    std::error_code ec;
    if (!fs::exists(updater::files::symlink_status(root, ec))) {
        return tree;
    }
    walk_tree(root, [&](const updater::files::FolderEntry& entry, std::size_t depth) {
        const fs::path relative = entry.path().lexically_relative(root);
        if (depth == 0 && std::find(options.skip.begin(), options.skip.end(), relative.string()) !=
                              options.skip.end()) {
            return false;
        }
        const fs::file_status status = entry.symlink_status();
        const std::string mode =
            options.with_modes ? " " + std::to_string(static_cast<unsigned>(status.permissions()))
                               : "";
        std::string value;
        if (fs::is_symlink(status)) {
            value = "link " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            value = "folder" + mode;
        } else if (!fs::is_regular_file(status)) {
            value = "special" + mode;
        } else {
            value = "file" + mode + " " + updater::sha256_hex(read_file(entry.path()));
            if (options.with_times) {
                value += " " + std::to_string(
                                   fs::last_write_time(entry.path()).time_since_epoch().count());
            }
        }
        tree[relative.generic_string()] = value;
        return true;
    });
    return tree;
}

inline TreeSnapshot snapshot_tree(const std::filesystem::path& root,
                                  const std::vector<std::string>& skip = {},
                                  bool with_times = false) {
    return snapshot_tree(root, SnapshotOptions{skip, true, with_times});
}

// Kinds and contents only: "folder", "link <target>", "file <sha256>".
inline TreeSnapshot tree_snapshot(const std::filesystem::path& folder) {
    return snapshot_tree(folder, SnapshotOptions{{}, false, false});
}

// The relative paths of a tree, sorted.
inline std::vector<std::string> tree_paths(const std::filesystem::path& folder) {
    std::vector<std::string> paths;
    for (const auto& [path, what] : tree_snapshot(folder)) {
        paths.push_back(path);
    }
    return paths;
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

inline std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace test_support
