#include "strategies/repo_hotfix/repo_hotfix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "archive/unpack.hpp"
#include "base/error_trace.hpp"
#include "base/lexical_path.hpp"
#include "control/process_control.hpp"
#include "control/workspace.hpp"
#include "fs/fs_ops.hpp"
#include "fs/tree_copy.hpp"
#include "strategies/repo_hotfix/repo_hotfix_unpack.hpp"
#include "system/log.hpp"
#include "transaction/recovery.hpp"
#include "transaction/root_transaction.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;
namespace cj = commented_json;

namespace {

const std::string SEPARATOR(50, '=');

// The bundle's interface file holds a value that is neither empty nor an object.
class InterfaceTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string text(const fs::path& path) {
    return path_to_utf8(path);
}

// The file written once, whole, by the codec's writer: the text sink of the version stamp.
struct StampSink {
    fs::path path;
    const InterfaceWriter& writer;
    void write(const std::string& content) const {
        if (writer) {
            writer(path, content);
        } else {
            write_file_atomically(path, content);
        }
    }
};

// `path` folded to its plain form: no "./" in front, no doubled or trailing separators.
fs::path normalised(const fs::path& path) {
    fs::path result = path.lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

// Whether a resource folder may be backed up and have its pipeline folder removed. Warns and
// gives false for the installation root itself, a folder inside backup/ (where the backups go)
// and one that resolves outside the installation.
bool is_usable_resource_dir(const fs::path& resource_path, const fs::path& root) {
    std::error_code ec;
    const char* problem = nullptr;
    if (!real_location_is_within(resource_path, root)) {
        problem = "[步骤5] 资源目录不在安装目录内，跳过: {}";
    } else if (fs::equivalent(resource_path, root, ec)) {
        problem = "[步骤5] 资源目录为安装根目录本身，跳过: {}";
    } else if (real_location_is_within(resource_path, root / "backup")) {
        problem = "[步骤5] 资源目录位于 backup 目录内，跳过: {}";
    }
    if (problem != nullptr) {
        update_logger->warn(fmt::runtime(problem), text(resource_path));
        return false;
    }
    return true;
}

// Tells the active update journal, if any, which resource folders are backed up, before one of
// them is changed: a run killed from here on is undone by the next start.
void note_backups(const fs::path& backup_root, const std::vector<ResourceBackup>& backups) {
    if (UpdateJournal* journal = UpdateJournal::active()) {
        std::vector<JournalBackupPair> pairs;
        for (const auto& [resource_path, backup_path] : backups) {
            pairs.emplace_back(path_to_utf8(lexical_absolute(resource_path)),
                               path_to_utf8(lexical_absolute(backup_path)));
        }
        journal->note_delete_backup(lexical_absolute(backup_root), pairs);
    }
}

void remove_folder_tree(const fs::path& path) {
    if (!fs::is_directory(fs::symlink_status(path))) {
        throw fs::filesystem_error("cannot remove a folder tree: not a folder", path,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    fs::remove_all(path);
}

// The overlay as a copy onto the installation root: the hotfix tree's entries below the bundle,
// then, for the version stamp, each interface file of the bundle that the tree does not bring.
struct OverlayPlan {
    TreeCopyPlan copy;
    std::vector<fs::path> sources;  // per entry: the file to put there; empty: none
    std::map<fs::path, std::size_t> interface_entries;  // interface path -> entry
};

// Refuses what the overlay never copies or writes through: a link or special file in the hotfix
// tree, and a link standing in the bundle where the overlay would write.
void check_overlay_entry(const fs::path& source, const fs::path& dest, bool folder) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_symlink(status) || (!fs::is_directory(status) && !fs::is_regular_file(status))) {
        throw fs::filesystem_error(fs::is_symlink(status) ? "refusing to copy the symbolic link"
                                                          : "cannot copy a special file",
                                   source, std::make_error_code(std::errc::invalid_argument));
    }
    if (folder || fs::is_symlink(fs::symlink_status(dest))) {
        refuse_symbolic_link(dest);
    }
}

OverlayPlan plan_overlay(const fs::path& hotfix_root, const fs::path& bundle_path,
                         const fs::path& root, const std::vector<fs::path>& interface_paths) {
    // Entries are named from the installation root, so that the next start can undo them.
    const fs::path bundle_rel = fs::canonical(bundle_path).lexically_relative(fs::canonical(root));
    if (bundle_rel.empty() || *bundle_rel.begin() == "..") {
        throw fs::filesystem_error("the bundle lies outside the installation", bundle_path,
                                   std::make_error_code(std::errc::operation_not_permitted));
    }
    std::string prefix;
    for (const fs::path& part : bundle_rel) {
        if (part != ".") {
            prefix += path_to_utf8(part) + "/";
        }
    }
    OverlayPlan plan{plan_tree_copy(hotfix_root, bundle_path), {}, {}};
    for (CopyPlanEntry& entry : plan.copy.entries) {
        const fs::path below = path_from_utf8(entry.rel);
        check_overlay_entry(hotfix_root / below, bundle_path / below, entry.folder);
        plan.sources.push_back(entry.folder ? fs::path() : hotfix_root / below);
        entry.rel = prefix + entry.rel;
    }
    for (const fs::path& path : interface_paths) {
        const std::string rel = prefix + path_to_utf8(path.filename());
        const auto put = std::find_if(plan.copy.entries.begin(), plan.copy.entries.end(),
                                      [&rel](const CopyPlanEntry& e) { return e.rel == rel; });
        if (put != plan.copy.entries.end()) {
            plan.interface_entries[path] =
                static_cast<std::size_t>(put - plan.copy.entries.begin());
        } else if (path_is_taken(path) && !fs::is_directory(fs::symlink_status(path))) {
            plan.interface_entries[path] = plan.copy.entries.size();
            plan.copy.entries.push_back({false, rel, true});
            plan.sources.emplace_back();  // written by the stamp, if at all
        }
    }
    return plan;
}

// Makes the folders and puts the files of the hotfix tree (the stamp's own entries wait).
void lay_overlay(RootTransaction& transaction, const OverlayPlan& plan) {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        if (transaction.plan()[i].folder) {
            transaction.make_folder(i);
        } else if (!plan.sources[i].empty()) {
            transaction.put_file(i, plan.sources[i]);
        }
    }
}

}  // namespace

