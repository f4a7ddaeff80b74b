/*
 * Holds the record of one update in memory and rewrites the whole journal file at each note. The
 * record goes out as JSON text through a buffering writer, and journal_from_text turns such text
 * back into a record, throwing on entries it does not accept. Live journals form a stack through
 * outer_, with the innermost reachable by active(). That pointer, the probation note and the test
 * hook are process-wide and have no lock.
 */
#include "transaction/update_journal.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <system_error>

#include "base/lexical_path.hpp"
#include "fs/fs_ops.hpp"
#include "fs/reserved_names.hpp"
#include "fs/target_folder.hpp"
#include "system/log.hpp"
#include "system/sha256.hpp"
#include "transaction/root_transaction.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Written into each journal. The reader refuses other numbers, so raising it makes journals
// already on disk unreadable here.
constexpr int JOURNAL_FORMAT = 1;

// A static inside a function is built at the first call, so it does not depend on the order in
// which source files are initialised. Callers assign through the reference.
std::function<void()>& written_hook() {
    static std::function<void()> hook;
    return hook;
}

// Set by ProbationScope and read by note_committed(); empty outside a scope.
std::optional<std::string>& probation_note() {
    static std::optional<std::string> note;
    return note;
}

UpdateJournal*& active_journal() {
    static UpdateJournal* journal = nullptr;
    return journal;
}

// Text handed on to a sink in pieces of about PIECE bytes.
class JournalTextWriter {
  public:
    // A threshold, not a limit: text is appended whole before the size is checked, so 65,000
    // buffered bytes and a string of 1,000 go out as one piece of 66,000.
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

    // Must be called after the last text, since no destructor does it. An empty buffer gives no
    // call to the sink.
    void flush() {
        if (!buffer_.empty()) {
            sink_(buffer_);
            buffer_.clear();
        }
    }

  private:
    // Held by reference, so the sink must outlive the writer.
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
        // The end of the text counts as a separator too, so the last component is checked like the
        // others. Both slashes split on every platform. For "a/../b" the part "a" passes at i = 1
        // and ".." fails at i = 4; "a//b" and "a/" fail on an empty part.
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

}  // namespace

void _write_journal_text(const JournalRecord& record, const ContentSink& sink) {
    // The JSON text that the JSON library gives for the record as one object (keys in order, no
    // blanks), written out as it is produced: a copy of many files has a journal of megabytes.
    JournalTextWriter out(sink);
    // The two optional members before "format" end with a comma and those after it begin with one.
    // As "format" is always written, the commas come out right whichever members are absent.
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
    if (record.probation) {
        out << R"(,"probation":)";
        // Parsing and dumping again sorts the note's keys and drops its blanks, as in the rest of
        // the text. A note that is not JSON throws here.
        out << nlohmann::json::parse(*record.probation)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out << R"(,"root":)";
    out.string(record.root);
    // Probation outranks the committed flag when both are set.
    out << (record.probation   ? R"(,"state":"probation")"
            : record.committed ? R"(,"state":"committed")"
                               : R"(,"state":"updating")");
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
    const std::string state = j.at("state").get<std::string>();
    record.committed = state == "committed";
    if (state == "probation") {
        // `j` is const, and operator[] on a const object requires the key to exist, so contains()
        // has to come first.
        if (!j.contains("probation") || !j["probation"].is_object()) {
            throw std::runtime_error("journal on probation without its note");
        }
        record.probation = j["probation"].dump();
    }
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
            // By position: kind, path, existed, as the writer puts them. A kind other than "d" is
            // read as a file.
            CopyPlanEntry entry{e.at(0).get<std::string>() == "d", e.at(1).get<std::string>(),
                                e.at(2).get<bool>()};
            if (!is_plain_relative(entry.rel)) {
                throw std::runtime_error("journal entry outside the root: " + entry.rel);
            }
            record.copy_entries.push_back(std::move(entry));
        }
        // The tag becomes part of file names, so it may hold no separator or dot. An empty one
        // would mean that no copy was begun.
        if (record.copy_tag.empty() || record.copy_tag.find_first_of("/\\.") != std::string::npos) {
            throw std::runtime_error("journal with an invalid copy tag");
        }
    }
    return record;
}

ProbationScope::ProbationScope(std::string note) {
    probation_note() = std::move(note);
}

// Clears the note instead of restoring an earlier one, so scopes must not be nested.
ProbationScope::~ProbationScope() {
    probation_note().reset();
}

// outer_ takes the previous journal before the body makes this one active.
UpdateJournal::UpdateJournal(fs::path root) : root_(std::move(root)), outer_(active_journal()) {
    record_.owner = current_owner_mark();
    record_.root = path_to_utf8(root_);
    active_journal() = this;
}

UpdateJournal::~UpdateJournal() {
    // Correct only when journals end in the reverse order of their creation.
    active_journal() = outer_;
}

UpdateJournal* UpdateJournal::active() {
    return active_journal();
}

fs::path UpdateJournal::file_path(const fs::path& root) {
    return root / std::filesystem::path(UPDATE_JOURNAL_PATH);
}

void UpdateJournal::note_delete_backup(const fs::path& folder,
                                       const std::vector<JournalBackupPair>& pairs) {
    record_.delete_backup_folder = path_to_utf8(folder);
    // Replaces the earlier list, so each call must pass all pairs so far.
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
    // The new plan has not been carried out yet, even if an earlier copy through this journal was
    // committed.
    record_.committed = false;
    write();
}

void UpdateJournal::note_committed() {
    if (probation_note()) {
        // Copied into the record, so it stays after the scope ends. `committed` remains false.
        record_.probation = probation_note();
    } else {
        record_.committed = true;
    }
    write();
}

void UpdateJournal::note_copy_undone() {
    // An empty tag leaves "copy" out of the text, while the noted deletion stays in it.
    record_.copy_tag.clear();
    record_.copy_entries.clear();
    record_.committed = false;
    write();
}

// Changes only this object; the file stays as last written. The message is logged once, however
// often this is called.
void UpdateJournal::keep_for_next_start() {
    if (!kept_) {
        update_logger->error("未能完全恢复安装目录，更新日志及其备份保留，下次启动时将再次恢复: {}",
                             file_path(root_).string());
    }
    kept_ = true;
}

void UpdateJournal::clear() {
    if (kept()) {
        return;
    }
    const fs::path file = file_path(root_);
    fs::path leftover = file;
    leftover += ".new";
    std::error_code ec;
    fs::remove(leftover, ec);
    // Overwrites the result of the removal above, so only a failure on the journal itself is
    // reported. A missing file is no error for fs::remove.
    fs::remove(file, ec);
    if (ec) {
        update_logger->error("删除更新日志失败: {} -> {}", file.string(), ec.message());
    }
    // Owner and root are kept so that the same object can record another update.
    JournalRecord empty;
    empty.owner = record_.owner;
    empty.root = record_.root;
    record_ = std::move(empty);
}

// An exception passes through the note to its caller, before the change that the note announces,
// and the hook is then not called.
void UpdateJournal::write() {
    const fs::path file = file_path(root_);
    fs::create_directories(file.parent_path());
    write_file_atomically(file,
                          [this](const ContentSink& sink) { _write_journal_text(record_, sink); });
    if (written_hook()) {
        written_hook()();
    }
}

void set_journal_written_hook_for_testing(std::function<void()> hook) {
    written_hook() = std::move(hook);
}

}  // namespace updater
