// Deletion with rollback: entries of the installation are moved into a backup folder before they
// are gone from their places, so that they can be put back when a later step fails. The backup
// folder lies in the update workspace, where an entry moves into it by one rename, or, when the
// workspace is missing or on another file system, in the system's temporary folder, where entries
// are copied and then deleted. The full update deletes every top-level entry except its
// protected names; the mirror hotfix deletes the paths its change list names.
//
// Symbolic links are never followed: a link is moved, copied, deleted and restored as a link, and
// a link to a folder is deleted as the link alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fs/tree_copy.hpp"

namespace updater {

// The name of a deletion's backup folder begins with this (see make_backup_dir).
inline constexpr std::string_view DELETE_BACKUP_PREFIX = "halvex_delete_backup_";

// (entry path, backup path): where an entry stood and where its backup lies.
using BackupPair = std::pair<std::filesystem::path, std::filesystem::path>;

struct SafeDeleteResult {
    bool success = false;
    // The pairs in the order the entries were moved aside; empty on failure.
    std::vector<BackupPair> backups;
    // The backup folder, which the caller now owns and removes; absent on failure.
    std::optional<std::filesystem::path> backup_dir;
};

// Where the backup of `entry` goes: `backup_dir`/`slot`/ and its path relative to `root`. Throws
// when `entry` does not lie below `root`. Each pair has a slot of its own, so a folder moved after
// a path inside it never meets that path's backup.
std::filesystem::path _backup_path(const std::filesystem::path& entry,
                                   const std::filesystem::path& backup_dir,
                                   const std::filesystem::path& root, std::size_t slot);

// Moves the entry at `entry` to `backup` (where nothing stands yet) and appends the pair to
// `made`; false, with nothing done, when nothing stands at `entry`. One rename where both lie on
// one file system; otherwise the entry is copied (files with their content, permission bits and
// times, by the kernel; folders with their permission bits and modification times; links as
// their target text) under a name of its own that becomes `backup` once the copy is whole, the pair
// is appended, and the entry is deleted. So a backup exists only when it is complete, and a
// deletion that fails part-way is in `made`. An entry that holds `backup` fails. Failures pass to
// the caller.
bool _move_to_backup(const std::filesystem::path& entry, const std::filesystem::path& backup,
                     std::vector<BackupPair>& made);

// Puts the backups back, the last pair first, each moved back where it lies on its entry's file
// system and copied otherwise. A pair whose backup is gone is passed over; a pair that cannot be
// restored is logged ("恢复 {src} 失败: {exc}") and the others are still restored; the result is
// then false. A kill part-way never leaves a cut file (see restore_entry).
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

// Moves every entry of `paths` that exists into a new backup folder (_move_to_backup). When an
// update journal is active, every backup's place is noted in it before the first entry moves
// (safe_delete_paths_keeping_backup notes the pairs so far and the next before each entry). On
// any failure every entry moved is put back, the backup folder is removed and the result is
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

// What the backups of safe_delete_all_except take, for the check of the free space before an
// update: nothing where the entries rename into the update workspace, else what copying them into
// the system's temporary folder writes (copied_bytes).
SpaceNeed backup_space_for_all_except(const std::vector<std::string>& protected_names);

// The same for safe_delete_paths_keeping_backup and the paths it would act on now.
SpaceNeed backup_space_for_paths(const std::vector<Json>& relative_paths);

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