InterfaceData _load_interface_data(const fs::path& bundle_path) {
    InterfaceData result{{bundle_path / "interface.jsonc", bundle_path / "interface.json"},
                         cj::json::object()};
    for (const fs::path& path : result.interface_paths) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            continue;
        }
        update_logger->info("[步骤5] 找到 interface 文件: {}", text(path));
        cj::json data = _read_config_file(path);
        if (!json_is_empty(data)) {
            update_logger->info("[步骤5] 成功读取 interface 配置");
            result.data = std::move(data);
            return result;
        }
    }
    update_logger->warn("[步骤5] 未找到有效的 interface 配置文件");
    return result;
}

std::vector<fs::path> _get_resource_dirs_from_interface(const cj::json& interface_data) {
    if (!interface_data.is_object()) {
        throw InterfaceTypeError("the interface value is not a JSON object: " +
                                 json_display(interface_data));
    }
    std::vector<fs::path> resource_dirs;
    const auto resources = interface_data.find("resource");
    if (resources == interface_data.end() || !resources->is_array()) {
        return resource_dirs;
    }
    const fs::path root = fs::current_path();
    std::set<std::string> seen;
    for (const auto& resource : *resources) {
        if (!resource.is_object()) {
            continue;
        }
        const auto paths = resource.find("path");
        if (paths == resource.end() || !paths->is_array()) {
            continue;
        }
        for (const auto& raw : *paths) {
            if (!raw.is_string()) {
                continue;
            }
            std::string path_text = raw.get<std::string>();
            if (!seen.insert(path_text).second) {
                continue;
            }
            for (auto at = path_text.find("{PROJECT_DIR}"); at != std::string::npos;
                 at = path_text.find("{PROJECT_DIR}", at + 1)) {
                path_text.replace(at, std::string_view("{PROJECT_DIR}").size(), ".");
            }
            const fs::path resource_path = normalised(path_from_utf8(path_text));
            std::error_code ec;
            if (fs::is_directory(resource_path, ec) &&
                is_usable_resource_dir(resource_path, root)) {
                resource_dirs.push_back(resource_path);
            }
        }
    }
    return resource_dirs;
}

