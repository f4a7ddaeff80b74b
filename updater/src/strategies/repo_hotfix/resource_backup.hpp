// The resource folders that the bundle's interface file names, backed up into backup/resource/
// before the overlay (their pipeline folders then removed), restored from there when a later
// step fails, and the backup area removed once the run is over.
#pragma once

#include <filesystem>
#include <vector>

namespace updater {

// A resource folder (as the interface file names it) and the copy it was backed up to.
struct ResourceBackup {
    std::filesystem::path resource_path;
    std::filesystem::path backup_path;
};

// Copies each resource folder into its own folder of `backup_root` ("<position>_<last part>"),
// appends the pair to `resource_backups` as soon as the copy is made, then removes the
// folder's "pipeline" folder. The first failure passes to the caller; the pairs appended until
// then still describe every backup made.
void _backup_resources_and_cleanup_pipelines(
    const std::vector<std::filesystem::path>& resource_dirs,
    const std::filesystem::path& backup_root, std::vector<ResourceBackup>& resource_backups);

// Restores each resource folder from its backup, the last pair first, each copied beside its
// place and renamed into it. Failures are logged per pair; the result is then false.
bool _rollback_resource_backups(const std::vector<ResourceBackup>& resource_backups);

// Removes backup/resource/ when it exists; a failure is only logged.
void remove_resource_backup_area(const std::filesystem::path& resource_backup_dir);

}  // namespace updater
