#include "transaction/safe_delete.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "fs/tree_copy.hpp"
#include "system/log.hpp"
#include "system/temp_dir.hpp"
#include "transaction/recovery.hpp"
#include "transaction/root_transaction.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The backup folder: in the update workspace when entries rename from the installation into it,
// else in the system's temporary folder.
fs::path make_backup_dir(const fs::path& root) {
    return make_staging_dir(DELETE_BACKUP_PREFIX, root / "update", root);
}

bool is_folder(const fs::path& path) {
    return fs::is_directory(files::symlink_status(path));
}

// Deletes an entry: a folder with everything in it, anything else (a link included) alone.
void delete_entry(const fs::path& path) {
    if (is_folder(path)) {
        files::remove_all(path);
    } else {
        files::remove(path);
    }
}

std::vector<fs::path> absolute_names(const fs::path& root, const std::vector<std::string>& names) {
    std::vector<fs::path> paths;
    for (const auto& name : names) {
        if (!name.empty()) {
            paths.push_back(lexical_absolute(root / path_from_utf8(name)));
        }
    }
    return paths;
}

// Tells the active update journal, if any, which entries are now backed up, before the next one
// is deleted: a run killed from here on is undone by the next start.
void note_in_journal(const fs::path& backup_dir, const std::vector<BackupPair>& pairs) {
    if (UpdateJournal* journal = UpdateJournal::active()) {
        std::vector<JournalBackupPair> noted;
        noted.reserve(pairs.size());
        for (const auto& [entry, backup] : pairs) {
            noted.emplace_back(path_to_utf8(entry), path_to_utf8(backup));
        }
        journal->note_delete_backup(backup_dir, noted);
    }
}

// A deletion that failed part-way: what was deleted is put back and the backup folder removed.
// When something cannot be put back while an update journal notes the backups, the journal and
// the folder stay, so that the next start tries again.
void give_up_deletion(const std::vector<BackupPair>& pairs, const fs::path& backup_dir) {
    if (!_restore_from_backup(pairs)) {
        if (UpdateJournal* journal = UpdateJournal::active()) {
            journal->keep_for_next_start();
            return;
        }
    }
    std::error_code ignored;
    files::remove_all(backup_dir, ignored);
}

std::vector<fs::path> first_level_entries(const fs::path& root) {
    std::vector<fs::path> entries;
    for (const files::FolderEntry& entry : files::list_folder(root)) {
        entries.push_back(entry.path());
    }
    return entries;
}

// Where a listed path really lies: folded against `root`, then with the links of its parent
// folders resolved. Nothing when it does not lie strictly inside the installation, or nothing
// stands there.
std::optional<fs::path> listed_path_inside(const fs::path& root, const fs::path& real_root,
                                           const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;  // no file name holds a NUL; the system would cut the path there
    }
    const fs::path listed = path_from_utf8(text);
    if (names_another_drive_or_server(listed, root)) {
        return std::nullopt;  // Windows: C:x, D:\x, \\server\share
    }
    const fs::path folded = lexical_absolute(root / listed);
    if (!is_strictly_below(folded, root)) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path real_parent = files::canonical(folded.parent_path(), ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::path real = real_parent / folded.filename();
    if (!is_strictly_below(real, real_root) || !path_is_taken(real)) {
        return std::nullopt;
    }
    return real;
}

}  // namespace

