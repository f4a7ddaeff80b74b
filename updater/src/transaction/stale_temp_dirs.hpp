// Temporary folders that killed runs left behind: each can hold a whole package, so a later run
// removes them once the process that made them (named by the owner mark in the folder's name) is
// gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string_view>

namespace updater {

// The prefixes of the temporary folders that runs create and that can each hold a whole package,
// and of the empty folder that tests whether the temporary folder is usable.
inline constexpr std::string_view STALE_TEMP_PREFIXES[] = {
    "halvex_unpack_", "halvex_full_extract_", "halvex_delete_backup_", "halvex_probe_"};

// Removes from the system's temporary folder and from the update workspace (update/ in the working
// directory, where updates unpack their packages) every folder with one of STALE_TEMP_PREFIXES
// whose name carries an owner mark of a process that has ended, except the folders in `keep`.
// Unmarked folders are never touched. Failures are logged; gives the number removed.
std::size_t remove_stale_temp_dirs(const std::set<std::filesystem::path>& keep = {});

}  // namespace updater
