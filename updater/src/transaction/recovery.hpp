// Putting an installation back after an interrupted update, from the journal that the update
// left (update_journal.hpp), and the restore of one backed-up entry that it and the strategies
// use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace updater {

// What recover_interrupted_update found.
struct InterruptedUpdate {
    // The backup folder that a journal still needs, so the temporary-folder sweep leaves it.
    std::optional<std::filesystem::path> needed_backup;
    // The note of an update on probation whose run has ended, which end_probation is to end.
    std::optional<std::string> probation;
    // The journal's run still goes on (another updater applies an update or watches a new
    // version): nothing may touch the installation.
    bool owner_running = false;
};

// Looks for the journal of an interrupted update in the working directory's update/ folder and,
// when the run that wrote it has ended, puts the installation back: a copy that had not committed
// is undone (every file kept aside is put back, every created entry removed), then the deletion's
// backup pairs are restored, last first, and the files of an unpack removed; a committed copy is
// finished instead (aside files deleted). Then the deletion's backup folder and the journal are
// removed. Logs a WARNING that says what was done. An update on probation is left to
// end_probation. Handles its own failures (logged; the journal then stays for the next run).
InterruptedUpdate recover_interrupted_update();

// Ends the probation of the update that the journal in the working directory's update/ folder
// holds: `keep_new` finishes it as a committed copy is finished; otherwise it is undone as an
// interrupted update is, and folders that the update created go with whatever the new version
// put into them. Then the backups and the journal are removed. Gives false when something could
// not be put back or removed (logged; the journal stays, and the next start ends the probation
// again). A journal that is not on probation is left alone (true).
bool end_probation(bool keep_new);

// How a backup goes back: copied (the backup stays), or moved (renamed into place where it lies
// on the entry's file system, copied where it does not; the backup is then gone).
enum class RestoreBy { copy, move };

// Puts the backup `backup` (a file, folder or link) at `entry`, replacing what stands there. A
// copy is made beside `entry` under a new name and renamed into place, so that a process killed
// part-way leaves the old entry or the restored one (or, for a folder, nothing at `entry` and both
// beside it), never a cut file; run again, it removes what the killed run left. Throws on failure.
void restore_entry(const std::filesystem::path& backup, const std::filesystem::path& entry,
                   RestoreBy how = RestoreBy::copy);

// Removes what a restore of `entry` killed part-way left beside it.
void remove_restore_leftovers(const std::filesystem::path& entry);

}  // namespace updater
