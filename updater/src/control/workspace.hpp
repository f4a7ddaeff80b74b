// The update workspace under the installation root: update/new_version (the package to apply and
// update_metadata.json), update/update_back (retired packages with their metadata), the optional
// file_list.txt, and the sample metadata generator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace updater {

inline constexpr const char* METADATA_FILE_NAME = "update_metadata.json";

// Creates update/new_version and update/update_back under the working directory and gives back
// their absolute paths. A failure passes to the caller.
std::pair<std::filesystem::path, std::filesystem::path> ensure_update_directories();

// The value in `folder`/update_metadata.json; an empty object when the file is missing or
// unreadable (not a regular file, a byte-order mark, bytes that are not UTF-8, text that is not
// JSON, or JSON nested deeper than JSON_NESTING_LIMIT).
Json load_update_metadata(const std::filesystem::path& folder);

// A metadata file whose value cannot be used as a record (not an object, a count that is not a
// number). It ends the run through the top-level failure handler; no package is applied.
class MetadataTypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The largest count that a JSON number holds exactly, whole or not (2^53). No run of the updater
// counts that far; a larger count (or one that is not finite) counts as this one, which is far
// beyond the limit of attempts.
inline constexpr std::int64_t MAX_ATTEMPTS_COUNT = std::int64_t{1} << 53;

// Raises the record's "attempts" by one and gives the new count. A missing count, and a number
// below 0, count as 0; the raise saturates at MAX_ATTEMPTS_COUNT, so it never overflows. A record
// that is not an object, or a count that is not a number, is refused (MetadataTypeError).
double raise_attempts(Json& record);

// Writes `record` as JSON with a 2-space indent, non-ASCII as is, no final line break. The file
// is replaced atomically, at its real place when a link stands on the way; a place outside the
// installation (the working directory) is refused. A failure is logged.
void save_update_metadata(const std::filesystem::path& path, const Json& record);

// The entries of file_list.txt: lines trimmed, empty lines and lines beginning with "#" skipped.
std::vector<std::string> read_file_list(const std::filesystem::path& path);

// The newest regular file in `folder` whose name ends with ".zip" in any letter case, apart from
// those in `passed_over`. Nothing when there is none, when the folder is missing, or when a
// chosen file vanishes before its time is read.
std::optional<std::filesystem::path> find_latest_zip_file(
    const std::filesystem::path& folder,
    const std::vector<std::filesystem::path>& passed_over = {});

// Reads a file's modification time; sets the error code instead of throwing.
using ModificationTimeReader =
    std::function<std::filesystem::file_time_type(const std::filesystem::path&, std::error_code&)>;

// The search above with the step that reads a file's time given, so that a test can make a file
// vanish at that very moment.
std::optional<std::filesystem::path> _find_latest_zip_file(
    const std::filesystem::path& folder, const ModificationTimeReader& read_time,
    const std::vector<std::filesystem::path>& passed_over = {});

// The signature file that goes with `package`: its path with ".sig" added ("pkg.zip.sig").
std::filesystem::path signature_file_of(const std::filesystem::path& package);

// Retires a package (and its metadata and signature file) into `backup_dir`, never replacing an
// earlier retired file, and never into a place outside the installation (the working directory)
// through a link.
void move_update_archive_to_backup(const std::filesystem::path& archive_path,
                                   const std::filesystem::path& backup_dir,
                                   const std::optional<std::filesystem::path>& metadata_path = {});

// Deletes a package, its signature file and its metadata (update_metadata.json beside it when
// none is given).
void cleanup_update_artifacts(const std::filesystem::path& archive_path,
                              const std::optional<std::filesystem::path>& metadata_path = {});

// Writes four sample metadata files into `target_dir` (default update/new_version).
void generate_metadata_samples(const std::optional<std::filesystem::path>& target_dir = {});

// The metadata JSON text: 2-space indent, non-ASCII as is, no final line break.
std::string metadata_to_text(const Json& record);

// "pkg.zip" with the stamp "20261216103000" gives "pkg_20261216103000.zip"; a name without an
// extension (no dot, or only leading dots) takes the suffix at its end.
std::string _with_suffix_before_extension(const std::string& name, const std::string& suffix);

}  // namespace updater