void _backup_resources_and_cleanup_pipelines(const std::vector<fs::path>& resource_dirs,
                                             const fs::path& backup_root,
                                             std::vector<ResourceBackup>& resource_backups) {
    fs::create_directories(backup_root);
    for (std::size_t i = 0; i < resource_dirs.size(); ++i) {
        const fs::path& resource_path = resource_dirs[i];
        // Folders of one last name in different places each get their own backup.
        const fs::path backup_target =
            backup_root / (std::to_string(i + 1) + "_" + text(resource_path.filename()));
        update_logger->info("[步骤5] 备份资源目录: {} -> {}", text(resource_path),
                            text(backup_target));
        if (fs::is_directory(fs::symlink_status(backup_target))) {
            fs::remove_all(backup_target);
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
        if (fs::exists(pipeline_path, ec)) {
            update_logger->info("[步骤5] 删除旧 pipeline 目录: {}", text(pipeline_path));
            remove_folder_tree(pipeline_path);
            update_logger->info("[步骤5] pipeline 目录删除完成: {}", text(pipeline_path));
        }
    }
}

void _overlay_hotfix_onto_bundle(const fs::path& hotfix_root, const fs::path& bundle_path) {
    const fs::path root = fs::current_path();
    OverlayPlan plan = plan_overlay(hotfix_root, bundle_path, root, {});
    RootTransaction transaction(root, std::move(plan.copy.entries));
    lay_overlay(transaction, plan);
    transaction.commit();
}

bool _update_interface_version(const std::vector<fs::path>& interface_paths, const Json& version,
                               const InterfaceWriter& write) {
    const cj::json new_version(version);
    update_logger->info("[步骤5] 开始更新 interface 配置文件中的版本号为: {}",
                        json_display(new_version));
    for (const fs::path& path : interface_paths) {
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            continue;
        }
        cj::json data = _read_config_file(path);
        if (json_is_empty(data)) {
            continue;
        }
        if (!data.is_object()) {
            throw InterfaceTypeError("the interface value is not a JSON object: " +
                                     json_display(data));
        }
        const auto old = data.find("version");
        const std::string old_version = old == data.end() ? "unknown" : json_display(*old);
        data["version"] = new_version;  // in its place, or appended last

        // A link at the file's name is followed while it stays in the installation.
        const fs::path place = real_location_inside(path, fs::current_path());
        const fs::perms mode = fs::status(place).permissions();
        cj::DumpOptions options;
        options.indent = 4;
        options.ensure_ascii = false;
        // Through the transaction the entry is named by its listed path, which the transaction
        // has already checked; a write of its own goes to the real location.
        StampSink sink{write ? path : place, write};
        cj::dump(data, sink, options);
        fs::permissions(place, mode, fs::perm_options::replace, ec);  // the new file keeps the mode

        update_logger->info("[步骤5] 版本号更新成功: {} ({} -> {})", text(path.filename()),
                            old_version, json_display(new_version));
        return true;
    }
    update_logger->warn("[步骤5] 未能更新 interface 配置文件中的版本号");
    return false;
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
    for (auto it = resource_backups.rbegin(); it != resource_backups.rend(); ++it) {
        const auto& [resource_path, backup_path] = *it;
        if (!path_is_taken(backup_path)) {
            update_logger->warn("[步骤5] 备份路径不存在，跳过恢复: {}", text(backup_path));
            continue;
        }
        update_logger->info("[步骤5] 恢复资源目录: {} -> {}", text(backup_path),
                            text(resource_path));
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

namespace {

// Removes backup/resource/ when it exists; a failure is only logged.
void remove_resource_backup_area(const fs::path& resource_backup_dir) {
    if (!path_is_taken(resource_backup_dir)) {
        return;
    }
    update_logger->info("[步骤5] 清理资源备份目录: {}", text(resource_backup_dir));
    try {
        fs::remove_all(resource_backup_dir);
        update_logger->info("[步骤5] 资源备份目录清理完成");
    } catch (const std::exception& cleanup_err) {
        update_logger->warn("[步骤5] 清理资源备份目录失败: {}", cleanup_err.what());
    }
}

// The folders that the hotfix writes below must be the installation's own, not links that lead
// elsewhere.
void require_within_installation(const fs::path& folder, const fs::path& root) {
    if (path_is_taken(folder) && !real_location_is_within(folder, root)) {
        throw fs::filesystem_error("the folder leads outside the installation", folder,
                                   std::make_error_code(std::errc::operation_not_permitted));
    }
}

// Backup, overlay, version stamp and clean-up: the steps whose failure restores the resource
// folders. Gives true, or throws.
void apply_guarded_steps(const fs::path& package_path, const fs::path& hotfix_root,
                         const fs::path& bundle_path, const std::vector<fs::path>& resource_dirs,
                         const InterfaceData& interface, const Json& version,
                         const fs::path& resource_backup_dir,
                         std::vector<ResourceBackup>& resource_backups) {
    update_logger->info("[步骤5] 开始备份资源目录和清理 pipeline 目录...");
    _backup_resources_and_cleanup_pipelines(resource_dirs, resource_backup_dir, resource_backups);
    update_logger->info("[步骤5] 资源备份和清理完成，共处理 {} 个资源目录",
                        resource_backups.size());

    // The overlay and the version stamp are one copy onto the root: every file is renamed into
    // place with the old one kept aside, and the journal lets the next start undo a killed run.
    update_logger->info("[步骤5] 开始覆盖项目目录: {} -> {}", text(hotfix_root), text(bundle_path));
    const fs::path root = fs::current_path();
    OverlayPlan plan = plan_overlay(hotfix_root, bundle_path, root, interface.interface_paths);
    RootTransaction transaction(root, std::move(plan.copy.entries));
    lay_overlay(transaction, plan);
    update_logger->info("[步骤5] 项目目录覆盖完成: {}", text(bundle_path));

    const InterfaceWriter stamp = [&](const fs::path& path, const std::string& content) {
        transaction.put_content(plan.interface_entries.at(path), content,
                                fs::status(path).permissions());
    };
    if (_update_interface_version(interface.interface_paths, version, stamp)) {
        update_logger->info("[步骤5] interface 配置同步完毕");
    }
    transaction.commit();
    update_logger->info("[步骤5] 热更新文件操作成功完成!");
    update_logger->info(SEPARATOR);

    update_logger->info("[步骤6] 开始清理更新数据...");
    const fs::path metadata_file = package_path.parent_path() / METADATA_FILE_NAME;
    update_logger->info("[步骤6] 准备清理: 更新包={}, 元数据={}", text(package_path),
                        text(metadata_file));
    cleanup_update_artifacts(package_path, metadata_file);
    update_logger->info("[步骤6] 更新数据清理完成");
    update_logger->info(SEPARATOR);
    update_logger->info("[GitHub热更新] 热更新流程全部完成!");
    update_logger->info(SEPARATOR);
}

}  // namespace

StrategyOutcome apply_github_hotfix(const fs::path& package_path, const Json& metadata) {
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
        hotfix_root = _extract_zip_to_hotfix_dir(package_path, hotfix_dir);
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
    if (!fs::exists(*hotfix_root, ec)) {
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
    fs::create_directories(resource_backup_dir);
    StrategyOutcome result = StrategyOutcome::failure();
    try {
        update_logger->info("[步骤5] 读取 interface 配置文件...");
        const InterfaceData interface = _load_interface_data(*bundle_path);
        const std::vector<fs::path> resource_dirs =
            _get_resource_dirs_from_interface(interface.data);
        update_logger->info("[步骤5] 获取到 {} 个资源目录", resource_dirs.size());

        std::vector<ResourceBackup> resource_backups;
        try {
            apply_guarded_steps(package_path, *hotfix_root, *bundle_path, resource_dirs, interface,
                                version, resource_backup_dir, resource_backups);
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
