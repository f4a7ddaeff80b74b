#include "strategies/repo_hotfix/resource_backup.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "base/error_trace.hpp"
#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "fs/tree_copy.hpp"
#include "strategies/repo_hotfix/common.hpp"
#include "system/log.hpp"
#include "transaction/recovery.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Tells the active update journal, if any, which resource folders are backed up, before one of
// them is changed: a run killed from here on is undone by the next start.
void note_backups(const fs::path& backup_root, const std::vector<ResourceBackup>& backups) {
    if (UpdateJournal* journal = UpdateJournal::active()) {
        std::vector<JournalBackupPair> pairs;
        // The whole list so far is handed over on every call, not just the newest pair, and in
        // absolute form, so the record does not depend on the working directory of whoever reads
        // it.
        for (const auto& [resource_path, backup_path] : backups) {
            pairs.emplace_back(path_to_utf8(lexical_absolute(resource_path)),
                               path_to_utf8(lexical_absolute(backup_path)));
        }
        journal->note_delete_backup(lexical_absolute(backup_root), pairs);
    }
}

void remove_folder_tree(const fs::path& path) {
    if (!fs::is_directory(files::symlink_status(path))) {
        throw fs::filesystem_error("cannot remove a folder tree: not a folder", path,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    files::remove_all(path);
}

}  // namespace

void _backup_resources_and_cleanup_pipelines(const std::vector<fs::path>& resource_dirs,
                                             const fs::path& backup_root,
                                             std::vector<ResourceBackup>& resource_backups) {
    files::create_directories(backup_root);
    for (std::size_t i = 0; i < resource_dirs.size(); ++i) {
        const fs::path& resource_path = resource_dirs[i];
        // Folders of one last name in different places each get their own backup.
        const fs::path backup_target =
            backup_root / (std::to_string(i + 1) + "_" + text(resource_path.filename()));
        update_logger->info("[步骤5] 备份资源目录: {} -> {}", text(resource_path),
                            text(backup_target));
        if (fs::is_directory(files::symlink_status(backup_target))) {
            files::remove_all(backup_target);
        }
        if (path_is_taken(backup_target)) {
            throw fs::filesystem_error("cannot copy a folder tree", resource_path, backup_target,
                                       std::make_error_code(std::errc::file_exists));
        }
        copy_tree(resource_path, backup_target, TopLink::followed);
        update_logger->info("[步骤5] 资源目录备份完成: {}", text(resource_path));
        resource_backups.push_back({resource_path, backup_target});
        note_backups(backup_root, resource_backups);

        const fs::path pipeline_path = resource_path / "pipeline";
        std::error_code ec;
        if (fs::exists(files::status(pipeline_path, ec))) {
            update_logger->info("[步骤5] 删除旧 pipeline 目录: {}", text(pipeline_path));
            remove_folder_tree(pipeline_path);
            update_logger->info("[步骤5] pipeline 目录删除完成: {}", text(pipeline_path));
        }
    }
}

bool _rollback_resource_backups(const std::vector<ResourceBackup>& resource_backups) {
    if (resource_backups.empty()) {
        update_logger->warn("[步骤5] 没有需要恢复的资源备份");
        return true;
    }
    update_logger->warn("[步骤5] 更新失败，正在恢复 {} 个资源备份目录...", resource_backups.size());
    const fs::path root = fs::current_path();
    std::size_t restore_count = 0;
    bool ok = true;
    // Last pair first, because one folder can be listed twice. Its first backup still has the
    // pipeline folder and its second, made after the removal, does not; going backwards, the
    // complete copy is restored last and stays.
    for (auto it = resource_backups.rbegin(); it != resource_backups.rend(); ++it) {
        const auto& [resource_path, backup_path] = *it;
        if (!path_is_taken(backup_path)) {
            update_logger->warn("[步骤5] 备份路径不存在，跳过恢复: {}", text(backup_path));
            // A missing backup lowers the restored count, as in 1/2, but does not make the result
            // false.
            continue;
        }
        update_logger->info("[步骤5] 恢复资源目录: {} -> {}", text(backup_path),
                            text(resource_path));
        // Caught for each pair, so one folder that cannot be restored does not keep the others
        // from being restored.
        try {
            // What stands at the folder's name is replaced, never written through; the folder
            // it goes back into must be the installation's own.
            restore_entry(backup_path, real_location_inside(resource_path.parent_path(), root) /
                                           resource_path.filename());
            update_logger->info("[步骤5] 资源目录恢复成功: {}", text(resource_path));
            ++restore_count;
        } catch (const std::exception& restore_err) {
            update_logger->error("[步骤5] 恢复资源目录失败: {} -> {}\n{}", text(resource_path),
                                 restore_err.what(), error_trace(restore_err));
            ok = false;
        }
    }
    update_logger->info("[步骤5] 资源备份恢复完成，成功恢复 {}/{} 个目录", restore_count,
                        resource_backups.size());
    return ok;
}

void remove_resource_backup_area(const fs::path& resource_backup_dir) {
    if (!path_is_taken(resource_backup_dir)) {
        return;
    }
    update_logger->info("[步骤5] 清理资源备份目录: {}", text(resource_backup_dir));
    try {
        files::remove_all(resource_backup_dir);
        update_logger->info("[步骤5] 资源备份目录清理完成");
    } catch (const std::exception& cleanup_err) {
        update_logger->warn("[步骤5] 清理资源备份目录失败: {}", cleanup_err.what());
    }
}

}  // namespace updater
