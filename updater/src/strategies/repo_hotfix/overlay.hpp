// hotfix/ laid over the bundle as one copy onto the installation root (root_transaction.hpp):
// the plan of the copy, with the entries that the version stamp writes, and the laying of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <vector>

#include "transaction/root_transaction.hpp"

namespace updater {

// The overlay as a copy onto the installation root: the hotfix tree's entries below the bundle,
// then, for the version stamp, each interface file of the bundle that the tree does not bring.
struct OverlayPlan {
    TreeCopyPlan copy;
    std::vector<std::filesystem::path> sources;  // per entry: the file to put there; empty: none
    std::map<std::filesystem::path, std::size_t> interface_entries;  // interface path -> entry
};

// The plan of laying `hotfix_root` over `bundle_path`, its entries named from `root`, with an
// entry for each of `interface_paths` that the version stamp may write. Throws, before anything
// is written, when the bundle lies outside `root`, when the hotfix tree holds a symbolic link or
// special file, or when a link stands in the bundle where the overlay would write.
OverlayPlan plan_overlay(const std::filesystem::path& hotfix_root,
                         const std::filesystem::path& bundle_path,
                         const std::filesystem::path& root,
                         const std::vector<std::filesystem::path>& interface_paths);

// Makes the folders and puts the files of the hotfix tree (the stamp's own entries wait).
void lay_overlay(RootTransaction& transaction, const OverlayPlan& plan);

// Lays the tree of `hotfix_root` over `bundle_path`: missing folders are created, files are
// put over the bundle's (with their modes and modification times), other bundle files stay. It is
// one copy onto the installation root (root_transaction.hpp): each file is renamed into place
// with the old one kept aside, and a failure puts the bundle back as it was. A symbolic link or
// special file in the hotfix tree, or a link in the bundle where the overlay would write, fails
// the overlay before anything is written. The failure passes to the caller.
void _overlay_hotfix_onto_bundle(const std::filesystem::path& hotfix_root,
                                 const std::filesystem::path& bundle_path);

}  // namespace updater
