// The second half of the repository hotfix: the resource folders that the bundle's interface
// file names are backed up into backup/resource/ (their pipeline folders then removed), hotfix/
// is laid over the bundle, the metadata's version is stamped into the bundle's interface file,
// and the package is cleaned up. A failure on the way restores the resource folders.
#pragma once

#include <commented_json/commented_json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "strategies/outcome.hpp"

namespace updater {

// Applies a repository hotfix: unpacks the package into hotfix/, finds the bundle that the
// installation's interface file names, backs up its resource folders and lays hotfix/ over the
// bundle with the metadata's version stamped into its interface file, then cleans up the package.
// A failure on the way restores the resource folders; a package that would not fit on the disk
// is kept, and the outcome asks for Halvex to be started.
StrategyOutcome apply_github_hotfix(const std::filesystem::path& package_path,
                                    const Json& metadata);

// A resource folder (as the interface file names it) and the copy it was backed up to.
struct ResourceBackup {
    std::filesystem::path resource_path;
    std::filesystem::path backup_path;
};

struct InterfaceData {
    // interface.jsonc and interface.json in the bundle, in this order, whether they exist or not.
    std::vector<std::filesystem::path> interface_paths;
    // The value of the first of them that reads as a non-empty value, else an empty object.
    commented_json::json data;
};

InterfaceData _load_interface_data(const std::filesystem::path& bundle_path);

// The existing folders named by the "path" lists of the "resource" objects, "{PROJECT_DIR}"
// read as the installation root (the working directory), each raw text taken once, in the
// file's order and in normalised form. Folders that are the installation root itself, that lie
// in backup/ or that resolve outside the installation are passed over with a warning. Throws
// when `interface_data` is not an object.
std::vector<std::filesystem::path> _get_resource_dirs_from_interface(
    const commented_json::json& interface_data);

// Copies each resource folder into its own folder of `backup_root` ("<position>_<last part>"),
// appends the pair to `resource_backups` as soon as the copy is made, then removes the
// folder's "pipeline" folder. The first failure passes to the caller; the pairs appended until
// then still describe every backup made.
void _backup_resources_and_cleanup_pipelines(
    const std::vector<std::filesystem::path>& resource_dirs,
    const std::filesystem::path& backup_root, std::vector<ResourceBackup>& resource_backups);

// Lays the tree of `hotfix_root` over `bundle_path`: missing folders are created, files are
// put over the bundle's (with their modes and modification times), other bundle files stay. It is
// one copy onto the installation root (root_transaction.hpp): each file is renamed into place
// with the old one kept aside, and a failure puts the bundle back as it was. A symbolic link or
// special file in the hotfix tree, or a link in the bundle where the overlay would write, fails
// the overlay before anything is written. The failure passes to the caller.
void _overlay_hotfix_onto_bundle(const std::filesystem::path& hotfix_root,
                                 const std::filesystem::path& bundle_path);

// Writes the stamped interface file at `path` (whole, as `content`).
using InterfaceWriter = std::function<void(const std::filesystem::path& path, const std::string&)>;

// Writes `version` as "version" into the first of `interface_paths` that reads (afresh) as a
// non-empty value, and gives true; false, with a warning, when none does. The file gets the
// codec's plain indented form (4 spaces, non-ASCII as is) and keeps its mode, through `write`,
// or else replaced atomically. A write failure or a value that is not an object passes to the
// caller.
bool _update_interface_version(const std::vector<std::filesystem::path>& interface_paths,
                               const Json& version, const InterfaceWriter& write = {});

// Restores each resource folder from its backup, the last pair first, each copied beside its
// place and renamed into it. Failures are logged per pair; the result is then false.
bool _rollback_resource_backups(const std::vector<ResourceBackup>& resource_backups);

}  // namespace updater
