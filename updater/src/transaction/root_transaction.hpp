// A copy onto the installation root that is all or nothing. Files are never rewritten in place:
// each new file is written beside its destination under a temporary name and renamed over it,
// while the old file is kept aside in the same folder (a hard link where the file system allows
// it, else a rename), so putting it back costs no copy. The plan of the copy is in the update
// journal before the first change; on failure every aside file is put back and every created
// entry removed, and after success the aside files are deleted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transaction/update_journal.hpp"

namespace updater {

// The steps of copying the tree below `source` onto `root` (top down, a folder's subfolders
// before its files, then the levels below). An entry's `rel` names both its place below `root`
// and its source below `source`, so the plan holds each path once (on a package of many files
// the plan is the largest thing the copy keeps).
struct TreeCopyPlan {
    std::filesystem::path source;
    std::vector<CopyPlanEntry> entries;
    std::vector<bool> links;  // per entry: the source is a symbolic link
    // Per entry: a symbolic link stood at the destination when the plan looked (with `existed`,
    // what the transaction needs to know of it, without a second look).
    std::vector<bool> dest_links;
};
TreeCopyPlan plan_tree_copy(const std::filesystem::path& source, const std::filesystem::path& root);

class RootTransaction {
  public:
    // Records the plan in the active update journal, or in a journal of its own when there is
    // none, before it returns; the journal keeps the one copy of the plan (pass it by move) and
    // the transaction reads it from there. Each entry is taken at its real place: a symbolic link
    // on its way that leads to a place inside the root is followed. `dest_links`, when given,
    // is the plan's look at each destination (TreeCopyPlan::dest_links). Throws, with nothing
    // changed, when an entry's real place lies outside the root or the journal cannot be written.
    RootTransaction(std::filesystem::path root, std::vector<CopyPlanEntry> plan,
                    const std::vector<bool>& dest_links = {});
    // Rolls back unless committed.
    ~RootTransaction();
    RootTransaction(const RootTransaction&) = delete;
    RootTransaction& operator=(const RootTransaction&) = delete;

    // The plan, each entry at its real place.
    const std::vector<CopyPlanEntry>& plan() const { return journal_->record().copy_entries; }

    // The `rel` that entry `index` had in the plan given to the constructor (where its source
    // lies), which differs from plan()'s only where a link led to its real place.
    const std::string& planned_rel(std::size_t index) const;

    // The absolute destination of plan entry `index`, at its real place.
    std::filesystem::path dest(std::size_t index) const;

    // Creates the folder of entry `index` when missing; something else in its place fails.
    void make_folder(std::size_t index);

    // Puts a copy of `from` (content, permission bits or `mode`, access and modification times)
    // at entry `index`. An existing file is never written into: the copy goes to a new file
    // beside it, the old file is kept aside, and the new file is renamed over it. Where nothing
    // stood, the file is written in place (rollback removes it). A folder in its place fails.
    void put_file(std::size_t index, const std::filesystem::path& from,
                  std::optional<std::filesystem::perms> mode = std::nullopt);

    // The same with `content` as the new file's content (mode `mode`, current times). An entry
    // may be put more than once; the old file kept aside the first time stays the one put back.
    void put_content(std::size_t index, std::string_view content, std::filesystem::perms mode);

    // As put_file, for a source that may be taken away: `from` itself is renamed into place when
    // it lies on the destination's file system (its times and bits go with it), else copied.
    void move_file(std::size_t index, const std::filesystem::path& from,
                   std::optional<std::filesystem::perms> mode = std::nullopt);

    // The copy is complete: the new files reach the disk, the journal says so, then the aside
    // files are deleted.
    void commit();

    // Puts every aside file back and removes every created file and folder. Never throws;
    // failures are logged and the journal stays so that the next run tries again.
    void rollback();

  private:
    void replace(std::size_t index, const std::function<void(const std::filesystem::path&)>& write);
    // Notes entry `index` as begun; gives whether a file stood there. A folder there fails.
    bool begin_file(std::size_t index);
    // Keeps the old file at entry `index` aside, unless an earlier put of the entry did.
    void keep_old_aside(std::size_t index);

    std::filesystem::path root_;
    std::string tag_;
    std::unordered_map<std::size_t, std::string> planned_rels_;  // entries moved by a link
    std::unique_ptr<UpdateJournal> own_journal_;
    UpdateJournal* journal_ = nullptr;
    std::size_t touched_ = 0;    // entries begun so far
    bool renames_reach_ = true;  // false once a rename from a source crossed file systems
    bool done_ = false;
};

// How an undo takes a folder that the copy created: removed when empty (it holds nothing but
// the copy's files, which the undo removes first), or removed with whatever a program that ran
// the new version put into it.
enum class CreatedFolders { when_empty, with_content };

// Undoes the copy `tag` of `entries` (the plan's first entries, as far as the copy got) on `root`,
// judging each entry by what is on disk. Gives false when something could not be put back
// (logged).
bool undo_copy(const std::filesystem::path& root, const std::string& tag,
               std::span<const CopyPlanEntry> entries,
               CreatedFolders created = CreatedFolders::when_empty);

// Deletes the aside and new files that a committed copy may have left. False when one stays.
bool finish_copy(const std::filesystem::path& root, const std::string& tag,
                 std::span<const CopyPlanEntry> entries);

// The names beside a destination: the old file kept aside, and the new file before its rename.
std::filesystem::path _aside_path(const std::filesystem::path& dest, const std::string& tag,
                                  std::size_t index);
std::filesystem::path _new_file_path(const std::filesystem::path& dest, const std::string& tag,
                                     std::size_t index);

// Platform seam (root_transaction_posix.cpp, root_transaction_windows.cpp).
// Keeps `dest` aside as `aside` in the same folder: a hard link where possible (so `dest` never
// disappears), else a rename.
void _keep_aside(const std::filesystem::path& dest, const std::filesystem::path& aside);
// Brings the files that the copy `entries` put below `root` (its file entries) and the renames
// that put them in place to the disk, so that a power loss after it cannot undo them.
void _flush_to_disk(const std::filesystem::path& root, std::span<const CopyPlanEntry> entries);

// Test seam: called before every change to the disk that a transaction makes, and before each
// entry that a safe deletion moves aside (the changes that the update journal covers). Empty by
// default.
void set_transaction_step_hook_for_testing(std::function<void()> hook);
// Runs the hook above.
void journaled_step();

}  // namespace updater
