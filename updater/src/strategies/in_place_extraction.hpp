// The validated in-place extraction: the strategy for a package without a usable record (and the
// recovery mode's way of re-applying a retired package).
#pragma once

#include <filesystem>

#include "fs/package_file.hpp"
#include "strategies/outcome.hpp"

namespace updater {

// Applies a package in place: makes sure Halvex is not running, unpacks the package (names
// decoded as UTF-8 when flagged, else as code page 437) into a temporary folder "halvex_unpack_*"
// with a check per member, and copies the result onto the working directory. Every member is
// tried and reported; when any fails, nothing is copied. When the archive fails as a whole, a
// member fails, or the copy fails (and is rolled back), the package and the update_metadata.json
// beside it are deleted, and the outcome asks for Halvex to be started. When the unpacked files
// would not fit on a file system that receives them (checked before anything is written), the
// package and its metadata are kept instead, and the outcome asks for Halvex to be started. A
// path without the ".zip" suffix (any letter case) is refused, and Halvex is left alone.
StrategyOutcome extract_zip_file_with_validation(const PackageFile& package);

}  // namespace updater
