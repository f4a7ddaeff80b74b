#include "strategies/repo_hotfix/repo_hotfix.hpp"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/unpack.hpp"
#include "base/error_trace.hpp"
#include "control/process_control.hpp"
#include "control/workspace.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "strategies/repo_hotfix/common.hpp"
#include "strategies/repo_hotfix/hotfix_unpack.hpp"
#include "strategies/repo_hotfix/interface.hpp"
#include "strategies/repo_hotfix/overlay.hpp"
#include "strategies/repo_hotfix/resource_backup.hpp"
#include "system/log.hpp"
#include "transaction/root_transaction.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

const std::string SEPARATOR(50, '=');

// The folders that the hotfix writes below must be the installation's own, not links that lead
// elsewhere.
void require_within_installation(const fs::path& folder, const fs::path& root) {
    if (path_is_taken(folder) && !real_location_is_within(folder, root)) {
        throw fs::filesystem_error("the folder leads outside the installation", folder,
                                   std::make_error_code(std::errc::operation_not_permitted));
    }
}

// What the guarded steps work on: the package (cleaned up at the end), the unpacked tree and the
// bundle it is laid over, the bundle's interface file with the resource folders it names, the
// version stamped into it, and the backup area that the resource folders are copied into.
struct GuardedWork {
    const fs::path& package_path;
    const fs::path& hotfix_root;
    const fs::path& bundle_path;
    const InterfaceData& interface;
    const std::vector<fs::path>& resource_dirs;
    const Json& version;
    const fs::path& resource_backup_dir;
};

// Backup, overlay, version stamp and clean-up: the steps whose failure restores the resource
// folders. Each backup made is appended to `resource_backups` as soon as it exists. Throws on
// failure.
void apply_guarded_steps(const GuardedWork& work, std::vector<ResourceBackup>& resource_backups) {
    update_logger->info("[步骤5] 开始备份资源目录和清理 pipeline 目录...");
    _backup_resources_and_cleanup_pipelines(work.resource_dirs, work.resource_backup_dir,
                                            resource_backups);
    update_logger->info("[步骤5] 资源备份和清理完成，共处理 {} 个资源目录",
                        resource_backups.size());

    // The overlay and the version stamp are one copy onto the root: every file is renamed into
    // place with the old one kept aside, and the journal lets the next start undo a killed run.
    update_logger->info("[步骤5] 开始覆盖项目目录: {} -> {}", text(work.hotfix_root),
                        text(work.bundle_path));
    const fs::path root = fs::current_path();
    OverlayPlan plan =
        plan_overlay(work.hotfix_root, work.bundle_path, root, work.interface.interface_paths);
    RootTransaction transaction(root, std::move(plan.copy.entries));
    lay_overlay(transaction, plan);
    update_logger->info("[步骤5] 项目目录覆盖完成: {}", text(work.bundle_path));

    const InterfaceWriter stamp = [&](const fs::path& path, const std::string& content) {
        transaction.put_content(plan.interface_entries.at(path), content,
                                files::status(path).permissions());
    };
    if (_update_interface_version(work.interface.interface_paths, work.version, stamp)) {
        update_logger->info("[步骤5] interface 配置同步完毕");
    }
    transaction.commit();
    update_logger->info("[步骤5] 热更新文件操作成功完成!");
    update_logger->info(SEPARATOR);

    update_logger->info("[步骤6] 开始清理更新数据...");
    const fs::path metadata_file = work.package_path.parent_path() / METADATA_FILE_NAME;
    update_logger->info("[步骤6] 准备清理: 更新包={}, 元数据={}", text(work.package_path),
                        text(metadata_file));
    cleanup_update_artifacts(work.package_path, metadata_file);
    update_logger->info("[步骤6] 更新数据清理完成");
    update_logger->info(SEPARATOR);
    update_logger->info("[GitHub热更新] 热更新流程全部完成!");
    update_logger->info(SEPARATOR);
}

}  // namespace

