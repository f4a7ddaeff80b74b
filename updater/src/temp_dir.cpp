/*
 * Finds the temporary folder by trying TMPDIR, TEMP and TMP in that order. Each value is made
 * absolute and probed by creating a file, and the first that passes wins; otherwise the platform's
 * own folder is returned without a probe.
 */
#include "temp_dir.hpp"

#include "lexical_path.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
#ifdef _WIN32
    // Widens byte by byte, which suits only ASCII names such as the three used here.
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
#else
    const char* value = std::getenv(name);
#endif
    if (value == nullptr || *value == 0) {
        return std::nullopt;
    }
    return fs::path(value);
}

// A folder is usable when a new file can be created in it (and removed again).
bool is_usable_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return false;
    }
    std::random_device rd;
    const fs::path probe =
        folder / ("halvex_probe_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    // A name already taken rejects the folder, so the probe does not truncate and delete someone's
    // file.
    if (fs::exists(probe, ec)) {
        return false;
    }
    {
        // The inner scope closes the stream before the removal, since Windows may refuse to delete
        // an open file.
        std::ofstream out(probe, std::ios::binary);
        if (!out) {
            return false;
        }
    }
    fs::remove(probe, ec);
    return true;
}

fs::path platform_temp_dir() {
#ifdef _WIN32
    std::error_code ec;
    fs::path path = fs::temp_directory_path(ec);
    return ec ? fs::path("C:\\Windows\\Temp") : path;
#else
    return "/tmp";
#endif
}

}  // namespace

fs::path system_temp_dir() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const auto candidate = env_path(name);
        if (!candidate) {
            continue;
        }
        fs::path absolute;
        try {
            absolute = lexical_absolute(*candidate);
        } catch (const fs::filesystem_error&) {
            continue;  // relative, and the working directory is gone
        }
        if (is_usable_folder(absolute)) {
            return absolute;
        }
    }
    return platform_temp_dir();
}

}  // namespace updater
