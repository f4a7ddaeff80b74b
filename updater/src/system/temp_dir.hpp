// The system's temporary folder, as the updater and the main application both find it, and the
// private temporary folders that the updater's operations make in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace updater {

// The first of the environment variables TMPDIR, TEMP and TMP that names a usable folder (an
// existing folder in which a file can be created), made absolute; otherwise the platform's
// standard temporary folder (/tmp on POSIX systems), which need not exist yet.
std::filesystem::path system_temp_dir();

// Creates a new folder, readable only by its owner, in the system's temporary folder, named
// `prefix`, this process's owner mark, "_" and eight random characters. Throws when it cannot be
// created.
std::filesystem::path _make_extraction_temp_dir(std::string_view prefix);

// Creates the folder that an update unpacks its package into before the files are put in place.
// Made in `workspace` (the update workspace, inside the installation root) when that folder
// exists, takes a new folder and lies on the same file system as `root`, so that each unpacked
// file reaches the installation by a rename; otherwise in the system's temporary folder. Named
// and protected as by _make_extraction_temp_dir. Throws when neither can be created.
std::filesystem::path make_staging_dir(std::string_view prefix,
                                       const std::filesystem::path& workspace,
                                       const std::filesystem::path& root);

// The folder that make_staging_dir makes its folder in when it can: `workspace` or the system's
// temporary folder.
std::filesystem::path staging_parent(const std::filesystem::path& workspace,
                                     const std::filesystem::path& root);

namespace temp_folder {

// Platform part (temp_dir_<platform>.cpp).

// The value of the environment variable `name` as a path; nothing when it is unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The platform's standard temporary folder, used when no variable names a usable one.
std::filesystem::path standard_temp_dir();

// True when the existing folders `a` and `b` lie on one file system (a file renames between them).
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace temp_folder

}  // namespace updater
