// Deletion with rollback: entries of the installation are copied into a backup folder in the
// system's temporary folder before they are deleted, so that they can be put back when a later
// step fails. The full update deletes every top-level entry except its protected names; the
// mirror hotfix deletes the paths its change list names.
//
// Symbolic links are never followed: a link is copied, deleted and restored as a link, and a
// link to a folder is deleted as the link alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace.hpp"

namespace updater {

// (entry path, backup path): where an entry stood and where its copy lies.
using BackupPair = std::pair<std::filesystem::path, std::filesystem::path>;

struct SafeDeleteResult {
    bool success = false;
    // The copies in the order they were made; empty on failure.
    std::vector<BackupPair> backups;
    // The backup folder, which the caller now owns and removes; absent on failure.
    std::optional<std::filesystem::path> backup_dir;
};

// Copies the entry at `entry` into `backup_dir`/`slot`/ at its path relative to `root` and gives
// the pair; nothing when nothing stands at `entry`. Each pair has a slot of its own, so a folder
// copied after a path inside it never replaces that path's copy. Files keep their content,
// permission bits and times (copied by the kernel), folders their permission bits and
// modification times, links their target text. Failures pass to the caller.
std::optional<BackupPair> _copy_to_backup(const std::filesystem::path& entry,
                                          const std::filesystem::path& backup_dir,
                                          const std::filesystem::path& root, std::size_t slot);

// Puts the copies back, the last pair first. A pair whose copy is gone is passed over; a pair
// that cannot be restored is logged ("恢复 {src} 失败: {exc}") and the others are still restored;
// the result is then false. Each entry is restored beside its place and renamed into it, so a
// kill part-way never leaves a cut file.
bool _restore_from_backup(const std::vector<BackupPair>& backups);

// True when `path` equals a non-empty member of `set` or lies below one (the member followed by
// the path separator). Compares the text, letter case included: "configs" is not under "config".
bool _is_under_any(const std::filesystem::path& path,
                   const std::vector<std::filesystem::path>& set);

// The first-level entries of `root` (absolute, in listing order) that are neither in `skip_abs`
// (exactly) nor under `keep_abs` or `exclude_abs`.
std::vector<std::filesystem::path> _collect_root_entries_for_delete(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& keep_abs = {},
    const std::vector<std::filesystem::path>& exclude_abs = {},
    const std::vector<std::filesystem::path>& skip_abs = {});

// Copies every entry of `paths` that exists, then deletes them. When an update journal is active,
// the pairs are noted in it before the first deletion (safe_delete_paths_keeping_backup notes
// the pairs so far before each deletion). On any failure every copy made is
// put back (also of entries not yet deleted), the backup folder is removed and the result is
// (false, no pairs, no folder). On success the folder is removed when
// `cleanup_backup_on_success`, else handed to the caller. A failure to create the backup folder
// passes to the caller.
SafeDeleteResult _safe_backup_then_delete(const std::vector<std::filesystem::path>& paths,
                                          const std::filesystem::path& root,
                                          bool cleanup_backup_on_success);

// Removes every first-level entry of the working directory that is not protected, without
// backups: folders with failures ignored, files with a missing file ignored; any other failure
// on a file passes to the caller.
void _cleanup_root_except(const std::vector<std::string>& protected_names);

// Deletes, with backups, every first-level entry of the working directory that is not protected.
// The caller owns the result's backup folder.
SafeDeleteResult safe_delete_all_except(const std::vector<std::string>& protected_names);

// Deletes, each with a backup, the listed paths (relative to the working directory) that exist
// and lie strictly inside it, also with the symbolic links of their parent folders resolved.
// Other paths are passed over silently. An entry that is not text, or a failure, puts back what
// was deleted and gives false.
bool safe_delete_paths(const std::vector<Json>& relative_paths);

// The same deletion, but on success the backup folder is kept and handed to the caller with the
// pairs, so that the deleted paths can still be put back when a later step fails. On failure:
// (false, no pairs, no folder), with what was deleted put back.
SafeDeleteResult safe_delete_paths_keeping_backup(const std::vector<Json>& relative_paths);

}  // namespace updater
