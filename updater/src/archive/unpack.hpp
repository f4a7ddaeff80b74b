// Unpacking a package: the shared member loop with its "[解压]" console lines, a whole package
// unpacked into a fresh temporary folder, the free-space check before it, and the countdown pause
// after a failed extraction step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_archive.hpp"
#include "fs/target_folder.hpp"
#include "fs/tree_copy.hpp"
#include "system/temp_dir.hpp"  // the temporary folders it makes, and their removal

namespace updater {

// Prints "[解压] 等待5秒后继续..." and counts down from 5 to 1, one line and one second each.
void countdown_pause();

// The relative path that a member name is written at: split at the separators, with a drive
// ("C:") or network-share ("//server/share") prefix removed and empty, "." and ".." components
// dropped, so that nothing lands outside the target. Empty when nothing remains.
std::vector<std::string> member_path_components(
    std::string_view name, bool backslash_separates = BACKSLASH_SEPARATES_MEMBER_NAMES);

// True for a member that stands for a folder: its name ends with "/", or with a backslash where
// that separates names.
bool is_folder_member(const ZipMember& member);

// A member that the loop wrote.
struct WrittenMember {
    std::filesystem::path path;
    // Whether the file or folder was in its place when the writer was done with it: false for a
    // file that another process removed while it was written.
    bool in_place = false;
};

// What the member loop does around each member besides writing it.
struct MemberSteps {
    // After the member was written; throwing makes the member fail. Runs on the thread that
    // wrote the member, which may be a worker thread, at the same time as the after-write step
    // of other members.
    std::function<void(const ZipMember&, const WrittenMember&)> after_write;
    // After the member succeeded; `extracted_count` already counts it.
    std::function<void(const ZipMember&, std::size_t extracted_count)> on_success;
    // After the member failed with the failure's text; the countdown pause follows.
    std::function<void(const ZipMember&, const std::string& what)> on_failure;
};

// Writes every member of `archive` below the existing folder `target`, printing
// "[解压] [{idx}/{total_files}] 正在解压: {name}" before each in central-directory order. A
// member that fails is reported through `steps.on_failure`, followed by the countdown pause, and
// the loop goes on. Gives the number of members that succeeded. Throws only when `target` cannot
// be opened. The members are written by a pool of worker threads (one per core) when their order
// cannot change the result; the console lines, the success and failure steps and the pauses
// still come in member order, from the calling thread.
std::size_t extract_members(ZipArchive& archive, const std::filesystem::path& target,
                            const MemberSteps& steps);

// Test seam: the most worker threads that extract_members uses (0, the default: one per core;
// 1: every member is written on the calling thread).
void set_extraction_worker_limit_for_testing(std::size_t workers);

// A package whose unpacked files do not fit on a file system that would receive them. A full
// disk is a passing condition: the strategies keep the package for the next start.
class InsufficientSpace : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bytes that unpacking `archive` writes at most: the declared sizes of its members (a member
// that yields more fails) plus FILE_SYSTEM_BLOCK per member. Saturates instead of overflowing.
std::uint64_t unpacked_bytes(const ZipArchive& archive);

// Throws InsufficientSpace, naming the folder, the bytes needed and the bytes free, when the needs
// of one file system (the needs whose folders lie on it, added up) exceed the space available
// there. A file system whose free space cannot be read is passed over, with a warning in the log.
void require_free_space(const std::vector<SpaceNeed>& needs);

// The check before a package of `bytes` (unpacked_bytes) is unpacked into a folder in
// `parent` and put into the working directory: the staging folder's file system receives
// every byte, and the working directory's as well where the files are copied there rather than
// renamed (another file system). `also` adds what the same update writes besides (the copies of
// a deletion's backups).
void require_room_to_unpack(std::uint64_t bytes, const std::filesystem::path& parent,
                            const std::vector<SpaceNeed>& also = {});

// The folder that make_update_staging_dir makes its folder in when it can.
std::filesystem::path update_staging_parent();

// Prints and logs a refusal for want of space, with the note that the package is kept.
void report_insufficient_space(const InsufficientSpace& refusal);

// Unpacks `package` into a new temporary folder "halvex_full_extract_*" and
// gives that folder, which then belongs to the caller, even when single members failed. After a
// failure of the archive as a whole (reported, logged, paused) the folder is removed and nothing
// is given. A failure to create the folder passes to the caller.
std::optional<std::filesystem::path> _extract_zip_to_temp(const PackageFile& package,
                                                          const std::vector<SpaceNeed>& also = {});

// Creates the folder that a package is unpacked into: in the update workspace (update/ in the
// working directory) when a file renames from there into the installation, else in the system's
// temporary folder (see make_staging_dir).
std::filesystem::path make_update_staging_dir(std::string_view prefix);

}  // namespace updater
