// The full update: the package replaces the whole installation except a fixed set of protected
// top-level entries. The package is unpacked into a temporary folder first; only then are the
// unprotected entries deleted (each with a backup) and the unpacked tree copied onto the root.
// A failed copy puts the backups back. Every failure counts one more attempt and has Halvex
// started again.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fs/package_file.hpp"
#include "strategies/outcome.hpp"
#include "transaction/safe_delete.hpp"

namespace updater {

// Top-level names that the full update never deletes, compared exactly (letter case included).
inline const std::vector<std::string> FULL_UPDATE_EXCLUDES = {
    "config",        "bundle", "backup", "hotfix",
    "release_notes", "debug",  "update", "HalvexUpdater1.exe",
    "HalvexUpdater1"};

// Replaces the installation with the package's content. After any failure the installation is
// as it was (or its unprotected entries restored), the attempt is counted in `metadata` and saved
// to `metadata_path`, and the outcome asks for Halvex to be started (unless Halvex was found
// running). A package in which any member fails to unpack is not applied at all.
StrategyOutcome perform_full_update(const PackageFile& package,
                                    const std::filesystem::path& metadata_path, Json& metadata);

// The failure handling: with backups, clears the unprotected entries and restores the backups;
// then counts the attempt (Halvex is started by the driver, as the outcome asks).
void _handle_full_update_failure(const std::filesystem::path& metadata_path, Json& metadata,
                                 const std::vector<BackupPair>* backups = nullptr);

// Raises `attempts` by one (raise_attempts) and saves the record.
void _increment_attempts(Json& metadata, const std::filesystem::path& metadata_path);

}  // namespace updater
