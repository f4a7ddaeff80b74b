// The repository hotfix: the package unpacked into hotfix/, the bundle found through the
// installation's interface file, the resource folders that the bundle's interface file names
// backed up into backup/resource/ (their pipeline folders then removed), hotfix/ laid over the
// bundle with the metadata's version stamped into the bundle's interface file, and the package
// cleaned up. A failure on the way restores the resource folders.
#pragma once

#include <filesystem>

#include "base/json.hpp"
#include "fs/package_file.hpp"
#include "strategies/outcome.hpp"

namespace updater {

// Applies a repository hotfix: unpacks the package into hotfix/, finds the bundle that the
// installation's interface file names, backs up its resource folders and lays hotfix/ over the
// bundle with the metadata's version stamped into its interface file, then cleans up the package.
// A failure on the way restores the resource folders; a package that would not fit on the disk
// is kept, and the outcome asks for Halvex to be started.
StrategyOutcome apply_github_hotfix(const PackageFile& package, const Json& metadata);

}  // namespace updater
