// The system's temporary folder, as the updater and the main application both find it.
#pragma once

#include <filesystem>

namespace updater {

// The first of the environment variables TMPDIR, TEMP and TMP that names a usable folder (an
// existing folder in which a file can be created), made absolute; otherwise the platform's
// standard temporary folder (/tmp on POSIX systems), which need not exist yet.
std::filesystem::path system_temp_dir();

}  // namespace updater
