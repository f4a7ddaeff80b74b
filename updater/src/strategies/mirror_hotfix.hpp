// The mirror hotfix: a partial package whose change list (change.json or changes.json, anywhere
// in the package) names installation paths to remove or replace. The listed paths are deleted
// with backups, then the whole package is extracted in place with the validated extraction. The
// backups are kept until the extraction has succeeded and put back when it fails; the deletions
// and the copy are journaled, so a run killed part-way is undone by the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fs/package_file.hpp"
#include "strategies/outcome.hpp"

namespace updater {

// The entries of the package's change list: the elements of "deleted", then those of
// "modified" (each only when it is an array), unchecked. Nothing, after an ERROR record
// ("读取 change.json 失败: {exc}"), when the package has no change list or it cannot be read.
std::optional<std::vector<Json>> load_change_entries(const PackageFile& package);

// JSON text from bytes: UTF-8 with or without a byte-order mark, or UTF-16 / UTF-32 recognised
// by their mark or by the zero bytes among the first four bytes; given back as UTF-8. Throws
// on bytes that are not valid in the encoding found.
std::string _json_text_from_bytes(std::string_view bytes);

// Checks the package without writing anything: a file name ending in ".zip" (any letter case),
// an archive that opens, and every member read to its end with its checksum and size matching.
// Throws on the first fault. Gives what unpacking it writes at most (unpacked_bytes).
std::uint64_t _test_package(const PackageFile& package);

// Applies a mirror hotfix: applied when the listed paths were deleted and the package extracted;
// when the extraction fails, the deleted paths are restored (before Halvex is started again).
// A package without a readable change list, or one that fails the test above, changes nothing.
StrategyOutcome apply_mirror_hotfix(const PackageFile& package);

}  // namespace updater
