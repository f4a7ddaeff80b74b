#include "transaction/recovery.hpp"

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/lexical_path.hpp"
#include "fs/file_system.hpp"
#include "fs/fs_ops.hpp"
#include "fs/reserved_names.hpp"
#include "fs/tree_copy.hpp"
#include "system/log.hpp"
#include "system/owner_mark.hpp"
#include "system/sha256.hpp"
#include "transaction/root_transaction.hpp"
#include "transaction/safe_delete.hpp"
#include "transaction/update_journal.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The names beside `entry` that a restore uses: the new entry while it is written, and the entry
// that stood there while the new one is renamed into place. Fixed per entry (short, whatever the
// entry's name), so that a restore run again after a kill finds what the killed one left.
std::pair<fs::path, fs::path> restore_names(const fs::path& entry) {
    const fs::path folder = entry.parent_path();
    const std::string key = sha256_hex(path_to_utf8(entry.filename())).substr(0, 16);
    return {folder / (std::string(RESERVED_NAME_PREFIX) + "restore_new_" + key),
            folder / (std::string(RESERVED_NAME_PREFIX) + "restore_old_" + key)};
}

}  // namespace

void remove_restore_leftovers(const fs::path& entry) {
    const auto [fresh, old] = restore_names(entry);
    for (const fs::path& left : {fresh, old}) {
        if (path_is_taken(left)) {
            files::remove_all(left);
        }
    }
}

void restore_entry(const fs::path& backup, const fs::path& entry, RestoreBy how) {
    const fs::path folder = entry.parent_path();
    if (!folder.empty()) {
        files::create_directories(folder);
    }
    remove_restore_leftovers(entry);
    const auto [fresh, old] = restore_names(entry);
    const auto is_folder = [](const fs::path& path) {
        return fs::is_directory(files::symlink_status(path));
    };
    // A folder cannot be renamed over (or onto) something else: what stands is moved aside
    // first, and removed once the restored entry is in its place.
    const bool swap = path_is_taken(entry) && (is_folder(entry) || is_folder(backup));
    if (how == RestoreBy::move) {
        // The backup itself goes back by one rename, where it lies on the entry's file system.
        std::error_code ec;
        if (!swap) {
            files::rename(backup, entry, ec);
            if (!ec) {
                return;
            }
        } else {
            files::rename(entry, old);
            files::rename(backup, entry, ec);
            if (!ec) {
                files::remove_all(old);
                return;
            }
            files::rename(old, entry);  // as it stood; the copy below takes over
        }
    }
    try {
        copy_tree(backup, fresh);
        if (!swap) {
            files::rename(fresh, entry);
            return;
        }
        files::rename(entry, old);
        try {
            files::rename(fresh, entry);
        } catch (...) {
            std::error_code ignored;
            files::rename(old, entry, ignored);
            throw;
        }
    } catch (...) {
        std::error_code ignored;
        files::remove_all(fresh, ignored);
        throw;
    }
    files::remove_all(old);
}

namespace {

bool remove_leftovers_beside(const fs::path& entry) {
    try {
        remove_restore_leftovers(entry);
        return true;
    } catch (const std::exception& exc) {
        update_logger->error("恢复 {} 失败: {}", path_to_utf8(entry), exc.what());
        return false;
    }
}

// Puts the backup pairs back, the last first, each moved back where it can be. A pair whose backup
// is gone is passed over (reported when its entry is gone too); gives false when a restore
// failed otherwise.
bool restore_pairs(const fs::path& root, const fs::path& folder,
                   const std::vector<JournalBackupPair>& pairs) {
    bool ok = true;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        const fs::path entry = path_from_utf8(it->first);
        const fs::path backup = path_from_utf8(it->second);
        if (!is_strictly_below(lexical_absolute(entry), lexical_absolute(root)) ||
            !is_strictly_below(lexical_absolute(backup), lexical_absolute(folder))) {
            update_logger->error("更新日志中的备份条目不在安装目录或备份目录内，已跳过: {} <- {}",
                                 it->first, it->second);
            continue;
        }
        if (!path_is_taken(backup)) {
            // An entry that was never moved aside stands where it stood, and one that a killed
            // restore had already moved back has only that restore's leftovers beside it.
            if (!path_is_taken(entry)) {
                update_logger->error("备份已不存在，无法恢复: {} <- {}", it->first, it->second);
            } else if (!remove_leftovers_beside(entry)) {
                ok = false;
            }
            continue;
        }
        try {
            // What stands at the entry's name is replaced, never written through; the folder it
            // goes back into must be the installation's own.
            restore_entry(backup,
                          real_location_inside(entry.parent_path(), root) / entry.filename(),
                          RestoreBy::move);
        } catch (const std::exception& exc) {
            update_logger->error("恢复 {} 失败: {}", it->first, exc.what());
            ok = false;
        }
    }
    return ok;
}

void remove_backup_folder(const fs::path& root, const JournalRecord& record) {
    if (!record.delete_backup_folder) {
        return;
    }
    const fs::path folder = path_from_utf8(*record.delete_backup_folder);
    // A deletion's folder in the system's temporary folder, or the repository hotfix's resource
    // backups in the installation.
    if (path_to_utf8(folder.filename()).starts_with(DELETE_BACKUP_PREFIX) ||
        lexical_absolute(folder) == lexical_absolute(root / "backup" / "resource")) {
        std::error_code ignored;
        files::remove_all(folder, ignored);
    }
}