fs::path _backup_path(const fs::path& entry, const fs::path& backup_dir, const fs::path& root,
                      std::size_t slot) {
    const fs::path relative = entry.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        throw fs::filesystem_error("entry lies outside the installation", entry, root,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    return backup_dir / std::to_string(slot) / relative;
}

bool _move_to_backup(const fs::path& entry, const fs::path& backup, std::vector<BackupPair>& made) {
    if (!path_is_taken(entry)) {
        return false;
    }
    if (backup == entry || is_strictly_below(backup, entry)) {
        // A folder cannot go into itself, nor be copied into itself without end.
        throw fs::filesystem_error("entry holds the backup folder", entry, backup,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    files::create_directories(backup.parent_path());
    journaled_step();
    std::error_code ec;
    files::rename(entry, backup, ec);
    if (!ec) {
        made.emplace_back(entry, backup);
        return true;
    }
    // Another file system (or a rename refused): copied under a name of its own, which becomes
    // the backup's only once the copy is whole, so that a restore never takes a part copy.
    fs::path partial = backup;
    partial += ".partial";
    if (path_is_taken(partial)) {
        delete_entry(partial);
    }
    copy_tree(entry, partial);
    files::rename(partial, backup);
    made.emplace_back(entry, backup);
    try {
        delete_entry(entry);
    } catch (const fs::filesystem_error&) {
        // A file that stays whole in its place (held open by another program, on Windows) needs
        // no restore: putting the copy back would only meet the same lock.
        if (!is_folder(entry) && path_is_taken(entry)) {
            made.pop_back();
            std::error_code ignored;
            files::remove(backup, ignored);
        }
        throw;
    }
    return true;
}

bool _restore_from_backup(const std::vector<BackupPair>& backups) {
    const fs::path root = fs::current_path();
    bool ok = true;
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        const auto& [listed_entry, backup] = *it;
        try {
            if (!path_is_taken(backup)) {
                continue;
            }
            // What stands at the entry's name is replaced, never written through; the folder it
            // goes back into must be the installation's own.
            const fs::path entry =
                real_location_inside(listed_entry.parent_path(), root) / listed_entry.filename();
            if (!is_folder(backup) && is_folder(entry)) {
                // A folder there now is not replaced by a file.
                throw fs::filesystem_error("cannot replace a folder with a file", entry,
                                           std::make_error_code(std::errc::is_a_directory));
            }
            restore_entry(backup, entry, RestoreBy::move);
        } catch (const std::exception& exc) {
            update_logger->error("恢复 {} 失败: {}", path_to_utf8(listed_entry), exc.what());
            ok = false;
        }
    }
    return ok;
}

bool _is_under_any(const fs::path& path, const std::vector<fs::path>& set) {
    for (const auto& member : set) {
        if (!member.empty() &&
            (path.native() == member.native() || is_strictly_below(path, member))) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> _collect_root_entries_for_delete(const fs::path& root,
                                                       const std::vector<fs::path>& keep_abs,
                                                       const std::vector<fs::path>& exclude_abs,
                                                       const std::vector<fs::path>& skip_abs) {
    std::vector<fs::path> candidates;
    for (const auto& entry : first_level_entries(root)) {
        const fs::path path = lexical_absolute(entry);
        bool skipped = false;
        for (const auto& skip : skip_abs) {
            skipped = skipped || path == skip;
        }
        if (!skipped && !_is_under_any(path, keep_abs) && !_is_under_any(path, exclude_abs)) {
            candidates.push_back(path);
        }
    }
    return candidates;
}

SafeDeleteResult _safe_backup_then_delete(const std::vector<fs::path>& paths, const fs::path& root,
                                          bool cleanup_backup_on_success) {
    const fs::path backup_dir = make_backup_dir(root);
    std::vector<BackupPair> pairs;
    try {
        // Every backup's place is noted before the first entry is moved: a backup exists only
        // once its entry is wholly in it, so the next start puts back exactly what was moved.
        std::vector<BackupPair> planned;
        planned.reserve(paths.size());
        for (const auto& path : paths) {
            planned.emplace_back(path, _backup_path(path, backup_dir, root, planned.size()));
        }
        note_in_journal(backup_dir, planned);
        for (const auto& [entry, backup] : planned) {
            _move_to_backup(entry, backup, pairs);
        }
    } catch (const std::exception& exc) {
        update_logger->error("安全删除失败: {}", describe_failure(exc));
        give_up_deletion(pairs, backup_dir);
        return SafeDeleteResult{};
    }
    if (cleanup_backup_on_success) {
        std::error_code ignored;
        files::remove_all(backup_dir, ignored);
        return SafeDeleteResult{true, std::move(pairs), std::nullopt};
    }
    return SafeDeleteResult{true, std::move(pairs), backup_dir};
}

void _cleanup_root_except(const std::vector<std::string>& protected_names) {
    const fs::path root = fs::current_path();
    const std::vector<fs::path> keep = absolute_names(root, protected_names);
    for (const auto& entry : first_level_entries(root)) {
        if (_is_under_any(lexical_absolute(entry), keep)) {
            continue;
        }
        std::error_code ec;
        if (is_folder(entry)) {
            files::remove_all(entry, ec);  // failures ignored
        } else if (!files::remove(entry, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            throw fs::filesystem_error("cannot remove file", entry, ec);
        }
    }
}

SafeDeleteResult safe_delete_all_except(const std::vector<std::string>& protected_names) {
    const fs::path root = fs::current_path();
    const auto candidates =
        _collect_root_entries_for_delete(root, {}, absolute_names(root, protected_names), {});
    return _safe_backup_then_delete(candidates, root, false);
}

namespace {

// The need of backups of `entries` made in a backup folder of `root`'s (make_backup_dir).
SpaceNeed backup_space(const fs::path& root, const std::vector<fs::path>& entries) {
    const fs::path workspace = root / "update";
    SpaceNeed need{staging_parent(workspace, root), 0};
    if (need.folder == workspace) {
        return need;  // each entry moves into the backup folder by a rename
    }
    for (const fs::path& entry : entries) {
        std::uint64_t bytes = 0;
        try {
            bytes = copied_bytes(entry);
        } catch (const fs::filesystem_error& exc) {
            // An entry that cannot be read through cannot be copied either: the deletion
            // fails on it and says why; the estimate leaves it out.
            update_logger->warn("无法计算备份所需空间: {}", exc.what());
        }
        need.bytes = saturating_add(need.bytes, bytes);
    }
    return need;
}

}  // namespace

SpaceNeed backup_space_for_all_except(const std::vector<std::string>& protected_names) {
    const fs::path root = fs::current_path();
    return backup_space(root, _collect_root_entries_for_delete(
                                  root, {}, absolute_names(root, protected_names), {}));
}

SpaceNeed backup_space_for_paths(const std::vector<Json>& relative_paths) {
    const fs::path root = lexical_absolute(fs::current_path());
    const fs::path real_root = files::canonical(root);
    std::vector<fs::path> entries;
    for (const Json& item : relative_paths) {
        if (!item.is_string()) {
            continue;  // the deletion refuses it
        }
        const auto target = listed_path_inside(root, real_root, item.get<std::string>());
        if (target && std::find(entries.begin(), entries.end(), *target) == entries.end()) {
            entries.push_back(*target);
        }
    }
    return backup_space(root, entries);
}

SafeDeleteResult safe_delete_paths_keeping_backup(const std::vector<Json>& relative_paths) {
    const fs::path root = lexical_absolute(fs::current_path());
    const fs::path backup_dir = make_backup_dir(root);
    std::vector<BackupPair> pairs;
    try {
        const fs::path real_root = files::canonical(root);
        for (const Json& item : relative_paths) {
            if (!item.is_string()) {
                throw std::invalid_argument("path entry is not text: " + json_text(item));
            }
            const auto target = listed_path_inside(root, real_root, item.get<std::string>());
            if (!target) {
                continue;
            }
            const fs::path backup = _backup_path(*target, backup_dir, real_root, pairs.size());
            std::vector<BackupPair> noted = pairs;
            noted.emplace_back(*target, backup);
            note_in_journal(backup_dir, noted);
            _move_to_backup(*target, backup, pairs);
        }
    } catch (const std::exception& exc) {
        update_logger->error("删除失败: {}", describe_failure(exc));
        give_up_deletion(pairs, backup_dir);
        return SafeDeleteResult{};
    }
    return SafeDeleteResult{true, std::move(pairs), backup_dir};
}

bool safe_delete_paths(const std::vector<Json>& relative_paths) {
    const SafeDeleteResult result = safe_delete_paths_keeping_backup(relative_paths);
    if (result.backup_dir) {
        std::error_code ignored;
        files::remove_all(*result.backup_dir, ignored);
    }
    return result.success;
}

}  // namespace updater
