// Folder trees and console text as tests compare them: a tree as a map from each entry's
// relative path to what it holds (a file's content hash, a link's target, or "folder").
#pragma once

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sha256.hpp"
#include "test_support.hpp"

namespace test_support {

// Every entry below `folder` (links not followed): "folder", "link -> <target>", or
// "file <sha256 of the content>". An absent folder gives an empty map.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    if (!fs::exists(fs::symlink_status(folder))) {
        return tree;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_symlink()) {
            tree[relative] = "link -> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[relative] = "folder";
        } else {
            tree[relative] = "file " + updater::sha256_hex(read_file(entry.path()));
        }
    }
    return tree;
}

// The relative paths of a tree, sorted.
inline std::vector<std::string> tree_paths(const std::filesystem::path& folder) {
    std::vector<std::string> paths;
    for (const auto& [path, what] : tree_snapshot(folder)) {
        paths.push_back(path);
    }
    return paths;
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
