// The journal of an update in progress: a small file in the update workspace
// (update/halvex_update_journal.json), written durably and atomically before the first change to
// the installation and removed after the last. It holds what the next run needs to put the
// installation back when this run is killed part-way: the plan of the copy onto the root (each
// folder it creates, each file it puts in place and whether an old file stood there and is kept
// aside) and the backup folder and pairs of a deletion made before the copy. At every start the
// updater looks for it before it changes anything (recovery.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/owner_mark.hpp"

namespace updater {

// One step of a copy onto the root, in the order the copy takes them.
struct CopyPlanEntry {
    bool folder = false;   // a folder to create; otherwise a file to put in place
    std::string rel;       // UTF-8 path relative to the root, components separated by "/"
    bool existed = false;  // something stood there before the copy (an old file is kept aside)
};

// (absolute path of a deleted entry, absolute path of its copy in the backup folder).
using JournalBackupPair = std::pair<std::string, std::string>;

// What the journal file holds.
struct JournalRecord {
    OwnerMark owner;
    std::string root;  // absolute installation root, UTF-8
    std::optional<std::string> delete_backup_folder;
    std::vector<JournalBackupPair> delete_backup_pairs;
    std::string copy_tag;  // names the aside and new files of the copy; empty: no copy begun
    std::vector<CopyPlanEntry> copy_entries;
    bool committed = false;  // the copy is complete: the installation is the new version
    // The copy is complete but on probation (state "probation"): the files kept aside and the
    // deletion's backups stay until the new version has proved itself or failed. The text is a
    // JSON object that says what the run needs to end the probation; this layer only keeps it.
    std::optional<std::string> probation;
    // Files that an unpack writes into a folder of the installation that stays between runs
    // (the repository hotfix's hotfix/): UTF-8 paths relative to the root, "/"-separated. A run
    // that did not commit has them removed by the next start, as its own failure would have.
    std::vector<std::string> unpacked;
};

// The journal's text: one JSON object. _write_journal_text hands it to `sink` in pieces as it is
// produced, so that the text of a large copy is never held whole.
std::string journal_to_text(const JournalRecord& record);
void _write_journal_text(const JournalRecord& record,
                         const std::function<void(std::string_view)>& sink);

// Throws std::runtime_error (or a JSON error) when `text` is not a journal.
JournalRecord journal_from_text(const std::string& text);

// While an object lives, an update of this process that completes goes on probation instead of
// committing: the journal takes the state "probation" with `note` (a JSON object's text), and
// what undoes the update stays: the files the copy kept aside and the deletion's backups. The
// journal then outlives the run (UpdateJournal::kept()) until end_probation (recovery.hpp).
class ProbationScope {
  public:
    explicit ProbationScope(std::string note);
    ~ProbationScope();
    ProbationScope(const ProbationScope&) = delete;
    ProbationScope& operator=(const ProbationScope&) = delete;
};

// One update of an installation root, as a journal. While an object lives it is the process's
// active journal: the copy onto the root (RootTransaction) records its plan in it instead of
// keeping a journal of its own, so that a strategy that deletes before it copies (full update,
// mirror hotfix) keeps one journal for both. Each note is on disk when the call returns.
class UpdateJournal {
  public:
    // `root`: the installation root (absolute); the journal file is in its update/ folder,
    // which is created when missing. Nothing is written before the first note.
    explicit UpdateJournal(std::filesystem::path root);
    // Stops being the active journal. Leaves the file as it stands: an update that did not reach
    // clear() is undone by the next run.
    ~UpdateJournal();
    UpdateJournal(const UpdateJournal&) = delete;
    UpdateJournal& operator=(const UpdateJournal&) = delete;

    // The innermost live journal of this process, or null.
    static UpdateJournal* active();

    static std::filesystem::path file_path(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    const JournalRecord& record() const { return record_; }

    // Safe deletion: call after every backup copy is made and before the first entry is deleted
    // (again with the longer list when entries are backed up and deleted one at a time). The
    // next run restores these pairs, the last first, unless the copy that follows has committed.
    void note_delete_backup(const std::filesystem::path& folder,
                            const std::vector<JournalBackupPair>& pairs);

    // An unpack into a lasting folder of the installation: every file it may write, before the
    // first one is written.
    void note_unpacked(std::vector<std::string> files);

    // The copy onto the root: its plan, before its first change.
    void note_copy(const std::string& tag, std::vector<CopyPlanEntry> entries);
    // The copy is complete; from here on the next run finishes the update instead of undoing it.
    // Within a ProbationScope the journal goes on probation instead.
    void note_committed();
    bool on_probation() const { return record_.probation.has_value(); }
    // The copy has undone its own changes; what remains to undo is the deletion's.
    void note_copy_undone();

    // The update is finished or fully undone: the journal file is removed (unless kept).
    void clear();

    // A restore failed: the journal (and the backups it names) stay for the next start, which
    // tries again; clear() leaves the file from here on.
    void keep_for_next_start();
    // The journal and its backups outlive this run: a restore failed, or the update is on
    // probation.
    bool kept() const { return kept_ || on_probation(); }

  private:
    void write();

    std::filesystem::path root_;
    JournalRecord record_;
    UpdateJournal* outer_ = nullptr;
    bool kept_ = false;
};

// Test seam: called after each note is on disk. Empty by default.
void set_journal_written_hook_for_testing(std::function<void()> hook);

}  // namespace updater
