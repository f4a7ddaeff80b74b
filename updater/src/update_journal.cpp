#include "update_journal.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>

#include "extraction_io.hpp"
#include "fs_ops.hpp"
#include "lexical_path.hpp"
#include "log.hpp"
#include "root_transaction.hpp"
#include "sha256.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

constexpr int JOURNAL_FORMAT = 1;
constexpr std::string_view DELETE_BACKUP_PREFIX = "halvex_delete_backup_";

std::function<void()>& written_hook() {
    static std::function<void()> hook;
    return hook;
}

UpdateJournal*& active_journal() {
    static UpdateJournal* journal = nullptr;
    return journal;
}

// Text handed on to a sink in pieces of about PIECE bytes.
class JournalTextWriter {
  public:
    static constexpr std::size_t PIECE = 64 * 1024;

    explicit JournalTextWriter(const ContentSink& sink) : sink_(sink) {}

    JournalTextWriter& operator<<(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= PIECE) {
            flush();
        }
        return *this;
    }

    // `value` as a JSON string, escaped as the JSON library escapes it (bytes that are not
    // UTF-8 replaced).
    void string(const std::string& value) {
        *this << nlohmann::json(value).dump(-1, ' ', false,
                                            nlohmann::json::error_handler_t::replace);
    }

    void flush() {
        if (!buffer_.empty()) {
            sink_(buffer_);
            buffer_.clear();
        }
    }

  private:
    const ContentSink& sink_;
    std::string buffer_;
};

