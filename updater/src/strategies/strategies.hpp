// The ways of applying a package besides the validated extraction. Each makes its own running
// check, does its own logging and clean-up, and answers true once the package is applied.
#pragma once

#include <filesystem>

#include "base/json.hpp"

namespace updater {

// Replaces the installation outside its protected names, with rollback.
bool perform_full_update(const std::filesystem::path& package_path,
                         const std::filesystem::path& metadata_path, Json& record);

// Overlays the bundle named by the installation's interface file (repository hotfix).
bool apply_github_hotfix(const std::filesystem::path& package_path, const Json& record);

// Deletes the paths of the package's change list, then extracts the package in place.
bool apply_mirror_hotfix(const std::filesystem::path& package_path);

}  // namespace updater