StrategyOutcome apply_github_hotfix(const PackageFile& package, const Json& metadata) {
    const fs::path& package_path = package.path();
    update_logger->info(SEPARATOR);
    update_logger->info("[GitHub热更新] 开始执行热更新流程");
    update_logger->info("[GitHub热更新] 更新包路径: {}", text(package_path));
    update_logger->info("[步骤1] 检查Halvex进程状态...");
    if (!ensure_halvex_not_running()) {
        return StrategyOutcome::failure();
    }
    update_logger->info("[步骤1] Halvex进程检查通过，可以继续更新");

    update_logger->info("[步骤2] 验证更新元数据...");
    const Json version = metadata.value("version", Json(""));
    const std::string version_text = json_display(version);
    const std::string package_name = metadata.contains("package_name")
                                         ? json_display(metadata.at("package_name"))
                                         : std::string("unknown");
    update_logger->info("[步骤2] 元数据验证通过 - 版本: {}, 包名: {}", version_text, package_name);
    update_logger->info("[步骤3] 准备解压更新包: 版本={}, 包名={}", version_text, package_name);

    const fs::path root = fs::current_path();
    const fs::path hotfix_dir = root / "hotfix";
    update_logger->info("[步骤3] 准备解压到 hotfix 目录: {}", text(hotfix_dir));
    require_within_installation(hotfix_dir, root);
    // Names the files of the unpack before the first is written, then backup/resource/, each
    // resource backup and the overlay's plan; cleared once the bundle is the new one and the
    // backups are gone, or once the run has undone its changes (the unpacked files then stay in
    // hotfix/, as they always have). A run killed before it committed is undone by the next
    // start, its unpacked files included; one killed after is finished.
    UpdateJournal journal(root);
    std::optional<fs::path> hotfix_root;
    try {
        hotfix_root = _extract_zip_to_hotfix_dir(package, hotfix_dir);
    } catch (const InsufficientSpace& exc) {
        // A full disk passes: the package and its metadata stay for the next start.
        journal.clear();
        report_insufficient_space(exc);
        return StrategyOutcome::failure_and_restart();
    }
    if (!hotfix_root) {
        journal.clear();
        update_logger->error("[步骤3] 解压更新包失败");
        return StrategyOutcome::failure();
    }
    update_logger->info("[步骤3] 更新包解压完成，根目录: {}", text(*hotfix_root));

    update_logger->info("[步骤4] 获取 Bundle 路径...");
    const std::optional<fs::path> bundle_path = _get_bundle_path_from_metadata(metadata);
    if (!bundle_path) {
        journal.clear();
        update_logger->warn("[步骤4] Bundle 配置不存在，跳过热更新");
        return StrategyOutcome::failure();
    }
    update_logger->info("[步骤4] Bundle 路径获取成功: {}", text(*bundle_path));

    update_logger->info("[步骤5] 使用安全覆盖模式进行热更新");
    std::error_code ec;
    if (!fs::exists(files::status(*hotfix_root, ec))) {
        journal.clear();
        update_logger->error("[步骤5] hotfix 目录不存在，无法覆盖");
        return StrategyOutcome::failure();
    }
    update_logger->info("[步骤5] 验证 hotfix 目录存在: {}", text(*hotfix_root));

    const fs::path resource_backup_dir = root / "backup" / "resource";
    update_logger->info("[步骤5] 创建资源备份目录: {}", text(resource_backup_dir));
    require_within_installation(resource_backup_dir.parent_path(), root);
    require_within_installation(resource_backup_dir, root);
    // Named before it is made: a run killed in between leaves nothing that the next start does
    // not remove.
    journal.note_delete_backup(resource_backup_dir, {});
    files::create_directories(resource_backup_dir);
    StrategyOutcome result = StrategyOutcome::failure();
    try {
        update_logger->info("[步骤5] 读取 interface 配置文件...");
        const InterfaceData interface = _load_interface_data(*bundle_path);
        const std::vector<fs::path> resource_dirs =
            _get_resource_dirs_from_interface(interface.data);
        update_logger->info("[步骤5] 获取到 {} 个资源目录", resource_dirs.size());

        std::vector<ResourceBackup> resource_backups;
        try {
            apply_guarded_steps({.package_path = package_path,
                                 .hotfix_root = *hotfix_root,
                                 .bundle_path = *bundle_path,
                                 .interface = interface,
                                 .resource_dirs = resource_dirs,
                                 .version = version,
                                 .resource_backup_dir = resource_backup_dir},
                                resource_backups);
            result = StrategyOutcome::success();
        } catch (const std::exception& e) {
            update_logger->error("[步骤5] 热更新过程中出现错误: {}", e.what());
            if (_rollback_resource_backups(resource_backups)) {
                // Restored: a run killed while the backups go must not restore from what is
                // left of them.
                journal.note_delete_backup(resource_backup_dir, {});
            } else {
                journal.keep_for_next_start();
            }
            update_logger->error("[GitHub热更新] 热更新失败，详细信息:\n{}", error_trace(e));
            update_logger->error(SEPARATOR);
        }
        if (journal.kept()) {
            return result;  // the backups stay for the next start's restore
        }
    } catch (...) {
        // An interface value that is not an object ends the run through the top-level failure
        // handler; backup/resource/ still goes.
        remove_resource_backup_area(resource_backup_dir);
        journal.clear();
        throw;
    }
    // The journal still names backup/resource/ (the run committed, or restored everything): a
    // run killed while it is removed has the next start remove the rest.
    remove_resource_backup_area(resource_backup_dir);
    journal.clear();
    return result;
}

}  // namespace updater
