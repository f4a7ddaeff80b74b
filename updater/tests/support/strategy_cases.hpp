// Helpers of the end-to-end tests of the update strategies: metadata, the attempt count, and the
// installation as a snapshot without the update workspace and the log.
#pragma once

#include <nlohmann/json.hpp>

#include "support/installation.hpp"
#include "support/tree_snapshot.hpp"

namespace test_support {

inline void write_metadata(const Installation& inst, const std::string& json) {
    write_file(inst.new_version() / "update_metadata.json", json);
}

inline nlohmann::json attempts_in(const Installation& inst) {
    return nlohmann::json::parse(read_file(inst.new_version() / "update_metadata.json"))
        .value("attempts", nlohmann::json());
}

// The installation's own entries; `with_times` also compares the files' modification times.
inline TreeSnapshot installation_tree(const Installation& inst, bool with_times = false) {
    return snapshot_tree(inst.root(), {"debug", "update"}, with_times);
}

// The installation's kinds and contents (no modes, no times), without the update workspace, the
// log and the top-level entries in `skip`.
inline TreeSnapshot installation_contents(const Installation& inst,
                                          std::vector<std::string> skip = {}) {
    skip.insert(skip.end(), {"update", "debug"});
    return snapshot_tree(inst.root(), SnapshotOptions{skip, false, false});
}

// Adds a file and its parent folders to a snapshot of kinds and contents.
inline void add_file_to(TreeSnapshot& tree, const std::string& path, const std::string& content) {
    for (auto cut = path.find('/'); cut != std::string::npos; cut = path.find('/', cut + 1)) {
        tree[path.substr(0, cut)] = "folder";
    }
    tree[path] = "file " + updater::sha256_hex(content);
}

}  // namespace test_support
