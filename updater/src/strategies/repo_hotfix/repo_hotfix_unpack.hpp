// The first half of the repository hotfix: the package unpacked into hotfix/ (rooted at the
// folder of its interface file), the bundle that the hotfix is laid over, found through the
// installation's own interface file, and the reading of a bundle's interface file through the
// commented-JSON codec.
#pragma once

#include <commented_json/commented_json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "strategies/repo_hotfix/hotfix_member_path.hpp"

namespace updater {

// Throws std::system_error when a symbolic link stands at `path`: whatever is written there must
// not land where the link points.
void refuse_symbolic_link(const std::filesystem::path& path);

// Unpacks the package at `zip_path` into the folder `extract_to` (created when missing; a failure
// to create it passes to the caller). When a member is an interface file (interface.json or
// interface.jsonc, any letter case) below a folder of the archive, only that folder's members are
// unpacked, relative to it; otherwise every member. Members whose path climbs out with ".." or is
// absolute are passed over. A member that fails is reported, paused for, and passed over (its
// partly written file removed); a symbolic link already standing where a member goes is never
// written through. Gives `extract_to`, or nothing when the archive as a whole cannot be read
// (member names are UTF-8, whatever the archive's flags say) or when any member failed: the
// package is then not applied, and the files this extraction wrote are removed again. Throws
// InsufficientSpace, before any member is written, when the members' declared sizes do not fit
// into the free space of `extract_to`'s file system. Where an update journal is active, every
// file it may write is noted there before the first is written.
std::optional<std::filesystem::path> _extract_zip_to_hotfix_dir(
    const std::filesystem::path& zip_path, const std::filesystem::path& extract_to);

// The bundle named by the "name" of the installation's interface.json, else interface.jsonc (both
// read as strict JSON): bundle/<name>, else <name>, in the working directory, whichever exists
// first, as an absolute path. A bundle that resolves outside the installation is passed over.
// Problems are logged as warnings and give nothing. The metadata record is not read.
std::optional<std::filesystem::path> _get_bundle_path_from_metadata(const Json& metadata);

// The JSON value of a file read as UTF-8 through the commented-JSON reader, whatever its type;
// an empty object, with an ERROR record, when it cannot be read or parsed, and without one when
// the file is missing.
commented_json::json _read_config_file(const std::filesystem::path& config_path);

}  // namespace updater