// Removes the files that an unfinished unpack may have written (a link stands for itself; a
// folder, which the unpack never writes as a file, is left; nothing is removed through a link
// that leads out of the installation). False when one could not go.
bool remove_unpacked(const fs::path& root, const std::vector<std::string>& files) {
    bool ok = true;
    for (const std::string& rel : files) {
        const fs::path path = root / path_from_utf8(rel);
        std::error_code ec;
        if (fs::is_directory(files::symlink_status(path, ec)) ||
            !real_location_is_within(path.parent_path(), root)) {
            continue;
        }
        if (!files::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
            update_logger->error("删除被中断的解压写入的文件失败: {} -> {}", path_to_utf8(path),
                                 ec.message());
            ok = false;
        }
    }
    return ok;
}

// A run killed while it wrote its first journal leaves the unpublished copy and no journal; it
// had changed nothing yet. A copy that a live run is still writing is left alone.
void remove_unpublished_journal(const fs::path& file) {
    fs::path unpublished = file;
    unpublished += ".new";
    if (!path_is_taken(unpublished)) {
        return;
    }
    try {
        if (!owner_is_gone(journal_from_text(read_whole_file(unpublished)).owner)) {
            return;
        }
    } catch (const std::exception&) {
        // cut off part-way: its writer died
    }
    std::error_code ignored;
    files::remove(unpublished, ignored);
}

}  // namespace

namespace {

// Undoes the update of `record` on `root`: the copy, then the deletion's backups, then the files
// of an unpack. False when something could not be put back (logged).
bool undo_update(const fs::path& root, const JournalRecord& record, CreatedFolders created) {
    bool ok = true;
    if (!record.copy_tag.empty()) {
        ok = undo_copy(root, record.copy_tag, record.copy_entries, created);
    }
    if (record.delete_backup_folder) {
        const fs::path backup_folder = path_from_utf8(*record.delete_backup_folder);
        if (!path_is_taken(backup_folder) && !record.delete_backup_pairs.empty()) {
            update_logger->error("删除前的备份目录已不存在，只能恢复仍可恢复的部分: {}",
                                 backup_folder.string());
        }
        ok &= restore_pairs(root, backup_folder, record.delete_backup_pairs);
    }
    ok &= remove_unpacked(root, record.unpacked);
    return ok;
}

// The journal file of `root` and what it holds; nothing when there is none or it cannot be read
// (an unreadable one is deleted: it can guide nothing).
std::optional<JournalRecord> read_journal(const fs::path& root) {
    const fs::path file = UpdateJournal::file_path(root);
    if (!path_is_taken(file)) {
        remove_unpublished_journal(file);
        return std::nullopt;
    }
    try {
        return journal_from_text(read_whole_file(file));
    } catch (const std::exception& exc) {
        update_logger->error("更新日志无法读取，已删除: {} -> {}", file.string(), exc.what());
        files::remove(file);
        return std::nullopt;
    }
}

// After the journal's work is done (`ok`) its backups and the journal go; otherwise both stay for
// the next start.
bool close_journal(const fs::path& root, const JournalRecord& record, bool ok) {
    if (!ok) {
        update_logger->error("被中断的更新未能完全恢复，更新日志保留，下次启动时再试: {}",
                             UpdateJournal::file_path(root).string());
        return false;
    }
    remove_backup_folder(root, record);
    UpdateJournal(root).clear();
    return true;
}

}  // namespace

InterruptedUpdate recover_interrupted_update() {
    try {
        const fs::path root = fs::current_path();
        const std::optional<JournalRecord> record = read_journal(root);
        if (!record) {
            return {};
        }
        InterruptedUpdate found;
        if (record->delete_backup_folder) {
            found.needed_backup = path_from_utf8(*record->delete_backup_folder);
        }
        if (!owner_is_gone(record->owner)) {
            update_logger->warn("另一个更新程序 ({}) 正在更新此安装目录，不做恢复",
                                owner_mark_text(record->owner));
            found.owner_running = true;
            return found;
        }
        if (record->probation) {
            found.probation = record->probation;
            return found;
        }
        bool ok = true;
        if (record->committed) {
            update_logger->warn("上次更新在收尾时被中断，新版本已完整写入，正在完成收尾");
            ok = finish_copy(root, record->copy_tag, record->copy_entries);
        } else {
            update_logger->warn("上次更新被中断（{}），正在将安装目录恢复为更新前的版本",
                                owner_mark_text(record->owner));
            ok = undo_update(root, *record, CreatedFolders::when_empty);
            if (ok) {
                update_logger->warn("已将安装目录恢复为更新前的版本");
            }
        }
        if (!close_journal(root, *record, ok)) {
            return found;
        }
        return {};
    } catch (const std::exception& exc) {
        update_logger->error("恢复被中断的更新时出错: {}", exc.what());
        return {};
    }
}

bool end_probation(bool keep_new) {
    try {
        const fs::path root = fs::current_path();
        const std::optional<JournalRecord> record = read_journal(root);
        if (!record || !record->probation) {
            return true;
        }
        const bool ok = keep_new ? finish_copy(root, record->copy_tag, record->copy_entries)
                                 : undo_update(root, *record, CreatedFolders::with_content);
        return close_journal(root, *record, ok);
    } catch (const std::exception& exc) {
        update_logger->error("结束新版本观察期时出错: {}", exc.what());
        return false;
    }
}

}  // namespace updater
