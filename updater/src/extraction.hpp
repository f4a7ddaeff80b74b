// Bringing an update package into the installation: a whole package unpacked into a fresh
// temporary folder, an unpacked tree copied onto the installation root, the shared member loop
// with its "[解压]" console lines, and the countdown pause after a failed extraction step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip_archive.hpp"

namespace updater {

class TargetFolder;

// Whether "\" separates the components of a member name, as "/" does: only on Windows.
extern const bool BACKSLASH_SEPARATES_MEMBER_NAMES;

// Prints "[解压] 等待5秒后继续..." and counts down from 5 to 1, one line and one second each.
void _countdown_pause();

// The relative path that a member name is written at: split at the separators, with a drive
// ("C:") or network-share ("//server/share") prefix removed and empty, "." and ".." components
// dropped, so that nothing lands outside the target. Empty when nothing remains.
std::vector<std::string> _member_path_components(
    std::string_view name, bool backslash_separates = BACKSLASH_SEPARATES_MEMBER_NAMES);

// Writes one member below `target`: a folder member creates its folders, a file member is
// streamed into its file (replacing an existing one) with its parent folders created. A member
// stored as a symbolic link is written as a plain file that holds the link text; the archive's
// permissions and times are not applied. Gives the path written. Throws on any failure, also
// for a file member whose name reduces to nothing.
std::filesystem::path _write_member(ZipArchive& archive, const ZipMember& member,
                                    TargetFolder& target);

// What the member loop does around each member besides writing it.
struct MemberSteps {
    // After the member was written at `written`; throwing makes the member fail.
    std::function<void(const ZipMember&, const std::filesystem::path& written)> after_write;
    // After the member succeeded; `extracted_count` already counts it.
    std::function<void(const ZipMember&, std::size_t extracted_count)> on_success;
    // After the member failed with the failure's text; the countdown pause follows.
    std::function<void(const ZipMember&, const std::string& what)> on_failure;
};

// Writes every member of `archive` below the existing folder `target`, in central-directory
// order, printing "[解压] [{idx}/{total_files}] 正在解压: {name}" before each. A member that
// fails is reported through `steps.on_failure`, followed by the countdown pause, and the loop
// goes on. Gives the number of members that succeeded. Throws only when `target` cannot be
// opened.
std::size_t _extract_members(ZipArchive& archive, const std::filesystem::path& target,
                             const MemberSteps& steps);

// Unpacks the package at `zip_path` into a new temporary folder "halvex_full_extract_*" and
// gives that folder, which then belongs to the caller, even when single members failed. After a
// failure of the archive as a whole (reported, logged, paused) the folder is removed and nothing
// is given. A failure to create the folder passes to the caller.
std::optional<std::filesystem::path> _extract_zip_to_temp(const std::filesystem::path& zip_path);

// Copies the tree below `temp_dir` onto the working directory, merging into existing folders and
// replacing existing files; each copy keeps the content, permission bits and access and
// modification times, and files named Halvex or HalvexUpdater get mode 0755 except on Windows.
// With `verbose`, prints "✓ 已复制: {dest_file}" per file. All or nothing: files are renamed
// into place (never rewritten), and the first failure puts back every replaced file and removes
// every created one before it passes to the caller (see root_transaction.hpp).
void _copy_temp_to_root(const std::filesystem::path& temp_dir, bool verbose = false);

// Creates a new folder, readable only by its owner, in the system's temporary folder, named
// `prefix`, this process's owner mark, "_" and eight random characters. Throws when it cannot be
// created.
std::filesystem::path _make_extraction_temp_dir(std::string_view prefix);

// Applies a package in place: makes sure Halvex is not running, unpacks the package (names
// decoded as UTF-8 when flagged, else as code page 437) into a temporary folder "halvex_unpack_*"
// with a check per member, and copies the result onto the working directory. Single members that
// fail are reported, and then nothing is copied: the run fails as a whole. When the archive fails
// as a whole, a member fails, or the copy fails (and is rolled back), the
// package and the update_metadata.json beside it are deleted, Halvex is started, and the result
// is false. A path without the ".zip" suffix (any letter case) is refused with false.
bool extract_zip_file_with_validation(const std::string& update_file_path);

}  // namespace updater
