#include "strategies/full_update.hpp"

#include <fmt/format.h>

#include <system_error>

#include "archive/unpack.hpp"
#include "archive/zip_archive.hpp"
#include "base/lexical_path.hpp"
#include "control/process_control.hpp"
#include "control/workspace.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "system/console.hpp"
#include "system/log.hpp"
#include "transaction/tree_onto_root.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// A temporary folder that this update owns: removed, ignoring failures, on every way out.
class OwnedFolder {
  public:
    explicit OwnedFolder(std::optional<fs::path> path) : path_(std::move(path)) {}
    ~OwnedFolder() {
        if (path_) {
            std::error_code ignored;
            files::remove_all(*path_, ignored);
        }
    }
    // The folder stays: an update journal still needs it.
    void release() { path_.reset(); }
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

  private:
    std::optional<fs::path> path_;
};

// The members of the package that are missing from its unpacked tree. A member that fails to
// unpack leaves nothing at its path (a partly written file is removed), so a member whose path
// holds no entry of its kind is one that failed.
std::vector<std::string> members_missing_from(const PackageFile& package, const fs::path& tree) {
    ZipArchive archive(package, NameEncoding::utf8);
    std::vector<std::string> missing;
    for (const ZipMember& member : archive.members()) {
        const auto components = member_path_components(member.name);
        fs::path path = tree;
        for (const auto& component : components) {
            path /= path_from_utf8(component);
        }
        const bool is_folder = is_folder_member(member);
        std::error_code ec;
        const fs::file_status status = files::symlink_status(path, ec);
        const bool present = is_folder ? fs::is_directory(status)
                                       : !components.empty() && fs::is_regular_file(status);
        if (!present) {
            missing.emplace_back(member.name);
        }
    }
    return missing;
}

// True when every member of the package reached the unpacked tree; otherwise says which did not.
bool every_member_unpacked(const PackageFile& package, const fs::path& tree) {
    std::vector<std::string> missing;
    try {
        missing = members_missing_from(package, tree);
    } catch (const std::exception& exc) {
        update_logger->error("全量更新包无法再次读取: {}", exc.what());
        return false;
    }
    if (missing.empty()) {
        return true;
    }
    const std::string text =
        fmt::format("全量更新已取消：{} 个文件解压失败，安装目录未做任何改动", missing.size());
    console_line("[解压] ✗ " + text);
    update_logger->error("{}: {}", text, repr_list(missing));
    return false;
}

}  // namespace

void _increment_attempts(Json& metadata, const fs::path& metadata_path) {
    raise_attempts(metadata);
    save_update_metadata(metadata_path, metadata);
}

void _handle_full_update_failure(const fs::path& metadata_path, Json& metadata,
                                 const std::vector<BackupPair>* backups) {
    if (backups != nullptr && !backups->empty()) {
        try {
            _cleanup_root_except(FULL_UPDATE_EXCLUDES);
        } catch (const std::exception& exc) {
            // The restore below replaces what stands in the way where it can; giving up here
            // would leave the installation without its files and Halvex not started.
            update_logger->error("清理安装目录失败: {}", exc.what());
        }
        if (!_restore_from_backup(*backups)) {
            if (UpdateJournal* journal = UpdateJournal::active()) {
                journal->keep_for_next_start();
            }
        }
    }
    // The installation is back as it was: nothing is left for the next start to undo (unless a
    // restore failed above, and the journal is kept).
    if (UpdateJournal* journal = UpdateJournal::active()) {
        journal->clear();
    }
    _increment_attempts(metadata, metadata_path);
}

StrategyOutcome perform_full_update(const PackageFile& package, const fs::path& metadata_path,
                                    Json& metadata) {
    if (!ensure_halvex_not_running()) {
        return StrategyOutcome::failure();
    }
    // The deletion's backup pairs and the copy's plan go into this journal before the first
    // change to the installation; a run killed before the journal is cleared is undone by the
    // next start.
    UpdateJournal journal(fs::current_path());
    if (metadata.is_null()) {
        metadata = Json::object();
    }
    const auto extracted =
        _extract_zip_to_temp(package, {backup_space_for_all_except(FULL_UPDATE_EXCLUDES)});
    if (!extracted) {
        _handle_full_update_failure(metadata_path, metadata);
        return StrategyOutcome::failure_and_restart();
    }
    const OwnedFolder extraction_folder(extracted);
    if (!every_member_unpacked(package, *extracted)) {
        _handle_full_update_failure(metadata_path, metadata);
        return StrategyOutcome::failure_and_restart();
    }

    SafeDeleteResult deletion = safe_delete_all_except(FULL_UPDATE_EXCLUDES);
    if (!deletion.success) {
        _handle_full_update_failure(metadata_path, metadata);
        return StrategyOutcome::failure_and_restart();
    }
    OwnedFolder backup_folder(deletion.backup_dir);
    try {
        move_temp_to_root(*extracted, false);
    } catch (const std::exception& exc) {
        update_logger->error("覆盖目录失败: {}", describe_failure(exc));
        _handle_full_update_failure(metadata_path, metadata, &deletion.backups);
        if (journal.kept()) {
            backup_folder.release();
        }
        return StrategyOutcome::failure_and_restart();
    }
    journal.clear();
    if (journal.kept()) {
        backup_folder.release();  // on probation: the backups undo the update if it fails
    }
    return StrategyOutcome::success();
}

}  // namespace updater
