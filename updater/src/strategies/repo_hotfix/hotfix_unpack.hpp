// The package of a repository hotfix unpacked into hotfix/, rooted at the folder of its interface
// file.
#pragma once

#include <filesystem>
#include <optional>

#include "fs/package_file.hpp"

namespace updater {

// Unpacks `package` into the folder `extract_to` (created when missing; a failure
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
    const PackageFile& package, const std::filesystem::path& extract_to);

}  // namespace updater