// A relative path of plain components: nothing in a journal may lead out of the root.
bool is_plain_relative(const std::string& rel) {
    if (rel.empty() || rel.front() == '/' || path_from_utf8(rel).has_root_name()) {
        return false;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rel.size(); ++i) {
        if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
            const std::string_view part(rel.data() + start, i - start);
            if (part.empty() || part == "." || part == "..") {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

bool is_strictly_below(const fs::path& path, const fs::path& folder) {
    const std::string p = path_to_utf8(lexical_absolute(path));
    const std::string f = path_to_utf8(lexical_absolute(folder));
    return p.size() > f.size() + 1 && p.starts_with(f) &&
           fs::path(p.substr(f.size(), 1)).has_root_directory();
}

bool remove_leftovers_beside(const fs::path& entry) {
    try {
        _remove_restore_leftovers(entry);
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
        if (!is_strictly_below(entry, root) || !is_strictly_below(backup, folder)) {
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
            _restore_entry(backup,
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
        fs::remove_all(folder, ignored);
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
        if (fs::is_directory(fs::symlink_status(path, ec)) ||
            !real_location_is_within(path.parent_path(), root)) {
            continue;
        }
        if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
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
    fs::remove(unpublished, ignored);
}

}  // namespace

namespace {

// The names beside `entry` that a restore uses: the new entry while it is written, and the entry
// that stood there while the new one is renamed into place. Fixed per entry (short, whatever the
// entry's name), so that a restore run again after a kill finds what the killed one left.
std::pair<fs::path, fs::path> restore_names(const fs::path& entry) {
    const fs::path folder = entry.parent_path();
    const std::string key = sha256_hex(path_to_utf8(entry.filename())).substr(0, 16);
    return {folder / (".halvex_restore_new_" + key), folder / (".halvex_restore_old_" + key)};
}

}  // namespace

void _remove_restore_leftovers(const fs::path& entry) {
    const auto [fresh, old] = restore_names(entry);
    for (const fs::path& left : {fresh, old}) {
        if (path_is_taken(left)) {
            fs::remove_all(left);
        }
    }
}

void _restore_entry(const fs::path& backup, const fs::path& entry, RestoreBy how) {
    const fs::path folder = entry.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder);
    }
    _remove_restore_leftovers(entry);
    const auto [fresh, old] = restore_names(entry);
    const auto is_folder = [](const fs::path& path) {
        return fs::is_directory(fs::symlink_status(path));
    };
    // A folder cannot be renamed over (or onto) something else: what stands is moved aside
    // first, and removed once the restored entry is in its place.
    const bool swap = path_is_taken(entry) && (is_folder(entry) || is_folder(backup));
    if (how == RestoreBy::move) {
        // The backup itself goes back by one rename, where it lies on the entry's file system.
        std::error_code ec;
        if (!swap) {
            fs::rename(backup, entry, ec);
            if (!ec) {
                return;
            }
        } else {
            fs::rename(entry, old);
            fs::rename(backup, entry, ec);
            if (!ec) {
                fs::remove_all(old);
                return;
            }
            fs::rename(old, entry);  // as it stood; the copy below takes over
        }
    }
    try {
        copy_tree(backup, fresh);
        if (!swap) {
            fs::rename(fresh, entry);
            return;
        }
        fs::rename(entry, old);
        try {
            fs::rename(fresh, entry);
        } catch (...) {
            std::error_code ignored;
            fs::rename(old, entry, ignored);
            throw;
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        throw;
    }
    fs::remove_all(old);
}

void _write_journal_text(const JournalRecord& record, const ContentSink& sink) {
    // The JSON text that the JSON library gives for the record as one object (keys in order, no
    // blanks), written out as it is produced: a copy of many files has a journal of megabytes.
    JournalTextWriter out(sink);
    if (!record.copy_tag.empty()) {
        out << R"({"copy":{"entries":[)";
        for (std::size_t i = 0; i < record.copy_entries.size(); ++i) {
            const CopyPlanEntry& e = record.copy_entries[i];
            out << (i > 0 ? ",[" : "[") << (e.folder ? R"("d",)" : R"("f",)");
            out.string(e.rel);
            out << (e.existed ? ",true]" : ",false]");
        }
        out << R"(],"tag":)";
        out.string(record.copy_tag);
        out << "},";
    } else {
        out << "{";
    }
    if (record.delete_backup_folder) {
        out << R"("delete_backup":{"folder":)";
        out.string(*record.delete_backup_folder);
        out << R"(,"pairs":[)";
        for (std::size_t i = 0; i < record.delete_backup_pairs.size(); ++i) {
            out << (i > 0 ? ",[" : "[");
            out.string(record.delete_backup_pairs[i].first);
            out << ",";
            out.string(record.delete_backup_pairs[i].second);
            out << "]";
        }
        out << "]},";
    }
    out << R"("format":)" << std::to_string(JOURNAL_FORMAT) << R"(,"owner":)";
    out.string(owner_mark_text(record.owner));
    out << R"(,"root":)";
    out.string(record.root);
    out << (record.committed ? R"(,"state":"committed")" : R"(,"state":"updating")");
    if (!record.unpacked.empty()) {
        out << R"(,"unpacked":[)";
        for (std::size_t i = 0; i < record.unpacked.size(); ++i) {
            if (i > 0) {
                out << ",";
            }
            out.string(record.unpacked[i]);
        }
        out << "]";
    }
    out << "}";
    out.flush();
}

std::string journal_to_text(const JournalRecord& record) {
    std::string text;
    _write_journal_text(record, [&text](std::string_view piece) { text += piece; });
    return text;
}

JournalRecord journal_from_text(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (j.at("format").get<int>() != JOURNAL_FORMAT) {
        throw std::runtime_error("unknown journal format");
    }
    JournalRecord record;
    const auto owner = parse_owner_mark(j.at("owner").get<std::string>());
    if (!owner) {
        throw std::runtime_error("journal without a valid owner");
    }
    record.owner = *owner;
    record.root = j.at("root").get<std::string>();
    record.committed = j.at("state").get<std::string>() == "committed";
    if (j.contains("delete_backup")) {
        record.delete_backup_folder = j["delete_backup"].at("folder").get<std::string>();
        record.delete_backup_pairs =
            j["delete_backup"].at("pairs").get<std::vector<JournalBackupPair>>();
    }
    if (j.contains("unpacked")) {
        record.unpacked = j["unpacked"].get<std::vector<std::string>>();
        for (const std::string& rel : record.unpacked) {
            if (!is_plain_relative(rel)) {
                throw std::runtime_error("journal entry outside the root: " + rel);
            }
        }
    }
    if (j.contains("copy")) {
        record.copy_tag = j["copy"].at("tag").get<std::string>();
        for (const auto& e : j["copy"].at("entries")) {
            CopyPlanEntry entry{e.at(0).get<std::string>() == "d", e.at(1).get<std::string>(),
                                e.at(2).get<bool>()};
            if (!is_plain_relative(entry.rel)) {
                throw std::runtime_error("journal entry outside the root: " + entry.rel);
            }
            record.copy_entries.push_back(std::move(entry));
        }
        if (record.copy_tag.empty() || record.copy_tag.find_first_of("/\\.") != std::string::npos) {
            throw std::runtime_error("journal with an invalid copy tag");
        }
    }
    return record;
}

UpdateJournal::UpdateJournal(fs::path root) : root_(std::move(root)), outer_(active_journal()) {
    record_.owner = current_owner_mark();
    record_.root = path_to_utf8(root_);
    active_journal() = this;
}

UpdateJournal::~UpdateJournal() {
    active_journal() = outer_;
}

UpdateJournal* UpdateJournal::active() {
    return active_journal();
}

fs::path UpdateJournal::file_path(const fs::path& root) {
    return root / "update" / "halvex_update_journal.json";
}

void UpdateJournal::note_delete_backup(const fs::path& folder,
                                       const std::vector<JournalBackupPair>& pairs) {
    record_.delete_backup_folder = path_to_utf8(folder);
    record_.delete_backup_pairs = pairs;
    write();
}

void UpdateJournal::note_unpacked(std::vector<std::string> files) {
    record_.unpacked = std::move(files);
    write();
}

void UpdateJournal::note_copy(const std::string& tag, std::vector<CopyPlanEntry> entries) {
    record_.copy_tag = tag;
    record_.copy_entries = std::move(entries);
    record_.committed = false;
    write();
}

void UpdateJournal::note_committed() {
    record_.committed = true;
    write();
}

void UpdateJournal::note_copy_undone() {
    record_.copy_tag.clear();
    record_.copy_entries.clear();
    record_.committed = false;
    write();
}

void UpdateJournal::keep_for_next_start() {
    if (!kept_) {
        update_logger->error("未能完全恢复安装目录，更新日志及其备份保留，下次启动时将再次恢复: {}",
                             file_path(root_).string());
    }
    kept_ = true;
}

void UpdateJournal::clear() {
    if (kept_) {
        return;
    }
    const fs::path file = file_path(root_);
    fs::path leftover = file;
    leftover += ".new";
    std::error_code ec;
    fs::remove(leftover, ec);
    fs::remove(file, ec);
    if (ec) {
        update_logger->error("删除更新日志失败: {} -> {}", file.string(), ec.message());
    }
    JournalRecord empty;
    empty.owner = record_.owner;
    empty.root = record_.root;
    record_ = std::move(empty);
}

void UpdateJournal::write() {
    const fs::path file = file_path(root_);
    fs::create_directories(file.parent_path());
    _write_file_durably(file,
                        [this](const ContentSink& sink) { _write_journal_text(record_, sink); });
    if (written_hook()) {
        written_hook()();
    }
}

void _set_journal_written_hook(std::function<void()> hook) {
    written_hook() = std::move(hook);
}

std::optional<fs::path> recover_interrupted_update() {
    try {
        const fs::path root = fs::current_path();
        const fs::path file = UpdateJournal::file_path(root);
        if (!path_is_taken(file)) {
            remove_unpublished_journal(file);
            return std::nullopt;
        }
        JournalRecord record;
        try {
            record = journal_from_text(read_whole_file(file));
        } catch (const std::exception& exc) {
            update_logger->error("更新日志无法读取，已删除: {} -> {}", file.string(), exc.what());
            fs::remove(file);
            return std::nullopt;
        }
        std::optional<fs::path> backup_folder;
        if (record.delete_backup_folder) {
            backup_folder = path_from_utf8(*record.delete_backup_folder);
        }
        if (!owner_is_gone(record.owner)) {
            update_logger->warn("另一个更新程序 ({}) 正在更新此安装目录，不做恢复",
                                owner_mark_text(record.owner));
            return backup_folder;
        }
        bool ok = true;
        if (record.committed) {
            update_logger->warn("上次更新在收尾时被中断，新版本已完整写入，正在完成收尾");
            ok = _finish_copy(root, record.copy_tag, record.copy_entries);
        } else {
            update_logger->warn("上次更新被中断（{}），正在将安装目录恢复为更新前的版本",
                                owner_mark_text(record.owner));
            if (!record.copy_tag.empty()) {
                ok = _undo_copy(root, record.copy_tag, record.copy_entries);
            }
            if (backup_folder) {
                if (!path_is_taken(*backup_folder) && !record.delete_backup_pairs.empty()) {
                    update_logger->error("删除前的备份目录已不存在，只能恢复仍可恢复的部分: {}",
                                         backup_folder->string());
                }
                ok &= restore_pairs(root, *backup_folder, record.delete_backup_pairs);
            }
            ok &= remove_unpacked(root, record.unpacked);
            if (ok) {
                update_logger->warn("已将安装目录恢复为更新前的版本");
            }
        }
        if (!ok) {
            update_logger->error("被中断的更新未能完全恢复，更新日志保留，下次启动时再试: {}",
                                 file.string());
            return backup_folder;
        }
        remove_backup_folder(root, record);
        UpdateJournal(root).clear();
        return std::nullopt;
    } catch (const std::exception& exc) {
        update_logger->error("恢复被中断的更新时出错: {}", exc.what());
        return std::nullopt;
    }
}

}  // namespace updater
